/*
 * Reads mail with GMime and turns it into UTF-8 text, contacts, dates, ids and attachments.
 * MensagemMime::analisar parses a whole message, and Impl::juntar flattens its tree into partes,
 * picks the first HTML and first plain text leaf as bodies and lists the rest as anexos.
 * analisar_cabecalhos parses headers alone, so it leaves no body or parts. campos_da_lista reads
 * simple header blocks by hand and falls back to analisar_cabecalhos for the others. The message
 * holds the one reference to the GMime tree, and each ParteMime points into it, so a part must not
 * be used after its message is gone.
 */
#include "mime/mime.hpp"

#include <gmime/gmime.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>

#include <openssl/evp.h>

#include "lib/unicode.hpp"

namespace qv {

namespace {

// GMime needs this before other calls, and call_once makes concurrent first uses wait for it. The
// public functions that parse or convert call it themselves; the helpers here rely on that.
void iniciar_gmime() {
  static std::once_flag f;
  std::call_once(f, [] { g_mime_init(); });
}

// Referência GObject que libera sozinha.
template <class T>
class Ref {
 public:
  // Takes over a reference the caller already owns and adds none. Wrap only results of "new" style
  // calls: a pointer borrowed from a getter would be released once too often.
  explicit Ref(T* p = nullptr) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }

 private:
  T* p_;
};

std::string texto_glib(char* s) {
  std::string r = s ? s : "";
  g_free(s);
  return r;
}

// Folds ASCII letters only and ignores the locale, which suits header names, MIME types and tag
// names.
bool igual_sem_caixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  return true;
}

// The last header with the name wins. The value is unfolded but otherwise raw: encoded words are
// still encoded and the bytes may not be valid UTF-8. A header that is present but empty gives "",
// not nullopt.
std::optional<std::string> ultimo(GMimeHeaderList* lista, std::string_view nome) {
  std::optional<std::string> r;
  if (!lista) return r;
  int n = g_mime_header_list_get_count(lista);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(lista, i);
    const char* hn = g_mime_header_get_name(h);
    if (!hn || !igual_sem_caixa(hn, nome)) continue;
    const char* bruto = g_mime_header_get_raw_value(h);
    r = texto_glib(g_mime_utils_header_unfold(bruto ? bruto : ""));
  }
  return r;
}

std::optional<TipoMime> tipo_de(const std::optional<std::string>& valor) {
  if (!valor) return std::nullopt;
  GMimeContentType* t = g_mime_content_type_parse(nullptr, valor->c_str());
  if (!t) return std::nullopt;
  TipoMime r;
  const char* ty = g_mime_content_type_get_media_type(t);
  const char* su = g_mime_content_type_get_media_subtype(t);
  r.tipo = utf8_valido(ty ? ty : "");
  r.subtipo = utf8_valido(su ? su : "");
  // The list and its strings belong to t, so they are copied into r before t is released. Repeated
  // parameters are all kept, in order, and parametro_mime picks the last.
  GMimeParamList* ps = g_mime_content_type_get_parameters(t);
  int n = ps ? g_mime_param_list_length(ps) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(ps, i);
    const char* pn = g_mime_param_get_name(p);
    const char* pv = g_mime_param_get_value(p);
    r.parametros.emplace_back(utf8_valido(pn ? pn : ""), utf8_valido(pv ? pv : ""));
  }
  g_object_unref(t);
  return r;
}

void contatos_de_lista(InternetAddressList* l, std::vector<Contato>& saida) {
  if (!l) return;
  int n = internet_address_list_length(l);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(l, i);
    // A group is flattened: its members are added in place and its own name is dropped. Groups can
    // nest, hence the recursion.
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      contatos_de_lista(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), saida);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* nome = internet_address_get_name(a);
      const char* end = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      saida.push_back({utf8_valido(nome ? nome : ""), utf8_valido(end ? end : "")});
    }
  }
}

// Disposição "attachment" no último Content-Disposition.
bool disposicao_anexo(GMimeHeaderList* cab) {
  auto v = ultimo(cab, "Content-Disposition");
  if (!v) return false;
  GMimeContentDisposition* d = g_mime_content_disposition_parse(nullptr, v->c_str());
  if (!d) return false;
  const char* disp = g_mime_content_disposition_get_disposition(d);
  bool r = disp && g_ascii_strcasecmp(disp, "attachment") == 0;
  g_object_unref(d);
  return r;
}

