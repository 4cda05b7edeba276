#include "sanitizar/sanitizar.hpp"

#include <sys/mman.h>

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "lib/unicode.hpp"
#include "sanitizar/preparar.hpp"

namespace qv {
namespace {

using sanitizar_interno::como_navegador;
using sanitizar_interno::url_permitida;

// Written on each a element after its own attributes. The policy tables do not list rel, so the
// input cannot supply a second one.
constexpr std::string_view REL_LINK = "noopener noreferrer nofollow";

// substr clamps the length, so an s shorter than p compares unequal instead of being read past its
// end.
bool comeca(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Changes ASCII letters only, one byte for one byte, so an offset found in the result is valid in
// the source too; trocar_urls_css depends on that.
std::string ascii_minusculo(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

// Tabelas da política, indexadas pela tag do gumbo.
struct Politica {
  // One slot more than GUMBO_TAG_LAST, which makes that value a valid index; percorrer has to
  // reject only larger ones.
  std::array<bool, GUMBO_TAG_LAST + 1> permitida{};
  // Elements marked here vanish with their whole subtree. Elements in neither table lose only
  // their own tags, and their children are still visited.
  std::array<bool, GUMBO_TAG_LAST + 1> some_com_conteudo{};
  // The keys are views of string literals, which live as long as the program, so the sets own no
  // text.
  std::array<std::unordered_set<std::string_view>, GUMBO_TAG_LAST + 1> atributos_da_tag;
  std::unordered_set<std::string_view> atributos_gerais;

  Politica() {
    for (const char* t :
         {"a", "abbr", "address", "b", "big", "blockquote", "br", "caption", "center", "cite",
          "code", "col", "colgroup", "dd", "del", "div", "dl", "dt", "em", "font", "h1", "h2",
          "h3", "h4", "h5", "h6", "hr", "i", "img", "ins", "kbd", "li", "mark", "ol", "p", "pre",
          "q", "s", "small", "span", "strike", "strong", "sub", "sup", "table", "tbody", "td",
          "tfoot", "th", "thead", "tr", "tt", "u", "ul", "section", "article", "header",
          "footer"})
      permitida[gumbo_tag_enum(t)] = true;
    for (const char* t : {"script", "style", "iframe", "object", "embed", "form", "noscript",
                          "svg", "math", "template", "title"})
      some_com_conteudo[gumbo_tag_enum(t)] = true;
    // gumbo_tag_enum answers GUMBO_TAG_UNKNOWN for a name it does not know, so one misspelt entry
    // above would otherwise apply to all unknown elements. With both flags false they are
    // unwrapped: tags gone, contents kept.
    permitida[GUMBO_TAG_UNKNOWN] = false;
    some_com_conteudo[GUMBO_TAG_UNKNOWN] = false;
    // Accepted on each permitted tag. A name found neither here nor in the tag's own set is
    // dropped, which is how event handlers such as onclick disappear.
    atributos_gerais = {"style", "class", "align", "valign", "width", "height",
                        "bgcolor", "color", "dir", "title", "border", "cellpadding",
                        "cellspacing", "colspan", "rowspan", "face", "size"};
    auto por_tag = [&](const char* t, std::initializer_list<std::string_view> l) {
      atributos_da_tag[gumbo_tag_enum(t)].insert(l.begin(), l.end());
    };
    por_tag("a", {"href", "hreflang"});
    por_tag("blockquote", {"cite"});
    por_tag("col", {"align", "char", "charoff", "span"});
    por_tag("colgroup", {"align", "char", "charoff", "span"});
    por_tag("del", {"cite", "datetime"});
    por_tag("hr", {"align", "size", "width"});
    por_tag("img", {"align", "alt", "height", "src", "width"});
    por_tag("ins", {"cite", "datetime"});
    por_tag("ol", {"start"});
    por_tag("q", {"cite"});
    por_tag("table", {"align", "char", "charoff", "summary"});
    por_tag("tbody", {"align", "char", "charoff"});
    por_tag("td", {"align", "char", "charoff", "colspan", "headers", "rowspan"});
    por_tag("tfoot", {"align", "char", "charoff"});
    por_tag("th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"});
    por_tag("thead", {"align", "char", "charoff"});
    por_tag("tr", {"align", "char", "charoff"});
  }

  // Exact comparison: it relies on gumbo delivering attribute names in lowercase. t is used as an
  // index, so it must not exceed GUMBO_TAG_LAST.
  bool atributo_permitido(GumboTag t, std::string_view nome) const {
    return atributos_gerais.count(nome) || atributos_da_tag[t].count(nome);
  }
};

// The tables are built on the first call, once even with concurrent callers, and are only read
// afterwards.
const Politica& politica() {
  static const Politica p;
  return p;
}

// The void elements among the permitted tags. For these percorrer writes the start tag and skips
// both children and end tag.
bool vazio_html(GumboTag t) {
  return t == GUMBO_TAG_BR || t == GUMBO_TAG_COL || t == GUMBO_TAG_HR || t == GUMBO_TAG_IMG;
}

// Alocador do gumbo: classes de tamanho reaproveitadas, tudo devolvido de uma vez no fim, sem
// percorrer a árvore. Classes de 8 em 8 bytes até 256 (nós e atributos têm tamanho fixo) e
// potências de 2 acima. Cada laje de 64 KiB, alinhada ao próprio tamanho, guarda uma só classe,
// escrita no começo dela: os blocos não levam cabeçalho (a árvore tem centenas de milhares).
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (auto [p, n] : regioes_) munmap(p, n);
  }

