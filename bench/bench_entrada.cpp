// Custo da tela offline da página de entrada: CPU (deste processo, que desenha como o app, e dos
// processos do WebKit) enquanto ela fica na tela, lado a lado com a referência (a mesma página com
// as luzes de antes, as de bench/luzes_referencia.css), e a diferença entre as duas capturas no
// mesmo instante das animações. A atual é a do app: o fundo e as luzes desenhados sob a visão
// transparente (fundo_entrada), a página sem as luzes dela.
// Uso: ./scripts/sem-tela build/bench/bench_entrada "$PWD/ui" "$PWD/bench/luzes_referencia.css" [segundos]
//      [pasta onde gravar as duas capturas]
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "comum/pagina_entrada.hpp"

namespace {

using qv::teste::capturar;
using qv::teste::girar;

std::string ler(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Tempo de CPU (s) deste processo e dos filhos diretos (os processos do WebKit).
double cpu_da_arvore() {
  long tique = sysconf(_SC_CLK_TCK);
  double total = 0;
  pid_t eu = getpid();
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    char* fim = nullptr;
    long pid = std::strtol(e->d_name, &fim, 10);
    if (*fim || pid <= 0) continue;
    std::string st = ler("/proc/" + std::string(e->d_name) + "/stat");
    auto p = st.rfind(')');
    if (p == std::string::npos) continue;
    std::istringstream in(st.substr(p + 2));
    std::string estado;
    long ppid = 0;
    in >> estado >> ppid;
    if (pid != eu && ppid != eu) continue;
    std::string campo;
    for (int i = 0; i < 9; ++i) in >> campo;  // até utime (campo 14)
    unsigned long long ut = 0, stime = 0;
    in >> ut >> stime;
    total += double(ut + stime) / double(tique);
    if (std::getenv("QV_BENCH_DETALHE")) std::fprintf(stderr, "  %ld %s %.2f\n", pid, st.substr(0, p + 1).c_str(), double(ut + stime) / double(tique));
  }
  closedir(d);
  return total;
}

struct Medida {
  double cpu = 0;  // fração de um núcleo
  cairo_surface_t* captura = nullptr;
};

// css: a folha inteira da página; app: o fundo do app sob a visão transparente, como na janela.
Medida medir(const std::string& pasta_ui, const std::string& css, double segundos, bool app) {
  qv::teste::PaginaEntrada p(pasta_ui, 1280, 820, app, css);
  if (!p.offline()) {
    std::fprintf(stderr, "a tela offline não apareceu\n");
    std::exit(1);
  }
  double antes = cpu_da_arvore();
  auto t0 = std::chrono::steady_clock::now();
  girar(int(segundos * 1000));
  double gasto = cpu_da_arvore() - antes;
  double passou = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // Mesmo instante das animações nas duas folhas, botão no mesmo estado.
  p.parar_em(5000);
  Medida r{gasto / passou, capturar(p.visao, app)};
  if (app) {
    // A imagem da janela: o fundo do app no mesmo instante, a página por cima.
    cairo_surface_t* janela = qv::teste::janela_do_app(r.captura, 5000);
    cairo_surface_destroy(r.captura);
    r.captura = janela;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: %s <pasta ui> <css das luzes de referência> [segundos] [pasta das capturas]\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "sem tela: rode sob ./scripts/sem-tela\n");
    return 2;
  }
  std::string ui = argv[1];
  const std::string atual = ler(ui + "/entrada.css");
  const std::string referencia = atual + ler(argv[2]);
  double segundos = argc > 3 ? std::atof(argv[3]) : 10;
  // A primeira visão paga o aquecimento (processos, fontes, shaders): fica de fora. Depois as
  // duas folhas se alternam, duas vezes cada, e vale a média.
  cairo_surface_destroy(medir(ui, referencia, 2, false).captura);
  Medida ref, nova;
  for (int i = 0; i < 2; ++i) {
    Medida r = medir(ui, referencia, segundos, false);
    Medida n = medir(ui, atual, segundos, true);
    ref.cpu += r.cpu / 2;
    nova.cpu += n.cpu / 2;
    std::printf("rodada %d: referencia %.1f %%, atual %.1f %%\n", i + 1, r.cpu * 100, n.cpu * 100);
    if (i == 0) {
      ref.captura = r.captura;
      nova.captura = n.captura;
    } else {
      cairo_surface_destroy(r.captura);
      cairo_surface_destroy(n.captura);
    }
  }
  auto d = qv::teste::comparar(ref.captura, nova.captura);
  double media = d.media, fora = d.fora;
  if (argc > 4) {
    cairo_surface_write_to_png(ref.captura, (std::string(argv[4]) + "/referencia.png").c_str());
    cairo_surface_write_to_png(nova.captura, (std::string(argv[4]) + "/atual.png").c_str());
  }
  std::printf("cpu referencia: %.1f %% de um núcleo\n", ref.cpu * 100);
  std::printf("cpu atual:      %.1f %% de um núcleo\n", nova.cpu * 100);
  std::printf("razão atual/referencia: %.3f\n", ref.cpu > 0 ? nova.cpu / ref.cpu : 0.0);
  std::printf("meta (abaixo de 15 %% de um núcleo): %s\n", nova.cpu < 0.15 ? "cumprida" : "NÃO cumprida");
  std::printf("captura: diferença média %.2f/255, %.2f %% dos pixels além de 8/255\n", media, fora * 100);
  cairo_surface_destroy(ref.captura);
  cairo_surface_destroy(nova.captura);
  return 0;
}
