// Vigias de push contra o servidor JMAP falso (fluxo de eventos roteirizado) e o cofre real.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "comum/par.hpp"
#include "jmap/falso.hpp"
#include "lib/cofre.hpp"
#include "fundo/fundo.hpp"

using namespace qv;
using namespace qv::teste;
using namespace std::chrono_literals;

namespace {

RespostaRoteiro fluxo(std::vector<std::string> pedacos, unsigned status = 200, unsigned pausa = 0) {
  RespostaRoteiro r;
  r.status = status;
  r.cabecalhos["Content-Type"] = "text/event-stream";
  r.pedacos = std::move(pedacos);
  r.pausa_ms = pausa;
  return r;
}

// O aviso chega em até 'limite'?
bool avisou(Estado& e, std::chrono::milliseconds limite = 500ms) {
  auto r = rodar([](Estado* e, std::chrono::milliseconds l) -> Tarefa<Resultado<bool>> {
    auto espera = [](Estado* e) -> Tarefa<Resultado<bool>> {
      co_await e->aviso_push.esperar();
      co_return true;
    };
    co_return co_await com_prazo<bool>(l, espera(e));
  }(&e, limite));
  return r.ok();
}

void prazos_curtos_push() {
  servidor();
  Ambiente a = ambiente();
  a.prazos.push_silencio = 1000ms;
  a.prazos.push_religar = 100ms;
  a.prazos.push_religar_maximo = 800ms;
  a.prazos.push_varredura = 200ms;
  a.prazos.push_sem_url = 300ms;
  definir_ambiente(a);
}

class Push : public ::testing::Test {
 protected:
  void SetUp() override {
    prazos_curtos_push();
    QV_EXIGIR_PAR(gravar_segredo("conta-push", TextoSecreto("s3nha")).ok(), "Secret Service (rode sob scripts/sem-tela)");
  }
  void TearDown() override { apagar_segredo("conta-push"); }
  Vazio conectar() { return rodar(conectar_avisos(e, "conta-push", "ana@quorvel.test")); }
  void rotear(std::function<RespostaRoteiro(const PedidoGravado&)> eventos, json sessao = sessao_json(base())) {
    servidor().limpar();
    servidor().rotear([eventos, sessao](const PedidoGravado& p) {
      if (p.alvo == "/jmap/session") return resposta(sessao);
      return eventos(p);
    });
  }
  Estado e;
};

TEST_F(Push, PedidoEAvisos) {
  rotear([](const PedidoGravado&) {
    return fluxo({"event: ping\ndata: {}\r\n\r", "\nevent: state\r", "\ndata: {\"changed\":{}}\r\n\r\n"});
  });
  auto r = conectar();
  EXPECT_TRUE(r.ok()) << depurar_erro(r.erro());  // o corpo terminou: fim limpo
  EXPECT_TRUE(avisou(e));
  EXPECT_FALSE(avisou(e, 100ms));  // uma permissão só
  auto ps = servidor().pedidos();
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[1].metodo, "GET");
  EXPECT_EQ(ps[1].alvo, "/jmap/eventsource?types=Email,Mailbox&closeafter=no&ping=60");
  EXPECT_EQ(ps[1].cabecalhos["accept"], "text/event-stream");
  EXPECT_EQ(ps[1].cabecalhos["authorization"], AUT_ANA);
  EXPECT_EQ(ps[1].cabecalhos["user-agent"], agente_usuario());
}

TEST_F(Push, LinhaQuaseIgualNaoAvisa) {
  rotear([](const PedidoGravado&) { return fluxo({"event:state\n\n", "Event: state\n\n"}); });
  EXPECT_TRUE(conectar().ok());
  EXPECT_FALSE(avisou(e, 100ms));
}

TEST_F(Push, Falhas) {
  struct Caso {
    RespostaRoteiro resp;
    Erro erro;
  } casos[] = {
      {[] {
         auto r = fluxo({"nao"}, 401);
         r.cabecalhos["WWW-Authenticate"] = "Basic realm=\"jmap\"";
         return r;
       }(),
       Erro::credencial()},
      {fluxo({"nao"}, 503), Erro::servidor(503)},
      // Silêncio maior que o prazo de leitura.
      {fluxo({"event: ping\n\n", "event: ping\n\n"}, 200, 3000), Erro::rede()},
      {[] {
         RespostaRoteiro r;
         r.modo = RespostaRoteiro::Modo::Derrubar;
         return r;
       }(),
       Erro::rede()},
  };
  for (const auto& c : casos) {
    auto resp = c.resp;
    rotear([resp](const PedidoGravado&) { return resp; });
    auto r = conectar();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erro(), c.erro) << depurar_erro(r.erro());
  }
}

