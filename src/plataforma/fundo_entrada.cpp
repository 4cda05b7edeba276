// Palco e luzes da página de entrada pintados com cairo sob a visão; um temporizador por degrau.
#include "plataforma/fundo_entrada.hpp"

#include <webkit2/webkit2.h>

#include "plataforma/luzes.hpp"

namespace qv::plataforma {

namespace {

constexpr GdkRGBA FUNDO_OPACO{0x05 / 255.0, 0x05 / 255.0, 0x06 / 255.0, 1.0};
constexpr GdkRGBA FUNDO_TRANSPARENTE{0, 0, 0, 0};

struct Fundo {
  GtkWidget* caixa = nullptr;
  GtkWidget* visao = nullptr;
  bool ligado = false;
  bool rodando = false;
  std::int64_t acumulado = 0;  // ms de animação até o último trecho parado
  gint64 desde = 0;            // início do trecho rodando (µs monotônicos)
  guint tique = 0;
  gint64 desligado_em = 0;  // quando outra página entrou (µs monotônicos)
  cairo_surface_t* palco = nullptr;  // o palco já pintado no tamanho da caixa (não muda nos degraus)
  int palco_l = 0, palco_a = 0;
  GtkWidget* janela = nullptr;
};

// O fundo da página: a cor do html e a elipse do palco (120 % x 80 % com centro em 50 % / -10 %).
void desenhar_palco(cairo_t* cr, double largura, double altura) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_rgb(cr, 0x05 / 255.0, 0x05 / 255.0, 0x06 / 255.0);
  cairo_rectangle(cr, 0, 0, largura, altura);
  cairo_fill(cr);
  cairo_pattern_t* palco = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
  cairo_pattern_add_color_stop_rgb(palco, 0, 0x1c / 255.0, 0x1c / 255.0, 0x21 / 255.0);
  cairo_pattern_add_color_stop_rgb(palco, .52, 0x0b / 255.0, 0x0b / 255.0, 0x0d / 255.0);
  cairo_pattern_add_color_stop_rgb(palco, 1, 0x05 / 255.0, 0x05 / 255.0, 0x06 / 255.0);
  cairo_pattern_set_extend(palco, CAIRO_EXTEND_PAD);
  if (largura > 0 && altura > 0) {
    cairo_matrix_t m;
    cairo_matrix_init_scale(&m, 1 / (1.2 * largura), 1 / (.8 * altura));
    cairo_matrix_translate(&m, -.5 * largura, .1 * altura);
    cairo_pattern_set_matrix(palco, &m);
    cairo_set_source(cr, palco);
    cairo_rectangle(cr, 0, 0, largura, altura);
    cairo_fill(cr);
  }
  cairo_pattern_destroy(palco);
  cairo_restore(cr);
}

void desenhar_luzes(cairo_t* cr, double largura, double altura, std::int64_t t_ms) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  // Luzes: brancas, o alfa de cada parada vezes a opacidade da camada; nada além do raio.
  for (const Luz& l : luzes_no_instante(largura, altura, t_ms)) {
    cairo_pattern_t* g = cairo_pattern_create_radial(l.cx, l.cy, 0, l.cx, l.cy, l.raio);
    for (const ParadaLuz& p : PARADAS_LUZ) cairo_pattern_add_color_stop_rgba(g, p.posicao, 1, 1, 1, p.alfa * l.opacidade);
    cairo_pattern_set_extend(g, CAIRO_EXTEND_NONE);
    cairo_set_source(cr, g);
    cairo_arc(cr, l.cx, l.cy, l.raio, 0, 2 * G_PI);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
  }
  cairo_restore(cr);
}

Fundo* fundo_de(GtkWidget* caixa) { return static_cast<Fundo*>(g_object_get_data(G_OBJECT(caixa), "qv-fundo")); }

std::int64_t instante(const Fundo& f) {
  return f.acumulado + (f.rodando ? (g_get_monotonic_time() - f.desde) / 1000 : 0);
}

bool animacoes_ligadas(GtkWidget* w) {
  gboolean ligadas = TRUE;
  g_object_get(gtk_widget_get_settings(w), "gtk-enable-animations", &ligadas, nullptr);
  return ligadas;
}

bool minimizada(GtkWidget* janela) {
  GdkWindow* g = janela ? gtk_widget_get_window(janela) : nullptr;
  return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
}

void armar(Fundo& f);

gboolean ao_tique(gpointer p) {
  auto& f = *static_cast<Fundo*>(p);
  f.tique = 0;
  gtk_widget_queue_draw(f.caixa);
  armar(f);
  return G_SOURCE_REMOVE;
}

// Um temporizador por degrau, logo depois da virada (sem acordar no meio dele).
void armar(Fundo& f) {
  if (f.tique || !f.rodando) return;
  std::int64_t falta = PASSO_LUZES_MS - instante(f) % PASSO_LUZES_MS;
  f.tique = g_timeout_add_full(G_PRIORITY_DEFAULT, guint(falta + 1), ao_tique, &f, nullptr);
}

// Roda só ligado, na tela, com a janela aberta e as animações do sistema ligadas.
void reavaliar(Fundo& f) {
  bool rodar = f.ligado && gtk_widget_get_mapped(f.caixa) && !minimizada(f.janela) && animacoes_ligadas(f.caixa);
  if (rodar == f.rodando) return;
  if (rodar) {
    f.desde = g_get_monotonic_time();
    f.rodando = true;
    armar(f);
  } else {
    f.acumulado = instante(f);
    f.rodando = false;
    if (f.tique) g_source_remove(f.tique);
    f.tique = 0;
  }
}