// Lê o conteúdo decodificado em pedaços; 'ao_ler' recebe cada um.
template <class F>
void ler_conteudo(GMimeObject* o, F ao_ler) {
  // An attached message has no content wrapper of its own. It is written out whole, headers
  // included, and handed over as a single piece.
  if (GMIME_IS_MESSAGE_PART(o)) {
    GMimeMessage* m = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
    if (!m) return;
    Ref<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(GMIME_OBJECT(m), nullptr, mem.get());
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    if (a && a->len) ao_ler(std::string_view(reinterpret_cast<const char*>(a->data), a->len));
    return;
  }
  if (!GMIME_IS_PART(o)) return;
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o));
  if (!w) return;
  GMimeStream* origem = g_mime_data_wrapper_get_stream(w);
  if (!origem) return;
  // The stream is shared by all reads of this part and stays where the last one stopped. Without
  // the reset, calling tamanho() and then conteudo() would give an empty content.
  g_mime_stream_reset(origem);
  Ref<GMimeStream> filtro(g_mime_stream_filter_new(origem));
  GMimeContentEncoding enc = g_mime_data_wrapper_get_encoding(w);
  // The other encodings leave the bytes as they are, so they pass through without a filter. The
  // stream takes its own reference to the filter, so dec can release its one at the end of the
  // block.
  if (enc == GMIME_CONTENT_ENCODING_BASE64 || enc == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      enc == GMIME_CONTENT_ENCODING_UUENCODE) {
    Ref<GMimeFilter> dec(g_mime_filter_basic_new(enc, FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtro.get()), dec.get());
  }
  char buf[65536];
  for (;;) {
    ssize_t n = g_mime_stream_read(filtro.get(), buf, sizeof buf);
    // End of data and a read error both stop here, so a damaged part yields what was read up to
    // that point.
    if (n <= 0) break;
    ao_ler(std::string_view(buf, std::size_t(n)));
  }
}

std::string conteudo_de(GMimeObject* o) {
  std::string r;
  ler_conteudo(o, [&](std::string_view p) { r.append(p); });
  return r;
}

// Entidade em s[i] ('&'); devolve o texto e avança i, ou nada.
std::optional<std::string> entidade(std::string_view s, std::size_t& i) {
  std::size_t fim = s.find(';', i + 1);
  // On nullopt i stays put and the caller writes the '&' as plain text. The limit allows at most
  // 11 characters between '&' and ';', enough for "&#x1F600;", where the distance is 8.
  if (fim == std::string_view::npos || fim - i > 12) return std::nullopt;
  std::string_view nome = s.substr(i + 1, fim - i - 1);
  std::string r;
  if (!nome.empty() && nome[0] == '#') {
    bool hex = nome.size() > 1 && (nome[1] == 'x' || nome[1] == 'X');
    std::string_view dig = nome.substr(hex ? 2 : 1);
    if (dig.empty()) return std::nullopt;
    unsigned long v = 0;
    for (char c : dig) {
      int d = g_ascii_xdigit_value(c);
      // The digit helper also accepts A to F, so a decimal reference must refuse values above 9:
      // "&#1A;" stays text, while "&#x1A;" is a reference.
      if (d < 0 || (!hex && d > 9)) return std::nullopt;
      v = v * (hex ? 16 : 10) + unsigned(d);
      // Checked after each digit, so v is at most 0x10FFFF before the next multiplication and
      // can't overflow, however many digits follow. "&#x41;" runs 4, then 4 * 16 + 1 = 65, which
      // is "A".
      if (v > 0x10FFFF) return std::nullopt;
    }
    // Zero and the surrogate range aren't characters that UTF-8 text should carry, so they become
    // U+FFFD.
    if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
    acrescentar_utf8(r, char32_t(v));
  } else {
    static const std::pair<const char*, const char*> nomes[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
    bool achou = false;
    for (const auto& [n, t] : nomes)
      if (igual_sem_caixa(nome, n)) {
        r = t;
        achou = true;
      }
    if (!achou) return std::nullopt;
  }
  i = fim + 1;
  return r;
}

// Posição de "</nome" (sem caixa) a partir de i, ou npos.
std::size_t achar_fechamento(std::string_view s, std::size_t i, std::string_view nome) {
  for (;;) {
    std::size_t p = s.find("</", i);
    if (p == std::string_view::npos) return p;
    // Only the start of the tag name is compared, and substr shortens itself near the end of s,
    // where the differing sizes make the comparison fail.
    if (igual_sem_caixa(s.substr(p + 2, nome.size()), nome)) return p;
    i = p + 2;
  }
}

}  // namespace

