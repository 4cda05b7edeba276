// Ajudantes internos do módulo jmap.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "jmap/jmap.hpp"

namespace qv::jmap_interno {

Erro erro_endereco_inesperado();
// JSON compacto, UTF-8 inválido trocado por U+FFFD.
std::string dump(const nlohmann::json& j);
std::shared_ptr<ClienteHttp> cliente_de(const SessaoJmap& s);

// Maiores respostas lidas; passou, é corpo ilegível (Rede).
inline constexpr std::size_t SESSAO_MAXIMA = 2u << 20;    // o recurso de sessão
inline constexpr std::size_t UPLOAD_MAXIMO = 64u << 10;   // a resposta de um upload
// Resposta de um pedido: 16 MiB, mais 64 KiB por item que as chamadas podem devolver (ids
// dados, limite de consulta) e, com valores de corpo, 2 x maxBodyValueBytes por item e tipo
// pedido (32 MiB sem maxBodyValueBytes); no máximo 1 GiB.
std::size_t teto_resposta_jmap(const nlohmann::json& chamadas);

}  // namespace qv::jmap_interno
