// Compositor MIME: cabeçalhos, estrutura, codificações, envelope e as regras de texto.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "lib/ambiente.hpp"
#include "lib/unicode.hpp"
#include "smtp/compor.hpp"

using namespace qv;

namespace {

// Fixture for the tests that compose a whole message. The environment it installs is process-wide
// and is not restored afterwards, so whatever runs later in the same binary sees the fixed clock
// too.
class Compor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Ambiente a = ambiente_padrao();
    // Second 1900000000 of the Unix epoch is Sunday, 17 March 2030, 17:46:40 UTC, the value the
    // Date header test expects literally. Changing this number means changing that string.
    a.relogio = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1900000000)); };
    definir_ambiente(a);
  }
};

// Smallest draft that composes without error: one To, a subject and both bodies. It has no Cc,
// Bcc, reply ids or attachments, so a header seen in a test comes from what that test changed or
// from the composer itself.
Rascunho base() {
  Rascunho r;
  r.para = {"bia@exemplo.com"};
  r.assunto = "Oi";
  r.texto = "texto";
  r.html = "<p>html</p>";
  return r;
}

// Composes with a fixed sender address and records a failure if the composer refuses. The check is
// non-fatal because a function that returns a value cannot use ASSERT; on refusal the caller gets
// an empty message and its own checks fail as well.
MensagemComposta compor_ok(const Rascunho& r, std::optional<std::string> mid = "<m1@quorvel.test>",
                           bool manter = false, std::string nome = "Ana") {
  auto m = compor_mensagem(nome, "ana@quorvel.test", r, mid, manter);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.erro().texto());
  return m.ok() ? m.valor() : MensagemComposta{};
}

// Keeps the CRLF of the last field and drops the blank line, so a search for a field followed by
// CRLF also matches the last one. The message must contain the blank line that ends the header.
std::string cabecalho_bruto(const std::string& msg) { return msg.substr(0, msg.find("\r\n\r\n") + 2); }

// Nomes dos campos do cabeçalho principal, na ordem.
std::vector<std::string> nomes(const std::string& msg) {
  std::vector<std::string> r;
  std::string cab = cabecalho_bruto(msg);
  std::size_t i = 0;
  while (i < cab.size()) {
    std::size_t f = cab.find("\r\n", i);
    std::string linha = cab.substr(i, f - i);
    // A line that starts with a space or tab continues the previous field and yields no name: "To:
    // a", " b", "Cc: c" gives To and Cc. Repeated fields stay repeated, which the tests using
    // std::count rely on.
    if (!linha.empty() && linha[0] != ' ' && linha[0] != '\t') r.push_back(linha.substr(0, linha.find(':')));
    // Every line here ends in CRLF because of how the header was cut, so f is a real position and
    // the loop moves forward to the end.
    i = f + 2;
  }
  return r;
}

// Returns a message owned by the caller, who must release it with g_object_unref. The two unrefs
// here only drop this function's own references to the parser and stream.
GMimeMessage* analisar(const std::string& bytes) {
  GMimeStream* st = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* p = g_mime_parser_new_with_stream(st);
  GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
  g_object_unref(p);
  g_object_unref(st);
  return m;
}

// Gives the body of a leaf part with its transfer encoding undone, so tests compare original bytes
// and not base64 or quoted-printable. The object must be a GMimePart; a multipart has no content
// of this kind.
std::string conteudo(GMimeObject* o) {
  GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o));
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(w, out);
  GByteArray* ba = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  // The byte array belongs to the stream, so it is copied before the stream is released. Building
  // the string from pointer and length keeps NUL bytes, which some bodies contain on purpose.
  std::string s(reinterpret_cast<char*>(ba->data), ba->len);
  g_object_unref(out);
  return s;
}

// Returns only type/subtype; parameters such as charset are checked separately. GMime allocates
// the string, hence the copy followed by g_free.
std::string tipo(GMimeObject* o) {
  char* s = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(o));
  std::string r(s);
  g_free(s);
  return r;
}

