// Listagem (mais novas primeiro, por número de sequência) e busca de texto (por UID).
#include <algorithm>
#include <set>

#include "imap/interno.hpp"
#include "imap/respostas.hpp"
#include "lib/unicode.hpp"

namespace qv {

using imap::Resposta;

namespace {

// Pages through a folder in two ways: listar_imap takes a window of sequence numbers counted from
// the end, while buscar_imap runs a text search and takes a window of the resulting UIDs, highest
// first. Both select the folder before anything else, because the later commands act on whatever
// folder the session has selected. Both then fetch the same items with PEEK, which leaves \Seen
// untouched, and hand the replies to linhas. The total reported is the folder's or the search's
// full count, not the size of the page.
const char* const ITENS = "(UID FLAGS INTERNALDATE BODY.PEEK[HEADER])";

// A request for 5 rows yields 10 and one for 500 yields 100, so callers may get more or fewer rows
// than they asked for.
std::uint32_t tamanho_pagina(std::uint32_t limite) { return std::clamp<std::uint32_t>(limite, 10, 100); }

// With so_estes set, replies lacking a UID or carrying one outside the set are dropped, since a
// server may send FETCH data for other messages on its own. The date sort works inside the page
// only; which messages belong to the page was already decided by sequence number or UID.
std::vector<ResumoMensagem> linhas(const std::vector<Resposta>& dados, const std::string& pasta,
                                   const std::set<std::uint32_t>* so_estes) {
  std::vector<ResumoMensagem> r;
  for (const auto& d : dados) {
    auto f = imap::fetch_imap(d);
    if (so_estes && (!f.uid || !so_estes->count(*f.uid))) continue;
    if (auto x = resumo_imap(f, pasta)) r.push_back(std::move(*x));
  }
  // Data decrescente, byte a byte; vazias por último; empates mantêm a ordem das respostas.
  std::stable_sort(r.begin(), r.end(), [](const ResumoMensagem& a, const ResumoMensagem& b) { return a.data > b.data; });
  return r;
}

bool quer_fetch(const Resposta& r) { return imap::quer_palavra(r, "FETCH"); }

}  // namespace

// Builds a quoted IMAP string. Control characters are removed, so no CR or LF can end the command
// line early; they do not count towards the limit of 200 kept code points. A term that is blank
// after this is an error, but surrounding spaces of a non-blank term are kept.
Resultado<std::string> citar_termo(std::string_view termo) {
  std::string mantido;
  std::size_t i = 0, n = 0;
  while (i < termo.size() && n < 200) {
    // proximo_escalar moves i past the code point, so ini to i spans its original bytes.
    std::size_t ini = i;
    char32_t c = proximo_escalar(termo, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    mantido.append(termo.substr(ini, i - ini));
    ++n;
  }
  if (aparar(mantido).empty()) return Erro::msg("Digite o que procurar.");
  std::string r = "\"";
  for (char c : mantido) {
    // Backslash and quote are the two characters that need escaping inside the quotes: a"b goes
    // out as "a\"b".
    if (c == '\\' || c == '"') r += '\\';
    r += c;
  }
  r += '"';
  return r;
}

// Gives a pure ASCII version for servers that refuse UTF-8 searches: "ação" becomes "acao". A
// non-ASCII character outside the ranges below turns into one space, so a term in another script
// may end up blank, which buscar_imap checks for.
std::string dobrar_acentos(std::string_view termo) {
  std::string r;
  std::size_t i = 0;
  while (i < termo.size()) {
    char32_t c = proximo_escalar(termo, i);
    if (c < 0x80) {
      r += char(c);
      continue;
    }
    char o = ' ';
    if (c >= 0xC0 && c <= 0xC4) o = 'A';
    else if (c >= 0xE0 && c <= 0xE4) o = 'a';
    else if (c == 0xC7) o = 'C';
    else if (c == 0xE7) o = 'c';
    else if (c >= 0xC8 && c <= 0xCB) o = 'E';
    else if (c >= 0xE8 && c <= 0xEB) o = 'e';
    else if (c >= 0xCC && c <= 0xCF) o = 'I';
    else if (c >= 0xEC && c <= 0xEF) o = 'i';
    else if (c == 0xD1) o = 'N';
    else if (c == 0xF1) o = 'n';
    else if (c >= 0xD2 && c <= 0xD6) o = 'O';
    else if (c >= 0xF2 && c <= 0xF6) o = 'o';
    else if (c >= 0xD9 && c <= 0xDC) o = 'U';
    else if (c >= 0xF9 && c <= 0xFC) o = 'u';
    r += o;
  }
  return r;
}

Tarefa<Resultado<PaginaImap>> listar_imap(SessaoImap& s, std::string pasta, std::uint64_t posicao,
                                          std::uint32_t limite) {
  auto& im = s.impl();
  auto sel = co_await im.selecionar(pasta);
  if (!sel) co_return std::move(sel).erro();
  std::uint64_t e = *sel;
  PaginaImap pg;
  pg.total = e;
  // Sequence numbers start at 1, so an empty folder or a position past the end has no valid range
  // to fetch.
  if (e == 0 || posicao >= e) co_return pg;
  std::uint64_t fim = e - posicao;
  std::uint64_t tam = tamanho_pagina(limite);
  // Comparing before subtracting keeps the unsigned value from wrapping. With 250 messages,
  // position 0 and limit 50 give 201:250; position 230 gives fim 20 and the range 1:20.
  std::uint64_t ini = fim + 1 > tam ? fim + 1 - tam : 1;
  auto t = co_await im.comando("FETCH " + std::to_string(ini) + ":" + std::to_string(fim) + " " + ITENS, quer_fetch);
  if (!t) co_return std::move(t).erro();
  pg.itens = linhas(t->dados, pasta, nullptr);
  co_return pg;
}

Tarefa<Resultado<PaginaImap>> buscar_imap(SessaoImap& s, std::string pasta, std::string termo, std::uint64_t posicao,
                                          std::uint32_t limite) {
  auto& im = s.impl();
  auto sel = co_await im.selecionar(pasta);
  if (!sel) co_return std::move(sel).erro();
  auto quer_busca = [](const Resposta& r) { return imap::quer_palavra(r, "SEARCH"); };
  // OR is a prefix operator with two operands, so three criteria need two of them: (FROM or
  // SUBJECT) or TEXT.
  auto criterios = [](const std::string& t) { return "OR OR FROM " + t + " SUBJECT " + t + " TEXT " + t; };
  bool nao_ascii = std::any_of(termo.begin(), termo.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  std::optional<imap::Troca> achados;
  if (nao_ascii) {
    auto t = citar_termo(termo);
    if (!t) co_return std::move(t).erro();
    auto b = co_await im.comando("UID SEARCH CHARSET UTF-8 " + criterios(*t), quer_busca);
    if (b) {
      achados = std::move(*b);
    } else {
      // Servidor recusou o charset (ou outra falha): uma nova tentativa com o termo dobrado.
      std::string dobrado = dobrar_acentos(termo);
      // Nothing searchable survived the folding, so the answer is an empty page instead of the
      // error citar_termo would give.
      if (aparar(dobrado).empty()) co_return PaginaImap{};
      auto t2 = citar_termo(dobrado);
      if (!t2) co_return std::move(t2).erro();
      auto b2 = co_await im.comando("UID SEARCH " + criterios(*t2), quer_busca);
      if (!b2) co_return std::move(b2).erro();
      achados = std::move(*b2);
    }
  } else {
    auto t = citar_termo(termo);
    if (!t) co_return std::move(t).erro();
    auto b = co_await im.comando("UID SEARCH " + criterios(*t), quer_busca);
    if (!b) co_return std::move(b).erro();
    achados = std::move(*b);
  }
  // The set removes repeated UIDs and sorts them; reading it backwards puts the highest UIDs
  // first. Element 0 of each reply is the word SEARCH, so numbers start at index 1.
  std::set<std::uint32_t> conj;
  for (const auto& r : achados->dados)
    for (std::size_t i = 1; i < r.dados.size(); ++i)
      if (auto n = r.dados[i].numero(); n && *n <= 4294967295ull) conj.insert(std::uint32_t(*n));
  std::vector<std::uint32_t> uids(conj.rbegin(), conj.rend());
  PaginaImap pg;
  pg.total = uids.size();
  // Returning here also avoids sending a UID FETCH with an empty list, and guarantees that the
  // narrowing of posicao below loses nothing.
  if (posicao >= uids.size()) co_return pg;
  std::size_t tam = tamanho_pagina(limite);
  std::size_t ini = std::size_t(posicao);
  // With 130 matches, position 100 and limit 50, the page covers indexes 100 to 129.
  std::size_t fim = std::min(uids.size(), ini + tam);
  std::string lista;
  std::set<std::uint32_t> pedidos;
  for (std::size_t i = ini; i < fim; ++i) {
    if (!lista.empty()) lista += ',';
    lista += std::to_string(uids[i]);
    pedidos.insert(uids[i]);
  }
  auto f = co_await im.comando("UID FETCH " + lista + " " + ITENS, quer_fetch);
  if (!f) co_return std::move(f).erro();
  pg.itens = linhas(f->dados, pasta, &pedidos);
  co_return pg;
}

}  // namespace qv