std::optional<std::string> parametro_mime(const TipoMime& t, std::string_view nome) {
  std::optional<std::string> r;
  for (const auto& [k, v] : t.parametros)
    if (igual_sem_caixa(k, nome)) r = v;
  return r;
}

std::string para_utf8(std::string_view bytes, std::string_view charset) {
  std::string cs = minusculas_ascii(aparar(charset));
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") return utf8_valido(bytes);
  iniciar_gmime();
  const char* nome = g_mime_charset_iconv_name(cs.c_str());
  iconv_t cd = g_mime_iconv_open("UTF-8", nome ? nome : cs.c_str());
  // An unknown charset label doesn't lose the text: it is read as UTF-8, with the invalid bytes
  // replaced.
  if (cd == (iconv_t)-1) return utf8_valido(bytes);
  std::string saida;
  // A first guess only: 10 input bytes get 10 + 5 + 16 = 31. When iconv runs out of room, garantir
  // enlarges the buffer.
  saida.resize(bytes.size() + bytes.size() / 2 + 16);
  std::size_t usado = 0;
  char* in = const_cast<char*>(bytes.data());
  std::size_t resta = bytes.size();
  auto garantir = [&](std::size_t n) {
    if (saida.size() - usado < n) saida.resize(saida.size() * 2 + n);
  };
  while (resta > 0) {
    // Recomputed on each pass because a resize may move the buffer and leave an old pointer
    // dangling.
    char* o = saida.data() + usado;
    std::size_t livre = saida.size() - usado;
    std::size_t r = iconv(cd, &in, &resta, &o, &livre);
    // Updated before looking at the result: even a failed call may have converted part of the
    // input, and that output must be kept.
    usado = std::size_t(o - saida.data());
    if (r != (std::size_t)-1) break;
    // iconv has already moved in and resta past what it converted, so the next pass continues from
    // there.
    if (errno == E2BIG) {
      garantir(4096);
      continue;
    }
    // Byte inválido ou sequência cortada no fim: U+FFFD e segue.
    garantir(8);
    saida.replace(usado, 3, "\xEF\xBF\xBD");
    usado += 3;
    // Skips one byte only, so a valid character right after the bad byte is still read. The reset
    // below then drops any shift state left by the failed sequence.
    ++in;
    --resta;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  garantir(16);
  char* o = saida.data() + usado;
  std::size_t livre = saida.size() - usado;
  // A call with no input writes out what the converter still holds, such as a character waiting
  // for a possible combining mark. Without it the end of the text could be lost.
  iconv(cd, nullptr, nullptr, &o, &livre);
  usado = std::size_t(o - saida.data());
  g_mime_iconv_close(cd);
  saida.resize(usado);
  // O rótulo pode cair em UTF-8 -> UTF-8 (locale UTF-8), que deixa passar formas de 5 bytes:
  // a saída é conferida sempre.
  return utf8_valido(saida);
}

// The apostrophe is left alone, so an escaped value may go in text or in a double-quoted
// attribute, but not in a single-quoted one.
std::string escapar_html(std::string_view s) {
  std::string r;
  r.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      default: r += c;
    }
  }
  return r;
}

std::string codificar_base64(std::string_view s) {
  // Four characters per started group of three, plus one for the NUL that EVP_EncodeBlock writes:
  // 5 bytes need 4 * 2 + 1 = 9. Each block overwrites the previous NUL, and the final resize drops
  // the last. As block sizes are multiples of 3, padding can appear only at the very end.
  std::string r(4 * ((s.size() + 2) / 3) + 1, '\0');
  // Em blocos múltiplos de 3: EVP_EncodeBlock conta em int.
  constexpr std::size_t BLOCO = 3 * 1024 * 1024;
  std::size_t usado = 0;
  for (std::size_t i = 0; i < s.size(); i += BLOCO) {
    std::size_t n = std::min(BLOCO, s.size() - i);
    usado += std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data() + usado),
                                         reinterpret_cast<const unsigned char*>(s.data() + i), int(n)));
  }
  r.resize(usado);
  return r;
}

