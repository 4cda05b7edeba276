// Servidor hostil: cada forma de resposta sem fim termina com erro claro (ou a página certa),
// a memória fica perto da maior resposta legítima do comando e a sessão fecha.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "comum/ambiente_teste.hpp"
#include "comum/rodar.hpp"
#include "imap/imap.hpp"
#include "servidor_falso.hpp"

using namespace qv;
using namespace qv::teste;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool MEDE_MEMORIA = false;  // o ASan guarda o que foi liberado
#else
constexpr bool MEDE_MEMORIA = true;
#endif

const char* const RECUSA = "O servidor IMAP recusou o pedido.";
// The /proc figures are in kB, so 8 * MIB is a ceiling of 8192 kB.
constexpr long MIB = 1024;  // em kB

// A line holds the name, a colon, blanks, the number and kB. The + 1 skips the colon, and stol
// skips the blanks and stops after the digits. Returns -1 when the field is not there.
long campo_status(const char* nome) {
  std::ifstream f("/proc/self/status");
  std::string l;
  while (std::getline(f, l))
    if (l.rfind(nome, 0) == 0) return std::stol(l.substr(std::string(nome).size() + 1));
  return -1;
}

// Pico de memória residente a partir de agora (kB acima do residente atual).
struct Pico {
  long base;
  Pico() {
    // Writing 5 makes Linux lower the recorded peak (VmHWM) to the current size. The temporary
    // stream is closed at the end of this statement, so the reset has taken effect before the base
    // is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    base = campo_status("VmRSS");
  }
  // Covers the whole process, fake server included, so scripts must send in small blocks or build
  // their data before the Pico.
  long crescimento() const { return campo_status("VmHWM") - base; }
};

// Manda 'pedaco' repetido até o cliente fechar.
void sem_fim(ConexaoFalsa& c, const std::string& pedaco) {
  // Small pieces are grouped to save writes: "{0}" plus CRLF has 5 bytes, so 13108 copies make a
  // block of 65540. The loop below ends once a write fails because the client closed.
  std::string bloco;
  while (bloco.size() < (64u << 10)) bloco += pedaco;
  while (!c.fechada()) c.enviar(bloco);
}

std::string fetch_cab(unsigned seq, unsigned uid, const std::string& assunto) {
  std::string cab = "Subject: " + assunto + "\r\n\r\n";
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) +
         " FLAGS () INTERNALDATE \" 5-Mar-2024 09:15:00 -0300\" BODY[HEADER] {" + std::to_string(cab.size()) +
         "}\r\n" + cab + ")\r\n";
}

bool comeca(const Comando& c, const char* p) { return c.texto.rfind(p, 0) == 0; }

class Hostil : public ::testing::Test {
 protected:
  // Runs before each test, so a test may change the limits without restoring them, and only the
  // operation limit is cut to 2 s, leaving the login its longer one.
  void SetUp() override {
    Prazos p = prazos_curtos(10s);
    p.imap_operacao = 2s;
    definir_ambiente(ambiente_teste(p));
  }
  static CredencialImap senha() { return {CredencialImap::Tipo::Senha, TextoSecreto("p")}; }
  static SessaoImap sessao(ServidorImapFalso& f) {
    auto s = rodar(conectar_imap(f.host(), f.porta(), "u", senha()));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : depurar_erro(s.erro()));
    return std::move(s).valor();
  }
};

// Resultado de uma operação resumido: o texto do erro ou "ok".
template <class T>
std::string texto(const Resultado<T>& r) {
  return r.ok() ? "ok" : exibir_erro(r.erro());
}

