#include "smtp/compor.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include <gmime/gmime.h>

#include "lib/ambiente.hpp"
#include "lib/unicode.hpp"

namespace qv {

Erro erro_endereco_remetente() { return Erro::msg("Endereço de e-mail inválido."); }
Erro erro_mensagem_invalida() { return Erro::msg("Mensagem inválida."); }

namespace {

void iniciar_gmime() {
  static std::once_flag f;
  std::call_once(f, [] { g_mime_init(); });
}

// Dono de uma referência GObject.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* x) : p(x) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
  void soltar() {
    if (p) g_object_unref(p);
    p = nullptr;
  }
};

bool controle(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

template <class Pula>
std::string filtrar(std::string_view s, std::size_t n, Pula pula) {
  std::string r;
  std::size_t i = 0, cont = 0;
  while (i < s.size() && cont < n) {
    char32_t c = proximo_escalar(s, i);
    if (pula(c)) continue;
    acrescentar_utf8(r, c);
    ++cont;
  }
  return r;
}

// Texto de cabeçalho livre (assunto, nome): CR, LF e NUL viram espaço; os outros controles
// vão em palavras codificadas (RFC 2047), nunca crus.
std::string sem_quebras_nem_nul(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return r;
}

// Entrada de endereço: tem de ser exatamente um endereço simples (local@domínio) igual a ela mesma.
InternetAddressMailbox* ler_endereco(const std::string& e) {
  if (e.empty() || e.find('\0') != std::string::npos) return nullptr;
  // Parte local, arroba e domínio.
  auto arroba = e.rfind('@');
  if (arroba == std::string::npos || arroba == 0 || arroba + 1 == e.size()) return nullptr;
  Ref<InternetAddressList> lista(internet_address_list_parse(nullptr, e.c_str()));
  if (!lista.get() || internet_address_list_length(lista.get()) != 1) return nullptr;
  InternetAddress* a = internet_address_list_get_address(lista.get(), 0);
  if (!INTERNET_ADDRESS_IS_MAILBOX(a)) return nullptr;
  const char* nome = internet_address_get_name(a);
  if (nome && *nome) return nullptr;
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
  if (!addr || e != addr) return nullptr;
  return INTERNET_ADDRESS_MAILBOX(internet_address_mailbox_new(nullptr, addr));
}

// Fins de linha normalizados para CRLF (forma canônica de texto).
std::string com_crlf(std::string_view s) {
  std::string r;
  r.reserve(s.size() + s.size() / 16);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      r += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      r += "\r\n";
    } else {
      r += c;
    }
  }
  return r;
}

void definir_conteudo(GMimePart* p, const std::string& dados) {
  Ref<GMimeStream> st(g_mime_stream_mem_new_with_buffer(dados.data(), dados.size()));
  Ref<GMimeDataWrapper> w(g_mime_data_wrapper_new_with_stream(st.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(p, w.get());
}

// Parte de texto: a codificação sai do conteúdo, só 7bit, quoted-printable ou base64.
GMimePart* parte_texto(const char* subtipo, std::string_view texto) {
  GMimePart* p = g_mime_part_new_with_type("text", subtipo);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(p), "charset", "utf-8");
  definir_conteudo(p, com_crlf(texto));
  GMimeContentEncoding enc = g_mime_part_get_best_content_encoding(p, GMIME_ENCODING_CONSTRAINT_7BIT);
  if (enc != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE && enc != GMIME_CONTENT_ENCODING_BASE64)
    enc = GMIME_CONTENT_ENCODING_7BIT;
  g_mime_part_set_content_encoding(p, enc);
  return p;
}

// Anexo: sempre base64, para os bytes voltarem idênticos.
GMimePart* parte_anexo(const AnexoEnvio& a) {
  GMimePart* p;
  auto tipo = ler_tipo_mime(a.tipo);
  if (tipo) {
    p = g_mime_part_new_with_type(tipo->tipo.c_str(), tipo->subtipo.c_str());
    for (const auto& [k, v] : tipo->parametros)
      g_mime_object_set_content_type_parameter(GMIME_OBJECT(p), k.c_str(), v.c_str());
  } else {
    p = g_mime_part_new_with_type("application", "octet-stream");
  }
  g_mime_object_set_disposition(GMIME_OBJECT(p), GMIME_DISPOSITION_ATTACHMENT);
  // O nome vai como parâmetro (RFC 2231 quando preciso); NUL cortaria o texto em C.
  std::string nome = a.nome;
  for (char& c : nome)
    if (c == '\0') c = ' ';
  g_mime_part_set_filename(p, nome.c_str());
  definir_conteudo(p, a.dados);
  g_mime_part_set_content_encoding(p, GMIME_CONTENT_ENCODING_BASE64);
  return p;
}

// Texto que o GMime poderia escrever mal: não ASCII, controles ou algo que pareça "=?".
bool precisa_codificar(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f) return true;
  return s.find("=?") != std::string_view::npos;
}

