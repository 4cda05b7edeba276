// Marcar, mover, excluir e marcar a pasta toda como lida, no servidor da conta.
#include "comandos/caixa_cmds.hpp"
#include "comandos/no_slot.hpp"
#include "jmap/jmap.hpp"

namespace qv {

using nlohmann::json;

namespace {

// Conta e limite de seleção, antes de qualquer sessão.
Resultado<Conta> conta_e_selecao(Estado& e, const std::string& id, const std::vector<std::string>& ids) {
  auto conta = conta_por_id(e, id);
  if (!conta) return std::move(conta).erro();
  // Exactly MAX_IDS items are still accepted; one more is refused before any network use.
  if (ids.size() > MAX_IDS) return Erro::msg("Seleção grande demais.");
  return conta;
}

// Turns an operation without a value into the command's answer: JSON null on success, the same
// error otherwise.
Resultado<json> nulo(const Vazio& v) {
  if (!v) return v.erro();
  return json(nullptr);
}

// The prefix is matched with its case, so "MID:x" counts as a plain id. The length test comes
// first, so shorter ids fail at once.
bool e_referencia(const std::string& id) { return id.size() >= 4 && id.compare(0, 4, "mid:") == 0; }

// Troca cada "mid:<Message-ID>" pelos UIDs que casam exatamente, cada busca com seu prazo.
Tarefa<Resultado<std::vector<std::string>>> resolver_referencias(SessaoImap& s, std::string pasta,
                                                                  std::vector<std::string> ids) {
  // Order is kept and nothing is deduplicated. With ids "7" and "mid:<a>", where the search finds
  // 9 and 12, the result is 7, 9, 12; a reference with no match adds nothing.
  std::vector<std::string> r;
  for (const auto& id : ids) {
    if (!e_referencia(id)) {
      r.push_back(id);
      continue;
    }
    auto u = co_await com_prazo(uids_por_message_id(s, pasta, id.substr(4)));
    // One failed search ends the whole resolution, so the caller deletes nothing based on a
    // partial list.
    if (!u) co_return std::move(u).erro();
    r.insert(r.end(), u->begin(), u->end());
  }
  co_return r;
}

Tarefa<Vazio> excluir_imap(SessaoImap& s, std::string pasta, std::vector<std::string> ids, bool na_lixeira,
                           std::string lixeira) {
  // References must become UIDs before the delete or move below. When there are none, the ids go
  // through untouched and no search is made.
  bool tem_ref = std::any_of(ids.begin(), ids.end(), e_referencia);
  if (tem_ref) {
    auto novos = co_await resolver_referencias(s, pasta, std::move(ids));
    if (!novos) co_return std::move(novos).erro();
    // When no reference matched and no plain id was given, there is nothing to delete, and that
    // counts as success.
    if (novos->empty()) co_return Vazio{};
    // The list was moved into the resolver, so it must be refilled before it is used again.
    ids = std::move(*novos);
  }
  // The move to the trash needs both a message outside it and a known trash name. An empty lixeira
  // therefore leads to the permanent delete below, even when na_lixeira is false.
  if (!na_lixeira && !lixeira.empty()) co_return co_await com_prazo(mover_imap(s, pasta, std::move(ids), lixeira));
  co_return co_await com_prazo(apagar_de_vez(s, pasta, std::move(ids)));
}

}  // namespace

Tarefa<Resultado<json>> cmd_marcar(Estado& e, std::string id, std::string pasta, std::vector<std::string> ids,
                                   std::string campo, bool valor) {
  auto conta = conta_e_selecao(e, id, ids);
  if (!conta) co_return std::move(conta).erro();
  if (conta->tipo == TipoConta::Quorvel) {
    auto s = co_await sessao_jmap(e, *conta);
    if (!s) co_return std::move(s).erro();
    co_return nulo(co_await marcar_jmap(*s, std::move(ids), campo, valor));
  }
  // The id list is captured by copy because the coroutine made by op runs later, inside no_slot,
  // which owns its own copy of op.
  auto op = [pasta, ids, campo, valor](SessaoImap& s) { return com_prazo(marcar_imap(s, pasta, ids, campo, valor)); };
  co_return nulo(co_await no_slot<void>(e, *conta, op));
}

Tarefa<Resultado<json>> cmd_mover(Estado& e, std::string id, std::string pasta, std::vector<std::string> ids,
                                  std::string destino) {
  auto conta = conta_e_selecao(e, id, ids);
  if (!conta) co_return std::move(conta).erro();
  if (conta->tipo == TipoConta::Quorvel) {
    auto s = co_await sessao_jmap(e, *conta);
    if (!s) co_return std::move(s).erro();
    co_return nulo(co_await mover_jmap(*s, std::move(ids), destino));
  }
  auto op = [pasta, ids, destino](SessaoImap& s) { return com_prazo(mover_imap(s, pasta, ids, destino)); };
  co_return nulo(co_await no_slot<void>(e, *conta, op));
}

Tarefa<Resultado<json>> cmd_excluir(Estado& e, std::string id, std::string pasta, std::vector<std::string> ids,
                                    bool na_lixeira, std::string lixeira) {
  auto conta = conta_e_selecao(e, id, ids);
  if (!conta) co_return std::move(conta).erro();
  if (conta->tipo == TipoConta::Quorvel) {
    auto s = co_await sessao_jmap(e, *conta);
    if (!s) co_return std::move(s).erro();
    if (na_lixeira) co_return nulo(co_await apagar_jmap(*s, std::move(ids)));
    // On JMAP the lixeira argument is not used: the trash is found by its role. The result has two
    // layers, first the error of the lookup and then the possibly absent folder, hence the double
    // dereference at the end.
    auto lixo = co_await pasta_jmap_por_papel(*s, "trash");
    if (!lixo) co_return std::move(lixo).erro();
    if (!*lixo) co_return Erro::msg("Esta caixa não tem Lixeira.");
    co_return nulo(co_await mover_jmap(*s, std::move(ids), **lixo));
  }
  // Unlike the other operations, this one has no deadline around the whole. excluir_imap gives
  // each search and the final step a deadline of its own, so many references do not share a single
  // one.
  auto op = [pasta, ids, na_lixeira, lixeira](SessaoImap& s) { return excluir_imap(s, pasta, ids, na_lixeira, lixeira); };
  co_return nulo(co_await no_slot<void>(e, *conta, op));
}

Tarefa<Resultado<json>> cmd_pasta_lidas(Estado& e, std::string id, std::string pasta) {
  auto conta = conta_por_id(e, id);
  if (!conta) co_return std::move(conta).erro();
  // JMAP accounts are refused before a session is opened.
  if (conta->tipo == TipoConta::Quorvel) co_return Erro::msg("Esta ação é da conta do computador.");
  auto op = [pasta](SessaoImap& s) { return com_prazo(marcar_pasta_lida(s, pasta)); };
  auto r = co_await no_slot<std::uint64_t>(e, *conta, op);
  if (!r) co_return std::move(r).erro();
  // Answers with the number the operation returned, where the other commands in this group answer
  // null.
  co_return json(*r);
}

}  // namespace qv