std::string texto_de_html(std::string_view h) {
  std::string r;
  r.reserve(h.size() / 4);
  bool espaco = false;
  // Allows at most two line feeds in a row and none at the start. "<p>a</p><p>b</p>" gives "a",
  // one feed for "</p>", one for the next "<p>", then "b": a single blank line between them.
  auto quebra = [&] {
    while (!r.empty() && r.back() == ' ') r.pop_back();
    std::size_t n = 0;
    for (auto it = r.rbegin(); it != r.rend() && *it == '\n'; ++it) ++n;
    if (!r.empty() && n < 2) r += '\n';
    espaco = false;
  };
  static const char* pulados[] = {"script", "style", "head", "title", "template"};
  static const char* blocos[] = {"br", "p", "div", "tr", "li", "h1", "h2", "h3", "h4", "h5", "h6",
                                 "table", "blockquote", "pre", "hr", "ul", "ol", "section", "article"};
  std::size_t i = 0;
  while (i < h.size()) {
    char c = h[i];
    if (c == '<') {
      if (h.substr(i, 4) == "<!--") {
        std::size_t f = h.find("-->", i + 4);
        // A comment that is never closed takes the rest of the text with it.
        i = f == std::string_view::npos ? h.size() : f + 3;
        continue;
      }
      std::size_t f = h.find('>', i + 1);
      if (f == std::string_view::npos) break;
      std::size_t a = i + 1;
      bool fecha = a < f && h[a] == '/';
      if (fecha) ++a;
      std::size_t b = a;
      while (b < f && g_ascii_isalnum(h[b])) ++b;
      // The name ends at the first character that is not a letter or digit, so "<br/>" and "<br >"
      // both give "br". A doctype gives an empty name and is simply dropped.
      std::string_view nome = h.substr(a, b - a);
      i = f + 1;
      if (!fecha) {
        bool pular = false;
        for (const char* p : pulados)
          if (igual_sem_caixa(nome, p)) pular = true;
        // Their content isn't text to read, so it is jumped over up to the closing tag. With no
        // closing tag the output ends here.
        if (pular) {
          std::size_t g = achar_fechamento(h, i, nome);
          if (g == std::string_view::npos) break;
          std::size_t fg = h.find('>', g);
          i = fg == std::string_view::npos ? h.size() : fg + 1;
          continue;
        }
      }
      for (const char* p : blocos)
        if (igual_sem_caixa(nome, p)) {
          quebra();
          break;
        }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
      espaco = true;
      ++i;
      continue;
    }
    // A run of white space is only remembered, and written as one space once a visible character
    // follows. Line starts and the end of the text thus get none.
    if (espaco && !r.empty() && r.back() != '\n') r += ' ';
    espaco = false;
    if (c == '&') {
      if (auto e = entidade(h, i)) {
        // The decoded text goes straight to the output and isn't scanned again, so "&lt;b&gt;"
        // gives the text "<b>" and not a tag.
        r += *e;
        continue;
      }
    }
    r += c;
    ++i;
  }
  while (!r.empty() && (r.back() == '\n' || r.back() == ' ')) r.pop_back();
  return utf8_valido(r);
}

struct ParteMime::Impl {
  GMimeObject* obj = nullptr;  // a mensagem segura a referência
};

std::optional<std::string> ParteMime::cabecalho(std::string_view nome) const {
  return ultimo(g_mime_object_get_header_list(i_->obj), nome);
}

std::optional<TipoMime> ParteMime::tipo() const { return tipo_de(cabecalho("Content-Type")); }

std::optional<std::string> ParteMime::content_id() const {
  auto v = cabecalho("Content-ID");
  if (!v) return std::nullopt;
  std::string_view s = aparar(*v);
  // Removes one pair of angle brackets, so "<abc>" gives "abc", the form a cid: URL uses.
  if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = s.substr(1, s.size() - 2);
  return utf8_valido(aparar(s));
}

std::optional<std::string> ParteMime::nome_arquivo() const {
  if (auto v = cabecalho("Content-Disposition")) {
    GMimeContentDisposition* d = g_mime_content_disposition_parse(nullptr, v->c_str());
    if (d) {
      // f points into d, so it is copied before d is released. A missing or empty filename falls
      // through to the name parameter of Content-Type.
      const char* f = g_mime_content_disposition_get_parameter(d, "filename");
      std::optional<std::string> r;
      if (f && *f) r = utf8_valido(f);
      g_object_unref(d);
      if (r) return r;
    }
  }
  if (auto t = tipo())
    if (auto n = parametro_mime(*t, "name"); n && !n->empty()) return n;
  return std::nullopt;
}

