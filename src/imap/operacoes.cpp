// Operações de mensagem: buscar inteira, achar por Message-ID, marcar, mover, apagar, anexar.
#include <set>

#include "imap/interno.hpp"
#include "imap/respostas.hpp"
#include "lib/unicode.hpp"

namespace qv {

using imap::Resposta;
using imap::Valor;

// Returns the name already wrapped in quotes and escaped by imap::citar, ready to be pasted into a
// command. The limit of 300 counts bytes before escaping, so an accented UTF-8 letter uses two or
// more of them.
Resultado<std::string> citar_pasta(std::string_view nome) {
  if (nome.empty() || nome.size() > 300) return Erro::msg("Pasta inválida.");
  auto q = imap::citar(nome);
  if (!q) return Erro::msg("Pasta inválida.");
  return *q;
}

// Strips every angle bracket at both ends, not just one pair: "<a@b>" and "<<a@b>" both give
// "a@b", and "<>" gives an empty string. Brackets in the middle stay.
std::string sem_angulares(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == '<' || s[a] == '>')) ++a;
  while (b > a && (s[b - 1] == '<' || s[b - 1] == '>')) --b;
  return std::string(s.substr(a, b - a));
}

// Parses a decimal UID and tolerates one leading '+', so "+42" gives 42. Empty text, a lone "+", a
// second sign or any other non-digit is an error.
Resultado<std::uint32_t> proximo_uid(std::string_view id) {
  std::string_view d = id;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty()) return Erro::msg("Identificador inválido.");
  std::uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return Erro::msg("Identificador inválido.");
    v = v * 10 + std::uint64_t(c - '0');
    // Tested after each digit, so v stays far below the 64-bit limit however long the text is:
    // "4294967296" is refused at its last digit.
    if (v > 4294967295ull) return Erro::msg("Identificador inválido.");
  }
  return std::uint32_t(v);
}

// Builds the UID set used in commands, such as "7,9,12". Each id is parsed and printed again, so
// the result holds digits and commas alone and can be joined to a command without quoting. Order
// and duplicates are kept: "+7" and "7" give "7,7".
Resultado<std::string> conjunto_uids(const std::vector<std::string>& ids) {
  std::string r;
  for (const auto& id : ids) {
    QV_TENTAR(u, proximo_uid(id));
    if (!r.empty()) r += ',';
    r += std::to_string(u);
  }
  if (ids.empty()) return Erro::msg("Nada selecionado.");
  return r;
}

namespace {

// Message-ID limpo: sem ângulos nas pontas, sem aspas, barras invertidas, CR e LF.
std::string limpar_message_id(std::string_view s) {
  std::string a = sem_angulares(s);
  std::string r;
  for (char c : a)
    if (c != '"' && c != '\\' && c != '\r' && c != '\n') r += c;
  return r;
}

std::string aparar_ascii(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return std::string(s.substr(a, b - a));
}

// Valores dos cabeçalhos Message-ID de um bloco (linhas de continuação desdobradas).
std::vector<std::string> message_ids_do_bloco(std::string_view bloco) {
  std::vector<std::string> linhas;
  std::size_t i = 0;
  while (i < bloco.size()) {
    std::size_t f = bloco.find('\n', i);
    if (f == std::string_view::npos) f = bloco.size();
    std::string_view l = bloco.substr(i, f - i);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // A line starting with space or tab continues the previous one. With no previous line it is
    // stored as a line of its own.
    if (!l.empty() && (l[0] == ' ' || l[0] == '\t') && !linhas.empty())
      linhas.back() += std::string(l);
    else if (!l.empty())
      linhas.emplace_back(l);
    i = f + 1;
  }
  std::vector<std::string> r;
  for (const auto& l : linhas) {
    auto dp = l.find(':');
    if (dp == std::string::npos) continue;
    if (minusculas_ascii(aparar_ascii(l.substr(0, dp))) != "message-id") continue;
    r.push_back(aparar_ascii(l.substr(dp + 1)));
  }
  return r;
}

}  // namespace

