// Listagem (mais novas primeiro, por número de sequência) e busca de texto (por UID).
#include <algorithm>
#include <set>

#include "imap/interno.hpp"
#include "imap/respostas.hpp"
#include "lib/unicode.hpp"

namespace qv {

using imap::Resposta;

namespace {

const char* const ITENS = "(UID FLAGS INTERNALDATE BODY.PEEK[HEADER])";

// A limit of 0 gives 10, 50 stays 50 and 500 gives 100.
std::uint32_t tamanho_pagina(std::uint32_t limite) { return std::clamp<std::uint32_t>(limite, 10, 100); }

// Soma dos resumos de uma página (100 linhas comuns ficam bem abaixo disso).
constexpr std::uint64_t TETO_PAGINA = 16ull << 20;

// O que um resumo ocupa, por alto.
std::uint64_t tamanho(const ResumoMensagem& m) {
  // An id of 2 bytes, a subject of 40 and one sender with 30 bytes of name and address, the rest
  // empty, give 256 + 42 + 94 = 392.
  std::uint64_t n = 256 + m.id.size() + m.conversa.size() + m.assunto.size() + m.previa.size() + m.data.size();
  for (const auto* l : {&m.de, &m.para})
    for (const auto& c : *l) n += 64 + c.nome.size() + c.email.size();
  for (const auto& p : m.pastas) n += 32 + p.size();
  return n;
}

// Linhas de uma página, feitas à medida que os FETCH chegam: só os itens pedidos ('pedido'
// pela chave, o número de sequência ou o UID), cada um uma vez.
struct ColetaPagina {
  std::vector<ResumoMensagem> linhas;
  std::set<std::uint64_t> vistos;
  std::uint64_t bytes = 0;
};

using Chave = std::function<std::optional<std::uint64_t>(const Resposta&)>;

imap::Coletor coletar_pagina(ColetaPagina& c, const std::string& pasta, Chave chave) {
  // c and pasta are held by reference and must live until the command ends; both callers keep them
  // in their own coroutine frame.
  return [&c, &pasta, chave = std::move(chave)](Resposta& r) -> Vazio {
    if (!imap::quer_palavra(r, "FETCH")) return {};
    auto k = chave(r);
    // Drops answers the page didn't ask for, such as flag changes of other messages, and a second
    // answer for the same key.
    if (!k || c.vistos.count(*k)) return {};
    auto x = resumo_imap(imap::fetch_imap(r), pasta);
    if (!x) return {};
    // The key is marked only once a summary exists, so an answer that yields none doesn't block a
    // later one for the same message.
    c.vistos.insert(*k);
    c.bytes += tamanho(*x);
    if (c.bytes > TETO_PAGINA) return imap::excesso("FETCH");
    c.linhas.push_back(std::move(*x));
    return {};
  };
}

// Data decrescente, byte a byte; vazias por último; empates mantêm a ordem das respostas.
void ordenar(std::vector<ResumoMensagem>& r) {
  std::stable_sort(r.begin(), r.end(), [](const ResumoMensagem& a, const ResumoMensagem& b) { return a.data > b.data; });
}

}  // namespace

Resultado<std::string> citar_termo(std::string_view termo) {
  std::string mantido;
  std::size_t i = 0, n = 0;
  // The limit is 200 characters, not bytes, and each is copied with all its bytes, so the cut
  // doesn't split a UTF-8 sequence. Dropped control characters don't count.
  while (i < termo.size() && n < 200) {
    std::size_t ini = i;
    char32_t c = proximo_escalar(termo, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    mantido.append(termo.substr(ini, i - ini));
    ++n;
  }
  if (aparar(mantido).empty()) return Erro::msg("Digite o que procurar.");
  std::string r = "\"";
  for (char c : mantido) {
    // Unescaped, a quote in the term would end the string and the rest would be read as search
    // keys.
    if (c == '\\' || c == '"') r += '\\';
    r += c;
  }
  r += '"';
  return r;
}

std::string dobrar_acentos(std::string_view termo) {
  std::string r;
  std::size_t i = 0;
  while (i < termo.size()) {
    char32_t c = proximo_escalar(termo, i);
    if (c < 0x80) {
      r += char(c);
      continue;
    }
    // São becomes Sao. What the ranges below don't list turns into a space, a combining accent
    // too, so the result is plain ASCII and needs no CHARSET.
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
  auto sel = co_await im.selecionar(pasta, true);
  if (!sel) co_return std::move(sel).erro();
  std::uint64_t e = *sel;
  PaginaImap pg;
  pg.total = e;
  if (e == 0 || posicao >= e) co_return pg;
  std::uint64_t fim = e - posicao;
  std::uint64_t tam = tamanho_pagina(limite);
  // With 250 messages, position 0 and limit 50, fim is 250 and ini 201. At position 240 fim is 10
  // and, as 11 is not above 50, ini is 1. Comparing before subtracting keeps the unsigned value
  // from wrapping.
  std::uint64_t ini = fim + 1 > tam ? fim + 1 - tam : 1;
  ColetaPagina c;
  Chave chave = [ini, fim](const Resposta& r) -> std::optional<std::uint64_t> {
    auto n = r.numero();
    if (!n || *n < ini || *n > fim) return std::nullopt;
    return n;
  };
  imap::Pedido p;
  p.tetos = imap::TETOS_CABECALHO;
  p.coletor = coletar_pagina(c, pasta, std::move(chave));
  auto t = co_await im.comando("FETCH " + std::to_string(ini) + ":" + std::to_string(fim) + " " + ITENS, std::move(p));
  if (!t) co_return std::move(t).erro();
  ordenar(c.linhas);
  pg.itens = std::move(c.linhas);
  co_return pg;
}

Tarefa<Resultado<PaginaImap>> buscar_imap(SessaoImap& s, std::string pasta, std::string termo, std::uint64_t posicao,
                                          std::uint32_t limite) {
  auto& im = s.impl();
  auto sel = co_await im.selecionar(pasta, true);
  if (!sel) co_return std::move(sel).erro();
  // OR takes exactly two keys, hence the nesting: FROM or SUBJECT first, then that or TEXT.
  auto criterios = [](const std::string& t) { return "OR OR FROM " + t + " SUBJECT " + t + " TEXT " + t; };
  bool nao_ascii = std::any_of(termo.begin(), termo.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  std::set<std::uint32_t> conj;
  // Uma busca; achados de uma tentativa recusada não contam na seguinte.
  auto buscar = [&im, &conj](std::string cmd) -> Tarefa<Vazio> {
    conj.clear();
    imap::Pedido p;
    p.coletor = imap::coletar_busca(conj, im.existe);
    auto b = co_await im.comando(std::move(cmd), std::move(p));
    if (!b) co_return std::move(b).erro();
    co_return Vazio{};
  };
  if (nao_ascii) {
    auto t = citar_termo(termo);
    if (!t) co_return std::move(t).erro();
    auto b = co_await buscar("UID SEARCH CHARSET UTF-8 " + criterios(*t));
    // Sessão fechada (excesso, conexão caída): não há como tentar de novo.
    if (!b && !im.aberto) co_return std::move(b).erro();
    if (!b) {
      // Servidor recusou o charset (ou outra falha): uma nova tentativa com o termo dobrado.
      std::string dobrado = dobrar_acentos(termo);
      // A term of Cyrillic letters alone folds to spaces. That gives an empty page, not the error
      // citar_termo returns for blank input.
      if (aparar(dobrado).empty()) co_return PaginaImap{};
      auto t2 = citar_termo(dobrado);
      if (!t2) co_return std::move(t2).erro();
      auto b2 = co_await buscar("UID SEARCH " + criterios(*t2));
      if (!b2) co_return std::move(b2).erro();
    }
  } else {
    auto t = citar_termo(termo);
    if (!t) co_return std::move(t).erro();
    auto b = co_await buscar("UID SEARCH " + criterios(*t));
    if (!b) co_return std::move(b).erro();
  }
  // UIDs grow with arrival, so reading the set backwards puts the newest first.
  std::vector<std::uint32_t> uids(conj.rbegin(), conj.rend());
  PaginaImap pg;
  pg.total = uids.size();
  if (posicao >= uids.size()) co_return pg;
  std::size_t tam = tamanho_pagina(limite);
  std::size_t ini = std::size_t(posicao);
  // With 120 hits, position 100 and limit 50, the page holds indexes 100 to 119.
  std::size_t fim = std::min(uids.size(), ini + tam);
  std::string lista;
  std::set<std::uint32_t> pedidos;
  for (std::size_t i = ini; i < fim; ++i) {
    if (!lista.empty()) lista += ',';
    lista += std::to_string(uids[i]);
    pedidos.insert(uids[i]);
  }
  ColetaPagina c;
  // FETCH answers are numbered by sequence, which the search doesn't know, so rows are matched by
  // the UID among their items.
  Chave chave = [&pedidos](const Resposta& r) -> std::optional<std::uint64_t> {
    auto u = imap::itens_fetch(r).uid;
    if (!u || !pedidos.count(*u)) return std::nullopt;
    return *u;
  };
  imap::Pedido p;
  p.tetos = imap::TETOS_CABECALHO;
  p.coletor = coletar_pagina(c, pasta, std::move(chave));
  auto f = co_await im.comando("UID FETCH " + lista + " " + ITENS, std::move(p));
  if (!f) co_return std::move(f).erro();
  ordenar(c.linhas);
  pg.itens = std::move(c.linhas);
  co_return pg;
}

}  // namespace qv