std::string ParteMime::conteudo() const { return conteudo_de(i_->obj); }

// Decodes the whole part just to count its bytes. It saves the memory of conteudo() but not the
// work.
std::size_t ParteMime::tamanho() const {
  std::size_t n = 0;
  ler_conteudo(i_->obj, [&](std::string_view p) { n += p.size(); });
  return n;
}

struct MensagemMime::Impl {
  GMimeObject* raiz = nullptr;     // mensagem ou (só cabeçalhos) parte
  GMimeHeaderList* cab = nullptr;  // cabeçalhos da mensagem
  GMimeObject* corpo = nullptr;    // parte MIME de cima (nula com só cabeçalhos)
  // A deque, because each ParteMime keeps the address of its element here and push_back on a deque
  // doesn't move the existing ones. A vector would leave those pointers dangling as it grew.
  std::deque<ParteMime::Impl> impls;
  std::vector<ParteMime> partes;
  std::vector<ParteMime> anexos;
  GMimeObject* html = nullptr;
  GMimeObject* texto = nullptr;
  ~Impl() {
    // raiz is the only owned reference. The other GMime pointers in this struct are borrowed from
    // its tree and must not be released.
    if (raiz) g_object_unref(raiz);
  }

  // Folhas em ordem, sem recursão (aninhamento hostil); mensagens anexadas não são abertas.
  void juntar() {
    if (!corpo) return;
    std::vector<GMimeObject*> pilha{corpo};
    while (!pilha.empty()) {
      GMimeObject* o = pilha.back();
      pilha.pop_back();
      if (GMIME_IS_MULTIPART(o)) {
        GMimeMultipart* mp = GMIME_MULTIPART(o);
        // Pushed from last to first so that the first child is popped first: for A and B, B goes
        // in, then A, and A comes out. This order decides which leaf becomes the body.
        for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i) pilha.push_back(g_mime_multipart_get_part(mp, i));
        continue;
      }
      if (!GMIME_IS_PART(o) && !GMIME_IS_MESSAGE_PART(o)) continue;
      impls.push_back({o});
      ParteMime p(&impls.back());
      // Every leaf goes into partes, including the two that become bodies. Only anexos leaves
      // those out.
      partes.push_back(p);
      GMimeHeaderList* hl = g_mime_object_get_header_list(o);
      // An attached message or a part marked "attachment" is never a body, even if it is the only
      // text in the mail.
      bool corpo_possivel = GMIME_IS_PART(o) && !disposicao_anexo(hl);
      if (corpo_possivel) {
        // Sem Content-Type a parte é texto simples.
        auto t = tipo_de(ultimo(hl, "Content-Type"));
        std::string ty = t ? minusculas_ascii(t->tipo) : "text";
        std::string su = t ? minusculas_ascii(t->subtipo) : "plain";
        // Only the first HTML leaf is taken. A second one falls through to anexos, so it stays
        // reachable.
        if (ty == "text" && su == "html" && !html) {
          html = o;
          continue;
        }
        if (ty == "text" && su == "plain" && !texto) {
          texto = o;
          continue;
        }
      }
      anexos.push_back(p);
    }
  }

  std::string texto_de(GMimeObject* o) const {
    auto t = tipo_de(ultimo(g_mime_object_get_header_list(o), "Content-Type"));
    // No charset gives an empty label, which para_utf8 treats as UTF-8.
    std::string cs = t ? parametro_mime(*t, "charset").value_or("") : "";
    return para_utf8(conteudo_de(o), cs);
  }
};

MensagemMime::MensagemMime(std::unique_ptr<Impl> i) : i_(std::move(i)) {}
// Moving passes on the pointer and leaves Impl at the same address, so the ParteMime handles stay
// valid under the new owner.
MensagemMime::MensagemMime(MensagemMime&&) noexcept = default;
MensagemMime& MensagemMime::operator=(MensagemMime&&) noexcept = default;
MensagemMime::~MensagemMime() = default;