// Selects the folder first, because a UID has meaning only inside the selected mailbox.
// BODY.PEEK[] fetches the whole message without setting \Seen.
Tarefa<Resultado<std::string>> buscar_mensagem_inteira(SessaoImap& s, std::string pasta, std::uint32_t uid) {
  auto& im = s.impl();
  auto sel = co_await im.selecionar(pasta);
  if (!sel) co_return std::move(sel).erro();
  // Só conta o FETCH cujo UID casa; um FETCH não pedido (flags de outra mensagem) é ignorado.
  // O primeiro corpo fica (movido); depois dele nenhum literal é guardado.
  bool achou = false;
  std::optional<Valor> corpo;
  imap::Pedido p;
  // The response limit leaves 2 MiB above the message limit, so a body of exactly LIMITE_MENSAGEM
  // bytes still fits together with the text around it.
  p.tetos = {.linha = 1 << 20, .literal = LIMITE_MENSAGEM, .resposta = LIMITE_MENSAGEM + (2ull << 20), .valores = 1 << 16};
  // The collector writes through references to this coroutine's locals, so achou and corpo must
  // stay declared outside it and live until the command has finished.
  p.coletor = [&achou, &corpo, &im, uid](Resposta& r) -> Vazio {
    if (corpo || !imap::quer_palavra(r, "FETCH")) return {};
    auto f = imap::itens_fetch(r);
    if (!f.uid || *f.uid != uid) return {};
    achou = true;
    if (f.corpo_inteiro) {
      corpo = std::move(*const_cast<Valor*>(f.corpo_inteiro));
      im.enq.limite_literal(0);
    }
    return {};
  };
  auto t = co_await im.comando("UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[])", std::move(p));
  if (!t) co_return std::move(t).erro();
  if (!achou) co_return Erro::msg("Mensagem não encontrada.");
  // Three outcomes are told apart: no matching FETCH at all, a FETCH without a body (or with NIL),
  // and a body the framer skipped for its size, which arrives as Grande with no bytes in it.
  if (!corpo || corpo->tipo == Valor::Tipo::Nil) co_return Erro::msg("Mensagem vazia.");
  if (corpo->tipo == Valor::Tipo::Grande || corpo->s.size() > LIMITE_MENSAGEM)
    co_return Erro::msg("Mensagem grande demais.");
  if (!corpo->e_texto()) co_return Erro::msg("Mensagem vazia.");
  co_return std::move(corpo->s);
}

// Searches on the server, then fetches the Message-ID header of each hit and compares it here. The
// UIDs come back as decimal text in ascending order, and an empty list is a normal answer, not an
// error.
Tarefa<Resultado<std::vector<std::string>>> uids_por_message_id(SessaoImap& s, std::string pasta,
                                                                 std::string message_id) {
  auto& im = s.impl();
  auto sel = co_await im.selecionar(pasta);
  if (!sel) co_return std::move(sel).erro();
  std::string id = limpar_message_id(message_id);
  // Um id vazio casaria com toda mensagem que tem Message-ID: não nomeia nenhuma.
  if (id.empty()) co_return std::vector<std::string>{};
  auto q = imap::citar(id);
  // limpar_message_id has already removed CR and LF, so NUL is the one character left that can
  // make citar refuse.
  if (!q) co_return erro_imap(FalhaImap::de_texto("Message-ID com NUL"));
  std::set<std::uint32_t> pedidos;
  imap::Pedido pb;
  pb.coletor = imap::coletar_busca(pedidos, im.existe);
  auto t = co_await im.comando("UID SEARCH HEADER Message-ID " + *q, std::move(pb));
  if (!t) co_return std::move(t).erro();
  std::vector<std::string> r;
  if (pedidos.empty()) co_return r;
  // O servidor casa por substring: confere o cabeçalho de cada um, igualdade exata.
  std::string conj;
  for (auto u : pedidos) {
    if (!conj.empty()) conj += ',';
    conj += std::to_string(u);
  }
  std::set<std::uint32_t> vistos, aceitos;
  imap::Pedido pf;
  pf.tetos = imap::TETOS_CABECALHO;
  // Takes a FETCH into account only if its UID was asked for and it carries header text. That test
  // comes before the insertion in vistos, so a FETCH with flags alone does not use up the one
  // chance each UID has.
  pf.coletor = [&pedidos, &vistos, &aceitos, &id](Resposta& resp) -> Vazio {
    if (!imap::quer_palavra(resp, "FETCH")) return {};
    auto it = imap::itens_fetch(resp);
    if (!it.uid || !pedidos.count(*it.uid) || !it.cabecalho || !it.cabecalho->e_texto()) return {};
    if (!vistos.insert(*it.uid).second) return {};
    for (const auto& v : message_ids_do_bloco(it.cabecalho->s))
      if (limpar_message_id(v) == id) aceitos.insert(*it.uid);
    return {};
  };
  auto f = co_await im.comando("UID FETCH " + conj + " (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])", std::move(pf));
  if (!f) co_return std::move(f).erro();
  for (auto u : aceitos) r.push_back(std::to_string(u));
  co_return r;
}

