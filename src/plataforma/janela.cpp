// A janela principal: criação com a visão web, estado salvo e restaurado, visibilidade e foco,
// fechar (esconde com segundo plano e bandeja, senão sai) e sair.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/estado.hpp"
#include "plataforma/bandeja.hpp"
#include "plataforma/estado_janela.hpp"
#include "plataforma/fundo_entrada.hpp"
#include "plataforma/interno.hpp"
#include "qv/configuracao.hpp"

namespace qv::plataforma {

namespace {

// Builds the main window around the web view and keeps the shared App state in step with it.
// criar_janela_principal restores the saved geometry, connects the signal handlers, fills in the
// App pointers and only then loads the entry page and shows the window. From there the handlers
// update estado_janela in memory, and closing, hiding to the background or quitting writes it to
// disk. Destroying the window clears the pointers, so code that uses them tests for null first.
constexpr const char* AGENTE =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) QuorvelMail/1.0.3";
constexpr const char* ARQUIVO_ESTADO_JANELA = ".window-state.json";

// The rectangles are in desktop coordinates, the same space as the saved position, so
// estado_para_restaurar can compare them. Without a display the list is empty.
std::vector<Retangulo> monitores() {
  std::vector<Retangulo> r;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return r;
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
    GdkRectangle g;
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &g);
    r.push_back({g.x, g.y, g.width, g.height});
  }
  return r;
}

gboolean ao_configurar(GtkWidget* w, GdkEvent*, gpointer) {
  App& a = app();
  auto& e = a.estado_janela;
  // Size and position are recorded only in the normal state. A 1200x800 window that is then
  // maximized keeps 1200x800 here, so that is the size restored when it leaves the maximized
  // state.
  if (!e.maximizada && !e.tela_cheia) {
    int l = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(w), &l, &h);
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
    e.largura = l;
    e.altura = h;
    e.x = x;
    e.y = y;
  }
  // FALSE lets GTK go on with its own handling of the event.
  return FALSE;
}

gboolean ao_mudar_estado(GtkWidget*, GdkEventWindowState* ev, gpointer) {
  auto& e = app().estado_janela;
  e.maximizada = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  e.tela_cheia = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  app().focada = (ev->new_window_state & GDK_WINDOW_STATE_FOCUSED) != 0;
  return FALSE;
}

// Serves both "show" and "hide" by reading the widget's actual visibility instead of assuming
// which signal arrived. The atomic is for readers on other threads, the other copy goes into the
// saved state.
void ao_visibilidade(GtkWidget* w, gpointer) {
  app().visivel = gtk_widget_get_visible(w);
  app().estado_janela.visivel = gtk_widget_get_visible(w);
}

void ao_foco(GObject* o, GParamSpec*, gpointer) { app().focada = gtk_window_is_active(GTK_WINDOW(o)); }

// Pedido de fechar a janela "main": com segundo_plano só esconde, mas só quando há quem mostre
// a bandeja (sem StatusNotifierWatcher nada traria a janela de volta nem sairia do app).
gboolean ao_evento_janela(GtkWidget* w, GdkEvent*, gpointer) {
  App& a = app();
  // With no estado the preference counts as off, so closing really closes.
  bool segundo_plano = a.estado ? a.estado->config.com([](Config& c) { return c.prefs.segundo_plano; }) : false;
  segundo_plano = segundo_plano && a.bandeja && a.bandeja->tem_observador();
  // No handler here follows decoration changes, so the value is read now, before either save
  // below.
  a.estado_janela.decorada = gtk_window_get_decorated(GTK_WINDOW(w));
  if (segundo_plano) {
    // Set by hand because the "hide" handler runs only after the save, and the file would
    // otherwise record the window as visible.
    a.estado_janela.visivel = false;
    salvar_estado_janela();
    gtk_widget_hide(w);
    // TRUE stops GTK's default answer to the request, which destroys the window; the page stays
    // loaded behind the hidden window.
    return TRUE;
  }
  salvar_estado_janela();
  return FALSE;
}

void ao_destruir_janela(GtkWidget*, gpointer) {
  App& a = app();
  // These pointers do not own the widgets. Once null, mostrar_janela_principal returns early and
  // the reload timer skips its load.
  a.janela = nullptr;
  a.visao = nullptr;
  a.fundo = nullptr;
  a.visivel = false;
  a.focada = false;
  a.existe = false;
}

}  // namespace

void mostrar_janela_principal() {
  App& a = app();
  if (!a.janela) return;
  // Each call undoes a different state: minimized, hidden, then behind other windows or without
  // focus.
  gtk_window_deiconify(a.janela);
  gtk_widget_show(GTK_WIDGET(a.janela));
  gtk_window_present_with_time(a.janela, GDK_CURRENT_TIME);
}

void salvar_estado_janela() {
  App& a = app();
  // An empty folder means there is nowhere to write. A failed write is ignored too, so it never
  // blocks closing or quitting.
  if (a.pasta_config.empty()) return;
  (void)gravar_estado_janela(a.pasta_config + "/" + ARQUIVO_ESTADO_JANELA, a.estado_janela);
}

void sair_do_app() {
  // g_application_quit does not send "delete-event", so ao_evento_janela would not save the state
  // on this path.
  salvar_estado_janela();
  g_application_quit(G_APPLICATION(app().gtk));
}

