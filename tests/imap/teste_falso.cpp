// Contra o servidor falso: prazos, saudações, TLS derrubado, fallbacks e respostas fora de hora.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "comum/ambiente_teste.hpp"
#include "comum/ca.hpp"
#include "comum/rodar.hpp"
#include "imap/imap.hpp"
#include "imap/interno.hpp"
#include "imap/protocolo.hpp"
#include "servidor_falso.hpp"

using namespace qv;
using namespace qv::teste;
using Modo = ServidorImapFalso::Modo;
using V = std::vector<std::string>;

namespace {

// The text logged when entrar() uses its defaults, with the tag already removed. Changing the
// default user or password means changing this too.
const std::string LOGIN = "LOGIN \"u\" \"p\"";
const std::string ITENS = " (UID FLAGS INTERNALDATE BODY.PEEK[HEADER])";

// The environment is set once for the suite, not before each test, so a test that changes the time
// limits has to put the 700 ms ones back before it ends.
class Falso : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { definir_ambiente(ambiente_teste(prazos_curtos(std::chrono::milliseconds(700)))); }
  static CredencialImap senha(const std::string& s = "p") { return {CredencialImap::Tipo::Senha, TextoSecreto(s)}; }
  static Resultado<SessaoImap> entrar(ServidorImapFalso& f, CredencialImap c = senha(), std::string u = "u") {
    return rodar(conectar_imap(f.host(), f.porta(), u, std::move(c)));
  }
  // Logs in and then clears the command log, so comandos() starts with the first command after
  // LOGIN. EXPECT is used because ASSERT needs a function that returns void.
  static SessaoImap sessao(ServidorImapFalso& f) {
    auto s = entrar(f);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : depurar_erro(s.erro()));
    f.limpar();
    return std::move(s).valor();
  }
  static bool comeca(const Comando& c, const std::string& p) { return c.texto.rfind(p, 0) == 0; }
};

// Builds one complete FETCH response. The number in braces must be the exact byte count of the
// header text, blank line included, or the client would look for the closing parenthesis in the
// wrong place: subject "nova" gives 9 + 4 + 4 = 17, sent as {17}.
std::string fetch_cab(unsigned seq, unsigned uid, const std::string& assunto,
                      const std::string& data = " 5-Mar-2024 09:15:00 -0300") {
  std::string cab = "Subject: " + assunto + "\r\n\r\n";
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS (\\Seen) INTERNALDATE \"" + data +
         "\" BODY[HEADER] {" + std::to_string(cab.size()) + "}\r\n" + cab + ")\r\n";
}

TEST_F(Falso, CadaPrazoDaEntradaDaRede) {
  // Prazos bem separados por etapa: cada travada tem de cair no prazo da sua etapa. As margens
  // só distinguem um prazo do outro (não medem velocidade).
  using std::chrono::milliseconds;
  // The distinct values, 300 ms for TLS, 6000 ms for the login stage and a base of 700 ms, let the
  // elapsed time tell which limit fired.
  Prazos p = prazos_curtos(milliseconds(700));
  p.imap_tls = milliseconds(300);
  p.imap_entrada = milliseconds(6000);
  definir_ambiente(ambiente_teste(p));
  auto cronometrar = [](ServidorImapFalso& f) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = entrar(f);
    auto ms = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(r.erro().e(Erro::Tipo::Rede)) << depurar_erro(r.erro());
    }
    return ms;
  };
  {
    ServidorImapFalso f(roteiro_padrao, "", Modo::SemTls);
    auto ms = cronometrar(f);
    // The floor sits just under the 300 ms TLS limit and the ceiling under the 6000 ms login
    // limit, so a handshake stall that waited for the later limit would fail here.
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 5000);
  }
  {
    // TLS feito, mas nem saudação nem resposta ao LOGIN.
    ServidorImapFalso f([](ConexaoFalsa& c, const Comando&) { c.travar(); return false; }, "");
    auto ms = cronometrar(f);
    EXPECT_GE(ms, 5500);
    EXPECT_LT(ms, 15000);
    // LOGIN is in the log although the server never greeted: the client sends it without waiting
    // for the greeting.
    EXPECT_EQ(f.comandos(), V{LOGIN});
  }
  definir_ambiente(ambiente_teste(prazos_curtos(milliseconds(700))));
}

