// Leitura MIME: cabeçalhos (o último vence), charsets, datas, corpos, partes e anexos.
#include <gtest/gtest.h>

#include "mime/mime.hpp"

using namespace qv;

namespace {

// Use this just for input that has to parse, since it unwraps the result straight away. Tests that
// expect no message, such as the one with the empty string, call analisar directly.
MensagemMime ler(const std::string& s) {
  auto m = MensagemMime::analisar(s);
  EXPECT_TRUE(m.has_value());
  return std::move(*m);
}

// A part without a file name yields "?", so the list keeps one entry per part and its positions
// match those of the input vector.
std::vector<std::string> nomes(const std::vector<ParteMime>& v) {
  std::vector<std::string> r;
  for (const auto& p : v) r.push_back(p.nome_arquivo().value_or("?"));
  return r;
}

// The tree is mixed { alternative { plain, related { html, png } }, pdf, text, message }, which
// has six leaves. In the HTML part the space after \x80 also ends the hex escape, so the byte
// stays 0x80.
const char* MISTA =
    "From: =?ISO-8859-1?Q?Jos=E9?= <jose@x.test>\r\n"
    "To: Equipe: ana@x.test, Bia <bia@x.test>;, caio@x.test\r\n"
    "Subject: primeiro\r\n"
    "Subject: =?UTF-8?B?w7psdGltbw==?=\r\n"
    "Date: Tue, 05 Mar 2024 14:07:09 -0300\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
    "--m\r\n"
    "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
    "--a\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "Ol=E1 AT&T\r\n"
    "--a\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
    "--r\r\nContent-Type: text/html; charset=windows-1252\r\n\r\n<p>\x80 <img src=\"cid:Img1.part\"></p>\r\n"
    "--r\r\nContent-Type: image/png\r\nContent-ID: <Img1.part>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "iVBORw0KGgo=\r\n"
    "--r--\r\n"
    "--a--\r\n"
    "--m\r\n"
    "Content-Type: application/pdf; name=\"tipo.pdf\"\r\n"
    "Content-Disposition: attachment; filename*=UTF-8''relat%C3%B3rio%20final.pdf\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\n"
    "JVBERi0xLjQK\r\n"
    "--m\r\n"
    "Content-Type: text/plain; name=\"=?UTF-8?Q?nota=C3=A7=C3=A3o.txt?=\"\r\n"
    "Content-Disposition: attachment\r\n\r\n"
    "anexo em texto\r\n"
    "--m\r\n"
    "Content-Type: message/rfc822\r\n\r\n"
    "Subject: dentro\r\n\r\ncorpo de dentro\r\n"
    "--m--\r\n";

}  // namespace

TEST(Mime, CabecalhosEnderecosEData) {
  auto m = ler(MISTA);
  // The header is looked up in lower case although the message spells it "Subject", so names match
  // regardless of case.
  EXPECT_EQ(m.texto("subject"), "último");  // o último vence
  auto de = m.enderecos("From");
  // ASSERT rather than EXPECT, because the next line indexes the list and must not run on an empty
  // one.
  ASSERT_EQ(de.size(), 1u);
  EXPECT_EQ(de[0].nome, "José");
  auto para = m.enderecos("To");
  ASSERT_EQ(para.size(), 3u);  // o grupo achatado, sem o nome dele
  EXPECT_EQ(para[0].email, "ana@x.test");
  EXPECT_EQ(para[1].nome, "Bia");
  EXPECT_EQ(para[2].email, "caio@x.test");
  // The sender's offset is kept, not converted to UTC: 14:07:09 -0300 stays 14:07:09 with -03:00.
  EXPECT_EQ(m.data("Date"), "2024-03-05T14:07:09-03:00");
  // A missing header is not an error: address lookups give an empty list and text lookups an empty
  // string.
  EXPECT_TRUE(m.enderecos("Cc").empty());
  EXPECT_EQ(m.texto("X-Nada"), "");
}

// A zero offset is written as Z and others as +hh:mm or -hh:mm. The weekday may be absent, and a
// one-digit day is padded, so "5 Mar" becomes 03-05.
TEST(Mime, Datas) {
  struct Caso {
    const char* data;
    const char* esperado;
  } casos[] = {
      {"Tue, 05 Mar 2024 14:07:09 +0000", "2024-03-05T14:07:09Z"},
      {"Tue, 05 Mar 2024 14:07:09 -0300", "2024-03-05T14:07:09-03:00"},
      {"5 Mar 2024 14:07:09 +0530", "2024-03-05T14:07:09+05:30"},
      {"ontem à tarde", ""},
  };
  for (const auto& c : casos) {
    auto m = ler(std::string("Date: ") + c.data + "\r\n\r\nx");
    EXPECT_EQ(m.data("Date"), c.esperado) << c.data;
  }
  // A missing Date gives the same empty string as an unreadable one, so callers can't tell the two
  // apart by the result.
  EXPECT_EQ(ler("Subject: x\r\n\r\nx").data("Date"), "");
}