// Checks the wire format of the whole message, bodies included: ASCII only, CR and LF only as a
// pair, and at most 998 bytes per line without the CRLF. An ASSERT here ends this helper but not
// the calling test.
void linhas_validas(const std::string& s) {
  std::size_t ini = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    ASSERT_LT(c, 0x80) << "byte não ASCII na posição " << i;
    if (c == '\n') {
      // Must come before the length check. Once the previous byte is known to be CR, i - 1 cannot
      // be below ini, so the unsigned subtraction does not wrap. For "ab\r\n", i is 3 and ini is
      // 0, giving a length of 2.
      ASSERT_TRUE(i > 0 && s[i - 1] == '\r') << "LF sem CR na posição " << i;
      ASSERT_LE(i - 1 - ini, 998u);
      ini = i + 1;
    } else if (c == '\r') {
      ASSERT_TRUE(i + 1 < s.size() && s[i + 1] == '\n') << "CR solto na posição " << i;
    }
  }
  // Covers a last line without LF, which the loop never measures. When the message ends in CRLF
  // the remainder is 0.
  ASSERT_LE(s.size() - ini, 998u);
  // Nenhuma codificação de transferência além de 7bit, quoted-printable e base64.
  std::regex cte("Content-Transfer-Encoding: *([^\r]*)", std::regex::icase);
  // The capture stops at the CR, so the whole value is compared. The field name matches in any
  // case, but the value has to be lowercase.
  for (auto it = std::sregex_iterator(s.begin(), s.end(), cte); it != std::sregex_iterator(); ++it) {
    std::string v = (*it)[1];
    EXPECT_TRUE(v == "7bit" || v == "quoted-printable" || v == "base64") << v;
  }
}

}  // namespace

// Comparing the full list of names pins both the order and the absence of extra fields. The
// envelope is checked apart from the header because it alone carries the Bcc address to delivery.
TEST_F(Compor, OrdemDosCabecalhosEEnvelopeSemBcc) {
  Rascunho r = base();
  r.cc = {"caio@exemplo.com"};
  r.cco = {"oculto@exemplo.com"};
  r.em_resposta_a = "<b@x>";
  r.referencias = {"<a@x>", "<b@x>"};
  auto m = compor_ok(r);
  EXPECT_EQ(nomes(m.bytes), (std::vector<std::string>{"From", "Subject", "To", "Cc", "Message-ID", "In-Reply-To",
                                                      "References", "MIME-Version", "Date", "Content-Type"}));
  auto cab = cabecalho_bruto(m.bytes);
  EXPECT_NE(cab.find("From: Ana <ana@quorvel.test>\r\n"), std::string::npos) << cab;
  EXPECT_NE(cab.find("Message-ID: <m1@quorvel.test>\r\n"), std::string::npos);
  EXPECT_NE(cab.find("In-Reply-To: <b@x>\r\n"), std::string::npos);
  EXPECT_NE(cab.find("References: <a@x> <b@x>\r\n"), std::string::npos);
  EXPECT_NE(cab.find("MIME-Version: 1.0\r\n"), std::string::npos);
  EXPECT_NE(cab.find("Date: Sun, 17 Mar 2030 17:46:40 +0000\r\n"), std::string::npos) << cab;
  // Bcc fora dos bytes transmitidos, presente no envelope.
  EXPECT_EQ(m.bytes.find("oculto@"), std::string::npos);
  EXPECT_EQ(m.envelope.remetente, "ana@quorvel.test");
  // Envelope order is To, then Cc, then Bcc.
  EXPECT_EQ(m.envelope.destinatarios,
            (std::vector<std::string>{"bia@exemplo.com", "caio@exemplo.com", "oculto@exemplo.com"}));
  linhas_validas(m.bytes);
  // Com manter_cco o Bcc vem logo depois do Cc.
  EXPECT_EQ(nomes(compor_ok(r, "<m1@quorvel.test>", true).bytes),
            (std::vector<std::string>{"From", "Subject", "To", "Cc", "Bcc", "Message-ID", "In-Reply-To", "References",
                                      "MIME-Version", "Date", "Content-Type"}));
}

