// Leitura mínima de URLs e o filtro dos links mailto.
#include <gtest/gtest.h>

#include "contexto/url.hpp"

using namespace qv;

TEST(Url, Leitura) {
  auto u = ler_url_simples("HTTPS://Usuario:Senha@WebMail.Exemplo.com:443/a/b?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->esquema, "https");
  EXPECT_EQ(u->maquina, "webmail.exemplo.com");
  EXPECT_EQ(u->porta, "");
  EXPECT_EQ(u->caminho, "/a/b");
  EXPECT_EQ(u->busca, "x=1");
  EXPECT_EQ(u->fragmento, "f");
  EXPECT_EQ(ler_url_simples("https://x.com:8443")->porta, "8443");
  EXPECT_EQ(ler_url_simples("https://x.com")->caminho, "/");
  EXPECT_EQ(ler_url_simples("http://[::1]:80/")->maquina, "[::1]");
  for (const char* ruim : {"", "x", "https:x.com", "https://", "https://:443/", "https://x.com:99999/",
                           "https://x.com:12a/", "1https://x.com/", "https://a b.com/"}) {
    EXPECT_FALSE(ler_url_simples(ruim)) << ruim;
  }
}

TEST(Url, FiltroMailto) {
  struct Caso {
    const char* entrada;
    const char* saida;
  };
  const Caso casos[] = {
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"mailto:a@b.c?attach=/etc/passwd", "mailto:a@b.c"},
      {"MAILTO:a@b.c?Subject=Oi&ATTACH=x&body=y&To=d@e.f", "MAILTO:a@b.c?Subject=Oi&body=y&To=d@e.f"},
      {"mailto:a@b.c?%61ttach=x&cc=g@h.i", "mailto:a@b.c?cc=g@h.i"},
      {"mailto:a@b.c?in-reply-to=%3Cm@x%3E&bcc=j@k.l&x-mailer=z", "mailto:a@b.c?in-reply-to=%3Cm@x%3E&bcc=j@k.l"},
      {"mailto:?to=a@b.c&attachment=~/x", "mailto:?to=a@b.c"},
      {"https://x.com/?attach=1", "https://x.com/?attach=1"},
  };
  for (const auto& k : casos) EXPECT_EQ(filtrar_mailto(k.entrada), k.saida) << k.entrada;
}