TEST(Mime, CorposEAnexosNaOrdem) {
  auto m = ler(MISTA);
  // The CRLF before a boundary line belongs to the boundary, so the text ends at "AT&T" with no
  // line break. The quoted-printable =E1 is "á" in ISO-8859-1.
  EXPECT_EQ(m.corpo_texto(), "Olá AT&T");
  // Windows-1252 0x80 é o euro.
  auto html = m.corpo_html();
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<p>\xE2\x82\xAC <img"), std::string::npos);
  // Just the leaves count: plain, html, png, pdf, attached text and message. The three multipart
  // containers are left out, and the embedded message is one part whose inside is not listed.
  EXPECT_EQ(m.partes().size(), 6u);
  // Tudo o que não é corpo, na ordem do documento: imagem embutida, pdf, texto anexado, mensagem.
  ASSERT_EQ(m.anexos().size(), 4u);
  // For the pdf, filename* in Content-Disposition wins over name in Content-Type ("tipo.pdf"). The
  // text attachment has no filename, so its encoded name is used. The image and the message carry
  // neither.
  EXPECT_EQ(nomes(m.anexos()), (std::vector<std::string>{"?", "relatório final.pdf", "notação.txt", "?"}));
  // The angle brackets are stripped, which leaves the same form that the HTML uses after "cid:".
  EXPECT_EQ(m.anexos()[0].content_id(), "Img1.part");
  EXPECT_EQ(m.anexos()[0].conteudo(), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(m.anexos()[1].conteudo(), "%PDF-1.4\n");
  EXPECT_EQ(m.anexos()[3].tipo()->subtipo, "rfc822");
  EXPECT_NE(m.anexos()[3].conteudo().find("corpo de dentro"), std::string::npos);
  // The size is that of the decoded content: the image takes 12 base64 characters in the message
  // but counts as 8 bytes.
  for (const auto& a : m.anexos()) EXPECT_EQ(a.tamanho(), a.conteudo().size());
}

TEST(Mime, SoTextoSoHtmlESemCorpo) {
  // Sem Content-Type: texto simples; vira HTML com tudo escapado.
  auto t = ler("Subject: x\r\n\r\na < b & \"c\" > d\r\nfim");
  // The CRLF inside the text turns into <br/>, and the escaping covers double quotes as well as <,
  // > and &.
  EXPECT_EQ(t.corpo_html(), "<html><body>a &lt; b &amp; &quot;c&quot; &gt; d<br/>fim</body></html>");
  EXPECT_TRUE(t.anexos().empty());
  auto h = ler("Content-Type: text/html\r\n\r\n<html><head><title>t</title><style>p{}</style></head>"
               "<body><p>Um&nbsp;&amp; dois</p><script>x()</script><div>tr&#234;s &#x263A;</div></body></html>");
  // Title, style and script contents are dropped. &nbsp; stays a no-break space (C2 A0) instead of
  // becoming a plain one, the paragraph end gives a blank line, and both decimal and hex character
  // references are decoded.
  EXPECT_EQ(h.corpo_texto(), "Um\xC2\xA0& dois\n\ntrês \xE2\x98\xBA");
  auto so_anexo = ler("Content-Type: application/zip\r\nContent-Transfer-Encoding: base64\r\n\r\nUEsDBA==");
  // A message whose single part is a zip has no body in either form; that root part itself becomes
  // the attachment. Its 8 base64 characters, two of them padding, decode to 4 bytes.
  EXPECT_FALSE(so_anexo.corpo_html());
  EXPECT_FALSE(so_anexo.corpo_texto());
  ASSERT_EQ(so_anexo.anexos().size(), 1u);
  EXPECT_EQ(so_anexo.anexos()[0].tamanho(), 4u);
}

TEST(Mime, Charsets) {
  struct Caso {
    std::string bytes;
    const char* charset;
    std::string esperado;
  } casos[] = {
      {"caf\xE9", "ISO-8859-1", "café"},
      {"caf\xE9", "latin1", "café"},
      {"\x80\x81", "windows-1252", "\xE2\x82\xAC\xEF\xBF\xBD"},
      {"\x93\xfa\x96\x7b", "Shift_JIS", "日本"},
      {"\x93\xfa\x96", "shift_jis", "日\xEF\xBF\xBD"},  // cortado no fim
      {"ok\xFF", "utf-8", "ok\xEF\xBF\xBD"},
      {"ok\xFF", "", "ok\xEF\xBF\xBD"},
      {"ok\xFF", "x-nao-existe", "ok\xEF\xBF\xBD"},
  };
  // Byte 0x81 has no character in windows-1252 and becomes U+FFFD. In Shift_JIS 93 FA is 日 and 96
  // 7B is 本, so a lone 96 at the end is half a character and gives one U+FFFD. An empty or unknown
  // label still keeps the ASCII text.
  for (const auto& c : casos) EXPECT_EQ(para_utf8(c.bytes, c.charset), c.esperado) << c.charset;
}

TEST(Mime, IdsECabecalhos) {
  auto m = ler("Message-ID: <a@x>\r\nMessage-ID: <b@x>\r\nReferences: <1@x> <2@x>\r\n\t<3@x>\r\n"
               "In-Reply-To: sem-angulos\r\n\r\nx");
  // The last Message-ID wins, as with Subject. References spans a folded line and keeps its order,
  // and an id without angle brackets is taken as it stands.
  EXPECT_EQ(m.ids("Message-ID"), (std::vector<std::string>{"b@x"}));
  EXPECT_EQ(m.ids("References"), (std::vector<std::string>{"1@x", "2@x", "3@x"}));
  EXPECT_EQ(m.ids("In-Reply-To"), (std::vector<std::string>{"sem-angulos"}));
  // The block ends without a line break or blank line, and the last header must still be read. It
  // is also the one that decides the type: mixed, not plain.
  auto c = MensagemMime::analisar_cabecalhos("Subject: a\r\nContent-Type: text/plain\r\n"
                                             "Content-Type: multipart/mixed; boundary=x");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tipo()->subtipo, "mixed");
  EXPECT_EQ(c->texto("Subject"), "a");
}

