// Cliente SMTP contra o aiosmtpd: TLS implícito e STARTTLS, mecanismos, recusas antes do MAIL,
// bytes exatos com pontos dobrados, bytes injetados antes do TLS e o prazo por passo.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "comum/ambiente_teste.hpp"
#include "comum/par.hpp"
#include "comum/rodar.hpp"
#include "comum/smtp_teste.hpp"
#include "smtp/smtp.hpp"

using namespace qv;
using namespace qv::teste;

namespace {

// Porta que o cliente vê (465, 587...) levada à porta real do servidor pelo Ambiente.
void mapear(std::uint16_t vista, std::uint16_t real) {
  // Starts from a fresh environment on each call, so a mapping from an earlier test does not
  // remain. Both host names lead to the same port.
  Ambiente a = ambiente_teste();
  a.portas["smtp.teste.test:" + std::to_string(vista)] = real;
  a.portas["outro.teste.test:" + std::to_string(vista)] = real;
  definir_ambiente(a);
}

ConfigSmtp config(std::uint16_t porta, SegredoLogin::Tipo tipo = SegredoLogin::Tipo::Senha,
                  std::string segredo = "senha-smtp") {
  ConfigSmtp c;
  c.host = "smtp.teste.test";
  c.porta = porta;
  c.usuario = "ana@teste.test";
  c.segredo.tipo = tipo;
  c.segredo.texto = TextoSecreto(segredo);
  return c;
}

// The last line is a lone dot without CRLF, the hardest case for the end-of-data mark: unless it
// is doubled, the server would take it as the end and drop the dot.
const std::string MENSAGEM =
    "From: ana@teste.test\r\nTo: bia@teste.test\r\nSubject: pontos\r\n\r\n"
    ".\r\n"
    ".comeca com ponto\r\n"
    "..dois\r\n"
    "meio . da linha\r\n.";

// The second recipient is not named in the message text, so its RCPT can come from nowhere but the
// envelope.
Envelope envelope() { return {"ana@teste.test", {"bia@teste.test", "oculto@teste.test"}}; }

Vazio enviar(ConfigSmtp c, const std::string& msg = MENSAGEM) { return rodar(enviar_smtp(std::move(c), envelope(), msg)); }

std::vector<std::string> mecanismos_usados(const ServidorSmtp& s) {
  std::vector<std::string> r;
  for (const auto& e : s.eventos("auth")) r.push_back(e.value("mecanismo", ""));
  return r;
}

}  // namespace

TEST(SmtpPuro, MecanismosPontosESaudacao) {
  // The keyword and the mechanisms are matched without regard to case and returned in upper case;
  // the "AUTH=" form is accepted too. "AUTHX" shows that the keyword must end there, not just
  // begin the line.
  EXPECT_EQ(mecanismos_auth({"SIZE 100", "auth plain LOGIN", "AUTH=XOAUTH2", "AUTHX FOO", "8BITMIME"}),
            (std::vector<std::string>{"PLAIN", "LOGIN", "XOAUTH2"}));
  EXPECT_TRUE(mecanismos_auth({"AUTH"}).empty());
  using T = SegredoLogin::Tipo;
  // A password takes PLAIN before LOGIN whatever order the server lists them in, and a token goes
  // with XOAUTH2 alone. An empty string means that nothing fits.
  struct Caso {
    std::vector<std::string> of;
    T tipo;
    std::string esperado;
  } casos[] = {
      {{"LOGIN", "PLAIN", "XOAUTH2"}, T::Senha, "PLAIN"}, {{"LOGIN", "XOAUTH2"}, T::Senha, "LOGIN"},
      {{"XOAUTH2"}, T::Senha, ""},                        {{"PLAIN", "LOGIN"}, T::Token, ""},
      {{"PLAIN", "XOAUTH2"}, T::Token, "XOAUTH2"},        {{}, T::Senha, ""},
  };
  for (const auto& c : casos) EXPECT_EQ(escolher_mecanismo(c.of, c.tipo), c.esperado);

  // A line starting with a dot gets one more, so "..", already two dots, becomes three. The CRLF
  // at the end is reused and just ".\r\n" follows; text without one, as in the next case, gets it
  // first.
  EXPECT_EQ(com_pontos("a\r\n.b\r\n..\r\n"), "a\r\n..b\r\n...\r\n.\r\n");
  EXPECT_EQ(com_pontos(".x"), "..x\r\n.\r\n");
  EXPECT_EQ(com_pontos(""), "\r\n.\r\n");

  EXPECT_EQ(nome_saudacao("estacao-1.local"), "estacao-1.local");
  // A name with a non-ASCII character, a space or a line break is replaced as a whole by the
  // address literal, so it cannot add a command to the greeting.
  EXPECT_EQ(nome_saudacao("máquina"), "[127.0.0.1]");
  EXPECT_EQ(nome_saudacao("a b\r\nMAIL"), "[127.0.0.1]");
  EXPECT_EQ(erro_envio_smtp(Erro::rede()), Erro::msg("O servidor de envio recusou a mensagem."));
}