// Palavras codificadas RFC 2047 (Q, UTF-8), cada uma com até 75 caracteres e caracteres
// inteiros; devolvidas como valor bruto de cabeçalho, dobrado. Q e não B: o GMime junta
// palavras B vizinhas antes de decodificar e perde o que vem depois de um "=" de preenchimento.
std::string palavras_q(std::string_view s, std::string_view depois = {}) {
  const std::size_t max_carga = 75 - std::string_view("=?UTF-8?Q?" "?=").size();
  std::vector<std::string> palavras;
  std::string atual;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t ini = i;
    proximo_escalar(s, i);
    std::string cod;
    for (std::size_t k = ini; k < i; ++k) {
      unsigned char c = static_cast<unsigned char>(s[k]);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string_view("!*+-/").find(static_cast<char>(c)) != std::string_view::npos) {
        cod += static_cast<char>(c);
      } else if (c == ' ') {
        cod += '_';
      } else {
        char h[4];
        std::snprintf(h, sizeof h, "=%02X", c);
        cod += h;
      }
    }
    if (!atual.empty() && atual.size() + cod.size() > max_carga) palavras.push_back(std::move(atual)), atual.clear();
    atual += cod;
  }
  palavras.push_back(std::move(atual));
  std::string r;
  for (std::size_t k = 0; k < palavras.size(); ++k) {
    r += (k ? "\n =?UTF-8?Q?" : " =?UTF-8?Q?") + palavras[k] + "?=";
  }
  if (!depois.empty()) r += "\n " + std::string(depois);
  r += "\n";
  return r;
}

void valor_bruto(GMimeObject* o, const char* nome, const std::string& bruto) {
  GMimeHeader* h = g_mime_header_list_get_header(g_mime_object_get_header_list(o), nome);
  if (h) g_mime_header_set_raw_value(h, bruto.c_str());
}

void acrescentar(GMimeMessage* m, GMimeAddressType t, InternetAddressMailbox* mb) {
  internet_address_list_add(g_mime_message_get_addresses(m, t), INTERNET_ADDRESS(mb));
}

// Só CRLF e nenhuma linha acima de 998 bytes.
bool linhas_ok(const std::string& s) {
  std::size_t inicio = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      if (i + 1 >= s.size() || s[i + 1] != '\n') return false;
      if (i - inicio > 998) return false;
      ++i;
      inicio = i + 1;
    } else if (s[i] == '\n') {
      return false;
    }
  }
  return s.size() - inicio <= 998;
}

}  // namespace

std::string texto_sem_quebras(std::string_view s, std::size_t n) {
  return filtrar(s, n, [](char32_t c) { return c < 0x20 || c == 0x7f; });
}

