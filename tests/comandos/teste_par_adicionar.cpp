// adicionar_conta: recusas antes de qualquer rede, entradas reais no dovecot (senha e XOAUTH2
// com introspecção), o cofre real e contas.json.
#include <gtest/gtest.h>

#include <thread>

#include "cenario_contas.hpp"
#include "comandos/contas_cmds.hpp"
#include "comum/ambiente_teste.hpp"
#include "comum/dovecot.hpp"
#include "comum/introspeccao.hpp"
#include "comum/navegador_falso.hpp"
#include "comum/oauth_falso.hpp"
#include "comum/rodar.hpp"
#include "imap/servidor_falso.hpp"
#include "lib/ambiente.hpp"

using namespace qv;
using namespace qv::teste;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The comma operator runs xdg_proprio() while this file's globals are being initialised, before a
// test body can start. The bool exists only to give that call a place to run.
const bool xdg = (xdg_proprio(), true);

const Conta Q = conta_teste("q-principal", TipoConta::Quorvel, "q@quorvel.test", true);

// Builds a request that passes the form checks, so each case spoils only the field it is about.
// The port stays 993 because the command refuses others; apontar() is what diverts that port to a
// local server.
NovaImap outro(std::string email, std::string senha = "senha-da-ana", std::string host = "imap.teste.test") {
  NovaImap n;
  n.provedor = "outro";
  n.email = std::move(email);
  n.senha = TextoSecreto(senha);
  n.imap_host = std::move(host);
  n.imap_porta = 993;
  n.smtp_host = "smtp.teste.test";
  n.smtp_porta = 465;
  return n;
}

// Ambiente com as máquinas de teste apontadas para as portas dadas.
void apontar(std::map<std::string, std::uint16_t> portas) {
  // Starts from ambiente_teste() rather than from the environment in force, then replaces the
  // current one whole.
  Ambiente a = ambiente_teste();
  // The Gmail host is a real public name, so it is pinned to loopback to keep these tests on this
  // machine.
  a.resolver["imap.gmail.com"] = "127.0.0.1";
  // Todas as máquinas daqui são pedidas na porta 993.
  for (const auto& [maquina, porta] : portas) a.portas[maquina + ":993"] = porta;
  definir_ambiente(a);
}

// Port 0 lets the system pick a free port. The acceptor closes on return, so a later connection to
// that port finds no listener.
std::uint16_t porta_fechada() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A success becomes "(sucesso)", so a case that wrongly passes shows up as a text mismatch instead
// of reading an error that does not exist.
std::string erro_de(const Resultado<json>& r) { return r.ok() ? "(sucesso)" : exibir_erro(r.erro()); }

}  // namespace

