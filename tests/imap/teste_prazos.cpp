// Prazos que correm contra a própria operação: fechamento tardio, resolução de nome que não
// termina, comando interrompido no meio das respostas.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "comum/ambiente_teste.hpp"
#include "comum/rodar.hpp"
#include "imap/interno.hpp"
#include "servidor_falso.hpp"

using namespace qv;
using namespace qv::teste;
using namespace std::chrono_literals;

// ---- getaddrinfo interposto: nomes em .bloqueado.test ficam presos até o teste soltar ----

namespace {

struct Bloqueio {
  std::mutex m;
  std::condition_variable cv;
  bool solto = false;
  int presos = 0, terminados = 0;
};
Bloqueio& bloqueio() {
  static auto* b = new Bloqueio;
  return *b;
}

bool termina_com(const char* s, std::string_view fim) {
  std::string_view v = s ? s : "";
  return v.size() >= fim.size() && v.substr(v.size() - fim.size()) == fim;
}

}  // namespace

extern "C" int getaddrinfo(const char* no, const char* servico, const addrinfo* dicas, addrinfo** res) {
  if (termina_com(no, ".bloqueado.test")) {
    auto& b = bloqueio();
    std::unique_lock<std::mutex> g(b.m);
    ++b.presos;
    b.cv.notify_all();
    // Teto só para o teste não pendurar se algo der errado.
    b.cv.wait_for(g, 20s, [&] { return b.solto; });
    ++b.terminados;
    b.cv.notify_all();
    return EAI_AGAIN;
  }
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(no, servico, dicas, res);
}

namespace {

class CorridaDePrazo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { definir_ambiente(ambiente_teste(prazos_curtos(700ms))); }
};

Tarefa<void> dormir(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Sessão sem conexão: basta para ver se o prazo a fecha.
std::unique_ptr<SessaoImap::Impl> sessao_solta(asio::any_io_executor ex) {
  auto ctx = config_tls();
  return std::make_unique<SessaoImap::Impl>(ex, *ctx);
}

}  // namespace

TEST_F(CorridaDePrazo, PassoQueTerminaNuncaEhFechadoDepois) {
  // O passo termina 10 ms depois de um prazo de 5 ms sem ceder o thread: o prazo não pôde agir,
  // o passo vale, e a sessão não é fechada depois (nem tocada, já destruída: ASan).
  auto r = rodar([]() -> Tarefa<std::pair<int, int>> {
    auto ex = co_await asio::this_coro::executor;
    int ok = 0, fechadas = 0;
    for (int i = 0; i < 50; ++i) {
      auto im = sessao_solta(ex);
      auto ocupado = []() -> Tarefa<Resultado<int>> {
        auto ate = std::chrono::steady_clock::now() + 10ms;
        while (std::chrono::steady_clock::now() < ate) {
        }
        co_return 1;
      };
      auto p = co_await imap::prazo_fechando<int>(5ms, *im, ocupado());
      if (p) ++ok;
      co_await dormir(2ms);
      if (p && !im->aberto) ++fechadas;
    }
    co_return std::pair{ok, fechadas};
  }());
  EXPECT_EQ(r.first, 50);
  EXPECT_EQ(r.second, 0);

  // Corrida: o passo termina a menos de 300 µs do prazo. Sucesso = aberta; prazo = fechada.
  auto c = rodar([]() -> Tarefa<std::array<int, 3>> {
    auto ex = co_await asio::this_coro::executor;
    std::array<int, 3> n{};  // sucessos, prazos, sucessos fechados depois
    for (int i = 0; i < 1500; ++i) {
      auto im = sessao_solta(ex);
      auto passo = [](std::chrono::microseconds d) -> Tarefa<Resultado<int>> {
        co_await dormir(d);
        co_return 1;
      };
      auto d = std::chrono::microseconds(700 + (i * 97) % 600);
      auto p = co_await imap::prazo_fechando<int>(1ms, *im, passo(d));
      if (!p) {
        ++n[1];
        EXPECT_FALSE(im->aberto);
        continue;
      }
      ++n[0];
      co_await dormir(300us);
      if (!im->aberto) ++n[2];
    }
    co_return n;
  }());
  EXPECT_EQ(c[2], 0) << "de " << c[0] << " sucessos";
  EXPECT_GT(c[0], 0);
  EXPECT_GT(c[1], 0);
}

