// Registros das páginas: chaves, tipos e ordem no texto JSON.
#include <gtest/gtest.h>

#include "lib/registros.hpp"

using namespace qv;

TEST(Registros, ResumoMensagemEmOrdemCrescente) {
  ResumoMensagem r;
  r.id = "42";
  r.conversa = "42";
  r.para = {{"Ana \"A\"", "ana@x.com"}, {"", "b@x.com"}};
  r.assunto = "Olá\n";
  r.data = "2024-01-02T03:04:05Z";
  r.estrela = true;
  r.pastas = {"INBOX", "Caixa/Sub"};
  EXPECT_EQ(json_resumo_mensagem(r).dump(),
            R"({"anexo":false,"assunto":"Olá\n","conversa":"42","data":"2024-01-02T03:04:05Z","de":[],"estrela":true,)"
            R"("id":"42","lida":false,"para":[{"email":"ana@x.com","nome":"Ana \"A\""},{"email":"b@x.com","nome":""}],)"
            R"("pastas":["INBOX","Caixa/Sub"],"previa":""})");

  // Vazio: listas vazias, textos vazios, nada nulo.
  auto j = json_resumo_mensagem(ResumoMensagem{});
  EXPECT_EQ(j.size(), 11u);
  for (const auto& [k, v] : j.items()) EXPECT_FALSE(v.is_null()) << k;
  EXPECT_TRUE(j["de"].is_array());
  EXPECT_TRUE(j["pastas"].is_array());
  EXPECT_EQ(json_contatos({}).dump(), "[]");
}

TEST(Registros, ContaResumoEmOrdemDeDeclaracao) {
  Conta c;
  c.id = "c1";
  c.tipo = TipoConta::Quorvel;
  c.email = "ana@quorvel.com.br";
  c.nome = "Ana";
  c.principal = true;
  c.provedor = "quorvel";
  c.imap_host = "imap.segredo";
  c.usuario = "login";
  c.app_id = "app";
  c.assinatura = "<b>x</b>";
  EXPECT_EQ(json_conta_resumo(resumo_conta(c)),
            R"({"id":"c1","tipo":"quorvel","email":"ana@quorvel.com.br","nome":"Ana","principal":true,"provedor":"quorvel"})");
  c.tipo = TipoConta::Imap;
  c.principal = false;
  c.nome = "\xFF";
  EXPECT_EQ(json_conta_resumo(resumo_conta(c)),
            "{\"id\":\"c1\",\"tipo\":\"imap\",\"email\":\"ana@quorvel.com.br\",\"nome\":\"\xEF\xBF\xBD\","
            "\"principal\":false,\"provedor\":\"quorvel\"}");
}