TEST_F(Falso, PrazoDoTcpDaRede) {
  // Porta que escuta com a fila de aceitação cheia: o SYN seguinte fica sem resposta.
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acc.open(ep.protocol());
  acc.bind(ep);
  // A backlog of 0 leaves room for very few pending connections, and nothing in this test calls
  // accept, so the loop below fills the queue and it stays full.
  acc.listen(0);
  std::uint16_t porta = acc.local_endpoint().port();
  std::vector<int> enchimento;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(porta);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    enchimento.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  auto r = rodar(conectar_imap("imap.teste.test", porta, "u", senha()));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Closed before the ASSERT, which leaves the function on failure and would skip the close.
  for (int fd : enchimento) ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.erro().e(Erro::Tipo::Rede));
  // O prazo do TCP (700 ms aqui), não o do sistema.
  EXPECT_GE(ms, 650);
  EXPECT_LT(ms, 20000);
}

TEST_F(Falso, HostQueNaoServeAoTlsNemChegaAoTcp) {
  ServidorImapFalso f(roteiro_padrao);
  for (std::string h : {"2130706433", "0x7f.1", "1.2.3", "a..b", "-a.teste.test", "a.", "localhost", "127.0.0.1"}) {
    auto r = rodar(conectar_imap(h, f.porta(), "u", senha()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erro().texto(), "Servidor IMAP inválido.") << h;
  }
  // The error text alone would not show when the refusal came; zero accepted connections shows it
  // came before TCP.
  EXPECT_EQ(f.conexoes(), 0);
}

TEST_F(Falso, CertificadoDeOutraCaFalhaNoTls) {
  ServidorImapFalso f(roteiro_padrao, "* OK", Modo::Normal, "imap.teste.test", &ca_estranha());
  auto r = entrar(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro().texto(), "Não foi possível abrir uma conexão segura com o servidor IMAP.");
  // No command logged means the password was not sent over the unverified connection.
  EXPECT_TRUE(f.comandos().empty());
}

TEST_F(Falso, ResetNoTlsESaudacoes) {
  {
    ServidorImapFalso f(roteiro_padrao, "", Modo::ResetNoTls);
    auto r = entrar(f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erro().texto(), "Não foi possível abrir uma conexão segura com o servidor IMAP.");
  }
  {
    ServidorImapFalso f([](ConexaoFalsa&, const Comando&) { return false; }, "* BYE vá embora");
    auto r = entrar(f);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.erro().e(Erro::Tipo::Rede));
  }
  {
    // PREAUTH não muda nada: o LOGIN vai do mesmo jeito, e nada depois dele.
    ServidorImapFalso f(roteiro_padrao, "* PREAUTH já autenticado");
    ASSERT_TRUE(entrar(f).ok());
    EXPECT_EQ(f.comandos(), V{LOGIN});
  }
}

TEST_F(Falso, PrazoDeOperacaoFechaOTransporte) {
  // O SELECT responde tarde demais: a resposta velha nunca pode ser lida pelo próximo comando.
  ServidorImapFalso f([](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto.rfind("SELECT", 0) == 0) {
      // Sleeps past the suite's 700 ms limit, so the client has given up by the time this complete
      // and valid answer goes out.
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      c.enviar("* 9 EXISTS\r\n" + cmd.tag + " OK atrasado\r\n");
      return true;
    }
    return roteiro_padrao(c, cmd);
  });
  auto s = sessao(f);
  auto r = rodar(com_prazo(listar_imap(s, "INBOX", 0, 50)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.erro().e(Erro::Tipo::Rede));
  // Closing the session is what keeps the late reply away from the next command. The second list
  // then fails without sending anything, which the single SELECT in the log confirms.
  EXPECT_FALSE(s.aberta());
  auto depois = rodar(com_prazo(listar_imap(s, "INBOX", 0, 50)));
  ASSERT_FALSE(depois.ok());
  EXPECT_TRUE(depois.erro().e(Erro::Tipo::Rede));
  EXPECT_EQ(f.comandos(), V{"SELECT \"INBOX\""});
}