namespace {

// The returned reference belongs to the caller; analisar stores it in raiz, and the destructor of
// Impl releases it.
GMimeMessage* construir(std::string_view prefixo, std::string_view bruto) {
  // O fluxo guarda uma cópia; as partes apontam para ela, sem outras cópias.
  GByteArray* a = g_byte_array_sized_new(guint(prefixo.size() + bruto.size()));
  g_byte_array_append(a, reinterpret_cast<const guint8*>(prefixo.data()), guint(prefixo.size()));
  g_byte_array_append(a, reinterpret_cast<const guint8*>(bruto.data()), guint(bruto.size()));
  Ref<GMimeStream> st(g_mime_stream_mem_new_with_byte_array(a));
  Ref<GMimeParser> p(g_mime_parser_new_with_stream(st.get()));
  return g_mime_parser_construct_message(p.get(), nullptr);
}

}  // namespace

std::optional<MensagemMime> MensagemMime::analisar(std::string_view bruto) {
  iniciar_gmime();
  GMimeMessage* m = construir({}, bruto);
  // Sem cabeçalhos legíveis (um texto solto): tudo vira corpo, nada se perde.
  if (!m && !bruto.empty()) m = construir("\r\n", bruto);
  if (!m) return std::nullopt;
  auto i = std::make_unique<Impl>();
  i->raiz = GMIME_OBJECT(m);
  i->cab = g_mime_object_get_header_list(GMIME_OBJECT(m));
  i->corpo = g_mime_message_get_mime_part(m);
  // Needs corpo to be set already; with a null corpo it returns at once and leaves both lists
  // empty.
  i->juntar();
  return MensagemMime(std::move(i));
}

std::optional<MensagemMime> MensagemMime::analisar_cabecalhos(std::string_view bloco) {
  iniciar_gmime();
  std::string b(bloco);
  // Só cabeçalhos: garante a linha em branco que encerra o bloco.
  if (b.find("\r\n\r\n") == std::string::npos && b.find("\n\n") == std::string::npos) b += "\r\n\r\n";
  Ref<GMimeStream> st(g_mime_stream_mem_new_with_buffer(b.data(), b.size()));
  Ref<GMimeParser> p(g_mime_parser_new_with_stream(st.get()));
  // Como parte, a lista guarda todos os cabeçalhos na ordem (como mensagem, os Content-* vão
  // para a parte de dentro).
  GMimeObject* o = g_mime_parser_construct_part(p.get(), nullptr);
  if (!o) return std::nullopt;
  auto i = std::make_unique<Impl>();
  i->raiz = o;
  // corpo stays null, which makes tipo() read Content-Type from cab and both body methods return
  // nothing.
  i->cab = g_mime_object_get_header_list(o);
  return MensagemMime(std::move(i));
}

std::optional<std::string> MensagemMime::cabecalho(std::string_view nome) const { return ultimo(i_->cab, nome); }

std::string MensagemMime::texto(std::string_view nome) const {
  auto v = cabecalho(nome);
  if (!v) return {};
  // Decodes encoded words after unfolding: "=?UTF-8?Q?Ol=C3=A1?=" becomes "Olá". A missing header
  // and an empty one both give "".
  return utf8_valido(texto_glib(g_mime_utils_header_decode_text(nullptr, v->c_str())));
}

std::vector<Contato> MensagemMime::enderecos(std::string_view nome) const {
  std::vector<Contato> r;
  auto v = cabecalho(nome);
  if (!v) return r;
  InternetAddressList* l = internet_address_list_parse(nullptr, v->c_str());
  if (!l) return r;
  contatos_de_lista(l, r);
  g_object_unref(l);
  return r;
}

std::string MensagemMime::data(std::string_view nome) const {
  auto v = cabecalho(nome);
  if (!v) return {};
  GDateTime* d = g_mime_utils_header_decode_date(v->c_str());
  if (!d) return {};
  int ano = g_date_time_get_year(d);
  char b[64];
  std::string r;
  // The format has four digits for the year, so a year outside them gives an empty string, the
  // same as a date that can't be read.
  if (ano >= 0 && ano <= 9999) {
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d", ano, g_date_time_get_month(d),
                  g_date_time_get_day_of_month(d), g_date_time_get_hour(d), g_date_time_get_minute(d),
                  g_date_time_get_second(d));
    r = b;
    long long desloc = g_date_time_get_utc_offset(d) / G_TIME_SPAN_MINUTE;
    if (desloc == 0) {
      r += 'Z';
    } else {
      // The sign is split off first because % keeps it: for -210 minutes, a is 210, giving 3 and
      // 30, so "-03:30". Using -210 directly would print a minus in both fields.
      long long a = desloc < 0 ? -desloc : desloc;
      std::snprintf(b, sizeof b, "%c%02lld:%02lld", desloc < 0 ? '-' : '+', a / 60, a % 60);
      r += b;
    }
  }
  g_date_time_unref(d);
  return r;
}