// The flag changes only the header: in both runs the envelope holds the same Bcc addresses.
// Passing no Message-ID leaves that field out and does not make the composer generate one.
TEST_F(Compor, SoBccComESemManter) {
  Rascunho r = base();
  r.para.clear();
  r.cco = {"x@exemplo.com", "y@exemplo.com"};
  auto sem = compor_ok(r, std::nullopt, false);
  auto n = nomes(sem.bytes);
  for (const char* h : {"To", "Cc", "Bcc", "Message-ID", "In-Reply-To", "References"})
    EXPECT_EQ(std::count(n.begin(), n.end(), h), 0) << h;
  EXPECT_EQ(sem.envelope.destinatarios, r.cco);
  auto com = compor_ok(r, std::nullopt, true);
  EXPECT_NE(cabecalho_bruto(com.bytes).find("Bcc: x@exemplo.com, y@exemplo.com\r\n"), std::string::npos)
      << com.bytes;
  EXPECT_EQ(com.envelope.destinatarios, r.cco);
}

// With To, Cc and Bcc all empty the envelope falls back to the sender's own address, so the
// recipient list is not empty, while no To field is written.
TEST_F(Compor, RascunhoSemDestinatarioTemEnvelopeDoRemetente) {
  Rascunho r = base();
  r.para.clear();
  r.assunto = "";
  auto m = compor_ok(r);
  // An empty subject still produces the field. The leading CRLF in the search makes sure the match
  // is at the start of a header line.
  EXPECT_NE(cabecalho_bruto(m.bytes).find("\r\nSubject:"), std::string::npos);
  EXPECT_EQ(m.envelope.remetente, "ana@quorvel.test");
  EXPECT_EQ(m.envelope.destinatarios, std::vector<std::string>{"ana@quorvel.test"});
  auto n = nomes(m.bytes);
  EXPECT_EQ(std::count(n.begin(), n.end(), "To"), 0);
}

// CR and LF each become one space, so "Ana\r\nSilva" comes out with two spaces. A name that is
// blank after that counts as no name, and the address is then written without angle brackets.
TEST_F(Compor, NomeDeExibicao) {
  struct Caso {
    std::string nome, from;
  } casos[] = {
      {"Ana\r\nSilva", "From: Ana  Silva <ana@quorvel.test>\r\n"},
      {" \r\n ", "From: ana@quorvel.test\r\n"},
      {"", "From: ana@quorvel.test\r\n"},
  };
  for (const auto& c : casos) {
    auto m = compor_ok(base(), std::nullopt, false, c.nome);
    EXPECT_NE(m.bytes.find(c.from), std::string::npos) << m.bytes.substr(0, 200);
  }
}

// References depends on In-Reply-To: without a parent id the list is dropped, even when filled.
// The reverse does not hold, since a parent id with an empty list gives In-Reply-To alone.
TEST_F(Compor, ReferenciasSoComEmRespostaA) {
  Rascunho r = base();
  r.referencias = {"<a@x>", "<b@x>"};
  auto m = compor_ok(r);
  auto n = nomes(m.bytes);
  EXPECT_EQ(std::count(n.begin(), n.end(), "In-Reply-To"), 0);
  EXPECT_EQ(std::count(n.begin(), n.end(), "References"), 0);
  r.referencias.clear();
  r.em_resposta_a = "<b@x>";
  n = nomes(compor_ok(r).bytes);
  EXPECT_EQ(std::count(n.begin(), n.end(), "In-Reply-To"), 1);
  EXPECT_EQ(std::count(n.begin(), n.end(), "References"), 0);
}