TEST(Mime, Base64) {
  EXPECT_EQ(codificar_base64(""), "");
  EXPECT_EQ(codificar_base64("a"), "YQ==");
  EXPECT_EQ(codificar_base64("abcd"), "YWJjZA==");
  // Acima de um bloco interno: o mesmo que codificar tudo de uma vez.
  std::string grande(3 * 1024 * 1024 + 2, 'z');
  std::string b = codificar_base64(grande);
  // The length is 3 * 1048576 + 2 bytes, so the result has 4 * 1048577 = 4194308 characters.
  // Padding in the middle, from blocks not divisible by 3, would make it longer.
  EXPECT_EQ(b.size(), 4 * ((grande.size() + 2) / 3));
  // The two bytes left over are "zz", which encode to "eno" plus one padding sign.
  EXPECT_EQ(b.substr(b.size() - 4), "eno=");
  EXPECT_EQ(b.find('\n'), std::string::npos);
}

TEST(Mime, TextoSemCabecalhosViraCorpo) {
  auto m = MensagemMime::analisar("Send Ppp mailing list submissions to\n\tppp@zzz.org\n\nmais texto\n");
  ASSERT_TRUE(m);
  // The whole input becomes the body, first line included, with its tab and bare LF line ends
  // unchanged.
  EXPECT_EQ(m->corpo_texto(), "Send Ppp mailing list submissions to\n\tppp@zzz.org\n\nmais texto\n");
  EXPECT_FALSE(MensagemMime::analisar(""));
}

