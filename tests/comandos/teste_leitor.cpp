// Peças do leitor sem rede: HTML de texto, imagens cid:, anexos, corpos JMAP, limites de memória.
#include <gtest/gtest.h>

#include "comandos/anexo_cmds.hpp"
#include "comandos/mensagem_cmds.hpp"
#include "leitor.hpp"

using namespace qv;
using nlohmann::json;

namespace {

// texto_para_html wraps its output in exactly this tag. The tests compare against it directly, and
// also search for it from the end to find where the escaped tail of an oversized body starts.
const std::string DIV = "<div style=\"white-space:pre-wrap;font-family:inherit\">";

// The filler byte 0x7f makes the output predictable: three of them encode to "f39/" with no
// padding, the string ImagensCid expects. With n = 0 the result is empty, which gives an image
// part with no content.
std::string base64(std::size_t n) {
  // n bytes de conteúdo decodificado em base64 (linhas de 76).
  std::string b = codificar_base64(std::string(n, '\x7f'));
  std::string r;
  for (std::size_t i = 0; i < b.size(); i += 76) r += b.substr(i, 76) + "\r\n";
  return r;
}

// The boundary "r" is fixed here and in relacionada, so the two must change together. The part
// ends in a line break even with n = 0, so another part or the closing delimiter can follow
// directly.
std::string imagem(const std::string& cid, const std::string& tipo, std::size_t n) {
  return "--r\r\nContent-Type: " + tipo + "\r\nContent-ID: <" + cid +
         ">\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(n);
}

std::string relacionada(const std::string& html, const std::string& partes) {
  return "From: a@x.test\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
         "--r\r\nContent-Type: text/html\r\n\r\n" +
         html + "\r\n" + partes + "--r--\r\n";
}

// The search resumes one character after a match, not after its end, so overlapping matches would
// count too.
std::size_t contar(const std::string& s, const std::string& sub) {
  std::size_t n = 0;
  for (auto p = s.find(sub); p != std::string::npos; p = s.find(sub, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(Leitor, TextoParaHtml) {
  EXPECT_EQ(texto_para_html(""), DIV + "</div>");
  // The input is taken as plain text, so an "&amp;" already in it is escaped again and shows as
  // typed. The newline stays as it is because the wrapper is pre-wrap.
  EXPECT_EQ(texto_para_html("AT&amp;T <b>\"x\"</b>\n>"),
            DIV + "AT&amp;amp;T &lt;b&gt;&quot;x&quot;&lt;/b&gt;\n&gt;</div>");
  // Quotes, semicolons, angle brackets, spaces, "_" and "/" are dropped, so what remains can't end
  // the attribute a data: URL is written into. Case is kept at this step.
  EXPECT_EQ(filtrar_subtipo("PNG\";x=<y> +.-_/"), "PNGxy+.-");
}

TEST(Leitor, ImagensCid) {
  const std::size_t MiB = 1024 * 1024;
  struct Caso {
    const char* nome;
    std::string html;
    std::string partes;
    // The total is charged per use and on the encoded length. 4 MiB encodes to 5,592,408
    // characters: three uses make 16,777,224, and a fourth would make 22,369,632, over the
    // 20,971,520 limit. Counted in decoded bytes, all four would fit.
    std::size_t data_urls;  // quantas referências viraram data:
  } casos[] = {
      {"sem_caixa", "<img src=\"cid:img1.PART\">", imagem("Img1.part", "image/png", 10), 1},
      {"sem_cid_no_html", "<p>nada</p>", imagem("a", "image/png", 10), 0},
      {"nao_imagem", "<img src=\"cid:a\">", imagem("a", "application/pdf", 10), 0},
      {"svg_fica", "<img src=\"cid:a\">", imagem("a", "image/svg+xml", 10), 0},
      {"aspas_no_cid", "<img src=\"cid:a'b\">", imagem("a'b", "image/png", 10), 0},
      {"vazia", "<img src=\"cid:a\">", imagem("a", "image/png", 0), 0},
      {"5_MiB_passa", "<img src=\"cid:a\">", imagem("a", "image/gif", 5 * MiB), 1},
      {"acima_de_5_MiB", "<img src=\"cid:a\">", imagem("a", "image/gif", 5 * MiB + 1), 0},
      // 4 MiB viram ~5,6 MB de data:; o total de 20 MiB deixa só três usos.
      {"total_20_MiB", "<img src=cid:a><img src=cid:a><img src=cid:a><img src=cid:a>",
       imagem("a", "image/jpeg", 4 * MiB), 3},
      {"a_ultima_vence", "<img src=\"cid:a\">", imagem("a", "image/png", 5) + imagem("A", "image/webp", 5), 1},
  };
  for (const auto& c : casos) {
    auto m = MensagemMime::analisar(relacionada(c.html, c.partes));
    ASSERT_TRUE(m) << c.nome;
    std::string r = embutir_imagens_cid(m->partes(), c.html);
    EXPECT_EQ(contar(r, "data:image/"), c.data_urls) << c.nome;
    // When nothing qualifies, the HTML must come back byte for byte, with its cid: reference still
    // in place.
    if (c.data_urls == 0) {
      EXPECT_EQ(r, c.html) << c.nome;
    }
  }
  auto m = MensagemMime::analisar(relacionada("", imagem("Img1.part", "image/PNG", 3)));
  // Both the cid: scheme and the identifier match without regard to case, and the subtype comes
  // out in lower case. The quotes around the reference are left as written.
  EXPECT_EQ(embutir_imagens_cid(m->partes(), "<img src='CID:IMG1.part'>"), "<img src='data:image/png;base64,f39/'>");
  auto w = MensagemMime::analisar(relacionada("", imagem("A", "image/webp", 3)));
  // The replacement works on the text, not on img attributes, so a reference in plain parentheses
  // is changed too.
  EXPECT_EQ(embutir_imagens_cid(w->partes(), "(cid:a)"), "(data:image/webp;base64,f39/)");
}

TEST(Leitor, MensagemImapEnormeEmbuteSoNoComecoEAnaliseJaLiberada) {
  // O corte vem antes das imagens (elas não empurram o ponto de corte) e a imagem sai das partes
  // antes da mensagem analisada ser liberada; o cid: da cauda fica como texto.
  std::string html = "<img src=\"cid:a\">";
  while (html.size() < MAX_HTML_ARVORE + 1000) html += "<div>linha de conteúdo</div>";
  // This second reference lies past the tree limit, so it shows whether embedding stops at the
  // cut.
  html += "<p>cid:a FIM</p>";
  std::string bruto = "From: a@x.test\r\nSubject: grande\r\nContent-Type: multipart/related; boundary=\"r\"\r\n\r\n"
                      "--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
                      html + "\r\n" + imagem("a", "image/png", 10) + "--r--\r\n";
  auto r = abrir_mensagem_imap(std::move(bruto), "INBOX", "7", false, "eu@x.test");
  ASSERT_TRUE(r.ok());
  const std::string& h = (*r)["html"].get_ref<const std::string&>();
  EXPECT_EQ(h.find("<img src=\"data:image/png;base64,"), 0u) << h.substr(0, 80);
  // The embedded URL starts at offset 10, right after the opening img tag and its quote. Searching
  // from 20 skips it and would find a second one.
  EXPECT_EQ(h.find("data:image", 20), std::string::npos);
  auto cauda = h.rfind(DIV);
  ASSERT_NE(cauda, std::string::npos);
  EXPECT_NE(h.find("cid:a FIM</div>", cauda), std::string::npos);
  // Being embedded does not take the image off the attachment list.
  EXPECT_EQ((*r)["anexos"].size(), 1u);
}

TEST(Leitor, MensagemImap) {
  std::string refs;
  // Sixty references go in and fifty are expected back, ending in r49: the list is cut at the end,
  // keeping the first ones.
  for (int i = 0; i < 60; ++i) refs += " <r" + std::to_string(i) + "@x>";
  std::string bruto =
      "From: Ana <ana@x.test>\r\nTo: bia@x.test\r\nCc: Time: c1@x.test, C2 <c2@x.test>;, c3@x.test\r\n"
      "Bcc: oculto@x.test\r\nReply-To: volta@x.test\r\nSubject: =?UTF-8?Q?Ol=C3=A1?=\r\n"
      "Date: Tue, 05 Mar 2024 14:07:09 -0300\r\nMessage-ID: <m1@x.test>\r\nReferences:" + refs + "\r\n"
      "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n"
      "--r\r\nContent-Type: text/html\r\n\r\n<p onclick=x()>oi</p><img src=\"cid:img1.PART\">"
      "<img src=\"https://longe.test/p.png\">\r\n" +
      imagem("Img1.part", "image/png", 10) + "--r--\r\n";
  auto r = abrir_mensagem_imap(bruto, "INBOX", "+42", false, "bia@x.test");
  ASSERT_TRUE(r.ok());
  const json& j = *r;
  // The identifier is returned as received, plus sign included, although uid_mensagem reads "+42"
  // as 42. With IMAP the conversation takes the same value.
  EXPECT_EQ(j["m"]["id"], "+42");
  EXPECT_EQ(j["m"]["conversa"], "+42");
  EXPECT_FALSE(j["m"].contains("previa"));
  EXPECT_EQ(j["m"]["assunto"], "Olá");
  // The sender's offset is kept instead of converting to UTC; an offset of +0000 is written as Z,
  // as the last message of this test shows.
  EXPECT_EQ(j["m"]["data"], "2024-03-05T14:07:09-03:00");
  EXPECT_EQ(j["m"]["lida"], true);
  EXPECT_EQ(j["m"]["anexo"], true);
  EXPECT_EQ(j["m"]["pastas"], json::array({"INBOX"}));
  // The Cc group is flattened: its two members and the address after it give three entries, and
  // the group name is lost.
  EXPECT_EQ(j["cc"].size(), 3u);
  EXPECT_EQ(j["cc"][1], (json{{"email", "c2@x.test"}, {"nome", "C2"}}));
  EXPECT_EQ(j["cco"][0]["email"], "oculto@x.test");
  EXPECT_EQ(j["responderPara"][0]["email"], "volta@x.test");
  EXPECT_EQ(j["messageId"], json::array({"m1@x.test"}));
  ASSERT_EQ(j["referencias"].size(), 50u);
  EXPECT_EQ(j["referencias"][49], "r49@x");
  std::string html = j["html"];
  EXPECT_NE(html.find("src=\"data:image/png;base64,"), std::string::npos);
  // Just the https image counts as blocked. The cid: one became a data: URL and loads nothing
  // remote.
  EXPECT_EQ(j["bloqueadas"], 1);
  EXPECT_TRUE(teste::html_seguro(html, false));
  // The blob is the ordinal of the part, as text, which is the form ordinal_anexo reads. A part
  // without a file name is called "anexo", and the size is that of the decoded content.
  EXPECT_EQ(j["anexos"], json::array({{{"blob", "0"}, {"nome", "anexo"}, {"tipo", "image/png"}, {"tamanho", 10}}}));
  EXPECT_EQ(j["texto"], "oi");
  EXPECT_TRUE(j["alertas"].is_array());
  // Chaves do objeto livre em ordem crescente.
  EXPECT_EQ(j.dump().substr(0, 12), "{\"alertas\":[");

  // With no text or HTML part and no Date or Message-ID, the fields still exist, as empty strings,
  // an empty list and an empty wrapper.
  auto vazio = abrir_mensagem_imap("Subject: nada\r\nContent-Type: application/zip\r\n\r\n", "INBOX", "1", true, "");
  ASSERT_TRUE(vazio.ok());
  EXPECT_EQ((*vazio)["html"], DIV + "</div>");
  EXPECT_EQ((*vazio)["texto"], "");
  EXPECT_EQ((*vazio)["messageId"], json::array());
  EXPECT_EQ((*vazio)["m"]["data"], "");

  // Without a Content-Type the body is plain text, so "texto" keeps it untouched while the HTML
  // version escapes it.
  auto texto = abrir_mensagem_imap("Date: Tue, 05 Mar 2024 14:07:09 +0000\r\n\r\nAT&amp;T <b>", "X", "1", true, "");
  ASSERT_TRUE(texto.ok());
  EXPECT_EQ((*texto)["m"]["data"], "2024-03-05T14:07:09Z");
  EXPECT_EQ((*texto)["texto"], "AT&amp;T <b>");
  EXPECT_NE((*texto)["html"].get<std::string>().find("AT&amp;amp;T &lt;b&gt;"), std::string::npos);
}

TEST(Leitor, MensagemJmap) {
  json email = {
      {"id", "E1"},
      {"threadId", "T1"},
      {"keywords", {{"$seen", true}}},
      {"from", {{{"name", "Ana"}, {"email", "ana@x.test"}}}},
      {"cc", {{{"name", nullptr}, {"email", "c@x.test"}}}},
      {"htmlBody", {{{"partId", "1"}, {"type", "text/html"}}, {{"partId", "2"}, {"type", "text/plain"}}, {{"type", "x"}}}},
      {"textBody", {{{"partId", "3"}}}},
      {"bodyValues", {{"1", {{"value", "<b>um</b>"}}}, {"2", {{"value", "dois < três"}}}, {"3", {{"value", "texto"}}}}},
      {"attachments",
       {{{"blobId", "B1"}, {"name", "a.pdf"}, {"type", "application/pdf"}, {"size", 10}},
        {{"blobId", "B2"}, {"disposition", "inline"}, {"cid", "img"}, {"size", 5}},
        {{"blobId", "B3"}, {"disposition", "inline"}, {"cid", nullptr}},
        {{"blobId", 7}, {"name", 1}, {"type", false}, {"size", -1}}}},
      {"messageId", {"m@x", 3}},
      {"references", "não é lista"}};
  json j = abrir_mensagem_jmap(email, true, "eu@x.test");
  EXPECT_FALSE(j.contains("cco"));
  EXPECT_EQ(j["m"]["id"], "E1");
  EXPECT_EQ(j["m"].size(), 11u);
  // As partes juntadas com uma quebra; a de texto simples entra escapada, como texto.
  EXPECT_EQ(j["html"], "<b>um</b>\n" + DIV + "dois &lt; três</div>");
  EXPECT_EQ(j["texto"], "texto");
  // The number in messageId is dropped and the string beside it kept; a references value that
  // isn't a list becomes an empty one.
  EXPECT_EQ(j["messageId"], json::array({"m@x"}));
  EXPECT_EQ(j["referencias"], json::array());
  EXPECT_EQ(j["cc"], json::array({{{"email", "c@x.test"}, {"nome", ""}}}));
  // Todas as partes, as inline com cid também (não são embutidas aqui).
  ASSERT_EQ(j["anexos"].size(), 4u);
  EXPECT_EQ(j["anexos"][0], (json{{"blob", "B1"}, {"nome", "a.pdf"}, {"tipo", "application/pdf"}, {"tamanho", 10}}));
  EXPECT_EQ(j["anexos"][1]["blob"], "B2");
  EXPECT_EQ(j["anexos"][1]["tamanho"], 5);
  EXPECT_EQ(j["anexos"][2]["blob"], "B3");
  EXPECT_EQ(j["anexos"][2]["tamanho"], 0);
  // Fields of the wrong type fall back one by one, so a malformed attachment is still listed. A
  // negative size becomes 0.
  EXPECT_EQ(j["anexos"][3], (json{{"blob", ""}, {"nome", "anexo"}, {"tipo", "application/octet-stream"}, {"tamanho", 0}}));

  // htmlBody vazio: o HTML sai do texto, escapado.
  json so_texto = {{"htmlBody", {{{"partId", "h"}}}}, {"textBody", {{{"partId", "1"}}}},
                   {"bodyValues", {{"h", {{"value", " \n "}}}, {"1", {{"value", " a < b "}}}}}};
  // An HTML body of nothing but whitespace counts as empty, so the text body takes its place with
  // its own spaces preserved.
  json t = abrir_mensagem_jmap(so_texto, false, "");
  EXPECT_EQ(t["html"], DIV + " a &lt; b </div>");
  EXPECT_EQ(t["texto"], " a < b ");
  json nada = abrir_mensagem_jmap(json::object(), false, "");
  EXPECT_EQ(nada["html"], DIV + "</div>");
  EXPECT_EQ(nada["texto"], "");
  EXPECT_EQ(nada["anexos"], json::array());
}

TEST(Leitor, CorpoEnormeTemMemoriaLimitada) {
  // Acima do limite da árvore: o começo é sanitizado; o resto vira texto escapado, sem perder nada.
  std::string html = "<p>começo</p>";
  while (html.size() < MAX_HTML_ARVORE - 100) html += "<div>linha de conteúdo</div>";
  // The loop stops at most 28 bytes past MAX_HTML_ARVORE - 100, and this paragraph adds 109, so
  // the body ends 9 to 37 bytes over the limit.
  html += "<p>fim <script>alert(1)</script><img src=\"https://longe.test/x.png\" onerror=x()> AT&amp;T &lt;b&gt; FINAL</p>";
  auto r = sanitizar_corpo(html, false, nullptr);
  EXPECT_TRUE(teste::html_seguro(r.html, false));
  EXPECT_NE(r.html.find("<p>começo</p>"), std::string::npos);
  auto cauda = r.html.rfind(DIV);
  ASSERT_NE(cauda, std::string::npos);
  // Entities in the tail are decoded before escaping, so "AT&amp;T" comes out escaped once, not
  // twice as in TextoParaHtml.
  EXPECT_NE(r.html.find("AT&amp;T &lt;b&gt; FINAL</div>", cauda), std::string::npos);
  // The script's content must vanish with its tags, not turn into visible text in the tail.
  EXPECT_EQ(r.html.find("alert"), std::string::npos);
  // Abaixo do limite é o sanitizador puro.
  EXPECT_EQ(sanitizar_corpo("<p>a</p><script>x</script>", true, nullptr).html, "<p>a</p>");
}

TEST(Leitor, IdentificadoresEUrlDeDownload) {
  // Both readers accept digits with at most one leading plus, and they differ in range: a uid must
  // fit 32 bits, up to 4294967295, while an ordinal may go up to 18446744073709551615.
  struct Caso {
    const char* texto;
    bool uid_ok;
    bool ordinal_ok;
  } casos[] = {{"0", true, true},          {"+42", true, true},     {"12a", false, false}, {"", false, false},
               {"+", false, false},        {"-1", false, false},    {" 1", false, false},  {"++1", false, false},
               {"4294967295", true, true}, {"4294967296", false, true}, {"18446744073709551615", false, true},
               {"18446744073709551616", false, false}};
  for (const auto& c : casos) {
    auto u = uid_mensagem(c.texto);
    EXPECT_EQ(u.ok(), c.uid_ok) << c.texto;
    if (!u.ok()) {
      EXPECT_EQ(u.erro(), Erro::msg("Mensagem inválida."));
    }
    auto o = ordinal_anexo(c.texto);
    EXPECT_EQ(o.ok(), c.ordinal_ok) << c.texto;
    if (!o.ok()) {
      EXPECT_EQ(o.erro(), Erro::msg("Anexo inválido."));
    }
  }
  EXPECT_EQ(*uid_mensagem("+42"), 42u);
  // A placeholder used twice is filled in both places. Values are form-encoded even in the path:
  // the space becomes "+", "ó" its two UTF-8 bytes, and the slash of the type %2F.
  EXPECT_EQ(url_download_blob("https://m/d/{accountId}/{blobId}/{name}?accept={type}&a={accountId}", "A1", "B_1",
                              "relatório final.pdf", "application/pdf"),
            "https://m/d/A1/B_1/relat%C3%B3rio+final.pdf?accept=application%2Fpdf&a=A1");
}