// roteiro_padrao answers BAD to UID MOVE and UID EXPUNGE, which pushes the client down its
// fallback path: copy, flag as deleted, try to expunge by UID, then look at what else is flagged.
// Plain EXPUNGE removes every flagged message, so it is sent only when the flagged set is exactly
// the moved one.
TEST_F(Falso, MoverSemMoveESemUidplus) {
  for (bool outro_apagado : {false, true}) {
    ServidorImapFalso f([&](ConexaoFalsa& c, const Comando& cmd) {
      if (comeca(cmd, "UID COPY") || comeca(cmd, "UID STORE") || cmd.texto == "EXPUNGE") {
        ok(c, cmd);
      } else if (cmd.texto == "UID SEARCH DELETED") {
        // With 5 and 7 being moved, "5 8 7" shows that UID 8 was flagged by someone else, so the
        // client must stop; "7 5" is the same set in another order and lets EXPUNGE go out.
        c.enviar(outro_apagado ? "* SEARCH 5 8 7\r\n" : "* SEARCH 7 5\r\n");
        ok(c, cmd);
      } else {
        return roteiro_padrao(c, cmd);
      }
      return true;
    });
    auto s = sessao(f);
    auto r = rodar(com_prazo(mover_imap(s, "INBOX", {"5", "07"}, "Arq\"uivo")));
    ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
    V esperado = {"SELECT \"INBOX\"",
                  "UID MOVE 5,7 \"Arq\\\"uivo\"",
                  "UID COPY 5,7 \"Arq\\\"uivo\"",
                  "UID STORE 5,7 +FLAGS (\\Deleted)",
                  "UID EXPUNGE 5,7",
                  "UID SEARCH DELETED"};
    if (!outro_apagado) esperado.push_back("EXPUNGE");
    EXPECT_EQ(f.comandos(), esperado);
  }
}

TEST_F(Falso, ListaVaziaENomeRuimNaoMandamComando) {
  ServidorImapFalso f(roteiro_padrao);
  auto s = sessao(f);
  EXPECT_EQ(rodar(mover_imap(s, "INBOX", {}, "Arquivo")).erro().texto(), "Nada selecionado.");
  EXPECT_EQ(rodar(apagar_de_vez(s, "INBOX", {})).erro().texto(), "Nada selecionado.");
  // The empty selection is noticed only after the folder is opened, hence one SELECT per call,
  // even though INBOX is already open for the second.
  EXPECT_EQ(f.comandos(), (V{"SELECT \"INBOX\"", "SELECT \"INBOX\""}));
  f.limpar();
  // Sent as is, the line break in the name would end the command and the server would run the rest
  // as a separate DELETE. The destination is checked before even the SELECT of INBOX.
  EXPECT_EQ(rodar(mover_imap(s, "INBOX", {"1"}, "A\r\nA9 DELETE INBOX")).erro().texto(), "Pasta inválida.");
  auto r = rodar(listar_imap(s, "INBOX\r\nA9 DELETE INBOX", 0, 50));
  EXPECT_EQ(r.erro().texto(), "O servidor IMAP recusou o pedido.");
  EXPECT_TRUE(f.comandos().empty());
  // Aspas no nome: um só SELECT, com as aspas escapadas.
  auto x = rodar(listar_imap(s, "a\" DELETE \"b", 0, 50));
  EXPECT_EQ(f.comandos().at(0), "SELECT \"a\\\" DELETE \\\"b\"");
}