// Ids da original com controles (ou longos demais para uma linha) ficam de fora; a resposta sai.
TEST_F(Compor, IdsDaOriginalQueNaoCabemNumCabecalhoFicamDeFora) {
  // This id has 1 + 990 + 3 = 994 bytes. After "In-Reply-To: " (13 bytes) the line would have
  // 1007, over the 998 limit, but on a continuation line of its own, with one leading space, it
  // takes 995. It must therefore be kept and folded.
  const std::string longo = "<" + std::string(990, 'l') + "@x>";
  const struct {
    const char* nome;
    std::string pai;
    bool pai_fica;
  } casos[] = {
      {"tab", "<a\tb@x>", false},
      {"DEL", "<a\x7f" "b@x>", false},
      {"NUL", std::string("<a\0b@x>", 7), false},
      {"CR LF", "<a@x>\r\nBcc: z@x.com", false},
      {"C1", "<a\xc2\x85" "b@x>", false},
      {"longo", longo, true},
      {"comum", "<pai@x>", true},
  };
  for (const auto& c : casos) {
    Rascunho r = base();
    r.em_resposta_a = c.pai;
    // The parent sits in the middle so that dropping it must leave its neighbours in order. The id
    // with \x01 and the 998-byte one are expected to vanish in every case; the latter would need
    // 999 bytes even alone on a continuation line.
    r.referencias = {"<r1@x>", c.pai, "<r\x01@x>", "<r2@x>", std::string(998, 'g')};
    auto m = compor_mensagem("Ana", "ana@quorvel.test", r, "<m@x>", false);
    ASSERT_TRUE(m.ok()) << c.nome;
    linhas_validas(m->bytes);
    GMimeMessage* msg = analisar(m->bytes);
    const char* irt = g_mime_object_get_header(GMIME_OBJECT(msg), "In-Reply-To");
    if (c.pai_fica) {
      ASSERT_NE(irt, nullptr) << c.nome;
      // Trimmed because a folded value can come back with the whitespace of the fold around it.
      EXPECT_EQ(std::string(aparar(irt)), c.pai) << c.nome;
    } else {
      EXPECT_EQ(irt, nullptr) << c.nome;
    }
    const char* bruto = g_mime_object_get_header(GMIME_OBJECT(msg), "References");
    // A missing References field leaves refs null; the loop and the free both test for that, and
    // ids stays empty, so the comparison below fails cleanly.
    GMimeReferences* refs = bruto ? g_mime_references_parse(nullptr, bruto) : nullptr;
    std::vector<std::string> ids;
    for (int i = 0; refs && i < g_mime_references_length(refs); ++i) ids.push_back(g_mime_references_get_message_id(refs, i));
    if (refs) g_mime_references_free(refs);
    std::vector<std::string> esperadas = {"r1@x"};
    // GMime returns ids without angle brackets, so the first and last characters are cut:
    // "<pai@x>" has 7 bytes and substr(1, 5) gives "pai@x".
    if (c.pai_fica) esperadas.push_back(c.pai.substr(1, c.pai.size() - 2));
    esperadas.push_back("r2@x");
    EXPECT_EQ(ids, esperadas) << c.nome;
    g_object_unref(msg);
  }
}

// An empty text body still gets its own text/plain part, so the alternative has two parts. Plain
// text comes first and HTML last, since in multipart/alternative the last part is the preferred
// one.
TEST_F(Compor, EstruturaSemAnexos) {
  Rascunho r = base();
  r.texto = "";
  auto m = compor_ok(r);
  GMimeMessage* msg = analisar(m.bytes);
  ASSERT_NE(msg, nullptr);
  // The root and its parts are borrowed from msg: they are not released one by one and must not be
  // used after msg is.
  GMimeObject* raiz = g_mime_message_get_mime_part(msg);
  EXPECT_EQ(tipo(raiz), "multipart/alternative");
  ASSERT_EQ(g_mime_multipart_get_count(GMIME_MULTIPART(raiz)), 2);
  GMimeObject* t = g_mime_multipart_get_part(GMIME_MULTIPART(raiz), 0);
  GMimeObject* h = g_mime_multipart_get_part(GMIME_MULTIPART(raiz), 1);
  EXPECT_EQ(tipo(t), "text/plain");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(t, "charset"), "utf-8");
  EXPECT_EQ(conteudo(t), "");
  EXPECT_EQ(tipo(h), "text/html");
  EXPECT_STREQ(g_mime_object_get_content_type_parameter(h, "charset"), "utf-8");
  EXPECT_EQ(conteudo(h), "<p>html</p>");
  g_object_unref(msg);
}