TEST(AdicionarConta, RecusasSemNenhumaConexao) {
  // Qualquer conexão ao IMAP cairia neste servidor e seria contada.
  ServidorImapFalso falso(roteiro_padrao);
  // Both host names lead to the counting server, so a Gmail attempt would be noticed as well as
  // one to the typed host.
  apontar({{"imap.teste.test", falso.porta()}, {"imap.gmail.com", falso.porta()}});
  std::vector<Conta> doze;
  doze.push_back(Q);
  // Q plus c1 to c11 makes exactly twelve accounts, the limit itself, so one more has to be
  // refused.
  for (int i = 1; i < 12; ++i) doze.push_back(conta_teste("c" + std::to_string(i), TipoConta::Imap, "c" + std::to_string(i) + "@x.test"));
  auto sem_principal = conta_teste("s", TipoConta::Imap, "s@x.test");

  // Takes the request by value, applies the change to that copy and returns it, which lets each
  // table row state only its difference.
  auto com = [](NovaImap n, auto f) {
    f(n);
    return n;
  };
  struct Caso {
    std::vector<Conta> contas;
    NovaImap n;
    std::string erro;
  } casos[] = {
      {{Q}, com(outro("a@teste.test"), [](NovaImap& n) { n.provedor = "Gmail"; }), "Provedor desconhecido."},
      {{Q}, outro("sem-arroba"), "Digite um e-mail válido."},
      {{Q, conta_teste("a", TipoConta::Imap, "ana@teste.test")}, outro("  ANA@Teste.TEST "), "Esta conta já está conectada."},
      {doze, outro("c1@X.test"), "Esta conta já está conectada."},
      {doze, outro("nova@x.test"), "Limite de 12 contas no app."},
      {{}, outro("nova@x.test"), "Conecte primeiro a sua caixa do Quorvel Mail. As outras contas entram depois."},
      {{sem_principal}, outro("nova@x.test"), "Conecte primeiro a sua caixa do Quorvel Mail. As outras contas entram depois."},
      {{Q}, com(outro("a@teste.test"), [](NovaImap& n) { n.imap_porta = 143; n.smtp_porta = 25; }), "Use IMAP com TLS (porta 993)."},
      {{Q}, com(outro("a@teste.test"), [](NovaImap& n) { n.smtp_porta = 25; }), "Use SMTP na porta 465 (TLS) ou 587 (STARTTLS)."},
      {{Q}, com(outro("a@teste.test"), [](NovaImap& n) { n.smtp_host = "127.0.0.1"; }), "Servidor de saída (SMTP) inválido."},
      {{Q}, com(outro("a@teste.test"), [](NovaImap& n) { n.smtp_host = " LOCALHOST "; }), "Servidor de saída (SMTP) inválido."},
      {{Q}, com(outro("a@teste.test"), [](NovaImap& n) { n.smtp_host = "a_b.com"; }), "Servidor de saída (SMTP) inválido."},
      {{Q}, com(outro("a@teste.test"), [](NovaImap& n) { n.provedor = "gmail"; n.senha = TextoSecreto(""); n.imap_porta = 1; }),
       "Digite a senha de app da conta."},
      {{Q}, com(outro("a@teste.test"), [](NovaImap& n) { n.provedor = "outlook"; }),
       "A entrada com a conta da Microsoft chega na próxima versão do app."},
      {{Q}, outro("a@teste.test", "", "imap.teste.test"), "Digite a senha de app da conta."},
      {{Q}, outro("a@teste.test", "x", "LocalHost"), "Servidor IMAP inválido."},
  };
  for (auto& c : casos) {
    // Each case gets its own scenario, so accounts from one row can't affect the next. The
    // accounts are not moved out of the row because their count is compared below.
    CenarioContas cen(c.contas);
    auto r = rodar(cmd_adicionar_conta(*cen.e, std::move(c.n)));
    EXPECT_EQ(erro_de(r), c.erro);
    EXPECT_EQ(cen.contas().size(), c.contas.size());
    // Empty text means that the refusal did not write contas.json at all, not even with unchanged
    // content.
    EXPECT_EQ(cen.arquivo(), "");
  }
  EXPECT_EQ(falso.conexoes(), 0);
}