// Sem as animações do sistema as luzes ficam no começo (a página faria animation: none).
std::int64_t instante_a_desenhar(const Fundo& f) { return animacoes_ligadas(f.caixa) ? instante(f) : 0; }

// Outra página entrou: até o primeiro quadro dela a visão ainda mostra a página de entrada
// (transparente), então o fundo parado continua por baixo por um segundo.
constexpr gint64 FUNDO_DEPOIS_DE_SAIR_US = G_USEC_PER_SEC;

gboolean ao_desenhar(GtkWidget* w, cairo_t* cr, gpointer p) {
  auto& f = *static_cast<Fundo*>(p);
  bool desenhar = f.ligado || (f.desligado_em && g_get_monotonic_time() - f.desligado_em < FUNDO_DEPOIS_DE_SAIR_US);
  if (!desenhar) {
    if (f.palco) cairo_surface_destroy(f.palco);
    f.palco = nullptr;
    return FALSE;
  }
  int l = gtk_widget_get_allocated_width(w), a = gtk_widget_get_allocated_height(w);
  if (!f.palco || f.palco_l != l || f.palco_a != a) {
    if (f.palco) cairo_surface_destroy(f.palco);
    f.palco = gdk_window_create_similar_surface(gtk_widget_get_window(w), CAIRO_CONTENT_COLOR, l, a);
    f.palco_l = l;
    f.palco_a = a;
    cairo_t* c = cairo_create(f.palco);
    desenhar_palco(c, l, a);
    cairo_destroy(c);
  }
  cairo_set_source_surface(cr, f.palco, 0, 0);
  cairo_paint(cr);
  desenhar_luzes(cr, l, a, instante_a_desenhar(f));
  return FALSE;  // a visão vem por cima
}

gboolean ao_mudar_estado_janela(GtkWidget*, GdkEventWindowState*, gpointer p) {
  reavaliar(*static_cast<Fundo*>(p));
  return FALSE;
}

void ao_mapear(GtkWidget*, gpointer p) { reavaliar(*static_cast<Fundo*>(p)); }

void ao_mudar_animacoes(GObject*, GParamSpec*, gpointer p) {
  auto& f = *static_cast<Fundo*>(p);
  reavaliar(f);
  gtk_widget_queue_draw(f.caixa);
}

void ao_mudar_topo(GtkWidget* caixa, GtkWidget*, gpointer p) {
  auto& f = *static_cast<Fundo*>(p);
  if (f.janela) g_signal_handlers_disconnect_by_data(f.janela, &f);
  f.janela = nullptr;
  GtkWidget* topo = gtk_widget_get_toplevel(caixa);
  if (gtk_widget_is_toplevel(topo)) {
    f.janela = topo;
    g_signal_connect(topo, "window-state-event", G_CALLBACK(ao_mudar_estado_janela), &f);
  }
  reavaliar(f);
}

void liberar(gpointer p) {
  auto* f = static_cast<Fundo*>(p);
  if (f->tique) g_source_remove(f->tique);
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), f);
  if (f->janela) g_signal_handlers_disconnect_by_data(f->janela, f);
  if (f->palco) cairo_surface_destroy(f->palco);
  delete f;
}

}  // namespace

void desenhar_fundo_entrada(cairo_t* cr, double largura, double altura, std::int64_t t_ms) {
  desenhar_palco(cr, largura, altura);
  desenhar_luzes(cr, largura, altura, t_ms);
}

GtkWidget* criar_fundo_entrada(GtkWidget* visao) {
  GtkWidget* caixa = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  auto* f = new Fundo;
  f->caixa = caixa;
  f->visao = visao;
  g_object_set_data_full(G_OBJECT(caixa), "qv-fundo", f, liberar);
  // Desligada, a visão é opaca na cor escura da página.
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(visao), &FUNDO_OPACO);
  gtk_box_pack_start(GTK_BOX(caixa), visao, TRUE, TRUE, 0);
  g_signal_connect(caixa, "draw", G_CALLBACK(ao_desenhar), f);
  g_signal_connect(caixa, "map", G_CALLBACK(ao_mapear), f);
  g_signal_connect(caixa, "unmap", G_CALLBACK(ao_mapear), f);
  g_signal_connect(caixa, "hierarchy-changed", G_CALLBACK(ao_mudar_topo), f);
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-enable-animations", G_CALLBACK(ao_mudar_animacoes), f);
  return caixa;
}

void ligar_fundo_entrada(GtkWidget* caixa, bool ligado) {
  Fundo* f = caixa ? fundo_de(caixa) : nullptr;
  if (!f) return;
  if (ligado) {
    // Recomeça do zero, como a animação da página a cada carga.
    f->ligado = false;
    reavaliar(*f);
    f->acumulado = 0;
  }
  if (!ligado && !f->ligado) return;
  f->desligado_em = ligado ? 0 : g_get_monotonic_time();
  f->ligado = ligado;
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(f->visao), ligado ? &FUNDO_TRANSPARENTE : &FUNDO_OPACO);
  reavaliar(*f);
  if (ligado) gtk_widget_queue_draw(caixa);
}

std::int64_t instante_fundo_entrada(GtkWidget* caixa) {
  Fundo* f = caixa ? fundo_de(caixa) : nullptr;
  return f ? instante_a_desenhar(*f) : 0;
}

}  // namespace qv::plataforma