  // Adapters with the callback signature gumbo expects; ud is the arena that sanitizar_html stores
  // in op.userdata.
  static void* alocar(void* ud, size_t n) { return static_cast<Arena*>(ud)->alocar(n); }
  static void liberar(void* ud, void* p) { static_cast<Arena*>(ud)->liberar(p); }

 private:
  static constexpr std::size_t LAJE = 64 * 1024;
  static constexpr std::size_t INICIO = 16;  // a classe da laje; os blocos ficam alinhados a 8
  static constexpr std::size_t REGIAO = 64;  // lajes por mmap
  static constexpr std::size_t PEQUENO = 256;
  static constexpr std::size_t CLASSES = PEQUENO / 8 + 64;
  struct Livre {
    Livre* prox;
  };
  std::array<Livre*, CLASSES> livres_{};
  std::array<char*, CLASSES> atual_{};
  std::array<std::size_t, CLASSES> resta_{};
  std::vector<std::pair<void*, std::size_t>> regioes_;
  char* proxima_ = nullptr;
  std::size_t sobram_ = 0;  // lajes livres a partir de proxima_

  static std::size_t classe(std::size_t n) {
    // Pedido de 0 byte vai à menor classe (a classe 0 não tem blocos).
    if (n <= PEQUENO) return std::max<std::size_t>(1, (n + 7) / 8);
    std::size_t c = 9;  // 512 bytes
    while ((std::size_t{1} << c) < n) ++c;
    return PEQUENO / 8 + c;
  }
  static std::size_t tamanho(std::size_t c) {
    return c <= PEQUENO / 8 ? c * 8 : std::size_t{1} << (c - PEQUENO / 8);
  }

  // k lajes seguidas; páginas não tocadas não ocupam memória.
  char* lajes(std::size_t k, std::size_t c) {
    if (k > sobram_) {
      const std::size_t total = (std::max(k, REGIAO) + 1) * LAJE;
      void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) std::abort();  // como o malloc padrão do gumbo, sem memória não há saída
      regioes_.emplace_back(p, total);
      const auto ini = (reinterpret_cast<std::uintptr_t>(p) + LAJE - 1) & ~std::uintptr_t(LAJE - 1);
      proxima_ = reinterpret_cast<char*>(ini);
      sobram_ = (total - (ini - reinterpret_cast<std::uintptr_t>(p))) / LAJE;
    }
    char* b = proxima_;
    proxima_ += k * LAJE;
    sobram_ -= k;
    *reinterpret_cast<std::size_t*>(b) = c;
    return b;
  }