TEST_F(Falso, BuscaComCharsetRecusadoDobraOTermo) {
  ServidorImapFalso f([](ConexaoFalsa& c, const Comando& cmd) {
    // This branch has to come before the next one, since "UID SEARCH CHARSET" also begins with
    // "UID SEARCH". It refuses the charset, and the client retries with the accent removed and no
    // CHARSET.
    if (cmd.texto.rfind("UID SEARCH CHARSET", 0) == 0) {
      c.enviar(cmd.tag + " NO [BADCHARSET (US-ASCII)] sem UTF-8\r\n");
    } else if (cmd.texto.rfind("UID SEARCH", 0) == 0) {
      // UID 3 appears twice and must count once: total 2, asked for as 9,3.
      c.enviar("* SEARCH 3 9 3\r\n");
      ok(c, cmd);
    } else if (cmd.texto.rfind("UID FETCH", 0) == 0) {
      c.enviar("* 1 FETCH (FLAGS (\\Seen))\r\n");  // não pedido
      c.enviar(fetch_cab(1, 3, "velha", " 1-Jan-2020 00:00:00 +0000"));
      c.enviar(fetch_cab(2, 9, "nova"));
      c.enviar(fetch_cab(3, 44, "não pedida"));
      ok(c, cmd);
    } else {
      return roteiro_padrao(c, cmd);
    }
    return true;
  });
  auto s = sessao(f);
  auto r = rodar(com_prazo(buscar_imap(s, "INBOX", "José", 0, 50)));
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  EXPECT_EQ(r->total, 2u);
  ASSERT_EQ(r->itens.size(), 2u);
  EXPECT_EQ(r->itens[0].assunto, "nova");
  EXPECT_EQ(r->itens[1].assunto, "velha");
  EXPECT_EQ(f.comandos(), (V{"SELECT \"INBOX\"",
                             "UID SEARCH CHARSET UTF-8 OR OR FROM \"José\" SUBJECT \"José\" TEXT \"José\"",
                             "UID SEARCH OR OR FROM \"Jose\" SUBJECT \"Jose\" TEXT \"Jose\"", "UID FETCH 9,3" + ITENS}));

  // A pasta segue selecionada: as buscas seguintes vão sem SELECT.
  f.limpar();
  // A Cyrillic term has no plain ASCII form, so after the refusal there is no second SEARCH, and
  // the result is an empty page, not an error.
  auto cir = rodar(com_prazo(buscar_imap(s, "INBOX", "Привет", 0, 50)));
  ASSERT_TRUE(cir.ok());
  EXPECT_EQ(cir->total, 0u);
  EXPECT_EQ(f.comandos().size(), 1u);

  // ASCII: um só SEARCH, sem charset; injeção fica dentro das aspas e CR/LF some.
  f.limpar();
  // Position 5 is past the 2 matches, so no FETCH follows the SEARCH.
  ASSERT_TRUE(rodar(buscar_imap(s, "INBOX", "x\" ALL \"\r\nA9 LOGOUT", 5, 50)).ok());
  EXPECT_EQ(f.comandos(), (V{"UID SEARCH OR OR FROM \"x\\\" ALL \\\"A9 LOGOUT\" SUBJECT \"x\\\" ALL \\\"A9 LOGOUT\" "
                             "TEXT \"x\\\" ALL \\\"A9 LOGOUT\""}));
}

TEST_F(Falso, PaginaDaBuscaPorUidDecrescente) {
  ServidorImapFalso f([](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto.rfind("UID SEARCH", 0) == 0) {
      std::string r = "* SEARCH";
      for (int u = 1; u <= 250; ++u) r += " " + std::to_string(u);
      c.enviar(r + " 250 1\r\n");  // repetidos contam uma vez
      ok(c, cmd);
      return true;
    }
    return roteiro_padrao(c, cmd);
  });
  auto s = sessao(f);
  // Returns the FETCH that a page request caused, or an empty string when the last command was the
  // SEARCH, meaning that no page was fetched. The total has to stay 250 whatever the position.
  auto fetch_de = [&](std::uint64_t pos, std::uint32_t lim) {
    f.limpar();
    auto r = rodar(buscar_imap(s, "INBOX", "a", pos, lim));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r->total, 250u);
    auto cmds = f.comandos();
    return cmds.back().rfind("UID FETCH", 0) == 0 ? cmds.back() : std::string();
  };
  std::string maiores;
  for (int u = 250; u > 200; --u) maiores += (maiores.empty() ? "" : ",") + std::to_string(u);
  EXPECT_EQ(fetch_de(0, 50), "UID FETCH " + maiores + ITENS);
  EXPECT_EQ(fetch_de(240, 50), "UID FETCH 10,9,8,7,6,5,4,3,2,1" + ITENS);
  EXPECT_EQ(fetch_de(245, 5), "UID FETCH 5,4,3,2,1" + ITENS);  // limite 5 vale 10, sobram 5
  // A position equal to the total leaves nothing to fetch, and no FETCH with an empty set is sent.
  EXPECT_EQ(fetch_de(250, 50), "");
}