// A declared type that does not parse falls back to application/octet-stream instead of refusing
// the message, and the attachment's name and bytes are kept either way.
TEST_F(Compor, AnexosTiposEBytes) {
  std::string binario;
  // Uses all 256 byte values. Byte 0x0A follows 0x09, so it is a lone LF; it must come back
  // unchanged even in the text/plain attachment, unlike the text body, whose line breaks are
  // rewritten.
  for (int i = 0; i < 256; ++i) binario += static_cast<char>(i);
  struct Caso {
    std::string tipo, esperado;
  } casos[] = {
      {"image/png", "image/png"},
      {"imagem", "application/octet-stream"},
      {"text/plain; charset=\"utf-8\"", "text/plain"},
      {"text/plain\r\nX-Mal: 1", "application/octet-stream"},
      {"image/png; name=\"a\r\nb\"", "application/octet-stream"},
      {"image/png\x01", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  Rascunho r = base();
  for (const auto& c : casos) r.anexos.push_back({"a.bin", c.tipo, binario});
  auto m = compor_ok(r);
  linhas_validas(m.bytes);
  // The second line of the declared type must not reach the message at all, neither as a header
  // nor as part of a value.
  EXPECT_EQ(m.bytes.find("X-Mal"), std::string::npos);
  GMimeMessage* msg = analisar(m.bytes);
  GMimeObject* raiz = g_mime_message_get_mime_part(msg);
  EXPECT_EQ(tipo(raiz), "multipart/mixed");
  auto* mp = GMIME_MULTIPART(raiz);
  ASSERT_EQ(g_mime_multipart_get_count(mp), 1 + static_cast<int>(std::size(casos)));
  EXPECT_EQ(tipo(g_mime_multipart_get_part(mp, 0)), "multipart/alternative");
  for (std::size_t i = 0; i < std::size(casos); ++i) {
    // Part 0 is the alternative with the bodies, so case i is at part i + 1.
    GMimeObject* p = g_mime_multipart_get_part(mp, static_cast<int>(i + 1));
    EXPECT_EQ(tipo(p), casos[i].esperado) << casos[i].tipo;
    EXPECT_STREQ(g_mime_object_get_disposition(p), "attachment");
    EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(p)), "a.bin");
    EXPECT_EQ(conteudo(p), binario);
  }
  g_object_unref(msg);
}

TEST_F(Compor, TextoNaoAsciiLinhasLongasESoCrlf) {
  Rascunho r = base();
  r.assunto = std::string(250, 'a');
  // Adds 250 two-byte characters to the 250 ASCII ones. The 750 bytes do not fit in one encoded
  // word, so the subject has to be split and must join again without loss, never broken inside a
  // character.
  for (int i = 0; i < 125; ++i) r.assunto += "çã";
  // Mixes LF, lone CR and CRLF. Each must become exactly one CRLF, so the existing CRLF is not
  // doubled, and the NUL near the end must survive.
  r.texto = std::string(5000, 'x') + "\nlinha\rsó CR\r\nfim\n" + std::string("\0nul", 4);
  r.html = "<p>" + std::string(3000, 'y') + "</p>";
  // Sixty ids of 65 or 66 bytes add up to 3950 bytes, so References must be folded over several
  // lines to respect the limit.
  for (int i = 0; i < 60; ++i) r.referencias.push_back("<" + std::to_string(i) + std::string(60, 'r') + "@x>");
  r.em_resposta_a = "<fim@x>";
  r.anexos.push_back({"relatório de março.pdf", "application/pdf", "%PDF"});
  auto m = compor_ok(r);
  linhas_validas(m.bytes);
  GMimeMessage* msg = analisar(m.bytes);
  EXPECT_STREQ(g_mime_message_get_subject(msg), r.assunto.c_str());
  GMimeObject* alt = g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(msg)), 0);
  // With an attachment there are two levels: the mixed root holds the alternative as part 0, and
  // the text is part 0 of that.
  EXPECT_EQ(conteudo(g_mime_multipart_get_part(GMIME_MULTIPART(alt), 0)),
            std::string(5000, 'x') + "\r\nlinha\r\nsó CR\r\nfim\r\n" + std::string("\0nul", 4));
  GMimeObject* anexo = g_mime_multipart_get_part(GMIME_MULTIPART(g_mime_message_get_mime_part(msg)), 1);
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(anexo)), "relatório de março.pdf");
  // Nome não ASCII em RFC 2231, assunto em RFC 2047.
  EXPECT_NE(m.bytes.find("filename*="), std::string::npos);
  EXPECT_NE(m.bytes.find("Subject: =?"), std::string::npos);
  g_object_unref(msg);
}