TEST(AdicionarConta, EntradasReaisNoDovecot) {
  QV_EXIGIR_COFRE();
  OpcoesDovecot o;
  // The second user's password is two spaces. It serves the last part of this test, which checks
  // that a password is not trimmed.
  o.usuarios = {{"ana@teste.test", "senha-da-ana"}, {"login-ana", "  "}};
  Dovecot dv(o);
  QV_EXIGIR_PAR(dv.ok(), "dovecot: " + dv.erro());
  // outro.teste.test reaches the same dovecot as the good host, so the name checked against the
  // certificate is the only difference between the two.
  apontar({{"imap.teste.test", dv.porta()}, {"outro.teste.test", dv.porta()}, {"estranho.teste.test", porta_fechada()}});

  CenarioContas cen({Q});
  // Senha errada, porta fechada, certificado de outro nome: nada fica.
  struct Caso {
    NovaImap n;
    std::string erro;
  } falhas[] = {
      {outro("ana@teste.test", "errada"), "E-mail ou senha incorretos."},
      {outro("ana@teste.test", "senha-da-ana", "estranho.teste.test"), "Sem conexão com o servidor de e-mail. Confira a internet."},
      {outro("ana@teste.test", "senha-da-ana", "outro.teste.test"), "Não foi possível abrir uma conexão segura com o servidor IMAP."},
  };
  // The three failures share one scenario, so an account or secret left by one of them would still
  // be seen after the next.
  for (auto& f : falhas) {
    EXPECT_EQ(erro_de(rodar(cmd_adicionar_conta(*cen.e, std::move(f.n)))), f.erro);
    EXPECT_EQ(cen.contas().size(), 1u);
    cen.sem_orfaos();
  }

  auto n = outro("  ANA@Teste.TEST ");
  n.nome = std::string(200, 'n');
  auto r = rodar(cmd_adicionar_conta(*cen.e, std::move(n)));
  ASSERT_TRUE(r.ok()) << erro_de(r);
  auto contas = cen.contas();
  ASSERT_EQ(contas.size(), 2u);
  const auto& c = contas[1];
  // The whole object is compared, so an extra field in the reply, such as a host or a password,
  // would fail here.
  EXPECT_EQ(*r, json({{"id", c.id}, {"tipo", "imap"}, {"email", "ana@teste.test"}, {"nome", std::string(120, 'n')},
                      {"principal", false}, {"provedor", "outro"}}));
  // A textual UUID has 36 characters, and the digit at index 14 is its version, here 4 for a
  // random one.
  EXPECT_EQ(c.id.size(), 36u);
  EXPECT_EQ(c.id[14], '4');
  EXPECT_EQ(c.usuario, "ana@teste.test");
  EXPECT_EQ(c.imap_host, "imap.teste.test");
  EXPECT_EQ(c.smtp_host, "smtp.teste.test");
  EXPECT_EQ(c.autenticacao, Autenticacao::Senha);
  EXPECT_FALSE(c.app_id.has_value());
  EXPECT_EQ(cen.modo(), 0600u);
  auto arq = json::parse(cen.arquivo());
  EXPECT_EQ(arq["contas"][1]["email"], "ana@teste.test");
  // The password must not appear anywhere in the file text. The vault entry under the account id,
  // read next, is where it belongs.
  EXPECT_EQ(cen.arquivo().find("senha-da-ana"), std::string::npos);
  auto seg = ler_segredo(c.id);
  ASSERT_TRUE(seg.ok());
  EXPECT_EQ(seg->ver(), "senha-da-ana");
  // A sessão do teste não entra nos slots.
  EXPECT_TRUE(cen.e->sessoes_imap.valor.empty());
  cen.sem_orfaos();

  // Usuário à parte e senha só de espaços (enviada como digitada).
  auto n2 = outro("outra@teste.test", "  ");
  // The login name is trimmed, unlike the password. With no name given, the address becomes the
  // display name.
  n2.usuario = " login-ana ";
  auto r2 = rodar(cmd_adicionar_conta(*cen.e, std::move(n2)));
  ASSERT_TRUE(r2.ok()) << erro_de(r2);
  EXPECT_EQ(cen.contas().back().usuario, "login-ana");
  EXPECT_EQ(cen.contas().back().nome, "outra@teste.test");
  cen.sem_orfaos();
}

