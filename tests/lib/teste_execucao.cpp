// Contratos do tempo de execução: aviso de uma permissão, prazo, mutex FIFO, laço principal.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "comum/rodar.hpp"
#include "lib/execucao.hpp"

using namespace qv;
using qv::teste::rodar;
using namespace std::chrono_literals;

namespace {

class Execucao : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { iniciar_trabalhadores(4); }
  static void TearDownTestSuite() { parar_trabalhadores(); }
};

// Espera o aviso com um prazo curto: true se o aviso chegou.
Tarefa<bool> chegou(AvisoUnico& a, std::chrono::milliseconds prazo) {
  auto r = co_await com_prazo<bool>(prazo, [](AvisoUnico& a) -> Tarefa<Resultado<bool>> {
    co_await a.esperar();
    co_return true;
  }(a));
  co_return r.ok();
}

Tarefa<void> dormir(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// Dorme 30 s; cancelada, marca `c` e deixa o cancelamento seguir.
Tarefa<Resultado<int>> lenta_ate_cancelar(std::shared_ptr<std::atomic<bool>> c) {
  try {
    co_await dormir(30s);
  } catch (const boost::system::system_error&) {
    *c = true;
    throw;
  }
  co_return 1;
}

TEST_F(Execucao, AvisoGuardaUmaPermissaoEDoisSinaisContamComoUm) {
  AvisoUnico a;
  // Sinal sem ninguém esperando: a próxima espera termina na hora.
  a.sinalizar();
  EXPECT_TRUE(rodar(chegou(a, 5s)));
  // Permissão consumida: nada mais chega.
  EXPECT_FALSE(rodar(chegou(a, 100ms)));
  // Dois sinais seguidos: uma espera termina, a segunda não.
  a.sinalizar();
  a.sinalizar();
  EXPECT_TRUE(rodar(chegou(a, 5s)));
  EXPECT_FALSE(rodar(chegou(a, 100ms)));
}

TEST_F(Execucao, AvisoAcordaQuemJaEspera) {
  AvisoUnico a;
  auto f = asio::co_spawn(contexto_trabalho(), chegou(a, 10s), asio::use_future);
  std::this_thread::sleep_for(50ms);
  a.sinalizar();
  EXPECT_TRUE(f.get());
  // O sinal entregue a quem esperava não sobra como permissão.
  EXPECT_FALSE(rodar(chegou(a, 100ms)));
}

TEST_F(Execucao, PrazoCancelaOPerdedor) {
  // A operação demora mais que o prazo: resultado Rede e a operação vê o cancelamento.
  auto cancelada = std::make_shared<std::atomic<bool>>(false);
  auto r = rodar(com_prazo<int>(50ms, lenta_ate_cancelar(cancelada)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro(), Erro::rede());
  EXPECT_TRUE(*cancelada);

  // A operação vence: seu valor (ou seu erro) volta como está.
  auto rapida = []() -> Tarefa<Resultado<int>> { co_return 7; };
  auto r2 = rodar(com_prazo<int>(30s, rapida()));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, 7);
  auto falha = []() -> Tarefa<Vazio> { co_return Erro::servidor(500); };
  auto r3 = rodar(com_prazo<void>(30s, falha()));
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.erro(), Erro::servidor(500));

  // Uma operação que lança vira Rede, sem exceção para quem chamou.
  auto lanca = []() -> Tarefa<Resultado<int>> {
    throw std::runtime_error("x");
    co_return 0;
  };
  auto r4 = rodar(com_prazo<int>(30s, lanca()));
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.erro(), Erro::rede());
}