std::vector<std::string> MensagemMime::ids(std::string_view nome) const {
  std::vector<std::string> r;
  auto v = cabecalho(nome);
  if (!v) return r;
  GMimeReferences* refs = g_mime_references_parse(nullptr, v->c_str());
  int n = refs ? g_mime_references_length(refs) : 0;
  for (int i = 0; i < n; ++i) {
    const char* id = g_mime_references_get_message_id(refs, i);
    if (id && *id) r.push_back(utf8_valido(id));
  }
  if (refs) g_mime_references_free(refs);
  if (r.empty()) {
    // Um texto sem sinais de menor/maior ainda é um id.
    std::string_view s = aparar(*v);
    if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = aparar(s.substr(1, s.size() - 2));
    // A header with nothing but white space leaves the list empty.
    if (!s.empty()) r.push_back(utf8_valido(s));
  }
  return r;
}

std::optional<TipoMime> MensagemMime::tipo() const {
  // In a full message GMime keeps the Content-* headers on the top part, not in the message's own
  // list, so cab serves only when headers alone were parsed.
  GMimeHeaderList* hl = i_->corpo ? g_mime_object_get_header_list(i_->corpo) : i_->cab;
  return tipo_de(ultimo(hl, "Content-Type"));
}

std::optional<std::string> MensagemMime::corpo_html() const {
  // HTML is returned as decoded, with its tags untouched. Only plain text is escaped and wrapped:
  // "a\r\nb<" becomes "<html><body>a<br/>b&lt;</body></html>".
  if (i_->html) return i_->texto_de(i_->html);
  if (!i_->texto) return std::nullopt;
  std::string t = i_->texto_de(i_->texto);
  // Cada LF vira <br/>; CR sai.
  std::string sem_cr;
  sem_cr.reserve(t.size());
  for (char c : t)
    if (c != '\r') sem_cr += c;
  // The swap really frees t, while clear() could keep its memory, so a large text isn't held three
  // times while r is built.
  std::string().swap(t);
  std::string_view v = sem_cr;
  std::string r = "<html><body>";
  r.reserve(sem_cr.size() + sem_cr.size() / 8 + 32);
  for (;;) {
    std::size_t lf = v.find('\n');
    r += escapar_html(v.substr(0, lf));
    if (lf == std::string_view::npos) break;
    r += "<br/>";
    v.remove_prefix(lf + 1);
  }
  r += "</body></html>";
  return r;
}

// Prefers plain text and derives it from the HTML only when there is none, the reverse of
// corpo_html.
std::optional<std::string> MensagemMime::corpo_texto() const {
  if (i_->texto) return i_->texto_de(i_->texto);
  if (!i_->html) return std::nullopt;
  return texto_de_html(i_->texto_de(i_->html));
}

const std::vector<ParteMime>& MensagemMime::partes() const { return i_->partes; }
const std::vector<ParteMime>& MensagemMime::anexos() const { return i_->anexos; }

