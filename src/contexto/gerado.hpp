// Dados gerados na compilação (tools/gerar_ativos).
#pragma once

#include <string_view>

namespace qv {

// Texto de um arquivo de config/ embutido ("seguranca.json", "permissoes.json", "acesso.json");
// vazio quando não existe.
std::string_view texto_embutido(std::string_view nome);

}  // namespace qv