TEST_F(Execucao, PrazoDeForaCancelaOPrazoDeDentro) {
  // O prazo de fora vence primeiro: a operação de dentro é cancelada e o 'ao_estourar' de
  // dentro não roda (o prazo dele não venceu); os dois devolvem Rede.
  auto cancelada = std::make_shared<std::atomic<bool>>(false);
  auto estourou_dentro = std::make_shared<std::atomic<bool>>(false);
  auto dentro = [](Tarefa<Resultado<int>> op, std::shared_ptr<std::atomic<bool>> e) -> Tarefa<Resultado<int>> {
    std::function<void()> f = [e] { *e = true; };
    auto r = co_await com_prazo<int>(30s, std::move(op), std::move(f));
    EXPECT_FALSE(r.ok());
    co_return r;
  };
  auto r = rodar(com_prazo<int>(50ms, dentro(lenta_ate_cancelar(cancelada), estourou_dentro)));
  EXPECT_EQ(r.erro(), Erro::rede());
  EXPECT_TRUE(*cancelada);
  EXPECT_FALSE(*estourou_dentro);
}

TEST_F(Execucao, MutexEhFifoEExclusivoEntreThreads) {
  MutexAssincrono m;
  auto g0 = m.tentar_travar();
  ASSERT_TRUE(g0.has_value());
  EXPECT_FALSE(m.tentar_travar().has_value());

  std::mutex mo;
  std::vector<int> ordem;
  std::atomic<int> dentro{0}, max_dentro{0};
  auto secao = [&](int i) -> Tarefa<void> {
    auto g = co_await m.travar();
    int d = ++dentro;
    int mx = max_dentro.load();
    while (d > mx && !max_dentro.compare_exchange_weak(mx, d)) {
    }
    {
      std::lock_guard<std::mutex> l(mo);
      ordem.push_back(i);
    }
    // Solta o thread no meio da seção: outro poderia entrar se não fosse exclusivo.
    co_await dormir(2ms);
    --dentro;
  };
  constexpr int N = 20;
  // Ordem de chegada determinística: todos começam, em ordem, no mesmo strand.
  auto strand = asio::make_strand(contexto_trabalho());
  std::vector<std::future<void>> fs;
  for (int i = 0; i < N; ++i) fs.push_back(asio::co_spawn(strand, secao(i), asio::use_future));
  // Mais concorrentes, direto nos quatro trabalhadores (sem ordem garantida).
  for (int i = N; i < 2 * N; ++i) fs.push_back(asio::co_spawn(contexto_trabalho(), secao(i), asio::use_future));
  std::this_thread::sleep_for(20ms);
  g0->liberar();
  for (auto& f : fs) f.get();
  EXPECT_EQ(max_dentro.load(), 1);
  ASSERT_EQ(ordem.size(), 2u * N);
  std::vector<int> primeiros;
  for (int v : ordem)
    if (v < N) primeiros.push_back(v);
  std::vector<int> esperado(N);
  for (int i = 0; i < N; ++i) esperado[i] = i;
  EXPECT_EQ(primeiros, esperado);
  EXPECT_TRUE(m.tentar_travar().has_value());
}