std::optional<std::string> cabecalho_valido(const std::optional<std::string>& s) {
  if (!s || s->size() >= 1000 || s->find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return s;
}

std::string nome_arquivo_limpo(std::string_view s, std::size_t n) {
  return filtrar(s, n, [](char32_t c) { return controle(c) || c == '/' || c == '\\'; });
}

Resultado<MensagemComposta> compor_mensagem(std::string_view nome, std::string_view email,
                                            const Rascunho& r,
                                            const std::optional<std::string>& message_id,
                                            bool manter_cco) {
  iniciar_gmime();
  try {
    std::string nome_ex(aparar(sem_quebras_nem_nul(nome)));
    std::string remetente(email);
    InternetAddressMailbox* de = ler_endereco(remetente);
    if (!de) return erro_endereco_remetente();
    if (!nome_ex.empty()) internet_address_set_name(INTERNET_ADDRESS(de), nome_ex.c_str());

    Ref<GMimeMessage> m(g_mime_message_new(FALSE));
    GMimeObject* obj = GMIME_OBJECT(m.get());
    internet_address_list_add(g_mime_message_get_from(m.get()), INTERNET_ADDRESS(de));
    g_object_unref(de);
    if (precisa_codificar(nome_ex)) valor_bruto(obj, "From", palavras_q(nome_ex, "<" + remetente + ">"));
    const std::string assunto = sem_quebras_nem_nul(r.assunto);
    g_mime_message_set_subject(m.get(), assunto.c_str(), "utf-8");
    if (precisa_codificar(assunto)) valor_bruto(obj, "Subject", palavras_q(assunto));

    MensagemComposta saida;
    saida.envelope.remetente = remetente;
    const std::pair<const std::vector<std::string>*, GMimeAddressType> listas[] = {
        {&r.para, GMIME_ADDRESS_TYPE_TO}, {&r.cc, GMIME_ADDRESS_TYPE_CC}, {&r.cco, GMIME_ADDRESS_TYPE_BCC}};
    for (const auto& [lista, tipo] : listas) {
      for (const auto& e : *lista) {
        InternetAddressMailbox* mb = ler_endereco(e);
        if (!mb) return Erro::msg("Endereço de e-mail inválido.");
        saida.envelope.destinatarios.push_back(e);
        // Sem manter_cco o Bcc não entra no cabeçalho; só no envelope.
        if (tipo != GMIME_ADDRESS_TYPE_BCC || manter_cco) acrescentar(m.get(), tipo, mb);
        g_object_unref(mb);
      }
    }

    if (message_id) {
      if (!id_escrevivel(*message_id) || message_id->empty()) return erro_mensagem_invalida();
      g_mime_object_set_header(obj, "Message-ID", message_id->c_str(), nullptr);
    }
    if (saida.envelope.destinatarios.empty()) saida.envelope.destinatarios.push_back(remetente);

    if (r.em_resposta_a) {
      // Os ids vêm da mensagem original: o que não pode ir cru num cabeçalho (controle, ou longo
      // demais para uma linha) fica de fora, e a resposta sai assim mesmo.
      const std::string& pai = *r.em_resposta_a;
      if (id_escrevivel(pai) && pai.size() <= 997) {
        g_mime_object_set_header(obj, "In-Reply-To", pai.c_str(), nullptr);
        if (pai.size() + std::string_view("In-Reply-To: ").size() > 998) valor_bruto(obj, "In-Reply-To", "\n " + pai + "\n");
      }
      if (!r.referencias.empty()) {
        // Uma referência por linha dobrada: nenhuma linha passa de 998 bytes. A que não cabe
        // numa linha sozinha fica de fora.
        std::string refs, bruto;
        std::size_t linha = std::string_view("References:").size();
        bool vazia = true;
        for (const auto& x : r.referencias) {
          if (!id_escrevivel(x) || x.empty() || x.size() > 997) continue;
          if (!refs.empty()) refs += ' ';
          refs += x;
          // Linha nova quando passaria de 78 (ou de 998, se for a primeira da linha).
          if (linha + 1 + x.size() > (vazia ? 998u : 78u)) {
            bruto += "\n";
            linha = 0;
          }
          bruto += " " + x;
          linha += 1 + x.size();
          vazia = false;
        }
        if (!refs.empty()) {
          g_mime_object_set_header(obj, "References", refs.c_str(), nullptr);
          valor_bruto(obj, "References", bruto + "\n");
        }
      }
    }

    Ref<GMimeMultipart> alt(g_mime_multipart_new_with_subtype("alternative"));
    {
      Ref<GMimePart> t(parte_texto("plain", r.texto));
      Ref<GMimePart> h(parte_texto("html", r.html));
      g_mime_multipart_add(alt.get(), GMIME_OBJECT(t.get()));
      g_mime_multipart_add(alt.get(), GMIME_OBJECT(h.get()));
    }
    if (r.anexos.empty()) {
      g_mime_message_set_mime_part(m.get(), GMIME_OBJECT(alt.get()));
    } else {
      Ref<GMimeMultipart> mix(g_mime_multipart_new_with_subtype("mixed"));
      g_mime_multipart_add(mix.get(), GMIME_OBJECT(alt.get()));
      for (const auto& a : r.anexos) {
        Ref<GMimePart> p(parte_anexo(a));
        g_mime_multipart_add(mix.get(), GMIME_OBJECT(p.get()));
      }
      g_mime_message_set_mime_part(m.get(), GMIME_OBJECT(mix.get()));
    }
    // Depois da parte MIME: MIME-Version vem antes de Date.
    auto agora = ambiente().relogio ? ambiente().relogio() : std::chrono::system_clock::now();
    auto seg = std::chrono::duration_cast<std::chrono::seconds>(agora.time_since_epoch()).count();
    GDateTime* data = g_date_time_new_from_unix_utc(seg);
    if (!data) return erro_mensagem_invalida();
    g_mime_message_set_date(m.get(), data);
    g_date_time_unref(data);

    GMimeFormatOptions* op = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(op, GMIME_NEWLINE_FORMAT_DOS);
    Ref<GMimeStream> out(g_mime_stream_mem_new());
    gssize n = g_mime_object_write_to_stream(obj, op, out.get());
    g_mime_format_options_free(op);
    if (n < 0) return erro_mensagem_invalida();
    // A árvore (com a cópia dos anexos) sai antes da cópia dos bytes: menos memória no pico.
    m.soltar();
    alt.soltar();
    GByteArray* ba = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    saida.bytes.assign(reinterpret_cast<const char*>(ba->data), ba->len);
    if (!linhas_ok(saida.bytes)) return erro_mensagem_invalida();
    return saida;
  } catch (...) {
    return erro_mensagem_invalida();
  }
}

}  // namespace qv