TEST(AdicionarConta, OAuthDoNavegadorAoXoauth2) {
  QV_EXIGIR_COFRE();
  Introspeccao intro;
  // Dovecot asks this service who a token belongs to, so the token only logs in as the address
  // registered here.
  intro.aceitar("token-da-bia", "bia@teste.test");
  OpcoesDovecot o;
  o.usuarios = {{"bia@teste.test", "nao-usada"}, {"bia2@gmail.com", "nao-usada"}};
  o.host = "imap.gmail.com";
  o.introspeccao_oauth2 = intro.url();
  Dovecot dv(o);
  QV_EXIGIR_PAR(dv.ok(), "dovecot: " + dv.erro());
  apontar({{"imap.gmail.com", dv.porta()}});
  ProvedorOAuthFalso prov("google");
  // The id_token carries a different address from the one typed, in mixed case. The account must
  // take this one, lowercased.
  prov.responder(200, json({{"access_token", "token-da-bia"},
                            {"refresh_token", "renovacao-da-bia"},
                            {"expires_in", 30},
                            {"id_token", id_token({{"email", "Bia@Teste.TEST"}})}})
                          .dump());
  NavegadorFalso nav;

  // Roda o comando e faz o papel do navegador; devolve o resultado.
  auto entrar = [&](CenarioContas& cen, std::string email) {
    NovaImap n = outro(email, "");
    n.provedor = "gmail";
    std::optional<Resultado<json>> r;
    // The command needs its own thread because it does not finish until the redirect reaches its
    // local port, and this thread has to send that redirect.
    std::thread t([&] { r = rodar(cmd_adicionar_conta(*cen.e, std::move(n))); });
    auto url = nav.proxima_url();
    // With no URL there is nothing to answer, so the code goes straight to the join and the
    // command's own error is what the caller sees.
    if (url) {
      auto pares = ler_formulario(url->substr(url->find('?') + 1));
      // The fake provider learns the PKCE challenge and redirect address before the code is
      // delivered, since the command can exchange the code as soon as it arrives.
      prov.autorizacao(pares["code_challenge"], pares["redirect_uri"]);
      // Seventeen characters cover the scheme, a nine-character loopback host and the colon (7 + 9
      // + 1). stoi stops at the first non-digit, so a path after the port does no harm.
      auto porta = static_cast<std::uint16_t>(std::stoi(pares["redirect_uri"].substr(17)));
      // The code decodes to "codigo/+ de teste", which exercises both percent escapes and plus
      // signs as spaces. The state goes back as it was received.
      pedir_local(porta, "GET /?code=codigo%2F%2B+de+teste&state=" + pares["state"] + " HTTP/1.1\r\n\r\n");
    }
    t.join();
    return std::move(*r);
  };

  CenarioContas cen({Q});
  // Taken before the command starts, so it is a firm lower bound for the expiry checked below.
  auto antes = std::chrono::system_clock::now();
  auto r = entrar(cen, "digitada@gmail.com");
  ASSERT_TRUE(r.ok()) << erro_de(r);
  auto c = cen.contas().back();
  EXPECT_EQ(c.email, "bia@teste.test");
  EXPECT_EQ(c.usuario, "bia@teste.test");
  EXPECT_EQ(c.autenticacao, Autenticacao::Google);
  EXPECT_EQ(c.imap_host, "imap.gmail.com");
  EXPECT_EQ(ler_segredo(c.id)->ver(), "renovacao-da-bia");
  auto tok = cen.e->tokens_oauth.com([&](auto& m) { return m.at(c.id); });
  EXPECT_EQ(tok.acesso.ver(), "token-da-bia");
  // expires_in 30 sobe para 60.
  EXPECT_GE(tok.expira, antes + 59s);
  EXPECT_LE(tok.expira, std::chrono::system_clock::now() + 61s);
  // At least one lookup shows that the login used the token and not the unused password.
  EXPECT_GE(intro.consultas(), 1);
  cen.sem_orfaos();

  // O provedor devolve um endereço já conectado: recusa depois da entrada, sem entrada no cofre
  // e sem token guardado.
  CenarioContas dup({Q, conta_teste("b", TipoConta::Imap, "bia@teste.test")});
  // The typed address is new and passes the first check. The provider's earlier answer still
  // applies, so the duplicate only appears once it returns Bia's address.
  auto r2 = entrar(dup, "nova@gmail.com");
  EXPECT_EQ(erro_de(r2), "Esta conta já está conectada.");
  EXPECT_EQ(dup.contas().size(), 2u);
  EXPECT_TRUE(dup.e->tokens_oauth.com([](auto& m) { return m.empty(); }));
  // The first scenario's secret is still in the vault, so its id is passed along.
  dup.sem_orfaos({c.id});

  // Endereço do provedor inválido: fica o digitado.
  prov.responder(200, json({{"access_token", "token-da-bia"}, {"refresh_token", "r"},
                            {"id_token", id_token({{"email", "sem arroba"}})}}).dump());
  // The token now belongs to bia2, so this login only works if the command falls back to the typed
  // address, trimmed and lowercased.
  intro.aceitar("token-da-bia", "bia2@gmail.com");
  CenarioContas inv({Q});
  auto r3 = entrar(inv, " Bia2@Gmail.com");
  ASSERT_TRUE(r3.ok()) << erro_de(r3);
  EXPECT_EQ(inv.contas().back().email, "bia2@gmail.com");
  inv.sem_orfaos({c.id});
}

TEST(AdicionarConta, DuasAoMesmoTempoParaOMesmoEndereco) {
  QV_EXIGIR_COFRE();
  Dovecot dv;
  QV_EXIGIR_PAR(dv.ok(), "dovecot: " + dv.erro());
  apontar({{"imap.teste.test", dv.porta()}});
  CenarioContas cen({Q});
  std::optional<Resultado<json>> r1, r2;
  std::thread t1([&] { r1 = rodar(cmd_adicionar_conta(*cen.e, outro("ana@teste.test"))); });
  // The different letter case makes the final duplicate check compare normalised addresses, not
  // the typed text.
  std::thread t2([&] { r2 = rodar(cmd_adicionar_conta(*cen.e, outro("ANA@teste.test"))); });
  t1.join();
  t2.join();
  // As duas passam da primeira verificação; só uma entra, a outra é recusada e apaga o seu segredo.
  EXPECT_NE(r1->ok(), r2->ok()) << erro_de(*r1) << " / " << erro_de(*r2);
  EXPECT_EQ(r1->ok() ? erro_de(*r2) : erro_de(*r1), "Esta conta já está conectada.");
  EXPECT_EQ(cen.contas().size(), 2u);
  cen.sem_orfaos();
}
