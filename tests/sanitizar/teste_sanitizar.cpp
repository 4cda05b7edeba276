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
  EXPECT_EQ(r.bloqueadas, 0u);
}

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
  EXPECT_EQ(r.html.find(" src="), std::string::npos);
  EXPECT_NE(r.html.find(" data-src="), std::string::npos);
}

TEST(ImagensRemotas, DataSrcDoRemetenteNaoConta) {
  const auto r = sanitizar_html("<img data-src=\"https://a.com/x.png\">", false);
  EXPECT_EQ(r.html, "<img>");
  EXPECT_EQ(r.bloqueadas, 0u);
}

}  // namespace