TEST_F(Push, UrlDeEventosForaDoServidorNaoEPedida) {
  for (std::string url : {std::string("https://outro.test/jmap/eventsource"), std::string("http://mail.quorvel.test:") +
                                                                      std::to_string(servidor().porta()) + "/ev"}) {
    json s = sessao_json(base());
    s["eventSourceUrl"] = url;
    rotear([](const PedidoGravado&) { return fluxo({"event: state\n\n"}); }, s);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(conectar().ok());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);  // espera push_sem_url
    EXPECT_EQ(servidor().pedidos().size(), 1u);  // só a sessão
  }
}

TEST(Atraso, DobraAteOTetoEVoltaAoInicial) {
  prazos_curtos_push();
  std::chrono::milliseconds a = 100ms;
  std::vector<long> seq;
  for (int i = 0; i < 5; ++i) seq.push_back((a = proximo_atraso(a, true)).count());
  EXPECT_EQ(seq, (std::vector<long>{200, 400, 800, 800, 800}));
  EXPECT_EQ(proximo_atraso(a, false), 100ms);
  // Os padrões: 5 s e 120 s.
  Prazos p;
  EXPECT_EQ(p.push_religar, 5000ms);
  EXPECT_EQ(p.push_religar_maximo, 120000ms);
}

// Supervisor: um vigia por caixa do provedor, nenhum para IMAP; o vigia acaba com a conta e
// religa com atraso que dobra depois de erros.
TEST_F(Push, SupervisorVigiasEReligacao) {
  ASSERT_TRUE(gravar_segredo("conta-push-2", TextoSecreto("outra")).ok());
  std::mutex m;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> pedidos;  // por autorização
  rotear([&](const PedidoGravado& p) {
    std::lock_guard<std::mutex> g(m);
    auto aut = p.cabecalhos.at("authorization");
    pedidos[aut].push_back(std::chrono::steady_clock::now());
    // A primeira conta termina limpa; a segunda recebe 401.
    if (aut == AUT_ANA) return fluxo({"event: state\n\n"});
    auto r = fluxo({"nao"}, 401);
    r.cabecalhos["WWW-Authenticate"] = "Basic realm=\"jmap\"";
    return r;
  });
  auto e = std::make_shared<Estado>();
  Conta a, b, c;
  a.id = "conta-push";
  a.tipo = TipoConta::Quorvel;
  a.email = "ana@quorvel.test";
  b = a;
  b.id = "conta-push-2";
  b.email = "bia@quorvel.test";
  c.id = "conta-imap";
  c.tipo = TipoConta::Imap;
  e->config.sem_trava().contas = {a, b, c};
  rearmar_tarefas_de_fundo();
  lancar_fundo([e] { return supervisionar_avisos(e); });
  std::this_thread::sleep_for(2500ms);
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> copia;
  {
    std::lock_guard<std::mutex> g(m);
    copia = pedidos;
  }
  e->config.com([](Config& cf) { cf.contas.erase(cf.contas.begin()); });
  // A conexão em curso termina; depois disso a conta removida não pede mais nada.
  std::this_thread::sleep_for(1000ms);
  std::size_t depois_da_remocao;
  {
    std::lock_guard<std::mutex> g(m);
    depois_da_remocao = pedidos[AUT_ANA].size();
  }
  std::this_thread::sleep_for(700ms);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(pedidos[AUT_ANA].size(), depois_da_remocao);
  }
  parar_tarefas_de_fundo();
  apagar_segredo("conta-push-2");

  ASSERT_EQ(copia.size(), 2u);  // duas caixas, dois vigias (a IMAP não tem)
  auto intervalos = [](const std::vector<std::chrono::steady_clock::time_point>& v) {
    std::vector<std::chrono::steady_clock::duration> r;
    for (std::size_t i = 1; i < v.size(); ++i) r.push_back(v[i] - v[i - 1]);
    return r;
  };
  // Fim limpo: religa depois de ~100 ms, sempre (um vigia só por conta).
  const auto& limpa = copia[AUT_ANA];
  ASSERT_GE(limpa.size(), 4u);
  for (auto d : intervalos(limpa)) EXPECT_GE(d, 100ms);
  // 401: esperas de 200, 400, 800, 800 ms: em 2,5 s no máximo 5 pedidos (sem dobrar seriam ~12).
  const auto& v = copia.begin()->first == AUT_ANA ? std::next(copia.begin())->second : copia.begin()->second;
  ASSERT_GE(v.size(), 3u);
  EXPECT_LE(v.size(), 5u);
  auto iv = intervalos(v);
  const std::chrono::milliseconds minimos[] = {200ms, 400ms, 800ms, 800ms};
  for (std::size_t i = 0; i < iv.size() && i < 4; ++i) EXPECT_GE(iv[i], minimos[i]) << i;
}

}  // namespace
