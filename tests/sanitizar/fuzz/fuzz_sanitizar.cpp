// Alvo libFuzzer: sanitiza, re-analisa a saída e confere as invariantes da política.
#include <gumbo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "lib/unicode.hpp"
#include "sanitizar/preparar.hpp"
#include "sanitizar/sanitizar.hpp"

namespace {

// Ends the process with abort, which libFuzzer reports as a crash and for which it saves the
// input. The message has to go out first. Detail containing a NUL byte is printed only up to it.
[[noreturn]] void falha(const char* o_que, const std::string& detalhe) {
  std::fprintf(stderr, "invariante quebrada: %s: %s\n", o_que, detalhe.c_str());
  std::abort();
}

// Lower-case names, matched exactly against what gumbo_normalized_tagname returns. A tag newly
// allowed by the policy has to be added here too, or correct output would abort the run.
const std::set<std::string> TAGS{
    "a", "abbr", "address", "b", "big", "blockquote", "br", "caption", "center", "cite",
    "code", "col", "colgroup", "dd", "del", "div", "dl", "dt", "em", "font", "h1", "h2", "h3",
    "h4", "h5", "h6", "hr", "i", "img", "ins", "kbd", "li", "mark", "ol", "p", "pre", "q", "s",
    "small", "span", "strike", "strong", "sub", "sup", "table", "tbody", "td", "tfoot", "th",
    "thead", "tr", "tt", "u", "ul", "section", "article", "header", "footer"};

const std::set<std::string> GERAIS{"style", "class", "align", "valign", "width", "height",
                                   "bgcolor", "color", "dir", "title", "border", "cellpadding",
                                   "cellspacing", "colspan", "rowspan", "face", "size"};

// Accepts an attribute if it is general or if the exact pair with its tag is listed: scope passes
// on th but fails on td, and data-src passes on img alone.
bool atributo_ok(const std::string& tag, const std::string& nome) {
  if (GERAIS.count(nome)) return true;
  static const std::set<std::pair<std::string, std::string>> por_tag{
      {"a", "href"}, {"a", "hreflang"}, {"a", "rel"}, {"blockquote", "cite"}, {"col", "char"},
      {"col", "charoff"}, {"col", "span"}, {"colgroup", "char"}, {"colgroup", "charoff"},
      {"colgroup", "span"}, {"del", "cite"}, {"del", "datetime"}, {"img", "alt"}, {"img", "src"},
      {"img", "data-src"}, {"ins", "cite"}, {"ins", "datetime"}, {"ol", "start"}, {"q", "cite"},
      {"table", "char"}, {"table", "charoff"}, {"table", "summary"}, {"tbody", "char"},
      {"tbody", "charoff"}, {"td", "char"}, {"td", "charoff"}, {"td", "headers"},
      {"tfoot", "char"}, {"tfoot", "charoff"}, {"th", "char"}, {"th", "charoff"},
      {"th", "headers"}, {"th", "scope"}, {"thead", "char"}, {"thead", "charoff"},
      {"tr", "char"}, {"tr", "charoff"}};
  return por_tag.count({tag, nome}) != 0;
}

// Changes ASCII letters only ('A' 65 + 32 = 'a' 97), so UTF-8 bytes above 127 stay intact whatever
// the locale.
std::string minusculo(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Parses the sanitised HTML again and checks each node reached. The first broken rule aborts, so
// returning means that all of them held.
void conferir(const std::string& html, std::uint32_t bloqueadas, bool imagens) {
  using qv::sanitizar_interno::como_navegador;
  if (!qv::e_utf8_valido(html)) falha("utf-8", html);
  GumboOptions op = kGumboDefaultOptions;
  // Parses as content of a body element, the place where the output is meant to be inserted,
  // instead of as a whole document.
  op.fragment_context = GUMBO_TAG_BODY;
  GumboOutput* out = gumbo_parse_with_options(&op, html.data(), html.size());
  std::uint32_t data_src = 0;
  // An explicit stack replaces recursion, so deeply nested output cannot exhaust the call stack
  // here.
  std::vector<const GumboNode*> pilha{out->root};
  // The first node popped is the html root that gumbo creates for a fragment. It is not part of
  // the output, so its tag is not checked.
  bool raiz = true;
  while (!pilha.empty()) {
    const GumboNode* n = pilha.back();
    pilha.pop_back();
    if (n->type == GUMBO_NODE_COMMENT) falha("comentário", html);
    if (n->type == GUMBO_NODE_TEMPLATE) falha("template", html);
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& el = n->v.element;
    std::string tag = gumbo_normalized_tagname(el.tag);
    if (!raiz) {
      if (el.tag_namespace != GUMBO_NAMESPACE_HTML || !TAGS.count(tag)) falha("tag", tag + " em " + html);
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        const std::string nome = a->name, valor = a->value;
        if (!atributo_ok(tag, nome)) falha("atributo", tag + " " + nome);
        const std::string v = como_navegador(valor);
        if (nome == "href" || nome == "src") {
          if (!qv::sanitizar_interno::url_permitida(valor)) falha("url", valor);
        }
        if (nome == "href" && v.size() > 4 && v.rfind("data:", 0) == 0) falha("href data", valor);
        if (tag == "img" && nome == "src") {
          // An img source must be a data:image/ URL other than SVG, or start with http, which
          // covers https as well.
          const bool dado = v.rfind("data:image/", 0) == 0 && v.rfind("data:image/svg", 0) != 0;
          const bool remoto = v.rfind("http", 0) == 0;
          if (!dado && !remoto) falha("img src", valor);
          if (remoto && !imagens) falha("img remota carregaria", valor);
        }
        if (nome == "data-src") ++data_src;
        if (nome == "rel" && valor != "noopener noreferrer nofollow") falha("rel", valor);
        if (nome == "style") {
          const std::string s = minusculo(valor);
          // Searched in the lower-cased value, so URL( is caught too. A lone backslash is refused
          // because CSS escapes can spell a forbidden word, as u\72l does for url.
          for (const char* p : {"\\", "expression(", "behavior", "javascript:", "@import",
                                "image-set", "url("})
            if (s.find(p) != std::string::npos) falha("style", valor);
        }
      }
    }
    raiz = false;
    for (unsigned i = 0; i < el.children.length; ++i)
      pilha.push_back(static_cast<const GumboNode*>(el.children.data[i]));
  }
  // Each retained image must show up as exactly one data-src, so the reported count and the markup
  // cannot drift apart.
  if (data_src != bloqueadas) falha("contagem", std::to_string(bloqueadas) + " != " + std::to_string(data_src));
  if (imagens && bloqueadas != 0) falha("contagem com imagens", html);
  gumbo_destroy_output(&op, out);
}

}  // namespace

// The lowest bit of the first byte selects the image mode and the remaining bytes are the HTML:
// '1' (0x31) allows images, '0' (0x30) retains them. The empty input leaves early because n - 1
// would wrap around.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t n) {
  if (n == 0) return 0;
  const bool imagens = dados[0] & 1;
  const std::string entrada(reinterpret_cast<const char*>(dados + 1), n - 1);
  const auto r = qv::sanitizar_html(entrada, imagens);
  conferir(r.html, r.bloqueadas, imagens);
  return 0;
}
