// Contexto do app: identidade, versão, atualizador, ícone e política das páginas locais.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include "contexto/contexto.hpp"
#include "qv/configuracao.hpp"

using namespace qv;

namespace {
std::string base64(const unsigned char* d, std::size_t n) {
  std::string s(4 * ((n + 2) / 3) + 1, '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), d, static_cast<int>(n));
  s.resize(k);
  return s;
}
}  // namespace

TEST(Contexto, IdentidadeEPacote) {
  auto r = contexto_gerado(ativos_embutidos());
  ASSERT_TRUE(r.ok());
  const auto& c = r.valor();
  EXPECT_EQ(c.nome_produto, "Quorvel Mail");
  EXPECT_EQ(c.versao, "1.0.3");
  EXPECT_EQ(c.identificador, cfg::APP_ID);
  EXPECT_EQ(c.identificador.size(), 19u);
  EXPECT_EQ(c.pasta_frontend, "../ui");
  EXPECT_TRUE(c.congelar_prototipo);
  EXPECT_TRUE(c.api_global);
  EXPECT_EQ(c.icones_pacote.front(), "icons/32x32.png");
  EXPECT_EQ(c.icones_pacote.size(), 5u);
  EXPECT_EQ(c.pacote.nome, "Quorvel Mail");
  EXPECT_EQ(c.pacote.autores, "Quorvel");
  EXPECT_EQ(c.pacote.descricao, "Quorvel Mail — o app de e-mail da Quorvel");
  EXPECT_EQ(c.pacote.nome_pacote, "quorvel-mail");
  EXPECT_EQ(c.pacote.versao, (VersaoSemantica{1, 0, 3, "", ""}));
  EXPECT_TRUE(c.julgar_comandos_app);
}

TEST(Contexto, VersaoComparaComo103) {
  auto atual = contexto_app().pacote.versao;
  struct Caso {
    const char* texto;
    bool oferecida;
  };
  for (Caso k : {Caso{"1.0.3", false}, {"1.0.2", false}, {"0.9.9", false}, {"1.0.3-beta.1", false},
                 {"1.0.3+build.7", false}, {"1.0.4", true}, {"1.1.0", true}, {"2.0.0-rc.1", true}, {"1.0.10", true}}) {
    auto v = ler_versao(k.texto);
    ASSERT_TRUE(v.ok()) << k.texto;
    EXPECT_EQ(v.valor() > atual, k.oferecida) << k.texto;
  }
  for (const char* ruim : {"", "1", "1.0", "1.0.3.4", "01.0.3", "1.0.x", "1.0.3-", "v1.0.3"}) {
    EXPECT_FALSE(ler_versao(ruim).ok()) << ruim;
  }
}

TEST(Contexto, Atualizador) {
  const auto& c = contexto_app();
  const auto& u = c.plugins.at("updater");
  std::vector<std::string> chaves;
  for (auto it = u.begin(); it != u.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  EXPECT_EQ(c.plugins.size(), 1u);
  EXPECT_EQ(u.at("endpoints").size(), 1u);
  EXPECT_EQ(u.at("endpoints")[0].get<std::string>(),
            std::string(cfg::ORIGEM_WEBMAIL) +
                "/app.php?acao=atualizacao&alvo={{target}}&arq={{arch}}&versao={{current_version}}");
  EXPECT_EQ(u.at("windows"), (nlohmann::ordered_json{{"installMode", "passive"}}));
  EXPECT_EQ(c.chave_atualizacao(), cfg::CHAVE_ATUALIZACAO);
  EXPECT_EQ(c.url_atualizacao(), std::string(cfg::ORIGEM_WEBMAIL) + "/app.php?acao=atualizacao&alvo=linux&arq=" +
                                     arquitetura_atual() + "&versao=1.0.3");
#if defined(__x86_64__)
  EXPECT_STREQ(arquitetura_atual(), "x86_64");
#endif
}

TEST(Contexto, IconePadrao) {
  const Icone& ic = contexto_app().icone;
  ASSERT_EQ(ic.largura, 32u);
  ASSERT_EQ(ic.altura, 32u);
  ASSERT_EQ(ic.rgba.size(), 4096u);
  auto px = [&](int x, int y) { return &ic.rgba[(y * 32 + x) * 4]; };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) EXPECT_EQ(px(x, y)[3], 0) << x << "," << y;
  // Placa quase preta e opaca perto da borda; envelope branco no meio.
  const auto* borda = px(16, 1);
  EXPECT_EQ(borda[3], 255);
  EXPECT_LT(borda[0], 40);
  const auto* meio = px(16, 20);
  EXPECT_EQ(meio[3], 255);
  EXPECT_GT(meio[0], 180);
}

TEST(Contexto, PoliticaDasPaginasLocais) {
  const auto& c = contexto_app();
  std::map<std::string, std::string> esperado{
      {"base-uri", "'none'"},
      {"connect-src", std::string("ipc: ") + cfg::ORIGEM_WEBMAIL},
      {"default-src", "'self'"},
      {"font-src", "'self'"},
      {"form-action", "'none'"},
      {"frame-src", "'self'"},
      {"img-src", "'self' data: blob: https:"},
      {"media-src", "'none'"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"}};
  EXPECT_EQ(c.csp, esperado);

  // O hash é o do entrada.js embutido (já com o endereço do webmail).
  auto js = ativos_embutidos().obter("/entrada.js");
  ASSERT_TRUE(js);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(js->data(), js->size(), d);
  std::string fonte = "'sha256-" + base64(d, sizeof d) + "'";
  EXPECT_EQ(fonte.size(), 53u);
  EXPECT_EQ(ativos_embutidos().hashes_script(), std::vector<std::string>{fonte});
  EXPECT_EQ(ativos_embutidos().fontes_hash("/index.html"), std::vector<std::string>{fonte});

  std::string csp = c.csp_da_pagina("/index.html");
  EXPECT_NE(csp.find("script-src 'self' " + fonte + ";"), std::string::npos) << csp;
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
  EXPECT_EQ(csp.find("style-src 'self' 'unsafe-inline' '"), std::string::npos);
  EXPECT_EQ(std::count(csp.begin(), csp.end(), ';'), 10);
}

TEST(Contexto, MontadoNoThreadDe8MiB) {
  auto ctx = montar_contexto_ou_sair(ativos_embutidos());
  ASSERT_TRUE(ctx);
  EXPECT_EQ(&contexto_app(), ctx.get());
  EXPECT_EQ(ctx->politica.size(), 149u);

  // O corpo do thread guarda o resultado na vaga e solta a sua referência.
  auto vaga = std::make_shared<std::optional<Resultado<ContextoApp>>>();
  criar_contexto_na_thread(InicioContexto{&ativos_embutidos(), vaga});
  EXPECT_EQ(vaga.use_count(), 1);
  ASSERT_TRUE(vaga->has_value());
  EXPECT_TRUE((*vaga)->ok());
}
