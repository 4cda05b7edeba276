/*
 * Lists a page of messages and turns the server's JSON into summaries. One request carries a
 * query, which filters and sorts, and a get that reads the ids the query found; the replies are
 * then picked out by name and call id. The converters tolerate missing or mistyped fields and
 * leave defaults, so one odd message does not fail the page.
 */
#include <algorithm>

#include "jmap/interno.hpp"
#include "jmap/jmap.hpp"
#include "lib/unicode.hpp"

namespace qv {

using nlohmann::json;

namespace {

std::string texto(const json& o, const char* k) {
  auto it = o.find(k);
  if (it != o.end() && it->is_string()) return it->get<std::string>();
  return {};
}

bool verdadeiro(const json& o, const char* k) {
  auto it = o.find(k);
  // Only a JSON true counts; 1 or "true" reads as false.
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::vector<Contato> contatos_jmap(const json& v) {
  std::vector<Contato> r;
  if (!v.is_array()) return r;
  for (const auto& e : v) {
    Contato c;
    if (e.is_object()) {
      c.nome = texto(e, "name");
      c.email = texto(e, "email");
    }
    // An entry that is not an object still adds a blank contact, so the result has as many
    // contacts as the array has entries.
    r.push_back(std::move(c));
  }
  return r;
}

// Each property read here must also be requested in listar_jmap, or the field keeps its default
// without any error.
ResumoMensagem resumo_jmap(const json& e) {
  ResumoMensagem r;
  if (!e.is_object()) return r;
  r.id = texto(e, "id");
  r.conversa = texto(e, "threadId");
  if (auto it = e.find("from"); it != e.end()) r.de = contatos_jmap(*it);
  if (auto it = e.find("to"); it != e.end()) r.para = contatos_jmap(*it);
  r.assunto = texto(e, "subject");
  r.previa = texto(e, "preview");
  r.data = texto(e, "receivedAt");
  if (auto it = e.find("keywords"); it != e.end() && it->is_object()) {
    r.lida = verdadeiro(*it, "$seen");
    r.estrela = verdadeiro(*it, "$flagged");
  }
  r.anexo = verdadeiro(e, "hasAttachment");
  if (auto it = e.find("mailboxIds"); it != e.end() && it->is_object()) {
    // Folder ids are the keys of mailboxIds; the values are not consulted.
    for (const auto& [k, v] : it->items()) {
      (void)v;
      r.pastas.push_back(k);
    }
    // O objeto já vem em ordem de chave; a ordenação deixa isso explícito.
    std::sort(r.pastas.begin(), r.pastas.end());
  }
  return r;
}

Tarefa<Resultado<PaginaJmap>> listar_jmap(const SessaoJmap& s, std::string busca, std::optional<std::string> pasta,
                                          std::uint64_t posicao, std::uint64_t tamanho) {
  json filtro = json::object();
  if (pasta) {
    if (!validar_id_jmap(*pasta)) co_return Erro::msg("Identificador inválido.");
    filtro["inMailbox"] = *pasta;
  }
  std::string_view aparado = aparar(busca);
  // The search text is trimmed before it is tested, so a search of blanks alone adds no text
  // filter.
  if (!aparado.empty()) filtro["text"] = cortar_escalares(aparado, 200);
  // Keeps the page between 10 and 100 items: 0 becomes 10, 50 stays and 500 becomes 100.
  std::uint64_t limite = std::clamp<std::uint64_t>(tamanho, 10, 100);

  // With threads collapsed the query returns one message per conversation, so position, limit and
  // total count conversations. Position 50 with limit 50 asks for the 51st to the 100th.
  json consulta = {{"accountId", s.id_conta},
                   {"filter", std::move(filtro)},
                   {"sort", json::array({{{"property", "receivedAt"}, {"isAscending", false}}})},
                   {"collapseThreads", true},
                   {"position", posicao},
                   {"limit", limite},
                   {"calculateTotal", true}};
  // "#ids" tells the server to take the ids from the result of call "q". This saves a round trip
  // and requires the query to come first and keep that call id.
  json busca_emails = {{"accountId", s.id_conta},
                       {"#ids", {{"resultOf", "q"}, {"name", "Email/query"}, {"path", "/ids"}}},
                       {"properties",
                        {"id", "threadId", "mailboxIds", "keywords", "from", "to", "subject", "receivedAt",
                         "preview", "hasAttachment"}}};
  json chamadas = json::array({json::array({"Email/query", std::move(consulta), "q"}),
                               json::array({"Email/get", std::move(busca_emails), "g"})});
  auto r = co_await chamar_jmap(s, std::move(chamadas), USO_JMAP);
  if (!r.ok()) co_return std::move(r).erro();
  auto q = resposta_jmap(*r, "Email/query", "q");
  if (!q.ok()) co_return std::move(q).erro();
  auto g = resposta_jmap(*r, "Email/get", "g");
  if (!g.ok()) co_return std::move(g).erro();

  PaginaJmap pagina;
  if (q->is_object()) {
    auto t = q->find("total");
    if (t != q->end()) {
      // A total that is missing, negative or fractional leaves 0, even when the page has items.
      if (t->is_number_unsigned()) pagina.total = t->get<std::uint64_t>();
      else if (t->is_number_integer() && t->get<std::int64_t>() >= 0) pagina.total = t->get<std::int64_t>();
    }
  }
  if (g->is_object()) {
    auto lista = g->find("list");
    if (lista != g->end() && lista->is_array())
      for (const auto& e : *lista) pagina.itens.push_back(resumo_jmap(e));
  }
  co_return pagina;
}

}  // namespace qv