TEST_F(Compor, ControlesNuncaCrusNoCabecalho) {
  Rascunho r = base();
  // The literals are split so that the "b" after \x01 is not read as another hex digit. Using
  // sizeof minus one keeps the embedded NUL and drops only the terminator.
  const char bruto[] = "a\x01" "b\x1b[31m\x7f" "c\x00" "d";
  r.assunto = std::string(bruto, sizeof bruto - 1);
  auto m = compor_mensagem(std::string("Ana\x02", 4), "ana@quorvel.test", r, std::nullopt, false);
  ASSERT_TRUE(m.ok());
  std::string cab = cabecalho_bruto(m->bytes);
  for (char c : cab) {
    unsigned char u = static_cast<unsigned char>(c);
    // CR, LF and tab are allowed because they form the line ends and folds; any other control, DEL
    // or non-ASCII byte has to be encoded.
    EXPECT_TRUE((u >= 0x20 && u < 0x7f) || c == '\r' || c == '\n' || c == '\t') << int(u);
  }
  GMimeMessage* msg = analisar(m->bytes);
  // Controls are carried in encoded form and come back intact, except NUL, which becomes a space:
  // "c\0d" is read as "c d".
  EXPECT_STREQ(g_mime_message_get_subject(msg), "a\x01" "b\x1b[31m\x7f" "c d");
  g_object_unref(msg);
}

// Each case spoils one input of a valid call, so the error can only come from that change.
// Addresses are refused, not repaired: a leading space is enough. A bad Message-ID also refuses
// the message, whereas a bad parent id is merely left out.
TEST_F(Compor, Recusas) {
  struct Caso {
    const char* nome;
    std::function<void(Rascunho&, std::optional<std::string>&, std::string&)> mudar;
    std::string erro;
  } casos[] = {
      {"remetente inválido", [](Rascunho&, auto&, std::string& de) { de = "ana"; }, "Endereço de e-mail inválido."},
      {"remetente com nome", [](Rascunho&, auto&, std::string& de) { de = "Ana <ana@x.com>"; },
       "Endereço de e-mail inválido."},
      {"lista num só", [](Rascunho& r, auto&, std::string&) { r.para = {"a,b@x.com"}; },
       "Endereço de e-mail inválido."},
      {"nome e endereço", [](Rascunho& r, auto&, std::string&) { r.cc = {"Bia <bia@x.com>"}; },
       "Endereço de e-mail inválido."},
      {"espaço", [](Rascunho& r, auto&, std::string&) { r.cco = {" bia@x.com"}; }, "Endereço de e-mail inválido."},
      {"NUL", [](Rascunho& r, auto&, std::string&) { r.para = {std::string("bia@x.com\0c@d.com", 17)}; },
       "Endereço de e-mail inválido."},
      {"vazio", [](Rascunho& r, auto&, std::string&) { r.para = {""}; }, "Endereço de e-mail inválido."},
      {"Message-ID com CRLF", [](Rascunho&, auto& mid, std::string&) { mid = "<a@x>\r\nBcc: z@x.com"; },
       "Mensagem inválida."},
      {"Message-ID com NUL", [](Rascunho&, auto& mid, std::string&) { mid = std::string("<a@x>\0", 6); },
       "Mensagem inválida."},
  };
  for (const auto& c : casos) {
    Rascunho r = base();
    std::optional<std::string> mid = "<m@x>";
    std::string de = "ana@quorvel.test";
    c.mudar(r, mid, de);
    auto m = compor_mensagem("Ana", de, r, mid, false);
    ASSERT_FALSE(m.ok()) << c.nome;
    EXPECT_EQ(m.erro(), Erro::msg(c.erro)) << c.nome;
  }
}