  void* alocar(std::size_t n) {
    const std::size_t c = classe(n == 0 ? 1 : n);
    if (Livre* l = livres_[c]) {
      livres_[c] = l->prox;
      return l;
    }
    const std::size_t t = tamanho(c);
    if (INICIO + t > LAJE) return lajes((INICIO + t + LAJE - 1) / LAJE, c) + INICIO;
    if (resta_[c] < t) {
      atual_[c] = lajes(1, c) + INICIO;
      resta_[c] = LAJE - INICIO;
    }
    char* p = atual_[c];
    atual_[c] += t;
    resta_[c] -= t;
    return p;
  }

  void liberar(void* p) {
    if (!p) return;
    const auto base = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t(LAJE - 1);
    const std::size_t c = *reinterpret_cast<const std::size_t*>(base);
    auto* l = static_cast<Livre*>(p);
    l->prox = livres_[c];
    livres_[c] = l;
  }
};

// Texto escapa & < > ; atributo (entre aspas duplas) escapa & e "; os dois trocam o U+00A0.
void escapar(std::string& o, std::string_view s, bool atributo) {
  // O gumbo pode devolver bytes inválidos (referência numérica que estoura): saem como U+FFFD.
  std::string valido;
  if (!e_utf8_valido(s)) {
    valido = utf8_valido(s);
    // s now refers to valido, which is why that string is declared outside the if: it must last
    // until the final append.
    s = valido;
  }
  // Copies runs, not single characters; ini is the first byte not yet written. For a&b the loop
  // writes a and the entity, sets ini to 2, and the append after the loop writes b.
  std::size_t ini = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char* rep = nullptr;
    std::size_t pula = 1;
    if (c == '&') rep = "&amp;";
    else if (!atributo && c == '<') rep = "&lt;";
    else if (!atributo && c == '>') rep = "&gt;";
    else if (atributo && c == '"') rep = "&quot;";
    else if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') rep = "&nbsp;", pula = 2;
    if (!rep) continue;
    o.append(s.substr(ini, i - ini));
    o.append(rep);
    // Leaves i on the last byte consumed, since the loop adds one more. U+00A0 takes two bytes in
    // UTF-8, so there one extra byte is skipped.
    i += pula - 1;
    ini = i + 1;
  }
  o.append(s.substr(ini));
}

void escapar_texto(std::string& o, std::string_view s) { escapar(o, s, false); }
void escapar_atributo(std::string& o, std::string_view s) { escapar(o, s, true); }

struct Serializador {
  std::string saida;
  std::uint32_t bloqueadas = 0;
  // Has no default value: whoever creates the object must set it before percorrer, as
  // sanitizar_html does.
  bool imagens;

  // The tag name comes from gumbo's own table, not from the input text. Surviving attributes keep
  // their source order.
  void abrir(const GumboElement& el, GumboTag tag) {
    const Politica& pol = politica();
    saida.push_back('<');
    saida.append(gumbo_normalized_tagname(tag));
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* at = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      // Gumbo stores xlink:href under the local name href, so without this test a namespaced
      // attribute could match the table.
      if (at->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      const std::string_view nome = at->name;
      if (!pol.atributo_permitido(tag, nome)) continue;
      std::string_view valor = at->value;
      // Refusal removes the attribute, not the element: a link with a refused href stays as an a
      // without href, its text intact.
      if ((nome == "href" || nome == "src") && !url_permitida(valor)) continue;
      const DecisaoAtributo d = filtrar_atributo(gumbo_normalized_tagname(tag), nome, valor);
      if (d.acao == DecisaoAtributo::Acao::Remover) continue;
      // valor becomes a view of d, which lives until the end of this iteration, long enough for
      // the escaping below.
      if (d.acao == DecisaoAtributo::Acao::Trocar) valor = d.valor;
      std::string_view escrito = nome;
      // Imagem remota retida: o endereço vai para data-src e não carrega.
      if (!imagens && tag == GUMBO_TAG_IMG && nome == "src" && comeca(como_navegador(valor), "http")) {
        // Only the name changes; the value is still escaped and written. An inline data:image
        // source does not begin with http and keeps its src.
        escrito = "data-src";
        ++bloqueadas;
      }
      saida.push_back(' ');
      saida.append(escrito);
      saida.append("=\"");
      escapar_atributo(saida, valor);
      saida.push_back('"');
    }
    if (tag == GUMBO_TAG_A) {
      saida.append(" rel=\"");
      saida.append(REL_LINK);
      saida.push_back('"');
    }
    saida.push_back('>');
  }

