// Lista de pastas IMAP: papéis por atributo special-use ou pelo nome, contagens por STATUS.
#include <map>
#include <set>

#include "imap/interno.hpp"
#include "lib/unicode.hpp"

namespace qv {

using imap::Resposta;
using imap::Valor;

namespace {

bool igual_sem_caixa(std::string_view a, std::string_view b) { return minusculas_ascii(a) == minusculas_ascii(b); }

// Soma, por alto, do que as linhas do LIST ocupam.
constexpr std::uint64_t TETO_LISTA = 8ull << 20;

// Fallback table from folder name to role, built on the first call and shared afterwards. The keys
// must be lowercase, because pastas_imap looks up the lowercased, trimmed display name.
const std::map<std::string, std::string>& nomes_papeis() {
  static const std::map<std::string, std::string> t = [] {
    std::map<std::string, std::string> m;
    auto por = [&m](const char* papel, std::initializer_list<const char*> nomes) {
      for (auto n : nomes) m[n] = papel;
    };
    por("trash", {"trash", "bin", "lixo", "lixeira", "deleted items", "deleted messages", "itens excluídos"});
    por("sent", {"sent", "sent mail", "sent items", "sent messages", "enviados", "enviadas", "itens enviados",
                 "mensagens enviadas"});
    por("drafts", {"drafts", "draft", "rascunhos", "rascunho"});
    por("junk", {"junk", "spam", "bulk mail", "junk e-mail", "junk email", "lixo eletrônico"});
    por("archive", {"archive", "archives", "arquivo", "arquivados", "arquivadas"});
    return m;
  }();
  return t;
}

// Base64 do UTF-7 modificado: sem "=", bits que sobram precisam ser zero.
std::optional<std::string> base64_utf7(std::string_view s) {
  static const std::string alfa = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string r;
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    // The modified alphabet uses ',' where ordinary Base64 has '/', as '/' is a common folder
    // delimiter.
    if (c == ',') c = '/';
    auto p = alfa.find(c);
    if (p == std::string::npos) return std::nullopt;
    // Older bits may fall off the top of acc; only the lowest ones, counted by bits, are still
    // needed.
    acc = (acc << 6) | unsigned(p);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      r += char((acc >> bits) & 0xff);
    }
  }
  if (bits >= 6) return std::nullopt;  // um caractere sobrando não forma byte
  // Three characters carry 18 bits: two bytes and two spare bits, which must be zero. Five
  // characters would leave six spare bits and were refused above.
  if (acc & ((1u << bits) - 1)) return std::nullopt;
  return r;
}