namespace {

// O mesmo resultado que a leitura completa do bloco com o parser do GMime.
void igual_ao_parser(const std::string& bloco) {
  auto ref = MensagemMime::analisar_cabecalhos(bloco);
  auto r = campos_da_lista(bloco);
  // Both readers must agree on whether the block is readable at all. A failed ASSERT leaves just
  // this helper, so the caller's loop goes on to the next block.
  ASSERT_EQ(ref.has_value(), r.has_value()) << bloco;
  if (!ref) return;
  auto pares = [](const std::vector<Contato>& v) {
    std::vector<std::pair<std::string, std::string>> p;
    for (const auto& c : v) p.emplace_back(c.nome, c.email);
    return p;
  };
  EXPECT_EQ(pares(r->de), pares(ref->enderecos("From"))) << bloco;
  EXPECT_EQ(pares(r->para), pares(ref->enderecos("To"))) << bloco;
  EXPECT_EQ(r->assunto, ref->texto("Subject")) << bloco;
  auto t = ref->tipo();
  auto baixo = [](std::string s) {
    // Changes ASCII letters alone, so the result does not depend on the locale.
    for (auto& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return s;
  };
  // Type and subtype must match exactly: "MULTIPART/Mixed" counts, "multipart/mixedx" does not.
  bool misto = t && baixo(t->tipo) == "multipart" && baixo(t->subtipo) == "mixed";
  EXPECT_EQ(r->misto, misto) << bloco;
}

TEST(Mime, CamposDaListaIguaisAoParser) {
  const char* casos[] = {
      // palavras codificadas, também partidas por dobras e coladas a texto
      "Subject: =?UTF-8?Q?Reuni=C3=A3o?= de\r\n hoje\r\nFrom: =?ISO-8859-1?Q?Jos=E9?= <jose@x.test>\r\n\r\n",
      "Subject: =?UTF-8?B?w7psdGltbw==?=\r\n =?UTF-8?Q?_e_mais?=\r\n\r\n",
      "Subject: a=?UTF-8?Q?b?=c =?bogus?Q?x?= =?UTF-8?Q?=ZZ?=\r\n\r\n",
      "From: \"Silva, Ana\" <ana@x.test>, =?UTF-8?Q?Z=C3=A9?= <ze@x.test> (casa)\r\n\r\n",
      // dobras com CRLF, LF, tab, espaços sobrando
      "Subject: linha\r\n\tcom tab\r\n  e espacos   \r\nTo: a@x.test,\r\n b@x.test\r\n\r\n",
      "Subject: so LF\n dobrada\nFrom: c@x.test\n\n",
      "Subject:sem espaco\r\nFrom:d@x.test\r\n\r\n",
      "Subject: \r\nFrom: \r\nTo:\r\n\r\n",
      // repetidos: o último vence, também quando está vazio ou não é endereço
      "Subject: um\r\nsubject: dois\r\nSUBJECT: tres\r\n\r\n",
      "From: a@x.test\r\nFrom: nao e endereco\r\nTo: b@x.test\r\nTo: \r\n\r\n",
      "Content-Type: multipart/mixed; boundary=a\r\ncontent-type: text/plain\r\n\r\n",
      "Content-Type: text/plain\r\nContent-Type: MULTIPART/Mixed;\r\n boundary=\"a\"\r\n\r\n",
      "Content-Type: multipart/\r\n mixed; boundary=a\r\n\r\n",
      "Content-Type: text/plain (multipart/mixed)\r\n\r\n",
      "Content-Type: multipart/mixedx; boundary=a\r\n\r\n",
      "Content-Type: multipart\r\n\r\n",
      "To: Equipe: c@z.com, d@z.com;\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n",
      // 8 bits crus
      "Subject: Reuni\xc3\xa3o crua\r\nFrom: Jos\xc3\xa9 <j@x.test>\r\n\r\n",
      "Subject: Reuni\xe3o latin1\r\nFrom: Jos\xe9 <j@x.test>\r\n\r\n",
      // sem linha em branco no fim, e texto depois dela
      "Subject: sem fim\r\nFrom: e@x.test",
      "Subject: com corpo\r\n\r\nSubject: nao e cabecalho\r\n",
      // formas que só o parser lê
      " dobra no inicio\r\nSubject: x\r\n\r\n",
      "Subject : espaco antes\r\n\r\n",
      "From ana@x.test Tue Mar  5 2024\r\nSubject: mbox\r\n\r\n",
      "linha sem dois pontos\r\nSubject: y\r\n\r\n",
      "Subject: cr\rsolto\r\n\r\n",
      "Subject: a\r\n   \r\n continua\r\n\r\n",
      "X-Ok.Nome: 1\r\nSubject: nome com ponto\r\n\r\n",
      "Subject: nul\0 dentro\r\n\r\n",
      "",
      "\r\n",
  };
  // Each entry turns into a std::string up to its first NUL, so the one with \0 arrives here as
  // "Subject: nul".
  for (const char* c : casos) igual_ao_parser(c);
  // The explicit length keeps the NUL inside: 12 bytes before it, the NUL, 7 for " dentro" and 4
  // for the line ends make 24.
  igual_ao_parser(std::string("Subject: nul\0 dentro\r\n\r\n", 24));
  // Um bloco grande como os do servidor.
  std::string grande;
  for (int i = 0; i < 200; ++i) grande += "Received: from h" + std::to_string(i) + "\r\n\tby x; Tue, 5 Mar 2024\r\n";
  // The wanted fields come after 200 folded headers, so a reader that stops early would miss them.
  grande += "From: Bia <bia@teste.test>\r\nSubject: =?UTF-8?Q?=C3=BAltimo?=\r\nContent-Type: multipart/mixed; b=1\r\n\r\n";
  igual_ao_parser(grande);
}

}  // namespace
