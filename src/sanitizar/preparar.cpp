// Modelo aproximado da árvore do parser HTML5, só para medir custo. Erra para o lado
// de contar demais: no pior caso algumas tags de um documento patológico somem (o texto fica).
#include "sanitizar/preparar.hpp"

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qv::sanitizar_interno {
namespace {

using Conjunto = std::unordered_set<std::string_view>;

// Elements without content. abertura counts them but does not push them, and a dropped one leaves
// no entry in largadas_, since no closing tag is expected to pair with it.
const Conjunto& vazios() {
  static const Conjunto c{"area", "base", "br", "col", "embed", "hr", "img", "input", "keygen",
                          "link", "meta", "param", "source", "track", "wbr", "basefont",
                          "bgsound", "frame", "image", "menuitem"};
  return c;
}

// These stop the upward searches in abertura and fechamento: a closing </span> cannot reach past
// an open div, and a new li cannot reach past a ul.
const Conjunto& especiais() {
  static const Conjunto c{
      "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound",
      "blockquote", "body", "br", "button", "caption", "center", "col", "colgroup", "dd",
      "details", "dir", "div", "dl", "dt", "embed", "fieldset", "figcaption", "figure",
      "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head",
      "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link",
      "listing", "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript",
      "object", "ol", "p", "param", "plaintext", "pre", "script", "section", "select",
      "source", "style", "summary", "table", "tbody", "td", "template", "textarea", "tfoot",
      "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp", "svg", "math"};
  return c;
}

// Limits for em_escopo: an element below one of these on the stack cannot be closed from inside
// it, so a </p> within a table cell leaves a p outside the table open.
const Conjunto& barreiras() {
  static const Conjunto c{"applet", "caption", "html", "table", "td", "th", "marquee",
                          "object", "template", "svg", "math", "foreignobject"};
  return c;
}

// The looser limits for table parts. Cells are absent on purpose of the search: a new tr must find
// the open tr through its td, yet stop at the nearest table.
const Conjunto& barreiras_tabela() {
  static const Conjunto c{"html", "table", "template"};
  return c;
}

// Elements that are also entered in ativos_, so they can be reopened after an enclosing block
// closes over them.
const Conjunto& formatacao() {
  static const Conjunto c{"a", "b", "big", "code", "em", "font", "i", "nobr",
                          "s", "small", "strike", "strong", "tt", "u"};
  return c;
}

// Opening one of these puts a nameless entry in ativos_. Formatting opened outside is then not
// reopened inside, and entries made inside are discarded when the element closes.
const Conjunto& marcadores() {
  static const Conjunto c{"td", "th", "caption", "applet", "marquee", "object", "template"};
  return c;
}

// Content of these is text up to the matching closing tag, so rodar jumps over it instead of
// reading tags in it.
const Conjunto& texto_cru() {
  static const Conjunto c{"script", "style", "xmp", "iframe", "noembed", "noframes",
                          "textarea", "title"};
  return c;
}

// Opening one of these closes a p in scope. abertura also uses the set to skip the reopening of
// formatting, which then waits for the text inside the block.
const Conjunto& fecham_p() {
  static const Conjunto c{"address", "article", "aside", "blockquote", "center", "details",
                          "dialog", "dir", "div", "dl", "fieldset", "figcaption", "figure",
                          "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p",
                          "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6",
                          "pre", "listing", "form", "table", "hr", "xmp", "plaintext", "li",
                          "dd", "dt"};
  return c;
}

// Further tags that do not reopen loose formatting, because they build structure or hold data
// rather than inline content.
const Conjunto& sem_reconstrucao() {
  static const Conjunto c{"caption", "col", "colgroup", "tbody", "td", "tfoot", "th",
                          "thead", "tr", "html", "head", "body", "meta", "link", "base",
                          "style", "script", "title", "template", "textarea", "iframe",
                          "noembed", "noframes", "frameset", "frame"};
  return c;
}

bool tem(const Conjunto& c, std::string_view n) { return c.count(n) != 0; }

bool espaco(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool letra(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char minuscula(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool cabecalho_h(std::string_view n) {
  return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6';
}

// nome is a lowercase copy, but atributos is a view into the input and must not outlive it.
struct Tag {
  std::string nome;
  std::string_view atributos;
  std::size_t n_atributos = 0;
  std::size_t fim = 0;  // posição depois do '>'; npos quando a entrada acaba antes
  bool fechada = false;  // "/>"
};

// Lê uma tag a partir do nome (pos aponta para a primeira letra), como o tokenizador HTML5.
Tag ler_tag(std::string_view s, std::size_t pos) {
  Tag t;
  const std::size_t n = s.size();
  std::size_t i = pos;
  while (i < n && !espaco(s[i]) && s[i] != '/' && s[i] != '>') {
    t.nome.push_back(minuscula(s[i]));
    ++i;
  }
  const std::size_t ini_atr = i;
  enum { ANTES_NOME, NOME, DEPOIS_NOME, ANTES_VALOR, ASPAS, APOSTROFO, SEM_ASPAS, DEPOIS_VALOR }
  estado = ANTES_NOME;
  for (; i < n; ++i) {
    const char c = s[i];
    switch (estado) {
      case ANTES_NOME:
        // n_atributos counts names as they begin, including duplicates and names without a value.
        if (espaco(c)) break;
        if (c == '/') {
          if (i + 1 < n && s[i + 1] == '>') {
            t.fechada = true;
          }
          break;
        }
        if (c == '>') goto fim;
        ++t.n_atributos;
        estado = NOME;
        break;
      case NOME:
        if (espaco(c)) estado = DEPOIS_NOME;
        else if (c == '/') estado = ANTES_NOME, --i;
        else if (c == '=') estado = ANTES_VALOR;
        else if (c == '>') goto fim;
        break;
      case DEPOIS_NOME:
        if (espaco(c)) break;
        if (c == '/') estado = ANTES_NOME, --i;
        else if (c == '=') estado = ANTES_VALOR;
        else if (c == '>') goto fim;
        else ++t.n_atributos, estado = NOME;
        break;
      case ANTES_VALOR:
        if (espaco(c)) break;
        if (c == '"') estado = ASPAS;
        else if (c == '\'') estado = APOSTROFO;
        else if (c == '>') goto fim;
        else estado = SEM_ASPAS;
        break;
      case ASPAS:
        // Only the matching quote ends the value; the '>' in title="x>y" does not end the tag.
        if (c == '"') estado = DEPOIS_VALOR;
        break;
      case APOSTROFO:
        if (c == '\'') estado = DEPOIS_VALOR;
        break;
      case SEM_ASPAS:
        if (espaco(c)) estado = ANTES_NOME;
        else if (c == '>') goto fim;
        break;
      case DEPOIS_VALOR:
        if (c == '>') goto fim;
        estado = ANTES_NOME;
        // A character right after the closing quote is read again as the start of a name, so
        // a="1"b="2" counts two attributes.
        if (!espaco(c)) --i;
        break;
    }
  }
  // The input ended inside the tag. rodar stops on npos and leaves that tail as it came.
  t.fim = std::string_view::npos;
  t.atributos = s.substr(ini_atr);
  return t;
fim:
  t.fim = i + 1;
  t.atributos = s.substr(ini_atr, i - ini_atr);
  if (!t.atributos.empty() && t.atributos.back() == '/') t.fechada = true;
  return t;
}

// Walks the input once, keeping a stack of open elements and a list of active formatting like the
// HTML5 parser's. Tags that would push the estimated cost past the limits are cut from a lazily
// made copy of the input. It holds a view and a reference, so both the text and the limits must
// outlive it, and rodar is meant to run once because it moves the result out.
class Modelo {
 public:
  Modelo(std::string_view s, const Limites& lim) : s_(s), lim_(lim) {}

  std::optional<std::string> rodar();

 private:
  struct Item {
    std::string nome;
    bool formato;
    std::uint32_t id;
    bool especial;
  };
  // An entry of the formatting list. na_pilha tells whether its element is open now; id ties it to
  // its stack item, as several entries can share a name.
  struct Ativo {
    std::string nome;  // vazio = marcador
    std::string_view atributos;
    std::uint32_t id;
    bool na_pilha;
    std::size_t custo;
  };

  std::string_view s_;
  const Limites& lim_;
  // Holds the output for the input before copiado_; the rest is still to be copied. It stays empty
  // while mudou_ is false.
  std::string saida_;
  std::size_t copiado_ = 0;
  bool mudou_ = false;
  // Once set it is not cleared: later complete tags and comments are cut, and the text between
  // them is kept.
  bool degradado_ = false;
  std::vector<Item> pilha_;
  // Open elements per name. Whatever pushes to or removes from pilha_ must update it, since
  // em_escopo and fechamento trust a zero here and skip the search.
  std::unordered_map<std::string, std::size_t> abertos_;
  // Dropped openings per name whose closing tags have yet to be dropped.
  std::unordered_map<std::string, std::size_t> largadas_;
  std::vector<Ativo> ativos_;
  // Number of entries in ativos_ with na_pilha false. It lets reconstruir return at once in the
  // usual case and must follow each change to such entries.
  std::size_t soltos_ = 0;
  std::size_t elementos_ = 0;
  std::size_t custo_ = 0;
  std::size_t custo_escopo_ = 0;
  // Starts at 1 because 0 is the id of markers and of elements that are not formatting.
  std::uint32_t proximo_id_ = 1;

  std::size_t abertos(const std::string& n) const {
    auto it = abertos_.find(n);
    return it == abertos_.end() ? 0 : it->second;
  }

  // Remove da entrada o trecho [ini, fim).
  void largar(std::size_t ini, std::size_t fim) {
    if (!mudou_) {
      saida_.reserve(s_.size());
      mudou_ = true;
    }
    // Calls must come in input order, with ini not before copiado_, or this length would wrap.
    saida_.append(s_.substr(copiado_, ini - copiado_));
    copiado_ = fim;
  }

  // Remove uma tag sem juntar o texto de antes com o de depois: um "<" solto ou uma
  // entidade pela metade virariam outra coisa; um comentário vazio os separa.
  void largar_tag(std::size_t ini, std::size_t fim) {
    largar(ini, fim);
    std::size_t k = saida_.size(), passos = 0;
    if (k == 0) return;
    if (saida_[k - 1] == '<') {
      saida_.append("<!---->");
      return;
    }
    // Looks back for an '&' over characters that can form an entity name. Cutting the tag from
    // "&am<b>p;" would create "&amp;", so the result is "&am<!---->p;". The 40-step cap keeps long
    // words from being scanned in full for each dropped tag.
    while (k > 0 && passos < 40) {
      const char c = saida_[k - 1];
      if (c == '&') {
        saida_.append("<!---->");
        return;
      }
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#'))
        return;
      --k;
      ++passos;
    }
  }

  // Insere texto na posição pos da entrada.
  void inserir(std::size_t pos, std::string_view texto) {
    // An empty cut copies everything up to pos, so the new text lands exactly there and the input
    // from pos on is still copied later.
    largar(pos, pos);
    saida_.append(texto);
  }

  std::size_t inicio_segmento() const {
    // Index of the first entry after the last marker, or 0 without one. Only entries from here on
    // may be reopened, limited in number or compared as duplicates.
    std::size_t k = ativos_.size();
    while (k > 0 && !ativos_[k - 1].nome.empty()) --k;
    return k;
  }

  void empilhar(std::string nome, bool formato, std::uint32_t id) {
    // The count and the set lookup both need nome, so they come before it is moved into the item.
    ++abertos_[nome];
    const bool esp = tem(especiais(), nome);
    pilha_.push_back(Item{std::move(nome), formato, id, esp});
  }

  void limpar_ate_marcador() {
    while (!ativos_.empty()) {
      Ativo a = std::move(ativos_.back());
      ativos_.pop_back();
      if (a.nome.empty()) break;
      // A discarded entry that was waiting to be reopened must leave the count too. The marker
      // itself is not counted.
      if (!a.na_pilha) --soltos_;
    }
  }

  void desempilhar() {
    Item it = std::move(pilha_.back());
    pilha_.pop_back();
    --abertos_[it.nome];
    // Closing a block over formatting does not end the formatting. In <p><b>x</p>y, closing the p
    // pops the b, its entry turns loose, and the text y makes reconstruir open it again.
    if (it.formato) {
      for (std::size_t k = ativos_.size(); k > 0; --k) {
        if (ativos_[k - 1].id == it.id) {
          if (ativos_[k - 1].na_pilha) {
            ativos_[k - 1].na_pilha = false;
            ++soltos_;
          }
          break;
        }
      }
    }
    // Comes after the entry update so that whatever was opened inside the cell or object is then
    // removed together with its marker.
    if (tem(marcadores(), it.nome)) limpar_ate_marcador();
  }

  // Pops the named element and everything above it. With no such element it would empty the stack,
  // so callers first make sure the name is there.
  void desempilhar_ate(std::string_view nome) {
    while (!pilha_.empty()) {
      const bool fim = pilha_.back().nome == nome;
      desempilhar();
      if (fim) break;
    }
  }

  bool em_escopo(const std::string& nome, const Conjunto& barr, std::string_view extra = {},
                 std::string_view extra2 = {}) const {
    // Cheap way out that spares a walk of the whole stack for names that are not open.
    if (abertos(nome) == 0) return false;
    for (std::size_t k = pilha_.size(); k > 0; --k) {
      const std::string& n = pilha_[k - 1].nome;
      // Tested before the limits, since a name such as "table" is itself a limit and must still be
      // found.
      if (n == nome) return true;
      if (tem(barr, n) || (!extra.empty() && n == extra) || (!extra2.empty() && n == extra2))
        return false;
    }
    return false;
  }

  // Tira da pilha só o último elemento com esse nome (o resto fica aberto).
  void remover_da_pilha(std::string_view nome) {
    for (std::size_t j = pilha_.size(); j > 0; --j) {
      if (pilha_[j - 1].nome == nome) {
        // Done before the erase, because the name is read from the item being removed.
        --abertos_[pilha_[j - 1].nome];
        pilha_.erase(pilha_.begin() + static_cast<std::ptrdiff_t>(j - 1));
        return;
      }
    }
  }

  void reconstruir() {
    if (soltos_ == 0) return;
    for (std::size_t k = inicio_segmento(); k < ativos_.size(); ++k) {
      Ativo& a = ativos_[k];
      if (a.na_pilha) continue;
      a.na_pilha = true;
      --soltos_;
      // Each reopening repeats the element and its attributes in the parser's tree, so a few
      // unclosed tags can multiply across many blocks. The total runs over the whole document.
      custo_ += a.custo;
      empilhar(a.nome, true, a.id);
    }
    if (custo_ > lim_.reconstrucao) degradado_ = true;
  }

  // Cada tag faz o parser percorrer a pilha: soma a profundidade e para de entregar tags
  // quando o total passa do limite.
  void contar_escopo() {
    // Costs add up across the document: 1000 tags read at depth 50 add 50000.
    custo_escopo_ += pilha_.size();
    if (custo_escopo_ > lim_.escopo) degradado_ = true;
  }

  // Inside svg or math, names such as title and style hold ordinary markup, so rodar does not skip
  // their content as raw text.
  bool estrangeiro() const { return abertos("svg") > 0 || abertos("math") > 0; }

  void abertura(const Tag& t, std::size_t ini);
  void fechamento(const Tag& t, std::size_t ini);
  void remover_formatacao(std::size_t k);
  std::size_t pular_texto_cru(const std::string& nome, std::size_t pos) const;
};

// Tira a entrada k da lista de formatação e o seu elemento da pilha (aproxima a adoção).
void Modelo::remover_formatacao(std::size_t k) {
  // A copy, because the erase below invalidates references into the list.
  const Ativo a = ativos_[k];
  ativos_.erase(ativos_.begin() + static_cast<std::ptrdiff_t>(k));
  // A loose entry has no element on the stack, so only the count changes.
  if (!a.na_pilha) {
    --soltos_;
    return;
  }
  // Only this element leaves the stack. In <b><i>x</b>y the i stays open above the gap.
  for (std::size_t j = pilha_.size(); j > 0; --j) {
    if (pilha_[j - 1].id == a.id && pilha_[j - 1].formato) {
      --abertos_[pilha_[j - 1].nome];
      pilha_.erase(pilha_.begin() + static_cast<std::ptrdiff_t>(j - 1));
      break;
    }
  }
}

std::size_t Modelo::pular_texto_cru(const std::string& nome, std::size_t pos) const {
  const std::size_t n = s_.size();
  while (pos < n) {
    const void* p = std::memchr(s_.data() + pos, '<', n - pos);
    if (!p) return n;
    std::size_t i = static_cast<const char*>(p) - s_.data();
    // The size test keeps the comparison below inside the input.
    if (i + 1 < n && s_[i + 1] == '/' && i + 2 + nome.size() <= n) {
      bool igual = true;
      for (std::size_t k = 0; k < nome.size(); ++k) {
        if (minuscula(s_[i + 2 + k]) != nome[k]) {
          igual = false;
          break;
        }
      }
      const std::size_t d = i + 2 + nome.size();
      // The name must end here, so </styles> does not close a style. The index returned is that of
      // '<', which lets rodar treat the closing tag like the others.
      if (igual && (d == n || espaco(s_[d]) || s_[d] == '/' || s_[d] == '>')) return i;
    }
    pos = i + 1;
  }
  return n;
}

void Modelo::abertura(const Tag& t, std::size_t ini) {
  const std::string& x = t.nome;
  const bool vazio = tem(vazios(), x);
  if (degradado_ || t.n_atributos > lim_.atributos) {
    largar_tag(ini, t.fim);
    // Remembered so that fechamento can also drop the closing tag left without a partner.
    if (!vazio) ++largadas_[x];
    return;
  }
  if (++elementos_ > lim_.elementos) {
    degradado_ = true;
    // No entry in largadas_ is needed here: from now on fechamento cuts closing tags without
    // looking at it.
    largar_tag(ini, t.fim);
    return;
  }

  // Dentro do body o parser ignora html, head e body.
  if (x == "html" || x == "head" || x == "body") return;
  // Partes de tabela fora de uma tabela também são ignoradas.
  if ((x == "caption" || x == "col" || x == "colgroup" || x == "tbody" || x == "td" ||
       x == "tfoot" || x == "th" || x == "thead" || x == "tr") &&
      abertos("table") == 0)
    return;

  // Fechamentos implícitos mais comuns.
  if (tem(fecham_p(), x) && em_escopo("p", barreiras(), "button")) desempilhar_ate("p");
  if (x == "li" || x == "dd" || x == "dt") {
    for (std::size_t k = pilha_.size(); k > 0; --k) {
      const std::string& n = pilha_[k - 1].nome;
      if (n == x || (x != "li" && (n == "dd" || n == "dt"))) {
        // The name is copied because n refers to a stack item that desempilhar_ate destroys.
        const std::string alvo = n;
        desempilhar_ate(alvo);
        break;
      }
      // address, div and p do not stop the search, so in <li><div><li> the first li closes, while
      // in <li><ul><li> the ul keeps the new one nested.
      if (tem(especiais(), n) && n != "address" && n != "div" && n != "p") break;
    }
  } else if (cabecalho_h(x) && !pilha_.empty() && cabecalho_h(pilha_.back().nome)) {
    // Only a heading directly on top closes; <h1><span><h2> stays nested.
    desempilhar();
  } else if (x == "td" || x == "th") {
    for (std::size_t k = pilha_.size(); k > 0; --k) {
      const std::string& n = pilha_[k - 1].nome;
      if (n == "td" || n == "th") {
        const std::string alvo = n;
        desempilhar_ate(alvo);
        break;
      }
      // A cell of an outer table must stay open when a nested table starts its own cells.
      if (tem(barreiras_tabela(), n)) break;
    }
  } else if (x == "tr") {
    if (em_escopo("tr", barreiras_tabela())) desempilhar_ate("tr");
  } else if (x == "tbody" || x == "thead" || x == "tfoot") {
    for (const char* alvo : {"tbody", "thead", "tfoot"}) {
      if (em_escopo(alvo, barreiras_tabela())) {
        desempilhar_ate(alvo);
        break;
      }
    }
  } else if (x == "table" && !pilha_.empty()) {
    // A table placed straight inside table structure closes the open table; inside a cell the top
    // is something else and the new one nests.
    const std::string& topo = pilha_.back().nome;
    if (topo == "table" || topo == "tbody" || topo == "thead" || topo == "tfoot" || topo == "tr")
      desempilhar_ate("table");
  } else if (x == "option" && !pilha_.empty() && pilha_.back().nome == "option") {
    desempilhar();
  } else if (x == "a" || x == "nobr") {
    // Links and nobr do not nest: in <a>x<a>y the second opening first ends the one before it, as
    // far back as the last marker.
    for (std::size_t k = ativos_.size(); k > 0 && !ativos_[k - 1].nome.empty(); --k) {
      if (ativos_[k - 1].nome == x) {
        remover_formatacao(k - 1);
        break;
      }
    }
  }

  if (!tem(fecham_p(), x) && !tem(sem_reconstrucao(), x)) reconstruir();
  // The reopening above may have passed the cost limit, and then this very tag is already cut.
  if (degradado_) {
    largar_tag(ini, t.fim);
    return;
  }
  // Void elements still count towards the element limit and reopen formatting, but have nothing to
  // leave open.
  if (vazio) return;

  // With a limit of 2, <div><div><div> loses the third opening. The first two </div> pop the two
  // open ones; the third finds none in scope and is dropped against largadas_, which returns to 0.
  if (pilha_.size() >= lim_.profundidade) {
    largar_tag(ini, t.fim);
    ++largadas_[x];
    return;
  }

  if (tem(formatacao(), x)) {
    const std::size_t seg = inicio_segmento();
    if (ativos_.size() - seg >= lim_.formatacao) {
      largar_tag(ini, t.fim);
      ++largadas_[x];
      return;
    }
    // Arca de Noé: no máximo três iguais.
    std::size_t iguais = 0, primeiro = 0;
    for (std::size_t k = ativos_.size(); k > seg; --k) {
      const Ativo& a = ativos_[k - 1];
      // Attributes are compared as raw text, so class="x" and class='x' count as different
      // entries.
      if (a.nome == x && a.atributos == t.atributos) {
        ++iguais;
        // The loop runs backwards, so this ends on the oldest equal entry, the one to be removed.
        primeiro = k - 1;
      }
    }
    if (iguais >= 3) {
      const Ativo a = ativos_[primeiro];
      // Only the list entry goes; its element stays on the stack and is closed later by the
      // general search in fechamento.
      ativos_.erase(ativos_.begin() + static_cast<std::ptrdiff_t>(primeiro));
      if (!a.na_pilha) --soltos_;
    }
    const std::uint32_t id = proximo_id_++;
    // The reopening cost grows with the attribute text: 100 bytes cost 1 + 100 / 32 = 4.
    ativos_.push_back(Ativo{x, t.atributos, id, true, 1 + t.atributos.size() / 32});
    empilhar(x, true, id);
    return;
  }

  empilhar(x, false, 0);
  // Added after the push; desempilhar removes it when this element closes.
  if (tem(marcadores(), x)) ativos_.push_back(Ativo{std::string(), {}, 0, true, 0});
}

void Modelo::fechamento(const Tag& t, std::size_t ini) {
  const std::string& x = t.nome;
  if (degradado_) {
    largar_tag(ini, t.fim);
    return;
  }
  // Fechamento que o modelo acha sem efeito: só sai se fecha uma abertura que saiu.
  // (O custo de varrer a pilha já entra em contar_escopo.)
  auto ignorar = [&] {
    // A stray closing tag with no dropped opening stays in the text for the real parser to judge.
    auto it = largadas_.find(x);
    if (it != largadas_.end() && it->second > 0) {
      --it->second;
      largar_tag(ini, t.fim);
    }
  };
  if (x == "html" || x == "body" || x == "head") return;  // não fecham nada dentro do body
  if (x == "br") return;                                  // vira <br>
  if (x == "p") {
    if (em_escopo("p", barreiras(), "button")) {
      desempilhar_ate("p");
    } else if (auto it = largadas_.find(x); it != largadas_.end() && it->second > 0) {
      --it->second;  // fecha um <p> que já saiu
      largar_tag(ini, t.fim);
    }
    return;  // sem p aberto vira <p></p>
  }
  if (x == "form") {
    // Sai só o form; o que estava aberto dentro dele continua aberto.
    if (!em_escopo("form", barreiras())) return ignorar();
    // O gumbo tira o form da pilha antes de gravar o texto pendente, que então cai fora dele;
    // um comentário vazio força a gravação no lugar certo.
    inserir(ini, "<!---->");
    remover_da_pilha("form");
    return;
  }
  if (tem(formatacao(), x)) {
    // When no entry is found after the last marker, control falls to the general search at the
    // end, which handles formatting elements whose entry was removed.
    for (std::size_t k = ativos_.size(); k > 0 && !ativos_[k - 1].nome.empty(); --k) {
      if (ativos_[k - 1].nome == x) {
        remover_formatacao(k - 1);
        return;
      }
    }
  }
  if (tem(especiais(), x)) {
    const bool tabela = x == "table" || x == "tbody" || x == "thead" || x == "tfoot" ||
                        x == "tr" || x == "td" || x == "th" || x == "caption";
    bool dentro;
    if (tabela) dentro = em_escopo(x, barreiras_tabela());
    else if (x == "li") dentro = em_escopo(x, barreiras(), "ol", "ul");
    else dentro = em_escopo(x, barreiras());
    if (dentro) desempilhar_ate(x);
    else ignorar();
    return;
  }
  if (abertos(x) > 0) {
    for (std::size_t k = pilha_.size(); k > 0; --k) {
      // Closes the nearest element of that name with all above it, as </span> does in
      // <span><i></span>. A special element in between, as in <span><div></span>, makes the
      // closing tag have no effect.
      const Item& it = pilha_[k - 1];
      if (it.nome == x) {
        while (pilha_.size() >= k) desempilhar();
        return;
      }
      if (it.especial) break;
    }
  }
  ignorar();
}

std::optional<std::string> Modelo::rodar() {
  const std::size_t n = s_.size();
  std::size_t i = 0;
  while (i < n) {
    const void* p = std::memchr(s_.data() + i, '<', n - i);
    // Without another '<', the rest is text and j becomes n.
    const std::size_t j = p ? static_cast<std::size_t>(static_cast<const char*>(p) - s_.data()) : n;
    for (std::size_t k = i; k < j; ++k) {
      // Text other than whitespace reopens loose formatting; a run of spaces between blocks does
      // not.
      if (!espaco(s_[k])) {
        reconstruir();
        break;
      }
    }
    if (j >= n) break;
    i = j;
    if (i + 1 >= n) break;
    const char c = s_[i + 1];
    // Comments, doctypes, "<?" and "</" before a non-letter are not tags and leave the stack
    // alone. Apart from real comments, they end at the first '>'.
    if (c == '!' || c == '?' || (c == '/' && !(i + 2 < n && letra(s_[i + 2])))) {
      std::size_t fim;
      if (c == '!' && s_.compare(i, 4, "<!--") == 0) {
        // "<!-->" and "<!--->" are complete empty comments, so the search for "-->" must not run
        // past them.
        if (s_.compare(i, 5, "<!-->") == 0) fim = i + 5;
        else if (s_.compare(i, 6, "<!--->") == 0) fim = i + 6;
        else {
          // "--!>" só conta antes do primeiro "-->" (busca limitada: nada quadrático).
          const std::size_t a = s_.find("-->", i + 4);
          const std::size_t lim = a == std::string_view::npos ? n : a;
          const std::size_t b = s_.substr(0, lim).find("--!>", i + 4);
          if (b != std::string_view::npos) fim = b + 4;
          else if (a != std::string_view::npos) fim = a + 3;
          else fim = n;
        }
      } else {
        const std::size_t a = s_.find('>', i + 2);
        fim = a == std::string_view::npos ? n : a + 1;
      }
      if (degradado_) largar_tag(i, fim);
      i = fim;
      continue;
    }
    if (c == '/') {
      Tag t = ler_tag(s_, i + 2);
      if (t.fim == std::string_view::npos) break;
      // Comes before fechamento, so the tag that passes the limit is itself cut.
      contar_escopo();
      fechamento(t, i);
      i = t.fim;
      continue;
    }
    // A '<' before something else is plain text, as in "a < b", so it reopens formatting like any
    // other text.
    if (!letra(c)) {
      reconstruir();
      i += 1;
      continue;
    }
    Tag t = ler_tag(s_, i + 1);
    if (t.fim == std::string_view::npos) break;
    contar_escopo();
    const std::size_t antes = copiado_;
    const bool largou_antes = mudou_;
    abertura(t, i);
    // abertura changes the output only by dropping its tag, which moves copiado_. The content of a
    // dropped style or title is then read as ordinary markup, because the parser will no longer
    // see the raw-text opening.
    const bool largada = (mudou_ && !largou_antes) || copiado_ != antes;
    i = t.fim;
    if (largada) continue;
    // Everything after a kept plaintext tag is text, so no further tag can add cost.
    if (t.nome == "plaintext") break;
    if (tem(texto_cru(), t.nome) && !estrangeiro()) i = pular_texto_cru(t.nome, i);
  }
  // No value means that nothing was cut or inserted and the input can be used as it is, without a
  // copy.
  if (!mudou_) return std::nullopt;
  // Copies what follows the last edit, including an unfinished tag at the end.
  saida_.append(s_.substr(copiado_));
  return std::move(saida_);
}

}  // namespace

// A new model for each call, so counts and limits do not carry over between documents.
std::optional<std::string> preparar(std::string_view html, const Limites& lim) {
  Modelo m(html, lim);
  return m.rodar();
}

}  // namespace qv::sanitizar_interno