TEST_F(Hostil, RespostasSemFimTerminamComAMemoriaLimitada) {
  struct Caso {
    const char* nome;
    ServidorImapFalso::Roteiro roteiro;
    std::function<std::string(SessaoImap&)> op;
    std::string esperado;
  };
  auto listar = [](SessaoImap& s) { return texto(rodar(com_prazo(listar_imap(s, "INBOX", 0, 50)))); };
  // There are two ways to end: repeated EXISTS and FETCH leave nothing to pile up and run until
  // the time limit, a network error; LIST and SEARCH keep adding results and hit a cap first, a
  // refusal.
  const std::string rede = exibir_erro(Erro::rede());
  std::vector<Caso> casos = {
      {"EXISTS sem fim no SELECT",
       [](ConexaoFalsa& c, const Comando& cmd) {
         if (!comeca(cmd, "SELECT")) return roteiro_padrao(c, cmd);
         sem_fim(c, "* 1 EXISTS\r\n");
         return false;
       },
       listar, rede},
      {"LIST sem fim",
       [](ConexaoFalsa& c, const Comando& cmd) {
         if (!comeca(cmd, "LIST")) return roteiro_padrao(c, cmd);
         sem_fim(c, "* LIST () \"/\" \"pasta\"\r\n");
         return false;
       },
       [](SessaoImap& s) { return texto(rodar(com_prazo(pastas_imap(s)))); }, RECUSA},
      {"FETCH de cabeçalhos sem fim",
       [](ConexaoFalsa& c, const Comando& cmd) {
         if (!comeca(cmd, "FETCH")) return roteiro_padrao(c, cmd);
         sem_fim(c, fetch_cab(2, 2, std::string(2000, 'x')));
         return false;
       },
       listar, rede},
      {"SEARCH sem fim",
       [](ConexaoFalsa& c, const Comando& cmd) {
         if (!comeca(cmd, "UID SEARCH")) return roteiro_padrao(c, cmd);
         std::string r;
         // The UIDs keep rising (1 to 10000, then 10001 to 20000), so dropping repeats cannot keep
         // this list small.
         for (unsigned n = 1; !c.fechada(); n += 10000) {
           r = "* SEARCH";
           for (unsigned u = n; u < n + 10000; ++u) r += " " + std::to_string(u);
           c.enviar(r + "\r\n");
         }
         return false;
       },
       [](SessaoImap& s) { return texto(rodar(com_prazo(buscar_imap(s, "INBOX", "a", 0, 50)))); }, RECUSA},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    ServidorImapFalso f(c.roteiro);
    auto s = sessao(f);
    // Started after the login, so only the operation under test is measured.
    Pico pico;
    EXPECT_EQ(c.op(s), c.esperado);
    // The answer was cut off in the middle, so no later command could use this connection.
    EXPECT_FALSE(s.aberta());
    if (MEDE_MEMORIA) {
      EXPECT_LT(pico.crescimento(), 8 * MIB);
    }
  }
}

TEST_F(Hostil, PedacosDeLiteralSemFimNaSaudacaoENoNoop) {
  // Cada "{0}" é um pedaço vazio da mesma resposta: conta no teto mesmo sem bytes guardados.
  {
    ServidorImapFalso f(
        [](ConexaoFalsa& c, const Comando&) {
          // The script runs only when a command arrives; the client sends LOGIN while the greeting
          // is still incomplete, and that starts the flood.
          sem_fim(c, "{0}\r\n");
          return false;
        },
        "* 1 FETCH (BODY[] {0}");
    Pico pico;
    EXPECT_EQ(texto(rodar(conectar_imap(f.host(), f.porta(), "u", senha()))), RECUSA);
    if (MEDE_MEMORIA) {
      EXPECT_LT(pico.crescimento(), 8 * MIB);
    }
  }
  {
    // O NOOP da verificação do slot: a sessão hostil é trocada por uma nova entrada.
    std::atomic<int> logins{0};
    ServidorImapFalso f([&](ConexaoFalsa& c, const Comando& cmd) {
      if (comeca(cmd, "LOGIN")) ++logins;
      // Only the first session gets the flood. After the second LOGIN the counter is 2 and a NOOP
      // is answered normally.
      if (cmd.texto != "NOOP" || logins > 1) return roteiro_padrao(c, cmd);
      c.enviar("* 1 FETCH (BODY[] {0}\r\n");
      sem_fim(c, "{0}\r\n");
      return false;
    });
    Estado e;
    Conta conta;
    conta.id = "c1";
    conta.imap_host = f.host();
    conta.imap_porta = f.porta();
    conta.usuario = "u";
    std::function<Tarefa<Resultado<CredencialImap>>()> obter = []() -> Tarefa<Resultado<CredencialImap>> {
      co_return senha();
    };
    // The first call opens the session kept in e; the second tests it with NOOP, gets the flood
    // and logs in again, hence two connections and a result that is ok.
    ASSERT_TRUE(rodar(sessao_imap_com(e, conta, obter)).ok());
    Pico pico;
    auto r = rodar(sessao_imap_com(e, conta, obter));
    ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
    EXPECT_EQ(f.conexoes(), 2);
    if (MEDE_MEMORIA) {
      EXPECT_LT(pico.crescimento(), 8 * MIB);
    }
  }
}