  // Percurso iterativo: nenhuma profundidade estoura a pilha.
  void percorrer(const GumboNode* raiz) {
    const Politica& pol = politica();
    struct Quadro {
      const GumboVector* filhos;
      unsigned i;
      GumboTag fechar;  // GUMBO_TAG_LAST quando não escreve fechamento
    };
    std::vector<Quadro> pilha;
    // Starts at the children of the root, so the root element itself writes no tags.
    pilha.push_back({&raiz->v.element.children, 0, GUMBO_TAG_LAST});
    // Depth first: a frame resumes once the frame of its child is popped. For a b inside a p, the
    // output is p opened, b opened, text, b closed, p closed.
    while (!pilha.empty()) {
      Quadro& q = pilha.back();
      if (q.i >= q.filhos->length) {
        if (q.fechar != GUMBO_TAG_LAST) {
          saida.append("</");
          saida.append(gumbo_normalized_tagname(q.fechar));
          saida.push_back('>');
        }
        pilha.pop_back();
        continue;
      }
      // The index advances here because a push_back below may move the frames, after which q must
      // not be touched.
      const auto* no = static_cast<const GumboNode*>(q.filhos->data[q.i++]);
      switch (no->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          // CDATA content comes out as ordinary escaped text, without section markers.
          escapar_texto(saida, no->v.text.text);
          break;
        case GUMBO_NODE_ELEMENT: {
          const GumboElement& el = no->v.element;
          // SVG and MathML elements go with everything below them, HTML nested inside included,
          // because their children are never pushed.
          if (el.tag_namespace != GUMBO_NAMESPACE_HTML) break;
          const GumboTag tag = el.tag;
          // The bound is tested first, since tag indexes both tables.
          if (tag > GUMBO_TAG_LAST || pol.some_com_conteudo[tag]) break;
          if (!pol.permitida[tag]) {
            // Unwraps the element: main, for instance, is in neither table, so its tags are
            // dropped while its contents are written in place.
            pilha.push_back({&el.children, 0, GUMBO_TAG_LAST});
            break;
          }
          abrir(el, tag);
          if (vazio_html(tag)) break;
          // O parser come um LF logo depois de <pre>: repõe para não perder uma linha.
          if (tag == GUMBO_TAG_PRE && el.children.length > 0) {
            // A text that still starts with LF here came from a source with two of them, so two
            // must be written again.
            const auto* f = static_cast<const GumboNode*>(el.children.data[0]);
            if ((f->type == GUMBO_NODE_TEXT || f->type == GUMBO_NODE_WHITESPACE) &&
                f->v.text.text[0] == '\n')
              saida.push_back('\n');
          }
          pilha.push_back({&el.children, 0, tag});
          break;
        }
        default:  // comentários, templates, documento
          break;
      }
    }
  }
};

}  // namespace

