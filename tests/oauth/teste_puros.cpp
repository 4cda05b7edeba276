// Partes sem rede da entrada OAuth: códigos, PKCE, id_token, formulário e a URL de autorização.
#include <gtest/gtest.h>

#include "comum/oauth_falso.hpp"
#include "oauth/oauth.hpp"

using namespace qv;
using nlohmann::json;

TEST(OAuthPuros, CodigoAleatorioEDesafio) {
  auto a = gerar_codigo_aleatorio();
  auto b = gerar_codigo_aleatorio();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // Valor calculado à parte (hashlib do Python).
  EXPECT_EQ(desafio_pkce("dBjftJeZ4CVP-mJ92IgcW7Xw9G-Z0I8t7V3h8RrfLQk"), "pE-0V9IYF3s-FxT-N3XtnJ82TVwqtUYbUsxBHxssJ1w");
}

TEST(OAuthPuros, EnderecoDoIdToken) {
  using teste::id_token;
  struct Caso {
    std::string token;
    std::optional<std::string> esperado;
  } casos[] = {
      {id_token({{"email", "Ana@Exemplo.COM"}}), "ana@exemplo.com"},
      {id_token({{"email", 5}, {"preferred_username", "Bia@X.com"}}), "bia@x.com"},
      {id_token({{"email", 5}, {"preferred_username", 7}}), std::nullopt},
      {id_token(json::array({1})), std::nullopt},
      {"semponto", std::nullopt},
      // Sem o segundo ponto: vai até o fim.
      {"x." + id_token({{"email", "c@d.com"}}).substr(20, id_token({{"email", "c@d.com"}}).size() - 24),
       "c@d.com"},
      // Preenchimento "=" ou caractere fora do alfabeto: nada.
      {"x.eyJlbWFpbCI6ImFAYi5jb20ifQ==.y", std::nullopt},
      {"x.eyJlbWFpbCI6ImFAYi5jb20ifQ.y", "a@b.com"},
      {"x.eyJlbWFpbCI6Im+AYi5jb20ifQ.y", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(email_do_id_token(c.token), c.esperado) << c.token;
}

TEST(OAuthPuros, Formulario) {
  auto m = ler_formulario("a=1&&b=x+y%2Fz&a=2&c&=v&d=%zz");
  EXPECT_EQ(m["a"], "2");
  EXPECT_EQ(m["b"], "x y/z");
  EXPECT_EQ(m.count("c"), 1u);
  EXPECT_EQ(m["c"], "");
  EXPECT_EQ(m[""], "v");
  EXPECT_EQ(m["d"], "%zz");
  EXPECT_TRUE(ler_formulario("").empty());
}

TEST(OAuthPuros, UrlDeAutorizacaoComOsDezPares) {
  ProvedorOAuth p;
  p.url_autorizacao = "https://login.exemplo.test/auth?x=1";
  p.escopo = "a b";
  p.client_id = "id";
  auto u = url_de_autorizacao(p, "http://127.0.0.1:5/", "DES", "EST", "ana@x.com");
  ASSERT_TRUE(u.ok());
  auto q = u->substr(u->find('?') + 1);
  auto pares = teste::pares_em_ordem(q);
  std::vector<std::pair<std::string, std::string>> esperado = {
      {"x", "1"},          {"client_id", "id"},       {"response_type", "code"},
      {"redirect_uri", "http://127.0.0.1:5/"},        {"scope", "a b"},
      {"code_challenge", "DES"}, {"code_challenge_method", "S256"}, {"state", "EST"},
      {"login_hint", "ana@x.com"}, {"access_type", "offline"}, {"prompt", "consent"}};
  EXPECT_EQ(pares, esperado);
  p.url_autorizacao = "não é url";
  auto ruim = url_de_autorizacao(p, "r", "d", "s", "e");
  ASSERT_FALSE(ruim.ok());
  EXPECT_EQ(exibir_erro(ruim.erro()), "URL de login inválida.");
}