// Expects the mailbox to be selected and the messages of the set to be marked \Deleted already, as
// apagar_de_vez and mover_imap do. UID EXPUNGE touches the given UIDs alone; plain EXPUNGE removes
// everything marked in the mailbox, hence the check before it.
Tarefa<Vazio> expurgar(SessaoImap& s, std::string conjunto) {
  auto& im = s.impl();
  auto t = co_await im.comando("UID EXPUNGE " + conjunto);
  if (t) co_return Vazio{};
  // Sem UIDPLUS: EXPUNGE só quando nada fora do conjunto está marcado \Deleted.
  std::set<std::uint32_t> apagados;
  imap::Pedido pb;
  pb.coletor = imap::coletar_busca(apagados, im.existe);
  auto b = co_await im.comando("UID SEARCH DELETED", std::move(pb));
  if (!b) co_return std::move(b).erro();
  std::set<std::uint32_t> pedidos;
  std::size_t i = 0;
  // Splits the set back into numbers. With "7,9" the last piece ends at size(), i becomes size() +
  // 1 and the loop stops.
  while (i <= conjunto.size()) {
    std::size_t f = conjunto.find(',', i);
    if (f == std::string::npos) f = conjunto.size();
    if (auto u = proximo_uid(std::string_view(conjunto).substr(i, f - i))) pedidos.insert(*u);
    i = f + 1;
  }
  // For the set "7,9", a search result of {7,9} lets EXPUNGE run. With {7,9,12} it would also
  // erase 12, so the function returns success and leaves 7 and 9 marked but still present.
  for (auto u : apagados)
    if (!pedidos.count(u)) co_return Vazio{};
  auto e = co_await im.comando("EXPUNGE");
  if (!e) co_return std::move(e).erro();
  co_return Vazio{};
}

// The order matters: select, mark \Deleted, then expunge, since an expunge removes only messages
// that carry the mark.
Tarefa<Vazio> apagar_de_vez(SessaoImap& s, std::string pasta, std::vector<std::string> ids) {
  auto& im = s.impl();
  auto sel = co_await im.selecionar(pasta);
  if (!sel) co_return std::move(sel).erro();
  auto c = conjunto_uids(ids);
  if (!c) co_return std::move(c).erro();
  auto st = co_await im.comando("UID STORE " + *c + " +FLAGS (\\Deleted)");
  if (!st) co_return std::move(st).erro();
  co_return co_await expurgar(s, *c);
}

Tarefa<Vazio> mover_imap(SessaoImap& s, std::string origem, std::vector<std::string> ids, std::string destino) {
  auto& im = s.impl();
  // The destination is checked before anything is sent, so an invalid name leaves the server
  // untouched.
  auto q = citar_pasta(destino);
  if (!q) co_return std::move(q).erro();
  auto sel = co_await im.selecionar(origem);
  if (!sel) co_return std::move(sel).erro();
  auto c = conjunto_uids(ids);
  if (!c) co_return std::move(c).erro();
  // Called ahead of both routes, so it covers UID MOVE as well as the UID COPY fallback.
  im.mexeu_em(destino);
  auto mv = co_await im.comando("UID MOVE " + *c + " " + *q);
  if (mv) co_return Vazio{};
  // Sem MOVE: copiar, marcar \Deleted e expurgar.
  auto cp = co_await im.comando("UID COPY " + *c + " " + *q);
  if (!cp) co_return std::move(cp).erro();
  auto st = co_await im.comando("UID STORE " + *c + " +FLAGS (\\Deleted)");
  if (!st) co_return std::move(st).erro();
  co_return co_await expurgar(s, *c);
}

