// Slots de sessão: reuso com NOOP, troca da sessão morta ou lenta, segunda tentativa OAuth.
#include <gtest/gtest.h>

#include <atomic>

#include "comum/ambiente_teste.hpp"
#include "comum/rodar.hpp"
#include "imap/imap.hpp"
#include "servidor_falso.hpp"

using namespace qv;
using namespace qv::teste;
using V = std::vector<std::string>;

namespace {

// Checks how one IMAP session per account is kept in a slot, tested with NOOP before reuse and
// replaced when it no longer answers. Each test starts a fake server with a script, calls
// sessao_imap_com with a source of credentials, and then reads the server's log of connections and
// commands. The counter in the source shows how often a secret was asked for. Sessions live in an
// Estado, so calls must share the same one to find the earlier session.
class Slots : public ::testing::Test {
 protected:
  // The deadline is cut to 700 milliseconds so that the tests with a stalled server finish
  // quickly.
  static void SetUpTestSuite() { definir_ambiente(ambiente_teste(prazos_curtos(std::chrono::milliseconds(700)))); }
  static Conta conta(const ServidorImapFalso& f, Autenticacao a = Autenticacao::Senha) {
    Conta c;
    // This id is the key of both the session map and the OAuth token map; the tests look up "c1"
    // directly.
    c.id = "c1";
    c.imap_host = f.host();
    c.imap_porta = f.porta();
    c.usuario = "u";
    c.autenticacao = a;
    return c;
  }
  // Fonte de segredo que conta as chamadas.
  static std::function<Tarefa<Resultado<CredencialImap>>()> fonte(std::atomic<int>& n, CredencialImap::Tipo t,
                                                                  std::vector<Resultado<std::string>> valores) {
    // The task reads its captures through the lambda object, and n is held by reference, so both
    // must outlive the task.
    return [&n, t, valores]() -> Tarefa<Resultado<CredencialImap>> {
      auto i = std::size_t(n++);
      // Past the end, the last value repeats: with "velho" and "novo", calls one, two and three
      // give velho, novo and novo. The list must hold at least one value, or at() throws.
      const auto& v = valores.at(std::min(i, valores.size() - 1));
      if (!v.ok()) co_return v.erro();
      co_return CredencialImap{t, TextoSecreto(*v)};
    };
  }
};

// Trava: usa a sessão do slot como os comandos fazem.
Tarefa<Resultado<PaginaImap>> listar_no_slot(std::shared_ptr<SlotImap> slot) {
  // The lock is held until the coroutine returns, so it covers the whole listing and no other
  // holder of this lock can use the session meanwhile.
  auto g = co_await slot->mutex.travar();
  if (!slot->sessao) co_return Erro::rede();
  co_return co_await com_prazo(listar_imap(*slot->sessao, "INBOX", 0, 50));
}

TEST_F(Slots, PrimeiraEntraSemNoopDepoisReusaComNoop) {
  ServidorImapFalso f(roteiro_padrao);
  Estado e;
  std::atomic<int> n{0};
  auto c = conta(f);
  auto s1 = rodar(sessao_imap_com(e, c, fonte(n, CredencialImap::Tipo::Senha, {std::string("p")})));
  ASSERT_TRUE(s1.ok());
  EXPECT_EQ(f.comandos(), V{"LOGIN \"u\" \"p\""});
  auto s2 = rodar(sessao_imap_com(e, c, fonte(n, CredencialImap::Tipo::Senha, {std::string("p")})));
  ASSERT_TRUE(s2.ok());
  // Both calls return the same slot object, and the second one adds just a NOOP to the log.
  EXPECT_EQ(s1->get(), s2->get());
  EXPECT_EQ(f.comandos(), (V{"LOGIN \"u\" \"p\"", "NOOP"}));
  // The second call was given its own source with the same counter; the count staying at 1 shows
  // that reuse never asks for the secret.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(f.conexoes(), 1);
}

TEST_F(Slots, SessaoDerrubadaOuLentaETrocada) {
  // Primeira conexão: o NOOP trava (passa do prazo). Segunda: fecha no NOOP. Terceira: normal.
  std::atomic<int> conexao{0};
  ServidorImapFalso f([&](ConexaoFalsa& c, const Comando& cmd) {
    // LOGIN marks the start of a new connection in this script, so the counter tells the NOOP
    // branches which connection they are on.
    if (cmd.texto.rfind("LOGIN", 0) == 0) ++conexao;
    if (cmd.texto == "NOOP" && conexao == 1) {
      c.travar();
      return false;
    }
    if (cmd.texto == "NOOP" && conexao == 2) return false;
    return roteiro_padrao(c, cmd);
  });
  Estado e;
  std::atomic<int> n{0};
  auto c = conta(f);
  auto src = fonte(n, CredencialImap::Tipo::Senha, {std::string("p")});
  ASSERT_TRUE(rodar(sessao_imap_com(e, c, src)).ok());
  // The NOOP of the first connection gets no answer and runs into the deadline, so this call opens
  // the second connection.
  ASSERT_TRUE(rodar(sessao_imap_com(e, c, src)).ok());
  // Here the NOOP finds the second connection closed by the server, and the third one is opened.
  auto s = rodar(sessao_imap_com(e, c, src));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(f.conexoes(), 3);
  // A returned slot is not enough: the listing proves that the session inside it works.
  EXPECT_TRUE(rodar(listar_no_slot(*s)).ok());
}

TEST_F(Slots, OperacaoEstouradaDeixaASessaoNoSlotEONoopDecide) {
  std::atomic<int> logins{0};
  ServidorImapFalso f([&](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto.rfind("LOGIN", 0) == 0) ++logins;
    // SELECT stalls during the first login only, so the same listing can succeed after the
    // reconnection.
    if (cmd.texto.rfind("SELECT", 0) == 0 && logins == 1) {
      c.travar();
      return false;
    }
    return roteiro_padrao(c, cmd);
  });
  Estado e;
  std::atomic<int> n{0};
  auto c = conta(f);
  auto src = fonte(n, CredencialImap::Tipo::Senha, {std::string("p")});
  auto s = rodar(sessao_imap_com(e, c, src));
  ASSERT_TRUE(s.ok());
  auto r = rodar(listar_no_slot(*s));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.erro().e(Erro::Tipo::Rede));
  // A timed-out operation does not clear the slot. The dead session stays there until the NOOP of
  // the next call fails and replaces it.
  EXPECT_TRUE((*s)->sessao.has_value());
  // O transporte foi fechado: a próxima chamada entra de novo e a operação funciona.
  auto s2 = rodar(sessao_imap_com(e, c, src));
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(logins, 2);
  EXPECT_TRUE(rodar(listar_no_slot(*s2)).ok());
}