TEST_F(Falso, RespostasNaoPedidasSaoDescartadas) {
  ServidorImapFalso f([](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto.rfind("SELECT", 0) == 0) {
      // Data that belongs to other commands, sent during the SELECT. If 99 and 98 were kept for
      // the later UID SEARCH, the total would be 3 instead of 1 and the FETCH would ask for them.
      c.enviar("* SEARCH 99 98\r\n* 3 EXISTS\r\n* 2 FETCH (UID 98 FLAGS ())\r\n");
      ok(c, cmd);
    } else if (cmd.texto.rfind("UID SEARCH", 0) == 0) {
      c.enviar("* SEARCH 1\r\n");
      ok(c, cmd);
    } else if (cmd.texto.rfind("UID FETCH", 0) == 0) {
      c.enviar(fetch_cab(1, 1, "um"));
      ok(c, cmd);
    } else {
      return roteiro_padrao(c, cmd);
    }
    return true;
  });
  auto s = sessao(f);
  auto r = rodar(buscar_imap(s, "INBOX", "um", 0, 50));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->total, 1u);
  EXPECT_EQ(f.comandos().back(), "UID FETCH 1" + ITENS);
}

TEST_F(Falso, MensagemInteiraUsaOFetchDoUidComCorpo) {
  ServidorImapFalso f([](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto == "UID FETCH 5 (UID BODY.PEEK[])") {
      // Three decoys before the real answer: one without a UID, one with a body but the wrong UID,
      // and one with UID 5 but no body. The client has to take only the response that has both.
      c.enviar("* 3 FETCH (FLAGS (\\Seen))\r\n* 4 FETCH (UID 9 BODY[] {5}\r\nerrad)\r\n* 2 FETCH (UID 5 FLAGS ())\r\n");
      c.enviar("* 2 FETCH (UID 5 BODY[] {4}\r\ncert)\r\n");
      ok(c, cmd);
    } else if (cmd.texto == "UID FETCH 6 (UID BODY.PEEK[])") {
      c.enviar("* 2 FETCH (UID 6 BODY[] NIL)\r\n");
      ok(c, cmd);
    } else if (cmd.texto.rfind("UID FETCH", 0) == 0) {
      // Reached for UID 7: the command succeeds but brings only UID 9, so the message counts as
      // not found, while NIL for UID 6 counts as found but empty.
      c.enviar("* 4 FETCH (UID 9 BODY[] {5}\r\nerrad)\r\n");
      ok(c, cmd);
    } else {
      return roteiro_padrao(c, cmd);
    }
    return true;
  });
  auto s = sessao(f);
  EXPECT_EQ(rodar(buscar_mensagem_inteira(s, "INBOX", 5)).valor(), "cert");
  EXPECT_EQ(rodar(buscar_mensagem_inteira(s, "INBOX", 6)).erro().texto(), "Mensagem vazia.");
  EXPECT_EQ(rodar(buscar_mensagem_inteira(s, "INBOX", 7)).erro().texto(), "Mensagem não encontrada.");
}

