// O app real parado na tela offline da página de entrada: CPU e despertares por segundo do
// processo nativo e dos processos do WebKit, pelos contadores de cada thread em /proc
// (voluntary_ctxt_switches + nonvoluntary_ctxt_switches). Variantes alternadas em cada rodada:
// sem contas e com três contas IMAP (dovecot dos testes, verificador a cada 60 s).
// Um desktop tem gerenciador de janelas e o Xvfb não: sem nenhum, o GTK pergunta ao servidor X
// quem gerencia (_NET_SUPPORTING_WM_CHECK) a cada quadro que pinta, uma ida e volta por quadro.
// Por isso a medida publica a janela de verificação EWMH (o que todo gerenciador publica) e o GTK
// guarda a resposta; --sem-gerenciador mede sem ela.
// Uso: ./scripts/sem-tela build/bench/bench_ocioso build/quorvel-mail [segundos=300] [rodadas=2]
//      [--sem-gerenciador]
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "comum/ca.hpp"
#include "comum/dovecot.hpp"
#include "lib/cofre.hpp"
#include "lib/estado.hpp"
#include "qv/configuracao.hpp"

namespace fs = std::filesystem;
using relogio = std::chrono::steady_clock;

namespace {

// Runs the app idle for a fixed window and turns kernel counters into CPU use and wakeups per
// second. main starts the mail server once, then for each variant medir rewrites the profile,
// forks the app, finds its web process and samples both processes once per second. Differences
// between neighbouring samples feed the medians, while the difference between the first and the
// last feeds the averages. The account ids and passwords that preparar writes must agree with the
// user list and the cleanup in main.
std::string ler(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gives the number after the first occurrence of nome, or 0 when the label is absent. The label
// voluntary_ctxt_switches: is also the tail of nonvoluntary_ctxt_switches:, and the short search
// hits the right line only because the kernel writes the voluntary line first.
long campo_status(const std::string& st, const char* nome) {
  auto p = st.find(nome);
  return p == std::string::npos ? 0 : std::atol(st.c_str() + p + std::strlen(nome));
}

// Pai e nome de um processo (nome vazio: não existe mais).
std::pair<long, std::string> pai_e_nome(long pid) {
  std::string st = ler("/proc/" + std::to_string(pid) + "/stat");
  // The name may itself hold spaces or parentheses, so it runs from the first '(' to the last ')'.
  // In "42 (a) b) S 7" the name is "a) b", the rest starts at S, and 7 is the parent.
  auto a = st.find('('), b = st.rfind(')');
  if (a == std::string::npos || b == std::string::npos) return {0, ""};
  std::istringstream in(st.substr(b + 2));
  std::string estado;
  long ppid = 0;
  in >> estado >> ppid;
  return {ppid, st.substr(a + 1, b - a - 1)};
}

// O processo e todos os descendentes.
std::vector<long> arvore(long raiz) {
  // The parent map is filled in one pass before the walk, so the walk works on fixed data while
  // processes come and go. A process that ended meanwhile gets parent 0 and matches nothing below.
  std::map<long, long> pais;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    char* fim = nullptr;
    long pid = std::strtol(e->d_name, &fim, 10);
    // Names such as self or meminfo are not numbers: strtol stops before their end and *fim is not
    // the terminator.
    if (*fim || pid <= 0) continue;
    pais[pid] = pai_e_nome(pid).first;
  }
  if (d) closedir(d);
  std::vector<long> r{raiz};
  // r is both the result and the queue: children appended here are visited by later turns of the
  // outer loop. It must run by index, since push_back may invalidate iterators. With 10 the parent
  // of 11 and 11 of 12, r goes from {10} to {10, 11} to {10, 11, 12}.
  for (std::size_t i = 0; i < r.size(); ++i)
    for (auto [p, pai] : pais)
      if (pai == r[i]) r.push_back(p);
  return r;
}

// The CPU time and the switch counts are running totals, so a sample is useful only when
// subtracted from a later one of the same process.
struct Amostra {
  double cpu = 0;                            // s de CPU do processo (todas as threads)
  std::map<long, long> trocas;               // tid -> trocas de contexto
  std::map<long, std::string> nomes;         // tid -> nome da thread
};

Amostra amostrar(long pid) {
  Amostra a;
  std::string st = ler("/proc/" + std::to_string(pid) + "/stat");
  auto b = st.rfind(')');
  if (b != std::string::npos) {
    std::istringstream in(st.substr(b + 2));
    std::string c;
    // The text after the name starts at field 3 of stat, the state. Eleven reads consume fields 3
    // to 13, which leaves utime (14) and stime (15) next in the stream.
    for (int i = 0; i < 11; ++i) in >> c;
    unsigned long long ut = 0, stime = 0;
    in >> ut >> stime;
    // Both fields count clock ticks. At 100 ticks per second, 200 of user time plus 50 of system
    // time give 2.5 s.
    a.cpu = double(ut + stime) / double(sysconf(_SC_CLK_TCK));
  }
  std::string pasta = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(pasta.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    char* fim = nullptr;
    long tid = std::strtol(e->d_name, &fim, 10);
    if (*fim || tid <= 0) continue;
    std::string s = ler(pasta + "/" + e->d_name + "/status");
    a.trocas[tid] = campo_status(s, "voluntary_ctxt_switches:") + campo_status(s, "nonvoluntary_ctxt_switches:");
    auto n = s.find("Name:\t");
    // The label takes six bytes. In "Name:\tgmain" the newline is at 11, so the length is 11 - 0 -
    // 6 = 5.
    if (n != std::string::npos) a.nomes[tid] = s.substr(n + 6, s.find('\n', n) - n - 6);
  }
  if (d) closedir(d);
  return a;
}

// Trocas entre duas amostras (threads novas contam desde zero; as que saíram, até a última vez).
long trocas_entre(const Amostra& a, const Amostra& b, std::map<std::string, long>* por_nome = nullptr) {
  long t = 0;
  for (auto& [tid, n] : b.trocas) {
    auto it = a.trocas.find(tid);
    // A thread that goes from 120 to 135 adds 15, and one first seen with 8 adds 8.
    long d = n - (it == a.trocas.end() ? 0 : it->second);
    t += d;
    if (por_nome) (*por_nome)[b.nomes.at(tid)] += d;
  }
  return t;
}

// The cpu fields are fractions of one core, so 0.05 means 5 % and threads running in parallel can
// push them above 1. main multiplies by 100 for printing.
struct Resultado {
  double cpu_nativo = 0, cpu_web = 0;
  double desp_nativo = 0, desp_web = 0;              // média na janela inteira
  double desp_nativo_med = 0, desp_web_med = 0;      // mediana por segundo
  std::map<std::string, long> nomes_nativo, nomes_web;
};

// With an even count this takes the upper of the two middle values, not their mean: {1, 3, 5, 9}
// gives 5.
double mediana(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Starts each measurement from an empty profile by deleting the app's config and data directories
// at the paths GLib resolves for this session. The ids built here are also the keys of the stored
// secrets, and main deletes them by the same names.
void preparar(bool com_contas, const qv::teste::Dovecot& dv) {
  fs::path config = fs::path(g_get_user_config_dir()) / qv::cfg::APP_ID;
  fs::remove_all(config);
  fs::remove_all(fs::path(g_get_user_data_dir()) / qv::cfg::APP_ID);
  fs::create_directories(config);
  qv::Config cfg;
  if (com_contas) {
    for (const char* u : {"ana", "bia", "caio"}) {
      qv::Conta c = qv::teste::conta_do_dovecot(dv, std::string("imap-") + u, std::string(u) + "@teste.test");
      cfg.contas.push_back(c);
      if (!qv::gravar_segredo(c.id, qv::TextoSecreto("senha-de-" + std::string(u))).ok()) {
        std::fprintf(stderr, "cofre indisponível: rode sob ./scripts/sem-tela\n");
        std::exit(2);
      }
    }
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // medir forks the app.
  std::ofstream(config / "contas.json") << qv::serializar_config(cfg);
}

Resultado medir(const std::string& exe, bool com_contas, const qv::teste::Dovecot& dv, double segundos) {
  preparar(com_contas, dv);
  pid_t pid = fork();
  if (pid == 0) {
    // Ties the app's life to the benchmark: if the parent exits early, as it does below when no
    // web process is found, the kernel kills the app. The setting survives execl.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setenv("QV_TESTE_RAIZES", qv::teste::ca_teste().ca_pem_arquivo.c_str(), 1);
    setenv("QV_TESTE_RESOLVER", (dv.host() + "=127.0.0.1").c_str(), 1);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit avoids flushing a second time the stdio buffers
    // inherited from the parent.
    _exit(127);
  }
  // A tela offline aparece, as entradas terminam e o primeiro ciclo do verificador passa (8 s).
  std::this_thread::sleep_for(std::chrono::seconds(15));
  long web = 0;
  // The kernel cuts process names to 15 characters, hence the missing final letter in the compared
  // name. If several descendants match, the last one in the list is measured.
  for (long p : arvore(pid))
    if (pai_e_nome(p).second.rfind("WebKitWebProces", 0) == 0) web = p;
  if (!web) {
    std::fprintf(stderr, "o processo web não apareceu\n");
    std::exit(1);
  }
  Resultado r;
  // n0 and w0 stay fixed as the start of the window, while na and wa move forward each second to
  // become the base of the next difference.
  Amostra n0 = amostrar(pid), w0 = amostrar(web), na = n0, wa = w0;
  std::vector<double> por_seg_n, por_seg_w;
  auto t0 = relogio::now();
  for (int s = 1; s <= int(segundos); ++s) {
    // Waiting for an absolute instant keeps the time spent sampling from adding up. Sleeping one
    // second per turn would stretch the window with every sample.
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    Amostra nb = amostrar(pid), wb = amostrar(web);
    por_seg_n.push_back(double(trocas_entre(na, nb)));
    por_seg_w.push_back(double(trocas_entre(wa, wb)));
    na = std::move(nb);
    wa = std::move(wb);
  }
  // The rates are divided by the time that really passed, which includes the last sampling, not by
  // the requested seconds.
  double passou = std::chrono::duration<double>(relogio::now() - t0).count();
  r.cpu_nativo = (na.cpu - n0.cpu) / passou;
  r.cpu_web = (wa.cpu - w0.cpu) / passou;
  r.desp_nativo = double(trocas_entre(n0, na, &r.nomes_nativo)) / passou;
  r.desp_web = double(trocas_entre(w0, wa, &r.nomes_web)) / passou;
  r.desp_nativo_med = mediana(por_seg_n);
  r.desp_web_med = mediana(por_seg_w);
  kill(pid, SIGTERM);
  int st = 0;
  // Gives the app up to 50 x 100 ms = 5 s to leave on SIGTERM, and stops waiting as soon as
  // waitpid reaps it.
  for (int i = 0; i < 50 && waitpid(pid, &st, WNOHANG) != pid; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(pid, SIGKILL);
  waitpid(pid, &st, WNOHANG);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return r;
}

// Pairs hold the count first, so sorting through reverse iterators puts the busiest thread names
// first. At most five are printed, and threads that share a name were already added together.
void top(const char* rotulo, const std::map<std::string, long>& m, double passou) {
  std::vector<std::pair<long, std::string>> v;
  for (auto& [n, c] : m) v.emplace_back(c, n);
  std::sort(v.rbegin(), v.rend());
  std::printf("    %s:", rotulo);
  for (std::size_t i = 0; i < v.size() && i < 5; ++i) std::printf(" %s %.1f/s", v[i].second.c_str(), v[i].first / passou);
  std::printf("\n");
}

// Needs at least one value, because front and back are read without a check. The copy leaves the
// caller's rounds in their order.
void resumo(const char* nome, const std::vector<double>& v) {
  auto s = v;
  std::sort(s.begin(), s.end());
  std::printf("  %-34s min %7.2f  mediana %7.2f  max %7.2f\n", nome, s.front(), s[s.size() / 2], s.back());
}

// A janela de verificação EWMH no servidor X da sessão (fica enquanto a conexão estiver aberta).
Display* publicar_gerenciador() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  Window raiz = DefaultRootWindow(d);
  XSetWindowAttributes at{};
  at.override_redirect = True;
  // An InputOnly window of one pixel outside the screen, never mapped: it exists only to carry the
  // properties below.
  Window w = XCreateWindow(d, raiz, -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWOverrideRedirect, &at);
  Atom verificacao = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom nome = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom suportados = XInternAtom(d, "_NET_SUPPORTED", False);
  // The window must point to itself as well as being named by the root. That is how a client tells
  // a live manager from an id left behind on the root. Xlib takes format 32 data as an array of
  // long, which matches the size of Window and Atom.
  XChangeProperty(d, w, verificacao, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
  XChangeProperty(d, w, nome, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("bench"), 5);
  XChangeProperty(d, raiz, verificacao, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
  // Nada de _NET_WM_FRAME_DRAWN: não há compositor para responder.
  Atom lista[] = {verificacao, nome};
  XChangeProperty(d, raiz, suportados, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(lista), 2);
  // Waits until the server has processed the requests, so the properties are in place before the
  // first app starts.
  XSync(d, False);
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "uso: %s <quorvel-mail> [segundos] [rodadas]\n", argv[0]);
    return 2;
  }
  std::string exe = argv[1];
  std::vector<std::string> pos;
  bool sem_gerenciador = false;
  // The flag may stand anywhere after the executable. What remains is read by position: seconds
  // first, then rounds.
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--sem-gerenciador") sem_gerenciador = true;
    else pos.push_back(argv[i]);
  }
  double segundos = pos.size() > 0 ? std::atof(pos[0].c_str()) : 300;
  int rodadas = pos.size() > 1 ? std::atoi(pos[1].c_str()) : 2;
  Display* x = sem_gerenciador ? nullptr : publicar_gerenciador();
  if (!sem_gerenciador && !x) {
    std::fprintf(stderr, "sem servidor X: rode sob ./scripts/sem-tela\n");
    return 2;
  }
  std::printf("%s\n", sem_gerenciador ? "sem gerenciador de janelas" : "com a verificação EWMH de um gerenciador");
  qv::teste::OpcoesDovecot op;
  // These entries must follow the pattern preparar uses to build addresses and passwords, or the
  // accounts in the app cannot log in.
  op.usuarios = {{"ana@teste.test", "senha-de-ana"}, {"bia@teste.test", "senha-de-bia"}, {"caio@teste.test", "senha-de-caio"}};
  qv::teste::Dovecot dv(op);
  if (!dv.ok()) {
    std::fprintf(stderr, "dovecot: %s\n", dv.erro().c_str());
    return 1;
  }
  std::map<std::string, std::vector<double>> cols;
  for (int i = 0; i < rodadas; ++i) {
    for (bool contas : {false, true}) {
      Resultado r = medir(exe, contas, dv, segundos);
      std::string v = contas ? "3 contas" : "sem contas";
      std::printf("rodada %d, %s: web %.2f %% de um núcleo, %.1f despertares/s (mediana por segundo %.0f); "
                  "nativo %.2f %%, %.1f despertares/s (mediana por segundo %.0f)\n",
                  i + 1, v.c_str(), r.cpu_web * 100, r.desp_web, r.desp_web_med, r.cpu_nativo * 100, r.desp_nativo,
                  r.desp_nativo_med);
      top("nativo", r.nomes_nativo, segundos);
      top("web", r.nomes_web, segundos);
      // Shows each variant as soon as it ends, even when the output goes to a pipe or a file and
      // is fully buffered.
      std::fflush(stdout);
      // The keys are the variant name plus a suffix, and the goal check below looks them up by the
      // same text. A changed suffix there would create an empty column through operator[].
      cols[v + ": web % de um núcleo"].push_back(r.cpu_web * 100);
      cols[v + ": web despertares/s"].push_back(r.desp_web);
      cols[v + ": nativo % de um núcleo"].push_back(r.cpu_nativo * 100);
      cols[v + ": nativo despertares/s"].push_back(r.desp_nativo);
      cols[v + ": nativo mediana por segundo"].push_back(r.desp_nativo_med);
    }
  }
  std::printf("sobre %d rodadas de %.0f s:\n", rodadas, segundos);
  for (auto& [k, v] : cols) resumo(k.c_str(), v);
  for (const char* c : {"sem contas", "3 contas"}) {
    // The goal is judged by the worst round, not the median: web rounds of 1.2 and 2.1 fail even
    // though one of them is below 2.
    bool ok = *std::max_element(cols[std::string(c) + ": web % de um núcleo"].begin(), cols[std::string(c) + ": web % de um núcleo"].end()) < 2 &&
              *std::max_element(cols[std::string(c) + ": nativo despertares/s"].begin(), cols[std::string(c) + ": nativo despertares/s"].end()) < 10;
    std::printf("meta (web < 2 %%, nativo < 10 despertares/s), %s: %s\n", c, ok ? "cumprida" : "NÃO cumprida");
  }
  for (const char* u : {"imap-ana", "imap-bia", "imap-caio"}) qv::apagar_segredo(u);
  // Closing the connection destroys the check window, so this has to wait until the last round is
  // over.
  if (x) XCloseDisplay(x);
  return 0;
}
