// As luzes da página de entrada desenhadas pelo app: os degraus de cada uma e a imagem da janela
// (fundo do app + página sem luzes numa visão transparente) igual à da página com as luzes dela,
// no mesmo instante da animação. Sob Xvfb (./scripts/sem-tela).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "comum/pagina_entrada.hpp"
#include "comum/par.hpp"
#include "plataforma/fundo_entrada.hpp"
#include "plataforma/luzes.hpp"

namespace {

using qv::plataforma::progresso_em_degraus;

TEST(Luzes, DegrausDeIdaEVolta) {
  struct Caso {
    std::int64_t t;
    double primeira, segunda;
  } casos[] = {
      {0, 0, 1},                // a segunda começa pela volta
      {499, 0, 41.0 / 42},
      {500, 1.0 / 32, 41.0 / 42},
      {15999, 31.0 / 32, 10.0 / 42},
      {16000, 1, 10.0 / 42},    // fim da ida da primeira: volta
      {16001, 31.0 / 32, 9.0 / 42},
      {20999, 22.0 / 32, 0},
      {21000, 22.0 / 32, 0},    // a segunda vira para a ida
      {21500, 21.0 / 32, 1.0 / 42},
      {31999, 0, 21.0 / 42},
      {32000, 0, 22.0 / 42},    // a primeira recomeça a ida
      {-5, 0, 1},
  };
  for (const auto& c : casos) {
    EXPECT_DOUBLE_EQ(progresso_em_degraus(c.t, 16000, 32, false), c.primeira) << "t=" << c.t;
    EXPECT_DOUBLE_EQ(progresso_em_degraus(c.t, 21000, 42, true), c.segunda) << "t=" << c.t;
  }
}

TEST(Luzes, PosicoesNaJanela) {
  // 1000 x 600: vmax = 10 px. No começo a primeira está em (110, 50) e a segunda, no fim da ida,
  // em 1000 + 30, 600 + 70, escalada 1,12.
  auto l = qv::plataforma::luzes_no_instante(1000, 600, 0);
  EXPECT_DOUBLE_EQ(l[0].cx, 110);
  EXPECT_DOUBLE_EQ(l[0].cy, 50);
  EXPECT_DOUBLE_EQ(l[0].raio, 355);
  EXPECT_DOUBLE_EQ(l[1].cx, 1030);
  EXPECT_DOUBLE_EQ(l[1].cy, 670);
  EXPECT_NEAR(l[1].raio, 355 * 1.12, 1e-9);
  EXPECT_DOUBLE_EQ(l[0].opacidade, .22);
  EXPECT_DOUBLE_EQ(l[1].opacidade, .12);
}

using qv::teste::capturar;
using qv::teste::comparar;
using qv::teste::Diferenca;
using qv::teste::girar;
using qv::teste::PaginaEntrada;

TEST(Luzes, JanelaIgualAPaginaComAsLuzesDela) {
  QV_EXIGIR_PAR(gtk_init_check(nullptr, nullptr), "tela (Xvfb)");
  const char* fontes = std::getenv("QV_FONTES");
  ASSERT_TRUE(fontes) << "QV_FONTES (pasta do código) não definida";
  std::string ui = std::string(fontes) + "/ui";
  // Dois tamanhos (paisagem e retrato) e instantes na ida e na volta de cada luz, no meio de um
  // degrau.
  struct Caso {
    int l, a;
    std::int64_t t;
  } casos[] = {{1000, 640, 2750}, {1000, 640, 19250}, {640, 900, 9250}, {640, 900, 36250}};
  for (const auto& c : casos) {
    PaginaEntrada com(ui, c.l, c.a, false), sem(ui, c.l, c.a, true);
    ASSERT_TRUE(com.offline() && sem.offline()) << "a tela offline não apareceu";
    com.parar_em(c.t);
    sem.parar_em(c.t);
    cairo_surface_t* esperado = capturar(com.visao, false);
    cairo_surface_t* pagina = capturar(sem.visao, true);
    ASSERT_TRUE(esperado && pagina);
    // O fundo do app no instante t com a página por cima (e, para ver que a comparação enxerga
    // as luzes, o mesmo 8 s adiante).
    cairo_surface_t* janela = qv::teste::janela_do_app(pagina, c.t);
    cairo_surface_t* adiante = qv::teste::janela_do_app(pagina, c.t + 8000);
    Diferenca d = comparar(esperado, janela);
    if (const char* pasta = std::getenv("QV_LUZES_CAPTURAS")) {
      std::string base = std::string(pasta) + "/" + std::to_string(c.l) + "x" + std::to_string(c.a) + "-" +
                         std::to_string(c.t);
      cairo_surface_write_to_png(esperado, (base + "-pagina.png").c_str());
      cairo_surface_write_to_png(janela, (base + "-app.png").c_str());
    }
    std::printf("%dx%d t=%lld: média %.3f/255, pior pixel %d/255\n", c.l, c.a, (long long)c.t, d.media, d.pior);
    EXPECT_LT(d.media, 0.5) << c.l << "x" << c.a << " t=" << c.t;
    EXPECT_LE(d.pior, 4) << c.l << "x" << c.a << " t=" << c.t;
    EXPECT_GT(comparar(esperado, adiante).pior, 6) << "8 s adiante deveria se ver na imagem";
    cairo_surface_destroy(adiante);
    cairo_surface_destroy(esperado);
    cairo_surface_destroy(pagina);
    cairo_surface_destroy(janela);
  }
}

TEST(Luzes, AndamSoNaTelaEComAsAnimacoesDoSistema) {
  QV_EXIGIR_PAR(gtk_init_check(nullptr, nullptr), "tela (Xvfb)");
  using qv::plataforma::instante_fundo_entrada;
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 600, 400);
  GtkWidget* v = webkit_web_view_new();
  GtkWidget* caixa = qv::plataforma::criar_fundo_entrada(v);
  gtk_container_add(GTK_CONTAINER(w), caixa);
  int quadros = 0;
  g_signal_connect(caixa, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer p) -> gboolean {
                     ++*static_cast<int*>(p);
                     return FALSE;
                   }),
                   &quadros);
  gtk_widget_show_all(w);
  girar(300);
  EXPECT_EQ(instante_fundo_entrada(caixa), 0) << "desligada, nada anda";

  qv::plataforma::ligar_fundo_entrada(caixa, true);
  girar(300);
  quadros = 0;
  girar(2200);
  EXPECT_GE(instante_fundo_entrada(caixa), 2400);
  // Um quadro por degrau de 500 ms (nada de pintar sem parar).
  EXPECT_GE(quadros, 2);
  EXPECT_LE(quadros, 6);

  // Janela escondida: para e guarda onde estava.
  gtk_widget_hide(w);
  girar(50);
  auto parada = instante_fundo_entrada(caixa);
  girar(800);
  EXPECT_EQ(instante_fundo_entrada(caixa), parada);
  gtk_widget_show(w);
  girar(600);
  EXPECT_GT(instante_fundo_entrada(caixa), parada);

  // Animações do sistema desligadas: as luzes no começo, paradas.
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  EXPECT_EQ(instante_fundo_entrada(caixa), 0);
  quadros = 0;
  girar(1200);
  EXPECT_EQ(instante_fundo_entrada(caixa), 0);
  EXPECT_LE(quadros, 1);
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
  EXPECT_GT(instante_fundo_entrada(caixa), parada);

  // A página local entra de novo: a animação recomeça.
  qv::plataforma::ligar_fundo_entrada(caixa, false);
  qv::plataforma::ligar_fundo_entrada(caixa, true);
  EXPECT_LT(instante_fundo_entrada(caixa), 100);
  gtk_widget_destroy(w);
  girar(100);
}

}  // namespace