TEST_F(Falso, LiteralEnormeEPuladoESessaoContinua) {
  ServidorImapFalso f([](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto.rfind("FETCH 1:3", 0) == 0) {
      // A literal of 17 MiB, 17825792 bytes, is more than the client keeps for a header. It must
      // still read past exactly that many bytes, or the remaining text would be taken for
      // responses.
      std::string enorme(17u << 20, 'x');
      c.enviar("* 1 FETCH (UID 1 FLAGS () BODY[HEADER] {" + std::to_string(enorme.size()) + "}\r\n");
      c.enviar(enorme);
      c.enviar(")\r\n" + fetch_cab(2, 2, "normal"));
      ok(c, cmd);
    } else {
      return roteiro_padrao(c, cmd);
    }
    return true;
  });
  auto s = sessao(f);
  auto r = rodar(com_prazo(listar_imap(s, "INBOX", 0, 50)));
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  ASSERT_EQ(r->itens.size(), 1u);
  EXPECT_EQ(r->itens[0].assunto, "normal");
  // A tagged BAD read correctly after the skipped literal shows that the stream is still in step;
  // it is an ordinary command error and leaves the session open.
  EXPECT_TRUE(rodar(marcar_imap(s, "INBOX", {"1"}, "lida", true)).erro().e(Erro::Tipo::Msg));  // BAD do padrão
  EXPECT_TRUE(s.aberta());
}

TEST_F(Falso, MessageIdVazioNaoBuscaESubstringNaoAlarga) {
  ServidorImapFalso f([](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto.rfind("UID SEARCH", 0) == 0) {
      c.enviar("* SEARCH 4 5\r\n");
      ok(c, cmd);
    } else if (cmd.texto.rfind("UID FETCH", 0) == 0) {
      auto um = [&](unsigned seq, unsigned uid, const std::string& v) {
        std::string h = "Message-ID: " + v + "\r\n\r\n";
        c.enviar("* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) +
                 " BODY[HEADER.FIELDS (MESSAGE-ID)] {" + std::to_string(h.size()) + "}\r\n" + h + ")\r\n");
      };
      um(1, 4, "<abc@x>");
      um(2, 5, "<abc@x.extra>");
      um(3, 6, "<abc@x>");  // não pedido
      ok(c, cmd);
    } else {
      return roteiro_padrao(c, cmd);
    }
    return true;
  });
  auto s = sessao(f);
  // Nothing is left once the brackets are removed, and an empty HEADER search would match every
  // message that has the header. The answer is an empty list with no SEARCH sent.
  auto v = rodar(uids_por_message_id(s, "Rascunhos", "<>"));
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->empty());
  EXPECT_EQ(f.comandos(), V{"SELECT \"Rascunhos\""});
  f.limpar();
  auto r = rodar(uids_por_message_id(s, "Rascunhos", "<<a\"bc@x>>"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, V{"4"});
  EXPECT_EQ(f.comandos(), (V{"SELECT \"Rascunhos\"", "UID SEARCH HEADER Message-ID \"abc@x\"",
                             "UID FETCH 4,5 (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])"}));
}

TEST_F(Falso, Xoauth2RespondeCadaContinuacaoComAMesmaLinha) {
  // Declared before the server because the script writes to it by reference and the server is
  // destroyed first.
  std::vector<std::string> linhas;
  ServidorImapFalso f([&](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto == "AUTHENTICATE XOAUTH2") {
      c.enviar("+ \r\n");
      linhas.push_back(c.linha().value_or(""));
      c.enviar("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
      linhas.push_back(c.linha().value_or(""));
      c.enviar(cmd.tag + " NO [AUTHENTICATIONFAILED] Invalid credentials\r\n");
      return true;
    }
    return roteiro_padrao(c, cmd);
  });
  auto r = entrar(f, {CredencialImap::Tipo::Token, TextoSecreto("tok")}, "ana@x.com");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.erro().e(Erro::Tipo::Credencial));
  // The literal is split after the 0x01 byte because a hex escape takes as many hex digits as
  // follow, and the a of "auth" is one.
  std::string esperado = imap::base64("user=ana@x.com\x01" "auth=Bearer tok\x01\x01");
  EXPECT_EQ(linhas, (V{esperado, esperado}));
  f.limpar();
  // The 0x01 byte separates the fields of this login format, so a user name holding one could add
  // its own auth field. It is refused before AUTHENTICATE goes out.
  auto u = entrar(f, {CredencialImap::Tipo::Token, TextoSecreto("tok")}, "ana\x01" "auth=Bearer x");
  EXPECT_EQ(u.erro().texto(), "O servidor IMAP recusou o pedido.");
  EXPECT_TRUE(f.comandos().empty());
}