TEST(RegrasDeTexto, SemQuebrasCabecalhoENomeDeArquivo) {
  // Breaks do not count towards the limit: with 2, the result is "ab" and not just "a". The limit
  // counts characters, not bytes, so "çã" fits in 2 although it takes 4 bytes.
  EXPECT_EQ(texto_sem_quebras("a\r\nb\nc", 2), "ab");
  EXPECT_EQ(texto_sem_quebras("a\r\nb\nc", 500), "abc");
  EXPECT_EQ(texto_sem_quebras("çãõ", 2), "çã");
  // The longest accepted value has 999 bytes. Longer values and those with a CR give nullopt and
  // are not shortened or cleaned.
  EXPECT_EQ(cabecalho_valido(std::string(999, 'a')), std::string(999, 'a'));
  EXPECT_EQ(cabecalho_valido(std::string(1000, 'a')), std::nullopt);
  EXPECT_EQ(cabecalho_valido(std::string("<a\r@x>")), std::nullopt);
  EXPECT_EQ(cabecalho_valido(std::nullopt), std::nullopt);
  // Separators are removed but dots stay, so "../" leaves "..", which can no longer lead to
  // another directory inside the name.
  EXPECT_EQ(nome_arquivo_limpo("../relatório/a.pdf", 200), "..relatórioa.pdf");
  EXPECT_EQ(nome_arquivo_limpo("a\tb\x01" "c\\d\x7f" "e\u0085f", 200), "abcdef");
  std::string longo;
  for (int i = 0; i < 250; ++i) longo += "é";
  std::string esperado;
  // 200 characters are 400 bytes here, so a limit counted in bytes would fail this check.
  for (int i = 0; i < 200; ++i) esperado += "é";
  EXPECT_EQ(nome_arquivo_limpo(longo, 200), esperado);
}

// Anything not fully understood is rejected: an empty half, text after the subtype, a parameter
// without "=", an open quote, or a control or non-ASCII byte. A space after ";" is accepted but a
// tab is not.
TEST(TipoMime, LeituraEstrita) {
  struct Caso {
    const char* t;
    bool ok;
  } casos[] = {
      {"image/png", true},          {"text/plain; charset=utf-8", true}, {"text/plain; a=\"x y\"", true},
      {"imagem", false},            {"image/", false},                   {"/png", false},
      {"image/png x", false},       {"image/png; a", false},             {"image/png; a=\"x", false},
      {"image/png\r\n", false},     {"image/png;\ta=b", false},          {"image/pn\x80g", false},
      {"image/png; a=\"\x01\"", false},
  };
  for (const auto& c : casos) EXPECT_EQ(ler_tipo_mime(c.t).has_value(), c.ok) << c.t;
  auto t = ler_tipo_mime("text/plain; charset=\"utf-8\"; format=flowed");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->tipo, "text");
  EXPECT_EQ(t->subtipo, "plain");
  EXPECT_EQ(t->parametros.size(), 2u);
}