TEST_F(Slots, OauthTentaDeNovoUmaVezSoComCredencial) {
  std::atomic<int> tentativas{0};
  std::atomic<int> recusar{1};
  ServidorImapFalso f([&](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto == "AUTHENTICATE XOAUTH2") {
      c.enviar("+ \r\n");
      // The client's answer to the continuation must be read here, or it would be taken for the
      // next command.
      c.linha();
      // With recusar at 1, the first attempt compares 0 < 1 and is refused; the second compares 1
      // < 1 and is accepted.
      if (tentativas++ < recusar)
        c.enviar(cmd.tag + " NO [AUTHENTICATIONFAILED] Invalid credentials\r\n");
      else
        ok(c, cmd);
      return true;
    }
    return roteiro_padrao(c, cmd);
  });
  auto c = conta(f, Autenticacao::Google);
  {
    Estado e;
    // The old token is placed in the cache beforehand, so that its removal after the refusal can
    // be seen.
    e.tokens_oauth.com([](auto& t) { t["c1"] = TokenOAuth{TextoSecreto("velho"), {}}; });
    std::atomic<int> n{0};
    auto s = rodar(sessao_imap_com(e, c, fonte(n, CredencialImap::Tipo::Token, {std::string("velho"), std::string("novo")})));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(n, 2);
    // The test's source never touches this map, so it is sessao_imap_com that dropped the refused
    // token.
    EXPECT_EQ(e.tokens_oauth.com([](auto& t) { return t.count("c1"); }), 0u);
  }
  {
    // Refresh também revogado: o erro da segunda tentativa volta, sem terceira.
    tentativas = 0;
    Estado e;
    std::atomic<int> n{0};
    auto s = rodar(sessao_imap_com(e, c, fonte(n, CredencialImap::Tipo::Token,
                                               {std::string("velho"), Erro::msg("Falhou o token.")})));
    ASSERT_FALSE(s.ok());
    // The caller sees the error of the second token request, not the server's earlier refusal.
    EXPECT_EQ(s.erro().texto(), "Falhou o token.");
    EXPECT_EQ(n, 2);
  }
  {
    // Conta com senha: Credencial sem segunda tentativa; o slot fica vazio.
    tentativas = 0;
    recusar = 100;
    ServidorImapFalso g([](ConexaoFalsa& cx, const Comando& cmd) {
      cx.enviar(cmd.tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
      return true;
    });
    Estado e;
    std::atomic<int> n{0};
    auto s = rodar(sessao_imap_com(e, conta(g), fonte(n, CredencialImap::Tipo::Senha, {std::string("p")})));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.erro().e(Erro::Tipo::Credencial));
    EXPECT_EQ(n, 1);
    // One command in the log means that a refused password is not sent twice.
    EXPECT_EQ(g.comandos().size(), 1u);
    // The slot entry is created even when the login fails; at() would throw if it were absent.
    auto slot = e.sessoes_imap.valor.at("c1");
    EXPECT_FALSE(slot->sessao.has_value());
  }
}

TEST_F(Slots, DuasChamadasDaMesmaContaSeEnfileiram) {
  ServidorImapFalso f(roteiro_padrao);
  Estado e;
  std::atomic<int> n{0};
  auto c = conta(f);
  auto src = fonte(n, CredencialImap::Tipo::Senha, {std::string("p")});
  // The worker threads must be running before the futures are waited on, since both tasks run on
  // their context.
  iniciar_trabalhadores();
  // The lambdas hold e, c and src by reference, so both futures must be collected before the test
  // ends.
  auto a = asio::co_spawn(contexto_trabalho(), [&]() -> Tarefa<bool> {
    auto s = co_await sessao_imap_com(e, c, src);
    co_return s.ok();
  }, asio::use_future);
  auto b = asio::co_spawn(contexto_trabalho(), [&]() -> Tarefa<bool> {
    auto s = co_await sessao_imap_com(e, c, src);
    co_return s.ok();
  }, asio::use_future);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  // Uma só entrada: a segunda esperou o slot e achou a sessão.
  EXPECT_EQ(f.conexoes(), 1);
  // Whichever task gets the slot first logs in and the other sends NOOP, so the log is the same in
  // either order.
  EXPECT_EQ(f.comandos(), (V{"LOGIN \"u\" \"p\"", "NOOP"}));
}

}  // namespace