TEST_F(Falso, PalavrasDeCredencialEmQualquerComando) {
  ServidorImapFalso f([](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto.rfind("FETCH", 0) == 0) {
      // The words "LOGIN failed" turn a NO to FETCH into a credential error even without a
      // response code; the NO to LIST below stays a plain refusal.
      c.enviar(cmd.tag + " NO LOGIN failed\r\n");
      return true;
    }
    if (cmd.texto.rfind("LIST", 0) == 0) {
      c.enviar(cmd.tag + " NO [UNAVAILABLE] tente depois\r\n");
      return true;
    }
    return roteiro_padrao(c, cmd);
  });
  auto s = sessao(f);
  EXPECT_TRUE(rodar(listar_imap(s, "INBOX", 0, 50)).erro().e(Erro::Tipo::Credencial));
  EXPECT_EQ(rodar(pastas_imap(s)).erro().texto(), "O servidor IMAP recusou o pedido.");
}

TEST_F(Falso, PastasStatusSemCaixaEAtributos) {
  ServidorImapFalso f([](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto.rfind("LIST", 0) == 0) {
      // Attributes are matched without regard to case. Pai is dropped for its NOSELECT although it
      // also has SENT.
      c.enviar("* LIST (\\HasNoChildren) \"/\" Inbox\r\n"
               "* LIST (\\NOSELECT \\SENT) \"/\" Pai\r\n"
               "* LIST (\\hasnochildren) \"/\" \"Pai/Sent\"\r\n"
               "* LIST (\\all \\Archive) \"/\" \"Todos\"\r\n"
               "* LIST () \"/\" \"Archive\"\r\n"
               "* LIST () \"/\" \"Work/\"\r\n"
               "* LIST () \"/\" \"Bin\xff\"\r\n");
      ok(c, cmd);
    } else if (cmd.texto.rfind("STATUS", 0) == 0) {
      if (cmd.texto.find("Inbox") != std::string::npos) c.enviar("* STATUS INBOX (MESSAGES 7 UNSEEN 2)\r\n");
      if (cmd.texto.find("Archive") != std::string::npos) c.enviar("* STATUS \"Archive\" (MESSAGES 4)\r\n");
      if (cmd.texto.find("Todos") != std::string::npos) c.enviar("* STATUS \"Outra\" (MESSAGES 99 UNSEEN 9)\r\n");
      ok(c, cmd);
    } else {
      return roteiro_padrao(c, cmd);
    }
    return true;
  });
  auto s = sessao(f);
  auto p = rodar(com_prazo(pastas_imap(s)));
  ASSERT_TRUE(p.ok()) << depurar_erro(p.erro());
  std::vector<std::tuple<std::string, std::string, std::string, std::uint64_t, std::uint64_t>> vistos;
  for (const auto& x : *p) vistos.emplace_back(x.id, x.nome, x.papel.value_or("-"), x.nao_lidas, x.total);
  using T = decltype(vistos)::value_type;
  // Folders with a role come first, then the others by displayed name, where the empty name of
  // Work/ sorts before Archive. A folder merely named Archive gets no role, a missing UNSEEN
  // counts as 0, and the id keeps the raw 0xff byte while the name shows the replacement
  // character.
  EXPECT_EQ(vistos, (std::vector<T>{T{"Inbox", "Inbox", "inbox", 2, 7}, T{"Todos", "Todos", "archive", 0, 0},
                                    T{"Work/", "", "-", 0, 0}, T{"Archive", "Archive", "-", 0, 4},
                                    T{"Bin\xff", "Bin\xEF\xBF\xBD", "-", 0, 0}, T{"Pai/Sent", "Sent", "-", 0, 0}}));
}


