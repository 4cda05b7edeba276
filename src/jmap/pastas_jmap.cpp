/*
 * Reads the mailbox's folders and checks JMAP ids. Each folder comes from one entry of
 * Mailbox/get, with defaults for bad fields, and the list is ordered before it is returned. The
 * search by role fetches that same list again on each call.
 */
#include "jmap/interno.hpp"
#include "jmap/jmap.hpp"
#include "lib/validacao.hpp"

namespace qv {

using nlohmann::json;

bool validar_id_jmap(std::string_view id) { return validar_id(id).ok(); }

Resultado<std::vector<std::string>> ids_jmap(const std::vector<std::string>& ids) {
  // The first invalid id fails the whole list. Otherwise the ids come back unchanged, in the same
  // order and with any duplicates; an empty list passes.
  for (const auto& id : ids) {
    auto v = validar_id(id);
    if (!v.ok()) return std::move(v).erro();
  }
  return ids;
}

namespace {

// Inteiro JSON de 0 a 2^64 − 1 sem fração nem expoente; senão 0.
std::uint64_t contagem(const json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Covers a value held as a signed integer. -3, 2.5 and "7" all end as 0.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

Pasta pasta_de(const json& m) {
  Pasta p;
  if (!m.is_object()) return p;
  auto texto = [&](const char* k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it != m.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  p.id = texto("id").value_or("");
  p.nome = texto("name").value_or("");
  // The role stays optional, so a folder without one is distinct from a folder whose role is empty
  // text.
  p.papel = texto("role");
  // Both counts are of conversations, not of single messages: three unread messages in one
  // conversation add 1.
  p.nao_lidas = contagem(m, "unreadThreads");
  p.total = contagem(m, "totalThreads");
  return p;
}

}  // namespace

Tarefa<Resultado<std::vector<Pasta>>> pastas_jmap(const SessaoJmap& s) {
  json args = {{"accountId", s.id_conta},
               {"properties", {"id", "name", "role", "sortOrder", "unreadThreads", "totalThreads"}}};
  json chamadas = json::array({json::array({"Mailbox/get", std::move(args), "m"})});
  auto r = co_await chamar_jmap(s, std::move(chamadas), USO_JMAP);
  if (!r.ok()) co_return std::move(r).erro();
  auto m = resposta_jmap(*r, "Mailbox/get", "m");
  if (!m.ok()) co_return std::move(m).erro();
  std::vector<Pasta> pastas;
  if (m->is_object()) {
    auto lista = m->find("list");
    if (lista != m->end() && lista->is_array())
      for (const auto& mb : *lista) pastas.push_back(pasta_de(mb));
  }
  ordenar_pastas(pastas);
  co_return pastas;
}

// A failed request gives an error, while a folder that does not exist gives a success holding
// nothing; callers must test both levels. If a role repeats, the first folder in the sorted order
// is returned.
Tarefa<Resultado<std::optional<std::string>>> pasta_jmap_por_papel(const SessaoJmap& s, std::string papel) {
  auto r = co_await pastas_jmap(s);
  if (!r.ok()) co_return std::move(r).erro();
  for (const auto& p : *r)
    if (p.papel && *p.papel == papel) co_return std::optional<std::string>(p.id);
  co_return std::optional<std::string>();
}

}  // namespace qv
