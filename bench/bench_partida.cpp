// Da partida do app à primeira lista pela ponte real: o webmail de teste (atrás do proxy dos
// testes) chama `pastas` e `lista` numa conta IMAP do dovecot e avisa o servidor. Cada rodada
// alterna a partida normal e a sem composição acelerada (WEBKIT_DISABLE_COMPOSITING_MODE=1, a
// referência), processos novos com o mesmo perfil. Também dá as fases: até a página do webmail
// começar e dela até a lista.
// Com --outro <executável>, outra compilação (uma versão anterior) entra na mesma alternância.
// Uso: ./scripts/sem-tela build/bench/bench_partida build/quorvel-mail [rodadas=10] [--perfil-novo]
//      [--outro <quorvel-mail>]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "comum/ca.hpp"
#include "comum/dovecot.hpp"
#include "comum/proxy_connect.hpp"
#include "comum/servidor_https.hpp"
#include "contexto/url.hpp"
#include "lib/cofre.hpp"
#include "lib/estado.hpp"
#include "qv/configuracao.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using relogio = std::chrono::system_clock;

namespace {

using Proxy = qv::teste::ProxyConnect;


// Measures how long a newly started app takes to show a message list, using a test page that
// reports its own timestamps. main prepares the mail server, one account, the HTTPS server that
// delivers this page and the proxy that leads the app to it. partir then launches the app, polls
// the server's recorded requests for the page's POST and splits the time into phases. Requests
// pile up across runs, so the vistos index carried from call to call separates a new report from
// old ones. The account id in the page must match the one main configures.
constexpr const char* PAGINA = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Webmail de teste</title></head><body><p>Webmail</p><script>
(async function () {
  var r = { inicio: performance.timeOrigin };
  try {
    await quorvel.invoke('pastas', { id: 'c1' });
    r.pastas = Date.now();
    var l = await quorvel.invoke('lista', { id: 'c1', pasta: 'INBOX', posicao: 0, busca: '' });
    r.itens = l.itens.length;
  } catch (e) { r.erro = String(e); }
  r.lista = Date.now();
  fetch('/r/lista', { method: 'POST', body: JSON.stringify(r) });
})();
</script></body></html>)HTML";

// Com perfil novo, cada partida começa sem os dados do app e da visão (só contas.json fica).
bool g_perfil_novo = false;

// Called by partir before the clock starts, so the deletion is not part of the measured time. The
// config directory is left alone because the account is written only once, in main.
void limpar_perfil() {
  if (!g_perfil_novo) return;
  fs::remove_all(fs::path(g_get_user_data_dir()) / qv::cfg::APP_ID);
  fs::remove_all(fs::path(g_get_user_cache_dir()) / qv::cfg::APP_ID);
}

// Milliseconds since the Unix epoch, the same scale as Date.now() and performance.timeOrigin in
// the page. A steady clock could not be subtracted from those values.
double agora_ms() {
  return std::chrono::duration<double, std::milli>(relogio::now().time_since_epoch()).count();
}

// total ends when the benchmark sees the report, while the two phases use the page's own times, so
// they need not add up to it. With a start at 1000, page at 1600, list at 1900 and report seen at
// 1904, the fields are 904, 600 and 300.
struct Partida {
  double total = 0, ate_pagina = 0, pagina_ate_lista = 0;
};