namespace {

// Valores crus (o último vence) dos cabeçalhos que a lista usa.
struct CrusLista {
  std::optional<std::string> de, para, assunto, tipo;
};

bool char_de_nome(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Lê um bloco simples (linhas "Nome: valor", dobras com espaço ou tab); nada quando há algo que
// só o parser do GMime sabe tratar (linha sem nome, dobra sem cabeçalho, NUL, CR solto, dobra
// em branco), e então quem chama usa o parser.
std::optional<CrusLista> crus_simples(std::string_view b) {
  CrusLista c;
  std::optional<std::string>* atual = nullptr;
  // Separate from atual, which is also null for headers the list doesn't use. A fold after such a
  // header is valid and skipped, while a fold before any header sends the block to the parser.
  bool tem_atual = false;
  std::size_t i = 0;
  while (i < b.size()) {
    std::size_t lf = b.find('\n', i);
    std::size_t fim = lf == std::string_view::npos ? b.size() : lf + 1;
    std::string_view linha = b.substr(i, fim - i);
    i = fim;
    std::string_view conteudo = linha;
    if (!conteudo.empty() && conteudo.back() == '\n') conteudo.remove_suffix(1);
    if (!conteudo.empty() && conteudo.back() == '\r') conteudo.remove_suffix(1);
    if (conteudo.empty()) {
      if (linha.empty() || linha.back() != '\n') return std::nullopt;  // CR final solto
      break;
    }
    for (char ch : conteudo)
      if (ch == '\0' || ch == '\r') return std::nullopt;
    if (conteudo[0] == ' ' || conteudo[0] == '\t') {
      if (!tem_atual || conteudo.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
      // The line goes in with its indent and line ending, because desdobrado expects the folds
      // still in place.
      if (atual) (*atual)->append(linha);
      continue;
    }
    std::size_t k = 0;
    while (k < conteudo.size() && char_de_nome(conteudo[k])) ++k;
    // The colon must follow the name directly, so "Subject : x" is left to the parser.
    if (k == 0 || k >= conteudo.size() || conteudo[k] != ':') return std::nullopt;
    std::string_view nome = conteudo.substr(0, k);
    tem_atual = true;
    atual = igual_sem_caixa(nome, "From")           ? &c.de
            : igual_sem_caixa(nome, "To")           ? &c.para
            : igual_sem_caixa(nome, "Subject")      ? &c.assunto
            : igual_sem_caixa(nome, "Content-Type") ? &c.tipo
                                                    : nullptr;
    // A repeated header replaces the earlier value along with its folds, so the last one wins, as
    // in ultimo.
    if (atual) *atual = std::string(linha.substr(k + 1));
  }
  return c;
}

// Brings a raw value to the same unfolded form that ultimo returns, so both paths of
// campos_da_lista feed alike input to the GMime decoders.
std::optional<std::string> desdobrado(const std::optional<std::string>& cru) {
  if (!cru) return std::nullopt;
  return texto_glib(g_mime_utils_header_unfold(cru->c_str()));
}

bool contem_sem_caixa(std::string_view s, std::string_view agulha) {
  // The size is added to i rather than subtracted from s.size(), which would wrap around when
  // agulha is longer than s.
  for (std::size_t i = 0; i + agulha.size() <= s.size(); ++i)
    if (igual_sem_caixa(s.substr(i, agulha.size()), agulha)) return true;
  return false;
}

}  // namespace

std::optional<CamposLista> campos_da_lista(std::string_view bloco) {
  iniciar_gmime();
  auto crus = crus_simples(bloco);
  // The block has something the simple reader refuses, so the full parser takes over. Both paths
  // must fill the same fields by the same rules: a change to one needs its match in the other.
  if (!crus) {
    auto msg = MensagemMime::analisar_cabecalhos(bloco);
    if (!msg) return std::nullopt;
    CamposLista r;
    r.de = msg->enderecos("From");
    r.para = msg->enderecos("To");
    r.assunto = msg->texto("Subject");
    if (auto t = msg->tipo())
      r.misto = igual_sem_caixa(t->tipo, "multipart") && igual_sem_caixa(t->subtipo, "mixed");
    return r;
  }
  CamposLista r;
  auto enderecos = [](const std::optional<std::string>& v, std::vector<Contato>& saida) {
    // A missing header isn't an error: its field just stays empty.
    if (!v) return;
    InternetAddressList* l = internet_address_list_parse(nullptr, v->c_str());
    if (!l) return;
    contatos_de_lista(l, saida);
    g_object_unref(l);
  };
  enderecos(desdobrado(crus->de), r.de);
  enderecos(desdobrado(crus->para), r.para);
  if (auto s = desdobrado(crus->assunto))
    r.assunto = utf8_valido(texto_glib(g_mime_utils_header_decode_text(nullptr, s->c_str())));
  // Sem "multipart" no valor o tipo não pode ser multipart/mixed: o parser fica de fora.
  if (auto t = desdobrado(crus->tipo); t && contem_sem_caixa(*t, "multipart")) {
    if (auto tm = tipo_de(t)) r.misto = igual_sem_caixa(tm->tipo, "multipart") && igual_sem_caixa(tm->subtipo, "mixed");
  }
  return r;
}

}  // namespace qv
