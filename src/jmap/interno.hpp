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

}  // namespace qv::jmap_interno