Partida partir(const std::string& exe, const std::vector<std::string>& env, qv::teste::ServidorHttps& webmail,
               std::size_t& vistos) {
  limpar_perfil();
  double t0 = agora_ms();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // putenv keeps the pointer it is given instead of copying the text, hence the strdup. This
    // runs in the child, so the parent's environment does not change between variants.
    for (const auto& e : env) putenv(strdup(e.c_str()));
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  Partida p;
  // 6000 turns with a 2 ms pause give the limit of about 12 s. The pause also bounds the precision
  // of total, since a report is noticed only on the next turn.
  for (int i = 0; i < 6000; ++i) {
    auto ped = webmail.pedidos();
    bool achou = false;
    // Starts after the requests already examined in earlier runs. Otherwise the report of the
    // previous launch would be taken for this one.
    for (std::size_t k = vistos; k < ped.size(); ++k) {
      if (ped[k].metodo == "POST" && ped[k].alvo == "/r/lista") {
        double t1 = agora_ms();
        auto j = json::parse(ped[k].corpo, nullptr, false);
        // With exceptions turned off, bad JSON yields a discarded value that is not an object and
        // ends up here too. main deposits 60 messages and the first page has to bring exactly 50,
        // so a short or empty list is not timed as a success.
        if (!j.is_object() || j.contains("erro") || j.value("itens", 0) != 50) {
          std::fprintf(stderr, "lista falhou: %s\n", ped[k].corpo.c_str());
          std::exit(1);
        }
        p.total = t1 - t0;
        p.ate_pagina = j["inicio"].get<double>() - t0;
        p.pagina_ate_lista = j["lista"].get<double>() - j["inicio"].get<double>();
        achou = true;
      }
    }
    if (achou) {
      // Advances only after a report was found, past the whole snapshot and not just past the
      // report.
      vistos = ped.size();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid, SIGTERM);
  int st = 0;
  // Up to 100 x 50 ms = 5 s for the app to close by itself after SIGTERM.
  for (int i = 0; i < 100 && waitpid(pid, &st, WNOHANG) != pid; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, SIGKILL);
  waitpid(pid, &st, WNOHANG);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // total is still 0 only if no report arrived, so it doubles as the timeout mark.
  if (p.total == 0) {
    std::fprintf(stderr, "a lista não chegou em 12 s\n");
    std::exit(1);
  }
  return p;
}

// Takes its own copy to sort and needs at least one value. With ten rounds the median is the sixth
// smallest.
void resumo(const char* nome, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-42s min %8.2f  mediana %8.2f  max %8.2f\n", nome, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "uso: %s <quorvel-mail> [rodadas] [--perfil-novo]\n", argv[0]);
    return 2;
  }
  std::string exe = argv[1], outro;
  int rodadas = 10;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--perfil-novo") == 0) g_perfil_novo = true;
    else if (std::strcmp(argv[i], "--outro") == 0 && i + 1 < argc) outro = argv[++i];
    else rodadas = std::atoi(argv[i]);
  }
  qv::teste::Dovecot dv;
  if (!dv.ok()) {
    std::fprintf(stderr, "dovecot: %s\n", dv.erro().c_str());
    return 1;
  }
  // More messages than the 50 that partir demands, so the first page comes out full.
  for (int i = 0; i < 60; ++i)
    dv.depositar("ana@teste.test", "",
                 "From: Bia <bia@teste.test>\r\nTo: ana@teste.test\r\nSubject: Mensagem " + std::to_string(i) +
                     "\r\nDate: Tue, 5 Mar 2024 09:15:00 -0300\r\nMessage-ID: <p" + std::to_string(i) +
                     "@teste.test>\r\n\r\nCorpo.\r\n");
  // The secret is stored under the id that the account below and the page also use. It is removed
  // at the end of main.
  if (!qv::gravar_segredo("c1", qv::TextoSecreto("senha-da-ana")).ok()) {
    std::fprintf(stderr, "cofre indisponível: rode sob ./scripts/sem-tela\n");
    return 1;
  }
  fs::path config = fs::path(g_get_user_config_dir()) / qv::cfg::APP_ID;
  fs::remove_all(config);
  fs::remove_all(fs::path(g_get_user_data_dir()) / qv::cfg::APP_ID);
  fs::create_directories(config);
  qv::Config cfg;
  cfg.contas = {qv::teste::conta_do_dovecot(dv, "c1", "ana@teste.test")};
  std::ofstream(config / "contas.json") << qv::serializar_config(cfg);

  // The test server answers under the host name of the app's configured mail address, so the app
  // opens its usual URL and the proxy route below sends that host to the local port.
  const std::string maquina = qv::ler_url_simples(qv::cfg::MAIL_URL)->maquina;
  qv::teste::ServidorHttps webmail(maquina);
  webmail.rotear(qv::teste::roteiro_de_uma_pagina(PAGINA));
  Proxy proxy;
  proxy.rota(maquina, webmail.porta());
  // Points the app at the local proxy, test certificates and name resolution. The variables reach
  // only the launched process.
  std::vector<std::string> env = {
      "QV_TESTE_PROXY=http://127.0.0.1:" + std::to_string(proxy.porta()),
      "QV_TESTE_CERTS=" + maquina + "=" + qv::teste::ca_teste().servidor(maquina).cert_pem_arquivo,
      "QV_TESTE_RAIZES=" + qv::teste::ca_teste().ca_pem_arquivo,
      "QV_TESTE_RESOLVER=" + dv.host() + "=127.0.0.1",
  };
  // A copy of the same environment plus one variable, so both variants differ in nothing else.
  std::vector<std::string> sem_composicao = env;
  sem_composicao.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  // Shared by all launches, including the warm-up, whose result is dropped but whose report must
  // still be skipped later.
  std::size_t vistos = 0;
  (void)partir(exe, env, webmail, vistos);  // aquece caches do sistema e do perfil
  std::map<std::string, std::vector<double>> cols;
  for (int i = 0; i < rodadas; ++i) {
    Partida a = partir(exe, env, webmail, vistos);
    Partida b = partir(exe, sem_composicao, webmail, vistos);
    std::printf("rodada %d: normal %.0f ms (página em %.0f, lista %.0f depois); sem composição %.0f ms (%.0f, %.0f)\n",
                i + 1, a.total, a.ate_pagina, a.pagina_ate_lista, b.total, b.ate_pagina, b.pagina_ate_lista);
    std::fflush(stdout);
    cols["normal: partida até a lista (ms)"].push_back(a.total);
    cols["normal: partida até a página (ms)"].push_back(a.ate_pagina);
    cols["sem composição: partida até a lista (ms)"].push_back(b.total);
    cols["sem composição: partida até a página (ms)"].push_back(b.ate_pagina);
    // The ratio is taken inside each round, between neighbouring launches, so a slow spell of the
    // machine tends to weigh on both sides. 900 ms against 750 ms gives 1.2, and above 1 the
    // normal start is the slower one.
    cols["razão normal / sem composição"].push_back(a.total / b.total);
    if (!outro.empty()) {
      Partida o = partir(outro, env, webmail, vistos);
      std::printf("          outro %.0f ms (%.0f, %.0f)\n", o.total, o.ate_pagina, o.pagina_ate_lista);
      std::fflush(stdout);
      cols["outro: partida até a lista (ms)"].push_back(o.total);
      cols["razão normal / outro"].push_back(a.total / o.total);
    }
  }
  std::printf("%d rodadas:\n", rodadas);
  for (auto& [k, v] : cols) resumo(k.c_str(), v);
  qv::apagar_segredo("c1");
  return 0;
}