// The flag is chosen from fixed names, so the text of campo does not reach the command. For ids 7
// and 9, "lida" with valor false sends "UID STORE 7,9 -FLAGS (\Seen)".
Tarefa<Vazio> marcar_imap(SessaoImap& s, std::string pasta, std::vector<std::string> ids, std::string campo,
                          bool valor) {
  std::string flag;
  if (campo == "lida")
    flag = "\\Seen";
  else if (campo == "estrela")
    flag = "\\Flagged";
  else
    co_return Erro::msg("Marcação inválida.");
  auto& im = s.impl();
  auto sel = co_await im.selecionar(pasta);
  if (!sel) co_return std::move(sel).erro();
  auto c = conjunto_uids(ids);
  if (!c) co_return std::move(c).erro();
  auto st = co_await im.comando("UID STORE " + *c + " " + (valor ? "+" : "-") + "FLAGS (" + flag + ")");
  if (!st) co_return std::move(st).erro();
  co_return Vazio{};
}

// Returns how many unread messages the search found. An error in a later block is returned even
// though earlier blocks are already marked.
Tarefa<Resultado<std::uint64_t>> marcar_pasta_lida(SessaoImap& s, std::string pasta) {
  auto& im = s.impl();
  auto sel = co_await im.selecionar(pasta);
  if (!sel) co_return std::move(sel).erro();
  std::set<std::uint32_t> uids;
  imap::Pedido pb;
  pb.coletor = imap::coletar_busca(uids, im.existe);
  auto b = co_await im.comando("UID SEARCH UNSEEN", std::move(pb));
  if (!b) co_return std::move(b).erro();
  constexpr std::size_t BLOCO = 500;
  std::string conj;
  std::size_t no_bloco = 0, feitos = 0;
  for (auto u : uids) {
    if (!conj.empty()) conj += ',';
    conj += std::to_string(u);
    ++no_bloco;
    ++feitos;
    // The second condition sends the last, partly filled block: 1200 UIDs go out as 500, 500 and
    // 200. With no unread messages the loop does not run and the result is 0.
    if (no_bloco == BLOCO || feitos == uids.size()) {
      auto st = co_await im.comando("UID STORE " + conj + " +FLAGS (\\Seen)");
      if (!st) co_return std::move(st).erro();
      conj.clear();
      no_bloco = 0;
    }
  }
  co_return static_cast<std::uint64_t>(uids.size());
}

namespace {

// Pasta de um APPEND (vai entre aspas, sem escape): vazia, com aspas ou barra invertida, ou
// fora da regra de citar_pasta, é recusada.
Vazio pasta_de_append(const std::string& pasta, const char* com_aspas) {
  if (pasta.empty()) return Erro::msg("Pasta inválida.");
  if (pasta.find('"') != std::string::npos || pasta.find('\\') != std::string::npos) return Erro::msg(com_aspas);
  // Catches what the tests above let through: names over 300 bytes and those with CR, LF or NUL.
  // The quoted form is dropped, since a name without quotes or backslashes needs no escaping.
  auto q = citar_pasta(pasta);
  if (!q) return std::move(q).erro();
  return {};
}

}  // namespace

Tarefa<Vazio> guardar_enviada(SessaoImap& s, std::string pasta, std::string mensagem) {
  if (auto v = pasta_de_append(pasta, "Pasta de enviados inválida."); !v) co_return v;
  auto t = co_await s.impl().anexar("APPEND \"" + pasta + "\" (\\Seen)", pasta, mensagem);
  if (!t) co_return std::move(t).erro();
  co_return Vazio{};
}

// Appends the draft and then finds its UID by Message-ID. The message is taken by reference, so
// the caller must keep it alive until the task ends. An empty optional means it was stored but no
// UID was found.
Tarefa<Resultado<std::optional<std::uint32_t>>> guardar_rascunho(SessaoImap& s, std::string pasta,
                                                                 const std::string& mensagem,
                                                                 std::string message_id) {
  if (auto v = pasta_de_append(pasta, "Pasta de rascunhos inválida."); !v) co_return std::move(v).erro();
  auto t = co_await s.impl().anexar("APPEND \"" + pasta + "\" (\\Draft \\Seen)", pasta, mensagem);
  if (!t) co_return std::move(t).erro();
  auto uids = co_await uids_por_message_id(s, std::move(pasta), std::move(message_id));
  if (!uids) co_return std::move(uids).erro();
  std::optional<std::uint32_t> maior;
  // Earlier copies of the draft may share the Message-ID. IMAP hands out growing UIDs within a
  // mailbox, so the greatest is the newest: "41" and "57" give 57.
  for (const auto& u : *uids)
    if (auto n = proximo_uid(u); n && (!maior || *n > *maior)) maior = *n;
  co_return maior;
}

}  // namespace qv