TEST_F(Hostil, PaginaGuardaSoOsItensPedidosCadaUmUmaVez) {
  // Pasta de 1000: a página pede 951:1000 e o servidor manda 100 000 FETCH (e repete o 1000).
  ServidorImapFalso f([](ConexaoFalsa& c, const Comando& cmd) {
    if (comeca(cmd, "SELECT")) {
      c.enviar("* 1000 EXISTS\r\n");
      ok(c, cmd);
    } else if (comeca(cmd, "FETCH")) {
      std::string bloco;
      for (unsigned n = 1; n <= 100000; ++n) {
        bloco += fetch_cab(n, n, "m" + std::to_string(n));
        if (n == 1000) bloco += fetch_cab(1000, 1000, "repetida");
        if (bloco.size() > (64u << 10)) {
          // Sent in blocks of about 64 KiB, because holding all 100000 responses here would count
          // towards the measured peak.
          c.enviar(bloco);
          bloco.clear();
        }
      }
      c.enviar(bloco);
      ok(c, cmd);
    } else {
      return roteiro_padrao(c, cmd);
    }
    return true;
  });
  Prazos p = prazos_curtos(10s);
  p.imap_operacao = 30s;
  definir_ambiente(ambiente_teste(p));
  auto s = sessao(f);
  Pico pico;
  auto r = rodar(com_prazo(listar_imap(s, "INBOX", 0, 50)));
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  EXPECT_EQ(r->total, 1000u);
  std::set<std::string> ids;
  for (const auto& m : r->itens) {
    ids.insert(m.id);
    EXPECT_NE(m.assunto, "repetida");
  }
  EXPECT_EQ(r->itens.size(), 50u);
  EXPECT_EQ(ids.size(), 50u);
  // The set orders ids as text, so "1000" comes before "951" and "999" is last.
  EXPECT_EQ(*ids.begin(), "1000");
  EXPECT_EQ(*ids.rbegin(), "999");
  EXPECT_TRUE(ids.count("951") && !ids.count("950"));
  EXPECT_TRUE(s.aberta());
  if (MEDE_MEMORIA) {
    EXPECT_LT(pico.crescimento(), 8 * MIB);
  }
}

TEST_F(Hostil, CorpoRepetidoGuardaUmaVez) {
  // A mensagem inteira no limite, mandada quatro vezes: fica a primeira, sem cópias.
  static const std::string corpo = [] {
    std::string m = "Subject: grande\r\n\r\n";
    // Pads the message to exactly the limit. Both strings are static and built before the Pico, so
    // they belong to the base and not to the growth.
    m.resize(LIMITE_MENSAGEM, 'a');
    return m;
  }();
  static const std::string resposta =
      "* 1 FETCH (UID 7 BODY[] {" + std::to_string(corpo.size()) + "}\r\n" + corpo + ")\r\n";
  ServidorImapFalso f([](ConexaoFalsa& c, const Comando& cmd) {
    if (!comeca(cmd, "UID FETCH")) return roteiro_padrao(c, cmd);
    for (int i = 0; i < 4; ++i) c.enviar(resposta);
    ok(c, cmd);
    return true;
  });
  Prazos p = prazos_curtos(10s);
  p.imap_operacao = 60s;
  definir_ambiente(ambiente_teste(p));
  auto s = sessao(f);
  Pico pico;
  auto r = rodar(com_prazo(buscar_mensagem_inteira(s, "INBOX", 7)));
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  // Compared with == inside EXPECT_TRUE so that a failure does not print the two large bodies.
  EXPECT_TRUE(*r == corpo);
  if (MEDE_MEMORIA) {
    EXPECT_LT(pico.crescimento(), long(LIMITE_MENSAGEM / 1024) + 8 * MIB);
  }
}

TEST_F(Hostil, OutraContaNaoEspera) {
  // Uma conta presa num SELECT sem fim não segura a lista de outra conta.
  ServidorImapFalso hostil([](ConexaoFalsa& c, const Comando& cmd) {
    if (!comeca(cmd, "SELECT")) return roteiro_padrao(c, cmd);
    sem_fim(c, "* 1 EXISTS\r\n");
    return false;
  });
  ServidorImapFalso normal([](ConexaoFalsa& c, const Comando& cmd) {
    if (comeca(cmd, "FETCH")) {
      c.enviar(fetch_cab(3, 30, "c") + fetch_cab(2, 20, "b") + fetch_cab(1, 10, "a"));
      ok(c, cmd);
      return true;
    }
    return roteiro_padrao(c, cmd);
  });
  Prazos p = prazos_curtos(10s);
  // Long enough for the five lists below to finish while the stuck one is still waiting.
  p.imap_operacao = 8s;
  definir_ambiente(ambiente_teste(p));
  auto sh = sessao(hostil);
  auto sn = sessao(normal);
  // launch::async forces a separate thread. This fixture's sessao() does not clear the log, so the
  // loop below waits for two entries, LOGIN and SELECT, before the other account starts.
  auto presa = std::async(std::launch::async, [&] { return rodar(com_prazo(listar_imap(sh, "INBOX", 0, 50))); });
  while (hostil.comandos().size() < 2) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 5; ++i) {
    auto r = rodar(com_prazo(listar_imap(sn, "INBOX", 0, 50)));
    ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
    EXPECT_EQ(r->itens.size(), 3u);
  }
  // Still running after the five lists, which shows they did not wait for it; get() then waits
  // until the time limit ends it with an error.
  EXPECT_EQ(presa.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(presa.get().ok());
}

}  // namespace
