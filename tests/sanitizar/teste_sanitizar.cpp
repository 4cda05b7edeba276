/*
 * Tests the HTML sanitiser at three depths: complete inputs compared with exact output, remote
 * images with their counter, and the functions that judge a single attribute or rewrite CSS URLs.
 * The first group takes its inputs from a shared case table and runs with images permitted. The
 * second feeds the same kind of markup with images permitted or held back and checks both the
 * rewritten HTML and the number of images held. The last group calls the attribute and CSS
 * functions directly, so a failure there points at the rule and not at the HTML parsing around it.
 */
#include "sanitizar/sanitizar.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sanitizar/casos.hpp"

using qv::sanitizar_html;

namespace {

using casos_sanitizar::Caso;
using casos_sanitizar::CASOS;

class Exato : public ::testing::TestWithParam<Caso> {};

TEST_P(Exato, SaidaComImagensPermitidas) {
  const auto r = sanitizar_html(GetParam().entrada, true);
  EXPECT_EQ(r.html, GetParam().saida);
  // With images permitted nothing is held back, so the counter must stay at zero whatever the case
  // contains.
  EXPECT_EQ(r.bloqueadas, 0u);
}

// The case name becomes part of the test name, so googletest needs it to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Politica, Exato, ::testing::ValuesIn(CASOS),
                         [](const auto& i) { return std::string(i.param.nome); });

TEST(ImagensRemotas, RetidasContadasECarregadasQuandoPermitidas) {
  const std::string e =
      "<img src=\"https://a.com/1.png\"><img alt=\"x\" src=\"HTTP://b.com/2.png\">"
      "<img src=\"data:image/png;base64,AAAA\">";
  const auto retida = sanitizar_html(e, false);
  EXPECT_EQ(retida.html,
            "<img data-src=\"https://a.com/1.png\"><img alt=\"x\" data-src=\"HTTP://b.com/2.png\">"
            "<img src=\"data:image/png;base64,AAAA\">");
  // The https and the upper-case HTTP images count; the embedded data: image makes no request and
  // keeps its src.
  EXPECT_EQ(retida.bloqueadas, 2u);
  const auto livre = sanitizar_html(e, true);
  EXPECT_EQ(livre.html,
            "<img src=\"https://a.com/1.png\"><img alt=\"x\" src=\"HTTP://b.com/2.png\">"
            "<img src=\"data:image/png;base64,AAAA\">");
  EXPECT_EQ(livre.bloqueadas, 0u);
}

TEST(ImagensRemotas, AltComMaiorQueERetidaNaMesma) {
  const auto r = sanitizar_html("<img alt=\"a > b\" src=\"https://a.com/x.png\">", false);
  EXPECT_EQ(r.html, "<img alt=\"a > b\" data-src=\"https://a.com/x.png\">");
  EXPECT_EQ(r.bloqueadas, 1u);
}

TEST(ImagensRemotas, ImgLiteralDentroDeOutroAtributoNaoDesalinha) {
  // Um "<img" e um src="http dentro de title não podem virar contagem nem reescrita.
  const auto r = sanitizar_html(
      "<p title='<img src=\"http://x/\"> <img'>t</p><img src=\"https://a.com/y.png\">", false);
  EXPECT_EQ(r.html,
            "<p title=\"<img src=&quot;http://x/&quot;> <img\">t</p>"
            "<img data-src=\"https://a.com/y.png\">");
  EXPECT_EQ(r.bloqueadas, 1u);
}

TEST(ImagensRemotas, TabNoEsquemaTambemERetida) {
  // O navegador tira o tab e carregaria: tem de ser retida.
  const auto r = sanitizar_html("<img src=\"ht&#9;tps://a.com/x.png\">", false);
  EXPECT_EQ(r.bloqueadas, 1u);
  // The leading space matters: " data-src=" also contains "src=", but after a hyphen, so this
  // search matches a live src alone.
  EXPECT_EQ(r.html.find(" src="), std::string::npos);
  EXPECT_NE(r.html.find(" data-src="), std::string::npos);
}

TEST(ImagensRemotas, DataSrcDoRemetenteNaoConta) {
  const auto r = sanitizar_html("<img data-src=\"https://a.com/x.png\">", false);
  EXPECT_EQ(r.html, "<img>");
  EXPECT_EQ(r.bloqueadas, 0u);
}

}  // namespace

namespace {

using qv::DecisaoAtributo;
using A = DecisaoAtributo::Acao;

TEST(FiltrarAtributo, TresRespostas) {
  struct C {
    const char *el, *at, *valor;
    A acao;
    // Compared just for Trocar; rows with another action leave it empty.
    const char* novo;
  } casos[] = {
      {"img", "src", "  data:image/png;base64,AA", A::Manter, ""},
      {"img", "src", "DATA:IMAGE/GIF;base64,AA", A::Manter, ""},
      {"img", "src", "data:image/", A::Manter, ""},             // 11 bytes
      {"img", "src", "data:image/svg+xml,x", A::Remover, ""},
      {"img", "src", "data:image/sv", A::Manter, ""},           // 13 bytes: não chega a "svg"
      {"img", "src", "htt", A::Remover, ""},
      {"img", "src", " HTTPS://a.com/x \n", A::Trocar, "HTTPS://a.com/x"},
      {"img", "src", "cid:x", A::Remover, ""},
      {"img", "src", "x.png", A::Remover, ""},
      {"img", "src", "ht\ttp://a.com/x", A::Trocar, "ht\ttp://a.com/x"},
      {"a", "href", " Data:text/html,x", A::Remover, ""},
      {"a", "href", "d\na\rta:x", A::Remover, ""},
      {"a", "href", "data:", A::Remover, ""},
      {"a", "href", "data", A::Manter, ""},                      // não é mais longo que 4
      {"a", "href", "https://a.com", A::Manter, ""},
      {"p", "style", "color:red", A::Manter, ""},
      {"p", "style", "a:URL(x) b:url(y)", A::Trocar, "a:none b:none"},
      {"p", "style", "x:Expression(1)", A::Remover, ""},
      {"p", "style", "-moz-BINDING:x;behavior:y", A::Remover, ""},
      {"p", "style", "a:\\75rl(x)", A::Remover, ""},
      {"td", "class", "javascript:x", A::Manter, ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.el) + " " + c.at + " " + c.valor);
    const auto d = qv::filtrar_atributo(c.el, c.at, c.valor);
    EXPECT_EQ(d.acao, c.acao);
    if (c.acao == A::Trocar) {
      EXPECT_EQ(d.valor, c.novo);
    }
  }
}

TEST(TrocarUrlsCss, Casos) {
  EXPECT_EQ(qv::trocar_urls_css(""), "");
  EXPECT_EQ(qv::trocar_urls_css("color:red"), "color:red");
  EXPECT_EQ(qv::trocar_urls_css("a:url(x);b:UrL( y )c"), "a:none;b:nonec");
  // The first ")" closes the URL even inside quotes, so y") is left behind as text.
  EXPECT_EQ(qv::trocar_urls_css("a:url(\"x)y\")"), "a:noney\")");
  EXPECT_EQ(qv::trocar_urls_css("a:url(sem fim"), "a:none");
  // The url( at index 1 becomes "none" and the output is not scanned again; the inserted word also
  // keeps "u" and "rl(y)" from joining into a new url(y).
  EXPECT_EQ(qv::trocar_urls_css("uurl(x)rl(y)"), "unonerl(y)");
}

}  // namespace
