/*
 * Serves the fixed provider table in two ways, one entry by exact id or the whole list as JSON in
 * table order.
 */
#include "comandos/provedores.hpp"

#include <string>

namespace qv {

// Ids match byte for byte, so "Gmail" finds nothing; the returned copy's views point at string
// literals and stay valid.
std::optional<Provedor> provedor_por_id(std::string_view id) {
  for (const auto& p : PROVEDORES) {
    if (p.id == id) return p;
  }
  return std::nullopt;
}

namespace {
nlohmann::json json_servidor(const Servidor& s) { return nlohmann::json::array({std::string(s.host), s.porta}); }
}  // namespace

nlohmann::json json_provedores() {
  auto lista = nlohmann::json::array();
  for (const auto& p : PROVEDORES) {
    lista.push_back({{"id", std::string(p.id)},
                     {"nome", std::string(p.nome)},
                     {"imap", json_servidor(p.imap)},
                     {"smtp", json_servidor(p.smtp)},
                     {"oauth", std::string(p.oauth)},
                     {"dica", std::string(p.dica)}});
  }
  return lista;
}

}  // namespace qv