// Needs a.web, a.gtk and a.pasta_config already set.
Vazio criar_janela_principal(const std::string& script) {
  App& a = app();
  WebKitUserContentManager* conteudo = webkit_user_content_manager_new();
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(conteudo, us);
  webkit_user_script_unref(us);
  // As luzes da página de entrada ficam com o app (fundo_entrada): a página local vem sem elas.
  const char* locais[] = {"quorvel://app/*", nullptr};
  // The address list keeps this sheet off the webmail, and at user level its !important rules win
  // over the page's own.
  WebKitUserStyleSheet* folha = webkit_user_style_sheet_new(
      CSS_ENTRADA_SEM_LUZES, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, locais, nullptr);
  webkit_user_content_manager_add_style_sheet(conteudo, folha);
  webkit_user_style_sheet_unref(folha);
  ganchos_da_visao(conteudo);

  // Both properties can be set only at construction.
  GtkWidget* visao = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", a.web, "user-content-manager",
                                             conteudo, nullptr));
  g_object_unref(conteudo);
  if (!visao) return Erro::msg("não foi possível criar a visão web");
  g_object_set_data_full(G_OBJECT(visao), "qv-rotulo", g_strdup(ROTULO_PRINCIPAL), g_free);
  WebKitSettings* s = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(visao));
  webkit_settings_set_user_agent(s, AGENTE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  // Lets window.open without a user gesture reach the handlers, which route the address and never
  // open a window.
  webkit_settings_set_javascript_can_open_windows_automatically(s, TRUE);
  ganchos_das_preferencias(s);
  g_signal_connect(visao, "user-message-received", G_CALLBACK(ao_mensagem), nullptr);
  g_signal_connect(visao, "decide-policy", G_CALLBACK(ao_decidir), nullptr);
  g_signal_connect(visao, "create", G_CALLBACK(ao_criar_janela), nullptr);
  g_signal_connect(visao, "load-failed", G_CALLBACK(ao_falhar_carga), nullptr);
  g_signal_connect(visao, "load-changed", G_CALLBACK(ao_mudar_carga), nullptr);
  g_signal_connect(visao, "web-process-terminated", G_CALLBACK(ao_terminar_processo_web), nullptr);

  GtkWidget* w = gtk_application_window_new(a.gtk);
  if (!w) return Erro::msg("não foi possível criar a janela");
  GtkWindow* janela = GTK_WINDOW(w);
  gtk_window_set_title(janela, cfg::NOME_PRODUTO);
  // This name is what the window#main selector below matches.
  gtk_widget_set_name(w, ROTULO_PRINCIPAL);
  // Janela opaca na cor escura da página.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window#main { background-color: #050506; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // The pixbuf trusts the given dimensions, so the buffer must match them exactly: a 32x32 icon
  // needs 4096 bytes.
  if (a.ctx && a.ctx->icone.largura > 0 &&
      a.ctx->icone.rgba.size() == std::size_t(a.ctx->icone.largura) * a.ctx->icone.altura * 4) {
    // GdkPixbuf does not copy the pixels; this copy lives until the pixbuf's last reference goes
    // and the callback deletes it.
    auto* copia = new std::vector<std::uint8_t>(a.ctx->icone.rgba);
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(
        copia->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(a.ctx->icone.largura),
        static_cast<int>(a.ctx->icone.altura), static_cast<int>(a.ctx->icone.largura * 4),
        [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copia);
    gtk_window_set_icon(janela, pb);
    g_object_unref(pb);
  }
  GdkGeometry g{};
  g.min_width = LARGURA_MINIMA;
  g.min_height = ALTURA_MINIMA;
  gtk_window_set_geometry_hints(janela, nullptr, &g, GDK_HINT_MIN_SIZE);

  // Estado salvo: nunca volta escondida, e a posição fica numa tela que existe.
  EstadoJanela e;
  if (auto lido = ler_estado_janela(a.pasta_config + "/" + ARQUIVO_ESTADO_JANELA)) e = *lido;
  e = estado_para_restaurar(e, monitores());
  a.estado_janela = e;
  gtk_window_set_default_size(janela, e.largura, e.altura);
  // Tests presence, not value: position 0,0 is restored, while a missing coordinate leaves
  // placement to the window manager.
  if (e.x && e.y) gtk_window_move(janela, *e.x, *e.y);
  gtk_window_set_decorated(janela, e.decorada);
  if (e.maximizada) gtk_window_maximize(janela);
  if (e.tela_cheia) gtk_window_fullscreen(janela);

  GtkWidget* caixa = criar_fundo_entrada(visao);
  gtk_container_add(GTK_CONTAINER(w), caixa);
  g_signal_connect(w, "delete-event", G_CALLBACK(ao_evento_janela), nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(ao_destruir_janela), nullptr);
  g_signal_connect(w, "configure-event", G_CALLBACK(ao_configurar), nullptr);
  g_signal_connect(w, "window-state-event", G_CALLBACK(ao_mudar_estado), nullptr);
  g_signal_connect(w, "show", G_CALLBACK(ao_visibilidade), nullptr);
  g_signal_connect(w, "hide", G_CALLBACK(ao_visibilidade), nullptr);
  g_signal_connect(w, "notify::is-active", G_CALLBACK(ao_foco), nullptr);
  // Set before the load because ao_mudar_carga passes a.fundo on when the first page commits.
  a.janela = janela;
  a.existe = true;
  a.visao = WEBKIT_WEB_VIEW(visao);
  a.fundo = caixa;
  webkit_web_view_load_uri(a.visao, PAGINA_ENTRADA);
  gtk_widget_show_all(w);
  gtk_window_present(janela);
  return {};
}

}  // namespace qv::plataforma