TEST(SmtpPar, TlsImplicitoNa465) {
  ServidorSmtp s({.modo = "implicito"});
  QV_EXIGIR_PAR(s.ok(), "aiosmtpd: " + s.erro());
  mapear(465, s.porta());
  auto r = enviar(config(465));
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  auto ehlos = s.eventos("ehlo");
  // One EHLO is enough here because the connection is encrypted before the first command.
  ASSERT_EQ(ehlos.size(), 1u);
  EXPECT_TRUE(s.eventos("starttls").empty());
  EXPECT_EQ(mecanismos_usados(s), std::vector<std::string>{"PLAIN"});
  ASSERT_EQ(s.mensagens().size(), 1u);
  // Linhas com "." no começo chegam idênticas; CRLF final acrescentado.
  EXPECT_EQ(s.mensagens()[0], MENSAGEM + "\r\n");
  auto rcpt = s.eventos("rcpt");
  ASSERT_EQ(rcpt.size(), 2u);
  EXPECT_EQ(rcpt[1]["para"], "oculto@teste.test");
  EXPECT_EQ(s.eventos("mail").at(0)["de"], "ana@teste.test");
}

TEST(SmtpPar, StarttlsEEhloDeNovo) {
  struct Caso {
    std::vector<std::string> mecs;
    std::string esperado;
  } casos[] = {{{"PLAIN", "LOGIN"}, "PLAIN"}, {{"LOGIN"}, "LOGIN"}};
  for (const auto& c : casos) {
    ServidorSmtp s({.modo = "starttls", .mecanismos = c.mecs});
    QV_EXIGIR_PAR(s.ok(), "aiosmtpd: " + s.erro());
    mapear(587, s.porta());
    auto r = enviar(config(587));
    ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
    auto ehlos = s.eventos("ehlo");
    // The session starts again after the upgrade: capabilities read in the clear no longer count,
    // so a second EHLO must be sent under TLS, and the mechanism is chosen from its answer.
    ASSERT_EQ(ehlos.size(), 2u);
    EXPECT_FALSE(ehlos[0]["tls"].get<bool>());
    EXPECT_TRUE(ehlos[1]["tls"].get<bool>());
    EXPECT_EQ(mecanismos_usados(s), std::vector<std::string>{c.esperado});
    ASSERT_EQ(s.mensagens().size(), 1u);
    EXPECT_EQ(s.mensagens()[0], MENSAGEM + "\r\n");
  }
}