TEST_F(Execucao, NoPrincipalRodaNoLacoGLibENuncaEmLinha) {
  const auto principal = std::this_thread::get_id();
  bool rodou = false;
  std::thread::id onde;
  no_principal([&] {
    rodou = true;
    onde = std::this_thread::get_id();
  });
  EXPECT_FALSE(rodou);  // não em linha
  while (!rodou) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(onde, principal);

  // De um trabalhador: aguarda o valor calculado no laço principal.
  auto f = asio::co_spawn(
      contexto_trabalho(),
      []() -> Tarefa<std::thread::id> {
        std::function<std::thread::id()> f = [] { return std::this_thread::get_id(); };
        co_return co_await no_principal_aguardar<std::thread::id>(std::move(f));
      }(),
      asio::use_future);
  while (f.wait_for(0s) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(f.get(), principal);
}

TEST_F(Execucao, BloqueanteRodaNoPoolEVoltaAoExecutorDeQuemChamou) {
  auto r = rodar([]() -> Tarefa<std::pair<bool, bool>> {
    std::function<bool()> f = [] { return !contexto_trabalho().get_executor().running_in_this_thread(); };
    bool no_pool = co_await bloqueante<bool>(std::move(f));
    bool de_volta = contexto_trabalho().get_executor().running_in_this_thread();
    co_return std::pair{no_pool, de_volta};
  }());
  EXPECT_TRUE(r.first);
  EXPECT_TRUE(r.second);
}

TEST_F(Execucao, EsperaDeMutexCanceladaPeloPrazoNaoTomaAVez) {
  MutexAssincrono m;
  auto g = m.tentar_travar();
  ASSERT_TRUE(g.has_value());
  auto tentar = [](MutexAssincrono& m) -> Tarefa<Resultado<int>> {
    auto g = co_await m.travar();
    co_return 1;
  };
  auto r = rodar(com_prazo<int>(50ms, tentar(m)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro(), Erro::rede());
  // A espera cancelada saiu da fila: liberar deixa o mutex livre, não preso num fantasma.
  g->liberar();
  EXPECT_TRUE(m.tentar_travar().has_value());
  auto r2 = rodar(com_prazo<int>(5s, tentar(m)));
  EXPECT_TRUE(r2.ok());
}

TEST_F(Execucao, AvisoEntregueAQuemPerdeuParaOPrazoVoltaParaAFila) {
  // O sinal chega junto com o prazo: quem perdeu a corrida não pode levar a permissão embora.
  AvisoUnico a;
  int perdidos = 0, prazos = 0;
  constexpr int RODADAS = 3000;
  for (int i = 0; i < RODADAS; ++i) {
    auto prazo = std::chrono::microseconds(20 + (i * 37) % 200);
    auto f = asio::co_spawn(contexto_trabalho(),
                            [](AvisoUnico& a, std::chrono::microseconds p) -> Tarefa<bool> {
                              auto r = co_await com_prazo<bool>(p, [](AvisoUnico& a) -> Tarefa<Resultado<bool>> {
                                co_await a.esperar();
                                co_return true;
                              }(a));
                              co_return r.ok();
                            }(a, prazo),
                            asio::use_future);
    auto ate = std::chrono::steady_clock::now() + std::chrono::microseconds((i * 53) % 250);
    while (std::chrono::steady_clock::now() < ate) {
    }
    a.sinalizar();
    if (f.get()) continue;
    // Prazo venceu: o sinal veio depois do começo da espera e tem de estar guardado.
    ++prazos;
    if (!rodar(chegou(a, 2s))) ++perdidos;
  }
  EXPECT_EQ(perdidos, 0) << "de " << prazos << " esperas vencidas pelo prazo";
}

TEST_F(Execucao, BloqueanteVoltaAoExecutorMesmoComExcecaoOuPrazo) {
  // A função lança: a exceção chega a quem chamou, no executor dele.
  auto r = rodar([]() -> Tarefa<std::pair<bool, bool>> {
    std::function<int()> f = []() -> int { throw std::runtime_error("falhou"); };
    bool pegou = false;
    try {
      co_await bloqueante<int>(std::move(f));
    } catch (const std::runtime_error&) {
      pegou = true;
    }
    co_return std::pair{pegou, contexto_trabalho().get_executor().running_in_this_thread()};
  }());
  EXPECT_TRUE(r.first);
  EXPECT_TRUE(r.second);

  // O prazo vence durante a chamada: o resto da corrotina roda no strand do prazo, não no pool.
  auto no_strand = std::make_shared<std::atomic<int>>(0);
  auto op = [](std::shared_ptr<std::atomic<int>> ok) -> Tarefa<Resultado<int>> {
    std::function<void()> f = [] { std::this_thread::sleep_for(50ms); };
    auto ex = co_await asio::this_coro::executor;
    try {
      co_await bloqueante<void>(std::move(f));
    } catch (...) {
    }
    auto* s = ex.target<asio::strand<asio::any_io_executor>>();
    *ok = s && s->running_in_this_thread() ? 1 : 2;
    co_return 1;
  };
  auto p = rodar(com_prazo<int>(5ms, op(no_strand)));
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(no_strand->load(), 1);
}

TEST_F(Execucao, NoPrincipalAguardarDevolveAExcecaoDaFuncao) {
  auto f = asio::co_spawn(
      contexto_trabalho(),
      []() -> Tarefa<std::string> {
        std::function<int()> f = []() -> int { throw std::runtime_error("no laço"); };
        try {
          co_await no_principal_aguardar<int>(std::move(f));
        } catch (const std::runtime_error& e) {
          co_return e.what();
        }
        co_return "";
      }(),
      asio::use_future);
  while (f.wait_for(0s) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(f.get(), "no laço");

  // O laço não roda a tempo: o prazo termina a espera, e o valor que vem depois é descartado.
  auto rodou = std::make_shared<std::atomic<bool>>(false);
  auto espera = [](std::shared_ptr<std::atomic<bool>> rodou) -> Tarefa<Resultado<int>> {
    std::function<int()> f = [rodou] {
      *rodou = true;
      return 1;
    };
    co_return co_await no_principal_aguardar<int>(std::move(f));
  };
  auto r = rodar(com_prazo<int>(20ms, espera(rodou)));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(*rodou);
  while (!*rodou) g_main_context_iteration(nullptr, TRUE);
  std::this_thread::sleep_for(5ms);
}

TEST_F(Execucao, MutexEntregueAQuemPerdeuParaOPrazoFicaLivre) {
  // A posse chega junto com o prazo: quem perdeu a corrida solta o mutex ao descartar a guarda.
  MutexAssincrono m;
  int presos = 0;
  for (int i = 0; i < 2000; ++i) {
    auto g = m.tentar_travar();
    ASSERT_TRUE(g.has_value());
    auto prazo = std::chrono::microseconds(20 + (i * 37) % 200);
    auto f = asio::co_spawn(contexto_trabalho(),
                            [](MutexAssincrono& m, std::chrono::microseconds p) -> Tarefa<bool> {
                              auto r = co_await com_prazo<int>(p, [](MutexAssincrono& m) -> Tarefa<Resultado<int>> {
                                auto g = co_await m.travar();
                                co_return 1;
                              }(m));
                              co_return r.ok();
                            }(m, prazo),
                            asio::use_future);
    auto ate = std::chrono::steady_clock::now() + std::chrono::microseconds((i * 53) % 250);
    while (std::chrono::steady_clock::now() < ate) {
    }
    g->liberar();
    f.get();
    if (!m.tentar_travar().has_value()) ++presos;
  }
  EXPECT_EQ(presos, 0);
}

// Leituras presas na fila de um slot: o cancelamento as faz desistir ao ganhar a vez, sem
// cortar uma operação em curso nem tocar nas tarefas de outro pedido.
TEST_F(Execucao, CancelamentoSoMarcaEATarefaDesisteAoGanharAVez) {
  MutexAssincrono slot;
  auto ocupado = slot.tentar_travar();
  ASSERT_TRUE(ocupado);
  auto velha = std::make_shared<Cancelamento>();
  auto nova = std::make_shared<Cancelamento>();
  std::atomic<int> desistiram{0}, seguiram{0}, timers_inteiros{0}, terminaram{0};
  auto leitura = [&]() -> Tarefa<void> {
    auto g = co_await slot.travar();
    if (co_await tarefa_cancelada()) ++desistiram;
    else ++seguiram;
    ++terminaram;
  };
  for (int i = 0; i < 50; ++i) velha->lancar(leitura);
  // Uma operação em curso quando o pedido chega vai até o fim (o timer não é abortado).
  velha->lancar([&]() -> Tarefa<void> {
    try {
      co_await dormir(300ms);
      ++timers_inteiros;
    } catch (...) {
    }
    ++terminaram;
  });
  nova->lancar(leitura);
  std::this_thread::sleep_for(50ms);
  velha->cancelar();
  EXPECT_TRUE(velha->cancelado());
  // Lançada depois do pedido: já começa cancelada.
  velha->lancar(leitura);
  ocupado->liberar();
  auto fim = std::chrono::steady_clock::now() + 10s;
  while (terminaram < 53 && std::chrono::steady_clock::now() < fim) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(terminaram, 53);
  EXPECT_EQ(desistiram, 51);
  EXPECT_EQ(seguiram, 1);
  EXPECT_EQ(timers_inteiros, 1);
  // Sem pedido nenhum (lancar comum): nunca cancelada.
  EXPECT_FALSE(rodar(tarefa_cancelada()));
}
