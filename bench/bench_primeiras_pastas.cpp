// O primeiro `pastas` de um processo novo contra o imaplib do Python (conexão + TLS + LOGIN +
// LIST) no mesmo dovecot, com o cofre já de pé. Cada rodada alterna três processos novos: o
// nosso sem preparo (contexto TLS e conexão com o cofre montados no primeiro uso), o nosso com o
// preparo da partida (o que o app faz) e o Python. O nosso espera 300 ms antes (a página carregando).
// Uso: ./scripts/sem-tela build/bench/bench_primeiras_pastas [rodadas=15]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "comandos/caixa_cmds.hpp"
#include "comum/ambiente_teste.hpp"
#include "comum/ca.hpp"
#include "comum/dovecot.hpp"
#include "comum/rodar.hpp"
#include "lib/cofre.hpp"
#include "lib/tls.hpp"

using namespace qv;
namespace fs = std::filesystem;
using relogio = std::chrono::steady_clock;

namespace {

constexpr const char* USUARIO = "ana@teste.test";
constexpr const char* SENHA = "senha-da-ana";
constexpr const char* ID = "bench-pastas";

constexpr const char* PYTHON = R"PY(import imaplib, socket, ssl, sys, time
porta, cafile = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=cafile)
class C(imaplib.IMAP4_SSL):
    def _create_socket(self, timeout):
        s = socket.create_connection(("127.0.0.1", self.port), timeout)
        return self.ssl_context.wrap_socket(s, server_hostname=self.host)
t = time.perf_counter()
m = C("imap.teste.test", porta, ssl_context=ctx)
m.login("ana@teste.test", "senha-da-ana")
typ, _ = m.list()
d = time.perf_counter() - t
assert typ == "OK"
print("%.3f" % (d * 1000))
m.logout()
)PY";

// O mesmo conjunto de raízes do app de teste: as embutidas e a CA de teste (a do pai, que
// assinou o certificado do dovecot).
std::string raizes_bench() { return raizes_embutidas() + "\n" + teste::ca_teste().ca_pem; }

int filho(std::uint16_t porta, bool preparar, const char* raizes) {
  Ambiente a = teste::ambiente_teste();
  std::ifstream f(raizes);
  a.raizes_pem.assign(std::istreambuf_iterator<char>(f), {});
  definir_ambiente(std::move(a));
  iniciar_trabalhadores();
  // O que o app faz na partida, antes da página carregar.
  if (preparar) {
    preparar_contexto_tls(ambiente());
    preparar_cofre();
  }
  auto e = std::make_shared<Estado>();
  Conta c;
  c.id = ID;
  c.tipo = TipoConta::Imap;
  c.email = USUARIO;
  c.provedor = "outro";
  c.imap_host = "imap.teste.test";
  c.imap_porta = porta;
  c.usuario = USUARIO;
  e->config.sem_trava().contas = {c};
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t = relogio::now();
  auto r = teste::rodar(cmd_pastas(*e, ID));
  double ms = std::chrono::duration<double, std::milli>(relogio::now() - t).count();
  if (!r) {
    std::fprintf(stderr, "pastas falhou: %s\n", depurar_erro(r.erro()).c_str());
    return 1;
  }
  std::printf("%.3f\n", ms);
  std::fflush(stdout);
  _exit(0);
}

double rodar_cmd(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char l[64] = {};
  double v = -1;
  if (std::fgets(l, sizeof l, p)) v = std::atof(l);
  if (pclose(p) != 0) v = -1;
  return v;
}

void resumo(const char* nome, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-28s min %7.2f  mediana %7.2f  max %7.2f\n", nome, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--filho") == 0)
    return filho(std::uint16_t(std::atoi(argv[2])), argv[3][0] == '1', argv[4]);
  int rodadas = argc > 1 ? std::atoi(argv[1]) : 15;
  fs::path pasta = fs::temp_directory_path() / ("qv-bench-pastas-" + std::to_string(getpid()));
  fs::create_directories(pasta);
  teste::Dovecot dv;
  if (!dv.ok()) {
    std::fprintf(stderr, "dovecot: %s\n", dv.erro().c_str());
    return 1;
  }
  if (!gravar_segredo(ID, TextoSecreto(SENHA)).ok()) {
    std::fprintf(stderr, "cofre indisponível: rode sob ./scripts/sem-tela\n");
    return 1;
  }
  std::ofstream(pasta / "ref.py") << PYTHON;
  std::ofstream(pasta / "raizes.pem") << raizes_bench();
  std::string eu = fs::canonical("/proc/self/exe").string();
  std::string porta = std::to_string(dv.porta());
  std::string raizes = " " + (pasta / "raizes.pem").string();
  std::string py = "/usr/bin/python3 " + (pasta / "ref.py").string() + " " + porta + " " + (pasta / "raizes.pem").string();
  std::vector<double> sem, com, ref, r_sem, r_com;
  (void)rodar_cmd(eu + " --filho " + porta + " 1" + raizes);  // aquece o dovecot e o cofre
  (void)rodar_cmd(py);
  for (int i = 0; i < rodadas; ++i) {
    double a = rodar_cmd(eu + " --filho " + porta + " 0" + raizes);
    double b = rodar_cmd(eu + " --filho " + porta + " 1" + raizes);
    double p = rodar_cmd(py);
    if (a < 0 || b < 0 || p < 0) {
      std::fprintf(stderr, "rodada %d falhou\n", i + 1);
      return 1;
    }
    sem.push_back(a);
    com.push_back(b);
    ref.push_back(p);
    r_sem.push_back(a / p);
    r_com.push_back(b / p);
  }
  std::printf("primeiro pastas de um processo, %d rodadas (ms):\n", rodadas);
  resumo("nosso sem preparo", sem);
  resumo("nosso com preparo", com);
  resumo("python imaplib", ref);
  std::printf("razões por rodada:\n");
  resumo("sem preparo / python", r_sem);
  resumo("com preparo / python", r_com);
  std::sort(r_com.begin(), r_com.end());
  std::printf("meta (mediana com preparo / python <= 1.5): %s\n", r_com[r_com.size() / 2] <= 1.5 ? "cumprida" : "NÃO cumprida");
  apagar_segredo(ID);
  fs::remove_all(pasta);
  return 0;
}
