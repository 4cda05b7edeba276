// Upload de blob longo: não é cortado pelo prazo total enquanto os dados fluem; aborta
// quando a transferência para.
#include <gtest/gtest.h>

#include "comum/ambiente_teste.hpp"
#include "comum/rodar.hpp"
#include "comum/servidor_https.hpp"
#include "jmap/jmap.hpp"

using namespace qv;
using namespace qv::teste;
using nlohmann::json;

namespace {

// Built on the first call and kept for the rest of the process, since the environment installed
// here points at this server. Both limits are 1.5 s, so the tests tell them apart by how the data
// flows.
ServidorHttps& servidor_lento() {
  static ServidorHttps* s = [] {
    auto* srv = new ServidorHttps("mail.quorvel.test");
    Prazos p;
    p.http_total = std::chrono::milliseconds(1500);
    p.http_parado = std::chrono::milliseconds(1500);
    Ambiente a = ambiente_teste(p);
    a.servidor_jmap = srv->base();
    definir_ambiente(a);
    return srv;
  }();
  return *s;
}

RespostaRoteiro metodos(json r) {
  RespostaRoteiro x;
  x.corpo = json({{"methodResponses", std::move(r)}}).dump();
  return x;
}

// The lookups and the final call get minimal valid answers, so the result depends on upload alone.
// The attachment is 1 MiB (1 << 20 bytes).
Vazio enviar_com_upload(RespostaRoteiro upload) {
  auto& srv = servidor_lento();
  srv.limpar();
  srv.rotear([upload](const PedidoGravado& p) {
    if (p.alvo.rfind("/jmap/upload/", 0) == 0) return upload;
    json c = json::parse(p.corpo)["methodCalls"];
    std::string m = c[0][0];
    if (m == "Mailbox/get")
      return metodos(json::array({json::array(
          {"Mailbox/get", {{"list", {{{"id", "r"}, {"role", "drafts"}}, {{"id", "e"}, {"role", "sent"}}}}}, "m"})}));
    if (m == "Identity/get")
      return metodos(json::array({json::array({"Identity/get", {{"list", {{{"id", "I"}, {"email", "ana@quorvel.test"}}}}}, "i"})}));
    // Empty arguments are enough: with no notCreated in them, both methods count as accepted.
    return metodos(json::array({json::array({"Email/set", json::object(), "c"}),
                                json::array({"EmailSubmission/set", json::object(), "s"})}));
  });
  SessaoJmap s;
  s.usuario = "ana@quorvel.test";
  s.senha = TextoSecreto("s3nha");
  s.id_conta = "A1";
  s.api_url = srv.base() + "/jmap/api";
  s.upload_url = srv.base() + "/jmap/upload/{accountId}/";
  s.cliente = cliente_http();
  Rascunho r;
  r.para = {"bia@x.com"};
  r.anexos = {{"grande.bin", "application/octet-stream", std::string(1 << 20, 'x')}};
  return rodar(enviar_jmap(s, r));
}

}  // namespace

TEST(UploadLongo, FluindoPassaDoPrazoTotal) {
  RespostaRoteiro up;
  up.cabecalhos["Content-Type"] = "application/json";
  // 3 s no total, nunca mais de 0,6 s parado.
  up.pedacos = {"{\"blobId\"", ":", "\"B1\"", ",\"size\"", ":1", "}"};
  // Six pieces leave five gaps of 600 ms, 3 s in all. That is twice the total limit of 1.5 s, yet
  // each gap stays below the stall limit.
  up.pausa_ms = 600;
  auto r = enviar_com_upload(up);
  EXPECT_TRUE(r.ok()) << depurar_erro(r.erro());
}

// With Travar no answer arrives, so the wait must end as a network error instead of hanging.
TEST(UploadLongo, ParadoAborta) {
  RespostaRoteiro up;
  up.modo = RespostaRoteiro::Modo::Travar;
  auto r = enviar_com_upload(up);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro(), Erro::rede());
}

// Com prazos curtos: sessão ou API que não respondem viram Rede.
TEST(PrazoCurto, DescobertaEChamadaTravadas) {
  // Comes before the discovery because the first call installs the environment with the short
  // limits; without it the result would depend on which tests ran earlier.
  auto& srv = servidor_lento();
  srv.limpar();
  srv.rotear([](const PedidoGravado&) {
    RespostaRoteiro r;
    r.modo = RespostaRoteiro::Modo::Travar;
    return r;
  });
  auto d = rodar(descobrir_sessao_jmap("ana@quorvel.test", TextoSecreto("s3nha")));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.erro(), Erro::rede());
  // Password and account id stay unset: the server does not answer, so they cannot affect the
  // result.
  SessaoJmap s;
  s.usuario = "ana@quorvel.test";
  s.api_url = srv.base() + "/jmap/api";
  s.cliente = cliente_http();
  auto c = rodar(chamar_jmap(s, json::array(), USO_JMAP));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.erro(), Erro::rede());
}
