// Cache de sessões (sessoes_jmap) com o cofre real (Secret Service) e o servidor JMAP falso.
#include "falso.hpp"

#include "lib/cofre.hpp"

using namespace qv;
using namespace qv::teste;

namespace {

struct Cenario {
  std::shared_ptr<Estado> estado = std::make_shared<Estado>();
  Conta conta;
  std::atomic<int> descobertas{0};

  explicit Cenario(std::string id) {
    conta.id = std::move(id);
    conta.tipo = TipoConta::Quorvel;
    conta.email = "ana@quorvel.test";
    estado->config.com([&](Config& c) { c.contas.push_back(conta); });
  }
  ~Cenario() { apagar_segredo(conta.id); }

  void gravar() { ASSERT_TRUE(gravar_segredo(conta.id, TextoSecreto("s3nha")).ok()); }

  // Rota da sessão; antes de responder roda 'durante' (no thread do servidor).
  void rotear(std::function<void()> durante = {}, unsigned status = 200) {
    servidor().limpar();
    servidor().rotear([this, durante, status](const PedidoGravado& p) {
      if (p.alvo != "/jmap/session") return texto(404, "");
      ++descobertas;
      if (durante) durante();
      return resposta(sessao_json(base()), status);
    });
  }

  Resultado<SessaoJmap> sessao() { return rodar(sessao_jmap(*estado, conta)); }

  bool no_cache() {
    return rodar([](Estado& e, std::string id) -> Tarefa<bool> {
      auto g = co_await e.sessoes_jmap.mutex.travar();
      co_return e.sessoes_jmap.valor.count(id) > 0;
    }(*estado, conta.id));
  }
};

}  // namespace

TEST(CacheDeSessoes, SegundaVezSemRedeNemCofre) {
  Cenario c("conta-cache-1");
  c.gravar();
  c.rotear();
  auto s = c.sessao();
  ASSERT_TRUE(s.ok()) << depurar_erro(s.erro());
  EXPECT_EQ(s->senha.ver(), "s3nha");
  EXPECT_EQ(servidor().pedidos().at(0).cabecalhos["authorization"], AUT_ANA);
  EXPECT_TRUE(c.no_cache());
  // Sem o segredo no cofre e com o servidor recusando: a cópia do cache basta.
  apagar_segredo(c.conta.id);
  c.rotear({}, 500);
  auto s2 = c.sessao();
  ASSERT_TRUE(s2.ok()) << depurar_erro(s2.erro());
  EXPECT_EQ(c.descobertas.load(), 1);  // só a primeira
  EXPECT_EQ(s2->id_conta, "A1");
}

TEST(CacheDeSessoes, FalhasNaoEntramNoCache) {
  Cenario c("conta-cache-2");
  c.rotear();
  auto sem_segredo = c.sessao();
  ASSERT_FALSE(sem_segredo.ok());
  EXPECT_EQ(sem_segredo.erro(), erro_cofre());
  EXPECT_EQ(c.descobertas.load(), 0);

  c.gravar();
  c.rotear({}, 401);
  auto recusada = c.sessao();
  ASSERT_FALSE(recusada.ok());
  EXPECT_EQ(recusada.erro(), Erro::credencial());
  EXPECT_FALSE(c.no_cache());

  c.rotear();
  EXPECT_TRUE(c.sessao().ok());
  EXPECT_EQ(c.descobertas.load(), 2);
  EXPECT_TRUE(c.no_cache());
}

TEST(CacheDeSessoes, RemocaoDuranteADescobertaNaoGuarda) {
  {
    // A remoção esquece a sessão enquanto a descoberta está no servidor.
    Cenario c("conta-cache-3");
    c.gravar();
    c.rotear([&] { rodar(esquecer_sessao_jmap(*c.estado, c.conta.id)); });
    auto s = c.sessao();
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE(c.no_cache());
    // Depois, uma nova descoberta volta a guardar.
    c.rotear();
    ASSERT_TRUE(c.sessao().ok());
    EXPECT_TRUE(c.no_cache());
    rodar(esquecer_sessao_jmap(*c.estado, c.conta.id));
    EXPECT_FALSE(c.no_cache());
  }
  {
    // A conta sai da configuração durante a descoberta.
    Cenario c("conta-cache-4");
    c.gravar();
    c.rotear([&] { c.estado->config.com([](Config& cfg) { cfg.contas.clear(); }); });
    ASSERT_TRUE(c.sessao().ok());
    EXPECT_FALSE(c.no_cache());
  }
}

TEST(CacheDeSessoes, GuardarTrocaAEntrada) {
  Cenario c("conta-cache-5");
  auto s = sessao_teste();
  s.senha = TextoSecreto("nova");
  rodar(guardar_sessao_jmap(*c.estado, c.conta.id, s));
  c.rotear({}, 500);
  auto r = c.sessao();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->senha.ver(), "nova");
  EXPECT_EQ(c.descobertas.load(), 0);
}