TEST_F(CorridaDePrazo, ResolucaoDeNomePresaTerminaNoPrazo) {
  auto& b = bloqueio();
  {
    std::lock_guard<std::mutex> g(b.m);
    b.solto = false;
    b.presos = b.terminados = 0;
  }
  // Pela conexão TCP crua, sob com_prazo.
  auto r = rodar([]() -> Tarefa<Vazio> {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    co_return co_await com_prazo<void>(200ms, conectar_tcp(s, ambiente(), "a.bloqueado.test", 993));
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.erro().e(Erro::Tipo::Rede));
  // E pela entrada IMAP, com o prazo do TCP (700 ms aqui).
  auto s = rodar(conectar_imap("imap.bloqueado.test", 993, "u", {CredencialImap::Tipo::Senha, TextoSecreto("p")}));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.erro().e(Erro::Tipo::Rede));
  {
    // Os dois voltaram com as buscas ainda presas; soltas agora, o resultado tardio é descartado.
    std::unique_lock<std::mutex> g(b.m);
    EXPECT_EQ(b.presos, 2);
    EXPECT_EQ(b.terminados, 0);
    b.solto = true;
    b.cv.notify_all();
    b.cv.wait_for(g, 10s, [&] { return b.terminados == 2; });
  }
  std::this_thread::sleep_for(20ms);
}

TEST_F(CorridaDePrazo, ComandoInterrompidoFechaOTransporte) {
  // O primeiro NOOP recebe 200 000 EXISTS; o prazo vence no meio da leitura. A sessão tem de
  // fechar: aberta, o próximo comando leria as respostas do anterior como suas.
  static const std::string enxurrada = [] {
    std::string s;
    for (int i = 1; i <= 200000; ++i) s += "* " + std::to_string(i) + " EXISTS\r\n";
    return s;
  }();
  ServidorImapFalso f([](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto == "NOOP" && cmd.tag == "A2") {
      c.enviar(enxurrada);
      ok(c, cmd);
      return true;
    }
    return roteiro_padrao(c, cmd);
  });
  int vencidos = 0, abertos = 0, velhas = 0;
  for (int i = 0; i < 40; ++i) {
    auto s = rodar(conectar_imap(f.host(), f.porta(), "u", {CredencialImap::Tipo::Senha, TextoSecreto("p")}));
    ASSERT_TRUE(s.ok());
    auto& im = s->impl();
    auto noop = [](SessaoImap::Impl& im) -> Tarefa<Resultado<std::size_t>> {
      std::size_t n = 0;
      imap::Pedido p;
      p.coletor = [&n](imap::Resposta& r) -> Vazio {
        if (imap::quer_palavra(r, "EXISTS")) ++n;
        return {};
      };
      auto t = co_await im.comando("NOOP", std::move(p));
      if (!t) co_return t.erro();
      co_return n;
    };
    auto d = std::chrono::microseconds(500 + (i * 401) % 15000);
    auto r = rodar(com_prazo<std::size_t>(d, noop(im)));
    if (r) continue;
    ++vencidos;
    if (!s->aberta()) continue;
    ++abertos;
    auto r2 = rodar(com_prazo<std::size_t>(5s, noop(im)));
    if (r2 && *r2 > 0) ++velhas;
  }
  EXPECT_GT(vencidos, 0);
  EXPECT_EQ(abertos, 0) << velhas << " com respostas do comando anterior";
}

TEST_F(CorridaDePrazo, SlotNuncaDevolveSessaoQueOPrazoDoNoopFechaDepois) {
  // O NOOP responde perto do prazo de 3 ms: ou a sessão passa e fica aberta, ou é trocada.
  Prazos p = prazos_curtos(700ms);
  p.imap_noop = 3ms;
  definir_ambiente(ambiente_teste(p));
  std::atomic<int> rodada{0};
  ServidorImapFalso f([&](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto == "NOOP") std::this_thread::sleep_for(std::chrono::microseconds(1500 + (rodada * 211) % 3000));
    return roteiro_padrao(c, cmd);
  });
  Estado e;
  Conta c;
  c.id = "c1";
  c.imap_host = f.host();
  c.imap_porta = f.porta();
  c.usuario = "u";
  std::function<Tarefa<Resultado<CredencialImap>>()> obter = []() -> Tarefa<Resultado<CredencialImap>> {
    co_return CredencialImap{CredencialImap::Tipo::Senha, TextoSecreto("p")};
  };
  int fechadas = 0;
  for (int i = 0; i < 120; ++i) {
    rodada = i;
    auto s = rodar(sessao_imap_com(e, c, obter));
    ASSERT_TRUE(s.ok());
    auto aberta = [](std::shared_ptr<SlotImap> slot) -> Tarefa<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor, 500us);
      co_await t.async_wait(asio::use_awaitable);
      auto g = co_await slot->mutex.travar();
      co_return slot->sessao && slot->sessao->aberta();
    };
    if (!rodar(aberta(*s))) ++fechadas;
  }
  EXPECT_EQ(fechadas, 0);
  EXPECT_GT(f.conexoes(), 1);
  definir_ambiente(ambiente_teste(prazos_curtos(700ms)));
}
