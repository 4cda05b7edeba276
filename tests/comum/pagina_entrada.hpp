// A página de entrada da pasta ui numa visão WebKitGTK de teste (tela offline), com o que os
// testes e benchmarks de janela usam: girar o laço, rodar JS, capturar e comparar imagens, e a
// janela como o app a pinta (fundo do app sob a página sem luzes).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "plataforma/fundo_entrada.hpp"

namespace qv::teste {

inline std::string ler_arquivo(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Roda o laço principal por um tempo, sem acordar à toa.
inline void girar(int ms) {
  GMainLoop* laco = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(guint(ms), [](gpointer l) {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, laco);
  g_main_loop_run(laco);
  g_main_loop_unref(laco);
}

inline std::string rodar_js(WebKitWebView* v, const std::string& js) {
  struct R {
    bool pronto = false;
    std::string valor;
  } r;
  webkit_web_view_evaluate_javascript(
      v, js.c_str(), -1, nullptr, nullptr, nullptr,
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

// A parte visível da visão; transparente: sem o fundo da visão (alfa da página).
inline cairo_surface_t* capturar(WebKitWebView* v, bool transparente) {
  struct R {
    bool pronto = false;
    cairo_surface_t* s = nullptr;
  } r;
  webkit_web_view_get_snapshot(
      v, WEBKIT_SNAPSHOT_REGION_VISIBLE,
      transparente ? WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND : WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        auto* r = static_cast<R*>(p);
        r->s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), res, nullptr);
        r->pronto = true;
      },
      &r);
  while (!r.pronto) g_main_context_iteration(nullptr, TRUE);
  return r.s;
}

// A janela como o app a pinta: o fundo no instante t e a captura transparente por cima.
inline cairo_surface_t* janela_do_app(cairo_surface_t* pagina, std::int64_t t) {
  int l = cairo_image_surface_get_width(pagina), a = cairo_image_surface_get_height(pagina);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, l, a);
  cairo_t* cr = cairo_create(s);
  plataforma::desenhar_fundo_entrada(cr, l, a, t);
  cairo_set_source_surface(cr, pagina, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return s;
}

struct Diferenca {
  double media = 0;  // por canal, 0..255
  double fora = 0;   // fração de pixels com algum canal além de 8
  int pior = 0;      // maior diferença de um canal
};

inline Diferenca comparar(cairo_surface_t* a, cairo_surface_t* b) {
  Diferenca d;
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
        int v = std::abs(int(pa[x * 4 + c]) - int(pb[x * 4 + c]));
        soma += v;
        pior = std::max(pior, v);
      }
      d.pior = std::max(d.pior, pior);
      ruins += pior > 8;
      ++n;
    }
  }
  d.media = n ? soma / (3.0 * n) : 0;
  d.fora = n ? double(ruins) / n : 0;
  return d;
}

// A página de entrada da pasta ui numa janela l x a, com o script em linha apontando para um
// endereço que não resolve (tela offline). css: a folha inteira em linha (vazio: a da pasta);
// app: como na janela do app (folha do usuário sem as luzes, visão transparente sobre o fundo).
struct PaginaEntrada {
  GtkWidget* janela = nullptr;
  GtkWidget* caixa = nullptr;
  WebKitWebView* visao = nullptr;

  PaginaEntrada(const std::string& ui, int l, int a, bool app, const std::string& css = {}) {
    std::string html = ler_arquivo(ui + "/index.html");
    if (!css.empty()) {
      // Em linha, as URLs da folha (a fonte) valem a partir da pasta ui.
      const std::string link = "<link rel=\"stylesheet\" href=\"entrada.css\">";
      auto p = html.find(link);
      if (p != std::string::npos) html.replace(p, link.size(), "<style>" + css + "</style>");
    }
    std::string js = ler_arquivo(ui + "/entrada.js");
    auto m = js.find("@QV_MAIL_URL@");
    if (m != std::string::npos) js.replace(m, 13, "https://nao-existe.invalid/");
    const std::string script = "<script src=\"entrada.js\"></script>";
    auto s = html.find(script);
    if (s != std::string::npos) html.replace(s, script.size(), "<script>" + js + "</script>");
    WebKitUserContentManager* conteudo = webkit_user_content_manager_new();
    if (app) {
      WebKitUserStyleSheet* f = webkit_user_style_sheet_new(plataforma::CSS_ENTRADA_SEM_LUZES,
                                                            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
      webkit_user_content_manager_add_style_sheet(conteudo, f);
      webkit_user_style_sheet_unref(f);
    }
    visao = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", conteudo, nullptr));
    g_object_unref(conteudo);
    caixa = app ? plataforma::criar_fundo_entrada(GTK_WIDGET(visao)) : GTK_WIDGET(visao);
    janela = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(janela), l, a);
    gtk_container_add(GTK_CONTAINER(janela), caixa);
    gtk_widget_show_all(janela);
    webkit_web_view_load_html(visao, html.c_str(), ("file://" + ui + "/").c_str());
    if (app) plataforma::ligar_fundo_entrada(caixa, true);
  }
  ~PaginaEntrada() { gtk_widget_destroy(janela); }
  PaginaEntrada(const PaginaEntrada&) = delete;
  PaginaEntrada& operator=(const PaginaEntrada&) = delete;

  // Espera a tela offline com a fonte carregada e as entradas (surge) terminadas.
  bool offline() {
    auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rodar_js(visao, "String(!!document.getElementById('offline') && !document.getElementById('offline').hidden"
                           " && document.fonts.status === 'loaded')") != "true") {
      if (std::chrono::steady_clock::now() > fim) return false;
      girar(100);
    }
    girar(1500);
    return true;
  }

  // Todas as animações paradas em t ms e o botão no mesmo estado.
  void parar_em(std::int64_t t) {
    rodar_js(visao, "document.getAnimations().forEach(function (a) { a.pause(); a.currentTime = " + std::to_string(t) +
                        "; }); var b = document.getElementById('tentar'); b.disabled = false;"
                        " b.textContent = 'Tentar agora'; 1");
    girar(300);
  }
};

}  // namespace qv::teste