// Verificação independente: o pacote email do python3 do Debian lê a mesma mensagem.
TEST_F(Compor, PythonLeAMensagem) {
  Rascunho r = base();
  r.assunto = "Relatório de março — ok";
  r.cc = {"caio@exemplo.com"};
  r.cco = {"oculto@exemplo.com"};
  r.texto = "Olá,\nsegue o relatório.";
  std::string binario;
  // As 7 and 256 share no factor, every run of 256 bytes contains each value once. The Python
  // command further down repeats this formula and the count of 3000, so both must change together.
  for (int i = 0; i < 3000; ++i) binario += static_cast<char>((i * 7) & 0xff);
  r.anexos.push_back({"relatório março.pdf", "application/pdf", binario});
  auto m = compor_ok(r, "<py@quorvel.test>", false, "Ana Sílva");
  // Has to be a writable array: mkstemp replaces the X characters in place, and from then on
  // modelo holds the real path.
  char modelo[] = "/tmp/qv-compor-XXXXXX";
  int fd = mkstemp(modelo);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, m.bytes.data(), m.bytes.size()), static_cast<ssize_t>(m.bytes.size()));
  close(fd);
  std::string script = R"PY(
import sys, json, email, hashlib
from email import policy
b = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(b, policy=policy.default)
partes = [p for p in m.walk()]
anexo = [p for p in partes if p.get_content_disposition() == 'attachment'][0]
corpo = m.get_body(preferencelist=('plain',))
print(json.dumps({
  'defeitos': [str(d) for p in partes for d in p.defects] + [str(d) for d in m.defects],
  'assunto': str(m['subject']), 'de': str(m['from']), 'para': str(m['to']), 'cc': str(m['cc']),
  'bcc': m['bcc'] is None, 'tipos': [p.get_content_type() for p in partes],
  'nome': anexo.get_filename(), 'sha': hashlib.sha256(anexo.get_payload(decode=True)).hexdigest(),
  'texto': corpo.get_content()}, ensure_ascii=False))
)PY";
  std::string arq = std::string(modelo) + ".py";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(arq) << script;
  FILE* p = popen(("/usr/bin/python3 " + arq + " " + modelo).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string saida;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) saida.append(buf, n);
  // A Python exception gives a non-zero status and ends the test here, before the two temporary
  // files are removed.
  ASSERT_EQ(pclose(p), 0) << saida;
  std::remove(modelo);
  std::remove(arq.c_str());
  auto j = nlohmann::json::parse(saida);
  EXPECT_TRUE(j["defeitos"].empty()) << j["defeitos"].dump();
  EXPECT_EQ(j["assunto"], r.assunto);
  EXPECT_EQ(j["de"], "Ana Sílva <ana@quorvel.test>");
  EXPECT_EQ(j["para"], "bia@exemplo.com");
  EXPECT_EQ(j["cc"], "caio@exemplo.com");
  // The script reports whether the header is absent, so true means there is no Bcc.
  EXPECT_EQ(j["bcc"], true);
  // walk() goes depth first and lists a container before its children, so this list also fixes the
  // nesting order.
  EXPECT_EQ(j["tipos"], nlohmann::json({"multipart/mixed", "multipart/alternative", "text/plain", "text/html",
                                        "application/pdf"}));
  EXPECT_EQ(j["nome"], "relatório março.pdf");
  // sha256 dos bytes do anexo, calculado em Python sobre os mesmos bytes
  std::string cmd = "/usr/bin/python3 -c \"import hashlib,sys; print(hashlib.sha256(bytes(((i*7)&255) for i in range(3000))).hexdigest())\"";
  FILE* q = popen(cmd.c_str(), "r");
  char h[128] = {0};
  ASSERT_TRUE(fgets(h, sizeof h, q));
  pclose(q);
  // print ends the hash with a newline and fgets keeps it, so one is added to the other side.
  EXPECT_EQ(j["sha"].get<std::string>() + "\n", std::string(h));
  // Texto em base64 volta com CRLF (forma canônica); o conteúdo é o mesmo.
  EXPECT_EQ(std::regex_replace(j["texto"].get<std::string>(), std::regex("\r\n"), "\n"), "Olá,\nsegue o relatório.");
}
