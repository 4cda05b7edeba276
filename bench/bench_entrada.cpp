// Custo da tela offline da página de entrada: CPU (do app e dos processos do WebKit) enquanto
// ela fica na tela, lado a lado com a referência (a mesma página com as luzes de antes, as de
// bench/luzes_referencia.css), e a diferença entre as duas capturas no mesmo instante das
// animações.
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

namespace {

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

// Roda o laço principal por um tempo, sem acordar à toa (o processo também entra na medida).
void girar(double segundos) {
  GMainLoop* laco = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(static_cast<guint>(segundos * 1000), [](gpointer l) {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, laco);
  g_main_loop_run(laco);
  g_main_loop_unref(laco);
}

std::string rodar_js(WebKitWebView* v, const char* js) {
  struct R {
    bool pronto = false;
    std::string valor;
  } r;
  webkit_web_view_evaluate_javascript(
      v, js, -1, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        auto* r = static_cast<R*>(p);
        if (JSCValue* val = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), res, nullptr)) {
          char* s = jsc_value_to_string(val);
          r->valor = s ? s : "";
          g_free(s);
          g_object_unref(val);
        }
        r->pronto = true;
      },
      &r);
  while (!r.pronto) g_main_context_iteration(nullptr, TRUE);
  return r.valor;
}

cairo_surface_t* capturar(WebKitWebView* v) {
  struct R {
    bool pronto = false;
    cairo_surface_t* s = nullptr;
  } r;
  webkit_web_view_get_snapshot(
      v, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        auto* r = static_cast<R*>(p);
        r->s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), res, nullptr);
        r->pronto = true;
      },
      &r);
  while (!r.pronto) g_main_context_iteration(nullptr, TRUE);
  return r.s;
}

struct Medida {
  double cpu = 0;  // fração de um núcleo
  cairo_surface_t* captura = nullptr;
};

// css: a folha inteira da página.
Medida medir(const std::string& pasta_ui, const std::string& css, double segundos) {
  std::string html = ler(pasta_ui + "/index.html");
  // A folha vai em linha: as URLs dela (a fonte) valem a partir da pasta ui, nas duas.
  const std::string link = "<link rel=\"stylesheet\" href=\"entrada.css\">";
  auto p = html.find(link);
  if (p != std::string::npos) html.replace(p, link.size(), "<style>" + css + "</style>");
  // O script não é o embutido: troca a marca do endereço por um que não resolve (tela offline).
  std::string js = ler(pasta_ui + "/entrada.js");
  auto m = js.find("@QV_MAIL_URL@");
  if (m != std::string::npos) js.replace(m, 13, "https://nao-existe.invalid/");
  const std::string script = "<script src=\"entrada.js\"></script>";
  auto s = html.find(script);
  if (s != std::string::npos) html.replace(s, script.size(), "<script>" + js + "</script>");

  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 1280, 820);
  GtkWidget* v = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(w), v);
  gtk_widget_show_all(w);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(v), html.c_str(), ("file://" + pasta_ui + "/").c_str());
  auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rodar_js(WEBKIT_WEB_VIEW(v), "String(!!document.getElementById('offline') && !document.getElementById('offline').hidden && document.fonts.status === 'loaded')") != "true") {
    if (std::chrono::steady_clock::now() > limite) {
      std::fprintf(stderr, "a tela offline não apareceu\n");
      std::exit(1);
    }
    girar(0.1);
  }
  girar(2);  // as entradas (surge) terminam
  double antes = cpu_da_arvore();
  auto t0 = std::chrono::steady_clock::now();
  girar(segundos);
  double gasto = cpu_da_arvore() - antes;
  double passou = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // Mesmo instante das animações nas duas folhas, botão no mesmo estado.
  rodar_js(WEBKIT_WEB_VIEW(v),
           "document.getAnimations().forEach(function (a) { a.pause(); a.currentTime = 5000; });"
           "var b = document.getElementById('tentar'); b.disabled = false; b.textContent = 'Tentar agora'; 1");
  girar(0.5);
  Medida r{gasto / passou, capturar(WEBKIT_WEB_VIEW(v))};
  gtk_widget_destroy(w);
  girar(0.5);
  return r;
}

// Diferença média por canal (0..255) e fração de pixels com algum canal além de 8.
void comparar(cairo_surface_t* a, cairo_surface_t* b, double& media, double& fora) {
  media = 0;
  fora = 0;
  int l = std::min(cairo_image_surface_get_width(a), cairo_image_surface_get_width(b));
  int h = std::min(cairo_image_surface_get_height(a), cairo_image_surface_get_height(b));
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  long n = 0, ruins = 0;
  double soma = 0;
  for (int y = 0; y < h; ++y) {
    auto* pa = cairo_image_surface_get_data(a) + y * cairo_image_surface_get_stride(a);
    auto* pb = cairo_image_surface_get_data(b) + y * cairo_image_surface_get_stride(b);
    for (int x = 0; x < l; ++x) {
      int pior = 0;
      for (int c = 0; c < 3; ++c) {
        int d = std::abs(int(pa[x * 4 + c]) - int(pb[x * 4 + c]));
        soma += d;
        pior = std::max(pior, d);
      }
      ruins += pior > 8;
      ++n;
    }
  }
  if (n) {
    media = soma / (3.0 * n);
    fora = double(ruins) / n;
  }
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
  cairo_surface_destroy(medir(ui, referencia, 2).captura);
  Medida ref, nova;
  for (int i = 0; i < 2; ++i) {
    Medida r = medir(ui, referencia, segundos);
    Medida n = medir(ui, atual, segundos);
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
  double media = 0, fora = 0;
  comparar(ref.captura, nova.captura, media, fora);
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