TEST(SmtpPar, XOAuth2ComToken) {
  ServidorSmtp s({.modo = "starttls", .mecanismos = {"PLAIN", "XOAUTH2"}});
  QV_EXIGIR_PAR(s.ok(), "aiosmtpd: " + s.erro());
  mapear(587, s.porta());
  auto r = enviar(config(587, SegredoLogin::Tipo::Token, "token-de-acesso"));
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  EXPECT_EQ(mecanismos_usados(s), std::vector<std::string>{"XOAUTH2"});
  EXPECT_EQ(s.mensagens().size(), 1u);
  // Token recusado: o servidor manda o desafio de erro, o cliente responde e a troca falha.
  auto ruim = enviar(config(587, SegredoLogin::Tipo::Token, "velho"));
  EXPECT_FALSE(ruim.ok());
  // The same server handled both attempts, so a count still at 1 belongs to the first one and
  // shows that the second stopped before MAIL.
  EXPECT_EQ(s.eventos("mail").size(), 1u);
}

// Toda recusa acontece antes do MAIL: o servidor não vê remetente nem mensagem.
TEST(SmtpPar, RecusasAntesDoMail) {
  struct Caso {
    const char* nome;
    OpcoesSmtp op;
    std::uint16_t porta;
    ConfigSmtp cfg;
  } casos[] = {
      {"porta 587 sem STARTTLS", {.modo = "sem_starttls"}, 587, config(587)},
      {"nenhum AUTH anunciado", {.modo = "starttls", .mecanismos = {}}, 587, config(587)},
      {"nenhum AUTH na 465", {.modo = "implicito", .mecanismos = {}}, 465, config(465)},
      {"senha sem PLAIN nem LOGIN", {.modo = "starttls", .mecanismos = {"XOAUTH2"}}, 587, config(587)},
      {"token sem XOAUTH2", {.modo = "starttls"}, 587, config(587, SegredoLogin::Tipo::Token, "token-de-acesso")},
      {"senha errada", {.modo = "starttls"}, 587, config(587, SegredoLogin::Tipo::Senha, "errada")},
      {"certificado de outro nome", {.modo = "implicito", .host = "outro.teste.test"}, 465, config(465)},
  };
  // Not const, because each configuration is moved into the send call and is used once.
  for (auto& c : casos) {
    ServidorSmtp s(c.op);
    QV_EXIGIR_PAR(s.ok(), "aiosmtpd: " + s.erro());
    mapear(c.porta, s.porta());
    auto r = enviar(std::move(c.cfg));
    EXPECT_FALSE(r.ok()) << c.nome;
    EXPECT_TRUE(s.eventos("mail").empty()) << c.nome;
    EXPECT_TRUE(s.mensagens().empty()) << c.nome;
  }
}

// Bytes em claro colados na resposta do STARTTLS são descartados: depois do TLS vale só o
// que veio cifrado (o falso põe "250 AUTH NADA" ali; lido como EHLO, não haveria mecanismo).
TEST(SmtpPar, DescartaBytesAntesDoTls) {
  ServidorSmtp s({.modo = "injecao"});
  QV_EXIGIR_PAR(s.ok(), "falso SMTP: " + s.erro());
  mapear(587, s.porta());
  auto r = enviar(config(587));
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  // The second EHLO shows that the client asked again under TLS and did not take the early bytes
  // for its answer.
  EXPECT_EQ(s.eventos("ehlo").size(), 2u);
  EXPECT_EQ(s.mensagens().size(), 1u);
}

// Servidor que aceita o TCP e nunca fala: o passo estoura e o transporte fecha.
TEST(SmtpPrazo, PassoSemRespostaFalha) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays at zero, so the system picks a free one, which getsockname reads back once bind
  // has run.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No accept is called: the kernel completes the connection from the backlog, so the client
  // connects and then waits for a greeting that does not come.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  mapear(587, ntohs(a.sin_port));
  auto c = config(587);
  // A short limit keeps the test quick, since the full time has to pass before the step fails.
  c.prazo = std::chrono::milliseconds(300);
  auto r = enviar(std::move(c));
  ASSERT_FALSE(r.ok());
  // Checking the text separates an expired wait from a refused connection, which would also fail.
  EXPECT_NE(r.erro().texto().find("prazo"), std::string::npos) << r.erro().texto();
  close(fd);
}
