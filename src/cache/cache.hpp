// Cache SQLite dos resumos das mensagens (cache.sqlite, tabela resumo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/erro.hpp"
#include "lib/estado.hpp"

namespace qv {

// Lote do esquema, rodado a cada abertura.
extern const char* const ESQUEMA_CACHE;
// Linhas devolvidas por cache_ler.
inline constexpr int LIMITE_CACHE_LER = 100;

// Abre (criando com 0600) o banco no caminho, ou ":memory:".
Resultado<ConexaoCache> abrir_cache(const std::string& caminho);
// Troca as linhas de (conta, pasta) pelos resumos, numa transação só.
Vazio cache_gravar(ConexaoCache& c, const std::string& conta, const std::string& pasta,
                   const std::vector<nlohmann::json>& resumos);
// Até 100 resumos de (conta, pasta), mais novos primeiro; linhas ilegíveis ficam de fora.
Resultado<std::vector<nlohmann::json>> cache_ler(ConexaoCache& c, const std::string& conta, const std::string& pasta);

// Textos json das linhas cujo json em minúsculas casa com o padrão LIKE (escape '\\'),
// mais novas primeiro, no máximo 400.
Resultado<std::vector<std::string>> cache_buscar_contatos(ConexaoCache& c, const std::string& padrao);

// Endereço contado das sugestões de contato.
struct ContatoContado {
  std::string email;
  std::string nome;
  std::uint64_t usos = 0;
};
// Array com os primeiros `limite` contatos como objetos {email, nome}.
nlohmann::json json_contatos_sugeridos(const std::vector<ContatoContado>& contatos, std::size_t limite);

}  // namespace qv
