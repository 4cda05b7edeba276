/*
 * Changes messages and app passwords on the server through JMAP set calls. The message operations
 * check the ids, build a patch per id or a list to destroy, and hand it to email_set, which sends
 * one request and turns refusals by id into an error. Removing an app password takes the same
 * steps with its own method and capability list.
 */
#include "jmap/interno.hpp"
#include "jmap/jmap.hpp"

namespace qv {

using nlohmann::json;

namespace {

// Um Email/set com "update" (recusas em notUpdated) ou "destroy" (em notDestroyed); recusas
// por id (fora notFound) falham.
Tarefa<Vazio> email_set(const SessaoJmap& s, std::string membro, json valor) {
  json args = {{"accountId", s.id_conta}, {membro, std::move(valor)}};
  json chamadas = json::array({json::array({"Email/set", std::move(args), "s"})});
  auto r = co_await chamar_jmap(s, std::move(chamadas), USO_JMAP);
  if (!r.ok()) co_return std::move(r).erro();
  auto a = resposta_jmap(*r, "Email/set", "s");
  if (!a.ok()) co_return std::move(a).erro();
  // Only "update" selects notUpdated; any other member is read as notDestroyed, so a third kind of
  // change needs its own case here.
  co_return verificar_recusas(*a, membro == "update" ? "notUpdated" : "notDestroyed");
}

}  // namespace

Tarefa<Vazio> mover_jmap(const SessaoJmap& s, std::vector<std::string> ids, std::string destino) {
  json atualizacao = json::object();
  for (const auto& id : ids) {
    // One bad id ends the move before the request goes out, so no message is moved in part.
    if (!validar_id_jmap(id) || !validar_id_jmap(destino)) co_return Erro::msg("Identificador inválido.");
    // Writing the whole mailboxIds replaces the set of folders: a message in A and B moved to C is
    // left in C alone.
    atualizacao[id] = {{"mailboxIds", {{destino, true}}}};
  }
  co_return co_await email_set(s, "update", std::move(atualizacao));
}

Tarefa<Vazio> marcar_jmap(const SessaoJmap& s, std::vector<std::string> ids, std::string campo, bool valor) {
  std::string palavra;
  if (campo == "lida") palavra = "$seen";
  else if (campo == "estrela") palavra = "$flagged";
  else co_return Erro::msg("Marcação inválida.");
  json atualizacao = json::object();
  for (const auto& id : ids) {
    if (!validar_id_jmap(id)) co_return Erro::msg("Identificador inválido.");
    // The path touches a single keyword and keeps the others. "lida" with true gives
    // {"keywords/$seen": true}; with false the value is null, which in a JMAP patch removes the
    // keyword.
    atualizacao[id] = json::object({{"keywords/" + palavra, valor ? json(true) : json(nullptr)}});
  }
  co_return co_await email_set(s, "update", std::move(atualizacao));
}

Tarefa<Vazio> apagar_jmap(const SessaoJmap& s, std::vector<std::string> ids) {
  auto v = ids_jmap(ids);
  if (!v.ok()) co_return std::move(v).erro();
  co_return co_await email_set(s, "destroy", json(std::move(ids)));
}

Tarefa<Vazio> destruir_senha_de_app(const SessaoJmap& s, std::string id) {
  if (!validar_id_jmap(id)) co_return Erro::msg("Identificador inválido.");
  json args = {{"accountId", s.id_conta}, {"destroy", json::array({id})}};
  json chamadas = json::array({json::array({"x:AppPassword/set", std::move(args), "d"})});
  auto r = co_await chamar_jmap(s, std::move(chamadas), USO_SENHA_APP);
  if (!r.ok()) co_return std::move(r).erro();
  auto a = resposta_jmap(*r, "x:AppPassword/set", "d");
  if (!a.ok()) co_return std::move(a).erro();
  co_return verificar_recusas(*a, "notDestroyed");
}

}  // namespace qv