// Não vistas da caixa de entrada: um STATUS de outra pasta (não pedido) não conta.
TEST_F(Falso, NaoVistasSoDoStatusDaCaixaDeEntrada) {
  for (bool com_inbox : {true, false}) {
    ServidorImapFalso f([com_inbox](ConexaoFalsa& c, const Comando& cmd) {
      if (cmd.texto.rfind("STATUS", 0) != 0) return roteiro_padrao(c, cmd);
      c.enviar("* STATUS \"Outra\" (UNSEEN 9)\r\n");
      if (com_inbox) c.enviar("* STATUS inbox (UNSEEN 2)\r\n");
      ok(c, cmd);
      return true;
    });
    auto s = sessao(f);
    auto n = rodar(com_prazo(nao_vistas_entrada(s)));
    ASSERT_TRUE(n.ok()) << depurar_erro(n.erro());
    // With no STATUS for the inbox the count is 0, not an error.
    EXPECT_EQ(*n, com_inbox ? 2u : 0u);
  }
}
}  // namespace

namespace {

TEST_F(Falso, PastaSelecionadaFicaNaSessaoEAContagemSegueOsAvisos) {
  std::atomic<int> noops{0};
  ServidorImapFalso f([&](ConexaoFalsa& c, const Comando& cmd) {
    const auto& t = cmd.texto;
    if (t == "SELECT \"INBOX\"") {
      c.enviar("* 3 EXISTS\r\n");
      ok(c, cmd);
    } else if (t == "SELECT \"Outra\"") {
      c.enviar("* 7 EXISTS\r\n");
      ok(c, cmd);
    } else if (t == "SELECT \"Ruim\"") {
      c.enviar(cmd.tag + " NO sem pasta\r\n");
    } else if (t == "NOOP") {
      // Outra sessão entrega duas e depois expurga uma.
      c.enviar(++noops == 1 ? "* 5 EXISTS\r\n" : "* 2 EXPUNGE\r\n");
      ok(c, cmd);
    } else if (comeca(cmd, "UID MOVE")) {
      ok(c, cmd);
    } else {
      return roteiro_padrao(c, cmd);
    }
    return true;
  });
  auto s = sessao(f);
  // The FETCH of these lists gets OK with no items, so the total comes from the count the session
  // keeps. On failure 9999 is returned, a value none of the scripted counts give.
  auto total = [&](const std::string& pasta) {
    auto r = rodar(com_prazo(listar_imap(s, pasta, 0, 50)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : depurar_erro(r.erro()));
    return r.ok() ? r->total : 9999;
  };
  auto noop = [](SessaoImap& s) -> Tarefa<Vazio> {
    auto t = co_await s.impl().comando("NOOP");
    if (!t) co_return std::move(t).erro();
    co_return Vazio{};
  };
  EXPECT_EQ(total("INBOX"), 3u);
  ASSERT_TRUE(rodar(noop(s)).ok());
  EXPECT_EQ(total("INBOX"), 5u);
  ASSERT_TRUE(rodar(noop(s)).ok());
  // The count went from 3 to 5 with the EXISTS notice, then to 4 after one EXPUNGE. The lower-case
  // name still refers to the selected INBOX, so no SELECT is sent.
  EXPECT_EQ(total("inbox"), 4u);
  // Mover para a própria pasta pode trazer mensagens sem aviso: a próxima lista seleciona.
  ASSERT_TRUE(rodar(com_prazo(mover_imap(s, "INBOX", {"1"}, "INBOX"))).ok());
  EXPECT_EQ(total("INBOX"), 3u);
  EXPECT_EQ(total("Outra"), 7u);
  // SELECT recusado tira a pasta anterior.
  EXPECT_FALSE(rodar(com_prazo(marcar_imap(s, "Ruim", {"1"}, "lida", true))).ok());
  // Outra was selected before Ruim failed, yet it needs a new SELECT, because a refused SELECT
  // leaves no folder selected.
  EXPECT_EQ(total("Outra"), 7u);
  EXPECT_EQ(f.comandos(), (V{"SELECT \"INBOX\"", "FETCH 1:3" + ITENS, "NOOP", "FETCH 1:5" + ITENS, "NOOP",
                             "FETCH 1:4" + ITENS, "SELECT \"INBOX\"", "UID MOVE 1 \"INBOX\"", "SELECT \"INBOX\"",
                             "FETCH 1:3" + ITENS, "SELECT \"Outra\"", "FETCH 1:7" + ITENS, "SELECT \"Ruim\"",
                             "SELECT \"Outra\"", "FETCH 1:7" + ITENS}));
}

}  // namespace