namespace sanitizar_interno {

// O valor como o analisador de URL do navegador o vê: C0 e espaço fora das pontas,
// tab, LF e CR fora de qualquer lugar; em minúsculas ASCII.
std::string como_navegador(std::string_view v) {
  // Half-open range: a value made only of blanks and control bytes ends with a equal to b and
  // gives an empty string.
  std::size_t a = 0, b = v.size();
  while (a < b && static_cast<unsigned char>(v[a]) <= 0x20) ++a;
  while (b > a && static_cast<unsigned char>(v[b - 1]) <= 0x20) --b;
  std::string r;
  r.reserve(b - a);
  for (std::size_t i = a; i < b; ++i) {
    char c = v[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    r.push_back(c);
  }
  return r;
}

// Autoridade de um URL http(s): host não vazio, sem caracteres proibidos, porta válida.
static bool autoridade_valida(std::string_view resto) {
  // resto is what follows the colon of the scheme. Browsers accept any number of slashes or
  // backslashes here for http, even none, so all are skipped before the host is looked for.
  std::size_t i = 0;
  while (i < resto.size() && (resto[i] == '/' || resto[i] == '\\')) ++i;
  std::size_t f = i;
  while (f < resto.size() && resto[f] != '/' && resto[f] != '\\' && resto[f] != '?' &&
         resto[f] != '#')
    ++f;
  std::string_view aut = resto.substr(i, f - i);
  // User information runs to the last @, so a@b@host leaves host.
  if (auto arroba = aut.rfind('@'); arroba != std::string_view::npos) aut.remove_prefix(arroba + 1);
  std::string_view host = aut, porta;
  if (!aut.empty() && aut[0] == '[') {
    // Bracketed IPv6 literal: the characters are checked, the structure of the address is not.
    const auto fecha = aut.find(']');
    if (fecha == std::string_view::npos) return false;
    for (char c : aut.substr(1, fecha - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    host = aut.substr(0, fecha + 1);
    std::string_view depois = aut.substr(fecha + 1);
    if (!depois.empty()) {
      if (depois[0] != ':') return false;
      porta = depois.substr(1);
    }
  } else if (auto dp = aut.rfind(':'); dp != std::string_view::npos) {
    // The last colon splits off the port. An earlier one stays in host and is refused by the loop
    // below.
    host = aut.substr(0, dp);
    porta = aut.substr(dp + 1);
  }
  if (host.empty() || host == "[]") return false;
  for (char c : host) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so names with non-ASCII letters are accepted.
    if (u <= 0x20 || u == 0x7f || std::strchr("#/:<>?@\\^|", c) != nullptr) {
      if (!(host[0] == '[' && c == ':')) return false;
    }
    if ((c == '[' || c == ']') && host[0] != '[') return false;
  }
  if (porta.size() > 5) {
    // zeros à esquerda são aceitos pelo analisador
    while (porta.size() > 5 && porta[0] == '0') porta.remove_prefix(1);
    if (porta.size() > 5) return false;
  }
  // At most five digits are left, so p cannot pass 99999 or overflow. 000080 is trimmed to 00080
  // and gives 80; an empty port gives 0 and is accepted.
  unsigned long p = 0;
  for (char c : porta) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  return p <= 65535;
}

// Regra de URL de href e src: referência relativa ou esquema permitido.
bool url_permitida(std::string_view valor) {
  const std::string v = como_navegador(valor);
  // A scheme must begin with a letter, so an empty value or one starting with a slash, # or digit
  // counts as relative.
  if (v.empty() || !(v[0] >= 'a' && v[0] <= 'z')) return true;
  std::size_t i = 1;
  while (i < v.size() && ((v[i] >= 'a' && v[i] <= 'z') || (v[i] >= '0' && v[i] <= '9') ||
                          v[i] == '+' || v[i] == '-' || v[i] == '.'))
    ++i;
  if (i >= v.size() || v[i] != ':') return true;  // sem esquema: relativa
  const std::string_view esquema(v.data(), i);
  if (esquema == "http" || esquema == "https")
    return autoridade_valida(std::string_view(v).substr(i + 1));
  // data passes here for both attributes; filtrar_atributo then removes it from links and narrows
  // it to non-SVG images in img src.
  return esquema == "mailto" || esquema == "cid" || esquema == "data";
}

}  // namespace sanitizar_interno

// Searches the lowercase copy but copies from the original, so letter case survives.
// color:red;background:url(a.png) 0 0 becomes color:red;background:none 0 0.
std::string trocar_urls_css(std::string_view estilo) {
  std::string saida;
  const std::string baixo = ascii_minusculo(estilo);
  std::size_t pos = 0;
  while (true) {
    const std::size_t m = baixo.find("url(", pos);
    if (m == std::string::npos) {
      saida.append(estilo.substr(pos));
      break;
    }
    saida.append(estilo.substr(pos, m - pos));
    saida.append("none");
    const std::size_t fecha = baixo.find(')', m + 4);
    // With no closing parenthesis, the rest of the value is dropped after none.
    if (fecha == std::string::npos) break;
    pos = fecha + 1;
  }
  return saida;
}

// Names are compared exactly, so callers pass them in lowercase. url_permitida is not consulted
// here; abrir applies it beforehand.
DecisaoAtributo filtrar_atributo(std::string_view elemento, std::string_view atributo,
                                 std::string_view valor) {
  using A = DecisaoAtributo::Acao;
  if (elemento == "img" && atributo == "src") {
    const std::string v = como_navegador(valor);
    // data:image/png is kept. data:image/svg+xml fails this test, does not begin with http either,
    // and ends up removed.
    if (v.size() >= 11 && comeca(v, "data:image/") && !(v.size() >= 14 && comeca(v, "data:image/svg")))
      return {A::Manter, {}};
    if (v.size() < 4) return {A::Remover, {}};
    // The replacement is built from valor, not from v, because v is lowercased and URL paths can
    // be case-sensitive.
    if (comeca(v, "http")) return {A::Trocar, std::string(aparar(valor))};
    return {A::Remover, {}};
  }
  if (elemento == "a" && atributo == "href") {
    const std::string v = como_navegador(valor);
    if (v.size() > 4 && comeca(v, "data:")) return {A::Remover, {}};
    return {A::Manter, {}};
  }
  if (atributo == "style") {
    const std::string v = ascii_minusculo(valor);
    // A CSS escape can spell any character: \75rl reads as url. The substring searches below would
    // miss it, so the whole attribute goes.
    if (v.find('\\') != std::string::npos) return {A::Remover, {}};
    // Plain substring tests, so longer words match too: scroll-behavior contains behavior and
    // loses the entire style.
    for (const char* proibido : {"expression(", "behavior", "javascript:", "@import", "image-set"})
      if (v.find(proibido) != std::string::npos) return {A::Remover, {}};
    if (v.find("url(") != std::string::npos) return {A::Trocar, trocar_urls_css(valor)};
    return {A::Manter, {}};
  }
  return {A::Manter, {}};
}

namespace {

// dono: quando dado, é o texto por trás de html e sai da memória assim que não serve mais.
HtmlSanitizado sanitizar(std::string_view html, std::string* dono, bool imagens_remotas) {
  HtmlSanitizado r;
  if (html.empty()) return r;
  try {
    // Cópia só quando é preciso reescrever (UTF-8 inválido, limites do parser).
    std::string proprio;
    std::string_view entrada = html;
    if (!e_utf8_valido(entrada)) {
      proprio = utf8_valido(entrada);
      entrada = proprio;
    }
    // Limita o custo do parser antes de entregar a entrada a ele.
    sanitizar_interno::Limites lim;
    lim.reconstrucao = 200000 + entrada.size() / 8;
    lim.escopo = 4000000 + 2 * entrada.size();
    lim.elementos = 300000 + entrada.size() / 32;
    if (auto preparado = sanitizar_interno::preparar(entrada, lim)) {
      proprio = std::move(*preparado);
      entrada = proprio;
    }
    if (dono && entrada.data() != dono->data()) std::string().swap(*dono);

    Arena arena;
    GumboOptions op = kGumboDefaultOptions;
    op.allocator = &Arena::alocar;
    op.deallocator = &Arena::liberar;
    op.userdata = &arena;
    op.max_errors = 0;
    op.fragment_context = GUMBO_TAG_BODY;
    op.fragment_namespace = GUMBO_NAMESPACE_HTML;
    GumboOutput* saida = gumbo_parse_with_options(&op, entrada.data(), entrada.size());
    if (!saida) return r;

    // A árvore tem as próprias cópias dos textos: a entrada não serve mais, e a saída reaproveita
    // a memória dela.
    const std::size_t tamanho_entrada = entrada.size();
    std::string().swap(proprio);
    if (dono) std::string().swap(*dono);
    Serializador s;
    s.imagens = imagens_remotas;
    s.saida.reserve(tamanho_entrada);
    s.percorrer(saida->root);
    // A árvore vive na arena: sai junto com ela, sem gumbo_destroy_output.
    r.html = std::move(s.saida);
    r.bloqueadas = s.bloqueadas;
  } catch (...) {
    // Sem memória: nada parcial sai daqui.
    r = HtmlSanitizado{};
  }
  return r;
}

}  // namespace

HtmlSanitizado sanitizar_html(std::string_view html, bool imagens_remotas) {
  return sanitizar(html, nullptr, imagens_remotas);
}

HtmlSanitizado sanitizar_html_consumindo(std::string html, bool imagens_remotas) {
  std::string_view v = html;
  return sanitizar(v, &html, imagens_remotas);
}

}  // namespace qv