// Reads big-endian 16-bit units and ignores an odd last byte; decodificar_utf7_imap passes an even
// length.
std::string utf16be_para_utf8(const std::string& b) {
  std::string r;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    char32_t u = (char32_t(static_cast<unsigned char>(b[i])) << 8) | static_cast<unsigned char>(b[i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      char32_t v = (char32_t(static_cast<unsigned char>(b[i + 2])) << 8) | static_cast<unsigned char>(b[i + 3]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. The extra i += 2 skips the second half.
        acrescentar_utf8(r, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner is not a character and becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    acrescentar_utf8(r, u);
  }
  return r;
}

// One LIST line as the server sent it: the name is still in modified UTF-7, and delimitador is
// empty when the server gave no text for it.
struct LinhaList {
  std::vector<std::string> atributos;
  std::optional<std::string> delimitador;
  std::string nome;
};

bool tem_atributo(const LinhaList& l, std::string_view a) {
  for (const auto& x : l.atributos)
    if (igual_sem_caixa(x, a)) return true;
  return false;
}

// Shows the last level of the hierarchy: "INBOX/Work" with delimiter "/" gives "Work". The split
// comes before decoding because the delimiter belongs to the encoded name.
std::string nome_exibido(const LinhaList& l) {
  std::string parte = l.nome;
  if (l.delimitador && !l.delimitador->empty()) {
    auto p = l.nome.rfind(*l.delimitador);
    if (p != std::string::npos) parte = l.nome.substr(p + l.delimitador->size());
  }
  return utf8_valido(decodificar_utf7_imap(parte));
}

}  // namespace

// The first attribute found in the table decides, ahead of the name. INBOX is compared without
// case, as IMAP requires, and only as a whole name: "INBOX/Sent" gets no role here.
std::optional<std::string> papel_por_atributo(std::string_view nome, const std::vector<std::string>& atributos) {
  static const std::pair<const char*, const char*> tabela[] = {{"\\all", "all"},     {"\\archive", "archive"},
                                                               {"\\drafts", "drafts"}, {"\\junk", "junk"},
                                                               {"\\sent", "sent"},   {"\\trash", "trash"}};
  for (const auto& a : atributos) {
    std::string m = minusculas_ascii(a);
    for (const auto& [at, papel] : tabela)
      if (m == at) return std::string(papel);
  }
  if (nome.size() == 5 && igual_sem_caixa(nome, "INBOX")) return std::string("inbox");
  return std::nullopt;
}

// Cuts the text at each '&' and decodes up to the next '-'. "A&AOc-o" gives "Aço" and "&-" gives a
// plain "&". What cannot be decoded is kept as written, so a malformed name still shows something.
std::string decodificar_utf7_imap(std::string_view s) {
  auto amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string r(s.substr(0, amp));
  std::string_view resto = s.substr(amp + 1);
  for (;;) {
    auto prox = resto.find('&');
    std::string_view seg = resto.substr(0, prox);
    auto h = seg.find('-');
    if (h == std::string_view::npos) {
      r += '&';
      r += seg;
    } else if (h == 0) {
      r += '&';
      r += seg.substr(1);
    } else {
      std::string_view run = seg.substr(0, h);
      auto b = base64_utf7(run);
      // UTF-16 needs whole two-byte units, so an odd byte count is treated like invalid Base64.
      if (!b || b->size() % 2 != 0) {
        r += '&';
        r += run;
        r += '-';
      } else {
        r += utf16be_para_utf8(*b);
      }
      r += seg.substr(h + 1);
    }
    if (prox == std::string_view::npos) break;
    resto = resto.substr(prox + 1);
  }
  return r;
}

// Lists every folder, assigns roles in two passes and then asks for the counts one folder at a
// time. A LIST error ends the whole operation; a failed STATUS costs only that folder's counts.
Tarefa<Resultado<std::vector<Pasta>>> pastas_imap(SessaoImap& s) {
  auto& im = s.impl();
  std::vector<LinhaList> linhas;
  std::uint64_t bytes = 0;
  std::optional<Erro> malformada;
  imap::Pedido p;
  // Nomes e atributos cabem em linhas comuns: um nome em literal de até 64 KiB.
  p.tetos = {.linha = 1 << 20, .literal = 64 << 10, .resposta = 2ull << 20, .valores = 1 << 16};
  p.coletor = [&linhas, &bytes, &malformada](Resposta& r) -> Vazio {
    if (!imap::quer_palavra(r, "LIST") || malformada) return {};
    // * LIST (atributos) delimitador nome
    if (r.dados.size() < 4 || !r.dados[1].e_lista() || !r.dados[3].e_texto()) {
      // The error is kept aside rather than returned from the collector; it is reported once the
      // command has finished, and later LIST lines are ignored.
      malformada = erro_imap(FalhaImap::de_texto("resposta LIST malformada"));
      return {};
    }
    if (linhas.size() >= LIMITE_PASTAS) return imap::excesso("LIST");
    LinhaList l;
    for (auto& a : r.dados[1].itens)
      if (a.e_texto()) {
        // The fixed 32, and the 128 below, stand in for the memory each entry takes beyond its
        // text, so many tiny entries also reach TETO_LISTA.
        bytes += 32 + a.s.size();
        l.atributos.push_back(std::move(a.s));
      }
    if (r.dados[2].e_texto()) l.delimitador = std::move(r.dados[2].s);
    l.nome = std::move(r.dados[3].s);
    bytes += 128 + l.nome.size();
    if (bytes > TETO_LISTA) return imap::excesso("LIST");
    linhas.push_back(std::move(l));
    return {};
  };
  auto t = co_await im.comando("LIST \"\" \"*\"", std::move(p));
  if (!t) co_return std::move(t).erro();
  if (malformada) co_return std::move(*malformada);
  bool tem_arquivo = false;
  // Roles given by attributes are gathered before any name is considered. Otherwise a folder named
  // "Enviados" listed early could take "sent" from a later one carrying \Sent.
  std::set<std::string> tomados;
  for (const auto& l : linhas) {
    auto p = papel_por_atributo(l.nome, l.atributos);
    if (p == "archive") tem_arquivo = true;
    if (p) tomados.insert(*p);
  }
  // The all-mail folder stands in for the archive when no folder has that role by attribute, so
  // the role is reserved in both cases.
  if (tem_arquivo || tomados.count("all")) tomados.insert("archive");

  std::vector<Pasta> r;
  for (const auto& l : linhas) {
    if (tem_atributo(l, "\\Noselect")) continue;
    auto papel = papel_por_atributo(l.nome, l.atributos);
    if (papel == "all") {
      // With a real archive present, the all-mail folder is left out of the result.
      if (tem_arquivo) continue;
      papel = "archive";
    }
    std::string nome = nome_exibido(l);
    if (!papel) {
      auto& t = nomes_papeis();
      auto it = t.find(std::string(aparar(minusculas(nome))));
      // insert reports whether the role was still free, so among folders matched by name the first
      // in server order gets it.
      if (it != t.end() && tomados.insert(it->second).second) papel = it->second;
    }
    Pasta p;
    // The id keeps the server's raw name, the form that goes back into commands; nome is for
    // display.
    p.id = l.nome;
    p.nome = nome;
    p.papel = papel;
    if (auto q = imap::citar(l.nome)) {
      // Só a resposta STATUS que nomeia a pasta conta; as contagens são lidas na hora.
      imap::Pedido ps;
      ps.tetos = imap::TETOS_STATUS;
      // The collector is given places inside p to write to, so p is moved into r only after the
      // command has ended.
      ps.coletor = imap::coletar_status(l.nome, p.nao_lidas, &p.total);
      auto st = co_await im.comando("STATUS " + *q + " (UNSEEN MESSAGES)", std::move(ps));
      if (!st) {
        // Falha do STATUS não conta; o que ele já tinha escrito também não.
        p.nao_lidas = 0;
        p.total = 0;
      }
    }
    r.push_back(std::move(p));
  }
  ordenar_pastas(r);
  co_return r;
}

}  // namespace qv
