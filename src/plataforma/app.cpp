// O aplicativo de área de trabalho: GtkApplication (instância única), janela principal com a
// visão web, ponte de comandos, eventos, páginas locais, navegação, downloads, bandeja e estado
// da janela.
#include "plataforma/app.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <openssl/ssl.h>
#include <webkit2/webkit2.h>

#if __has_include("cache/cache.hpp")
#include "cache/cache.hpp"
#endif
#include "atualizar/atualizar.hpp"
#include "lib/fundo/fundo.hpp"
#include "comandos/despachante.hpp"
#include "contexto/acesso.hpp"
#include "contexto/ativos.hpp"
#include "contexto/contexto.hpp"
#include "lib/ambiente.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"
#include "lib/shell.hpp"
#include "plataforma/abridor.hpp"
#include "plataforma/avisos_sistema.hpp"
#include "plataforma/bandeja.hpp"
#include "plataforma/downloads.hpp"
#include "plataforma/estado_janela.hpp"
#include "plataforma/inicio.hpp"
#include "plataforma/julgamento.hpp"
#include "plataforma/navegacao.hpp"
#include "plataforma/tarefas_fundo.hpp"
#include "qv/configuracao.hpp"

namespace qv::plataforma {

namespace {

// Label that julgar_chamada receives for calls from this window. It is also the widget name, which
// the literal selector window#main in the CSS depends on, so the two must change together.
constexpr const char* ROTULO_PRINCIPAL = "main";
constexpr const char* AGENTE =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) QuorvelMail/1.0.3";
constexpr const char* ARQUIVO_ESTADO_JANELA = ".window-state.json";

// True only while the calling thread has acquired the default main context, as the GTK loop does
// while it runs. Other threads must go through no_principal to touch GTK or WebKit.
bool no_thread_principal() { return g_main_context_is_owner(g_main_context_default()); }

// Process-wide state, reached through app(). The widgets, the web context and the tray belong to
// the main thread; the atomics are what ShellLinux may read from elsewhere.
struct App {
  GtkApplication* gtk = nullptr;
  GtkWindow* janela = nullptr;
  // Goes null together with janela when the window is destroyed; emitir_agora tests it first.
  WebKitWebView* visao = nullptr;
  WebKitWebContext* web = nullptr;
  std::shared_ptr<Estado> estado;
  std::shared_ptr<const ContextoApp> ctx;
  std::string pasta_config;
  // Live copy of size, position and flags. Window signals keep it current, and it is written to
  // disk on close, quit, restart and shutdown.
  EstadoJanela estado_janela;
  std::unique_ptr<Bandeja> bandeja;
  std::atomic<bool> visivel{false};
  std::atomic<bool> focada{false};
  std::atomic<bool> existe{false};  // a janela "main" existe (lido de outros threads)
  // Set before configurar_app runs, so later activations just show the window.
  bool configurado = false;
  // Next id that listen hands out. No table of listeners is kept: emitir_agora sends events to the
  // page whatever was registered.
  std::uint64_t proximo_ouvinte = 1;
  // Descriptor of the lock file, or -1 when the session bus provides the single instance. It has
  // to stay open, because closing it releases the lock.
  int trava = -1;
};

App& app() {
  static App a;
  return a;
}

// ---- Resposta da ponte: exatamente uma vez ----

class Resposta {
 public:
  // Takes its own reference, so the answer can come long after the signal handler has returned,
  // and from another thread.
  explicit Resposta(WebKitUserMessage* m) : msg_(WEBKIT_USER_MESSAGE(g_object_ref(m))) {}
  Resposta(const Resposta&) = delete;
  Resposta& operator=(const Resposta&) = delete;
  // If the last shared_ptr goes away unanswered, the page's call still ends with an error. In that
  // case this reference passes to enviar; otherwise it is dropped here, since responder sent with
  // a separate one.
  ~Resposta() {
    if (!respondida_.exchange(true)) enviar(msg_, false, "\"erro interno: a chamada terminou sem resposta\"");
    else g_object_unref(msg_);
  }
  void responder(bool ok, const nlohmann::json& valor) {
    // The atomic exchange lets the first caller through and drops a second answer, even one
    // arriving at the same moment from another thread.
    if (respondida_.exchange(true)) return;
    enviar(static_cast<WebKitUserMessage*>(g_object_ref(msg_)), ok,
           valor.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

 private:
  // Toma posse de uma referência de m.
  static void enviar(WebKitUserMessage* m, bool ok, std::string json) {
    // The closure owns the reference m, so it must run exactly once: the unref after the reply is
    // what balances it.
    auto envio = [m, ok, json = std::move(json)] {
      webkit_user_message_send_reply(m, webkit_user_message_new("resposta", g_variant_new("(bs)", ok, json.c_str())));
      g_object_unref(m);
    };
    // WebKit may be called only on the main thread, so answers from worker threads are queued
    // there.
    if (no_thread_principal()) envio();
    else no_principal(envio);
  }
  WebKitUserMessage* msg_;
  std::atomic<bool> respondida_{false};
};

void rejeitar(const std::shared_ptr<Resposta>& r, const std::string& texto) {
  r->responder(false, nlohmann::json(texto));
}

// ---- Janela ----

void mostrar_janela_principal() {
  App& a = app();
  if (!a.janela) return;
  // Deiconify brings back a minimised window and show one hidden by closing to the tray; present
  // then raises it and asks for focus.
  gtk_window_deiconify(a.janela);
  gtk_widget_show(GTK_WIDGET(a.janela));
  gtk_window_present_with_time(a.janela, GDK_CURRENT_TIME);
}

// Screen rectangles in desktop coordinates, used to check a saved position. The list is empty when
// there is no display.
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

void salvar_estado_janela() {
  App& a = app();
  // Empty until configurar_app has found the folder, so an early call writes nothing. A failed
  // write is ignored: losing the window position must not stop a close or a quit.
  if (a.pasta_config.empty()) return;
  (void)gravar_estado_janela(a.pasta_config + "/" + ARQUIVO_ESTADO_JANELA, a.estado_janela);
}

gboolean ao_configurar(GtkWidget* w, GdkEvent*, gpointer) {
  App& a = app();
  auto& e = a.estado_janela;
  // Records only the normal geometry. Otherwise maximising an 1100x700 window on a 1920x1080
  // screen would save the large size, and the window would have nothing smaller to return to.
  if (!e.maximizada && !e.tela_cheia) {
    int l = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(w), &l, &h);
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
    e.largura = l;
    e.altura = h;
    e.x = x;
    e.y = y;
  }
  // FALSE lets GTK go on with its own handling, which lays out the window at the new size.
  return FALSE;
}

gboolean ao_mudar_estado(GtkWidget*, GdkEventWindowState* ev, gpointer) {
  auto& e = app().estado_janela;
  // new_window_state holds the whole current state, not just the changed bits, so each flag can be
  // derived afresh from one event.
  e.maximizada = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  e.tela_cheia = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  app().focada = (ev->new_window_state & GDK_WINDOW_STATE_FOCUSED) != 0;
  return FALSE;
}

// Connected to both show and hide, so it asks the widget instead of assuming one. The atomic
// serves other threads; the field in estado_janela is the one that gets saved.
void ao_visibilidade(GtkWidget* w, gpointer) {
  app().visivel = gtk_widget_get_visible(w);
  app().estado_janela.visivel = gtk_widget_get_visible(w);
}

void ao_foco(GObject* o, GParamSpec*, gpointer) { app().focada = gtk_window_is_active(GTK_WINDOW(o)); }

// Ends the main loop without asking the background preference. ao_desligar then stops the
// background tasks, and run ends the process.
void sair_do_app() {
  salvar_estado_janela();
  g_application_quit(G_APPLICATION(app().gtk));
}

// Pedido de fechar a janela "main": com segundo_plano só esconde, mas só quando há quem mostre
// a bandeja (sem StatusNotifierWatcher nada traria a janela de volta nem sairia do app).
gboolean ao_evento_janela(GtkWidget* w, GdkEvent*, gpointer) {
  App& a = app();
  // Until the shared state exists, the preference counts as off. com gives access to the
  // configuration for the length of the lambda, and only the flag leaves it.
  bool segundo_plano = a.estado ? a.estado->config.com([](Config& c) { return c.prefs.segundo_plano; }) : false;
  segundo_plano = segundo_plano && a.bandeja && a.bandeja->tem_observador();
  // No signal here tracks decoration, so it is read from the window at closing time, before either
  // save below.
  a.estado_janela.decorada = gtk_window_get_decorated(GTK_WINDOW(w));
  if (segundo_plano) {
    // Set by hand because the file is written before gtk_widget_hide, whose hide signal would
    // update the field too late.
    a.estado_janela.visivel = false;
    salvar_estado_janela();
    gtk_widget_hide(w);
    // TRUE stops the default handler, which would destroy the window. The FALSE below lets it go
    // on, and ao_destruir_janela then clears the pointers.
    return TRUE;
  }
  salvar_estado_janela();
  return FALSE;
}

// Tasks queued by other threads may still run after this. They find null pointers and return
// instead of using a destroyed widget.
void ao_destruir_janela(GtkWidget*, gpointer) {
  App& a = app();
  a.janela = nullptr;
  a.visao = nullptr;
  a.visivel = false;
  a.focada = false;
  a.existe = false;
}

// ---- Eventos para a página ----

void emitir_agora(const std::string& evento, const nlohmann::json& carga) {
  App& a = app();
  // Without a view the event is dropped, not queued for a later window.
  if (!a.visao) return;
  // Invalid UTF-8 is replaced, since the strict mode of dump would throw here.
  std::string json = carga.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The payload crosses as two strings, the event name and JSON text. No callback is given, so
  // nothing here learns whether the page handled it.
  webkit_web_view_send_message_to_page(
      a.visao, webkit_user_message_new("evento", g_variant_new("(ss)", evento.c_str(), json.c_str())), nullptr,
      nullptr, nullptr);
}

// Reinício: solta a instância única (nome no barramento ou trava), marca os descritores para
// fechar no exec e vira o lançador. Só volta em falha.
Vazio reiniciar_agora(const std::string& lancador) {
  App& a = app();
  salvar_estado_janela();
  if (a.gtk) {
    if (GDBusConnection* c = g_application_get_dbus_connection(G_APPLICATION(a.gtk))) {
      // If the name were still taken, the new process would register as remote and merely activate
      // this one, so the name has to go before the exec. The wait is limited to 2000 ms.
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", cfg::APP_ID),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      // Pushes out messages still queued on the connection, since exec discards whatever sits in
      // this process's memory.
      g_dbus_connection_flush_sync(c, nullptr, nullptr);
    }
  }
  if (a.trava >= 0) {
    ::close(a.trava);
    a.trava = -1;
  }
  ::setenv("QV_REINICIO", "1", 1);
  // exec also throws away unwritten stdio buffers, hence the flush. The range marked afterwards
  // starts at 3, so descriptors 0, 1 and 2 pass on to the new process.
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  // The launcher gets its own path as argv[0] and no further arguments. The cast is for execv's
  // signature, which does not modify the text.
  char* argv[] = {const_cast<char*>(lancador.c_str()), nullptr};
  ::execv(lancador.c_str(), argv);
  ::unsetenv("QV_REINICIO");
  return Erro::msg("Não foi possível reiniciar o app.");
}

// The Shell that definir_shell installs. Calls may come from worker threads: those that touch
// widgets or the page are moved to the main thread, while abrir_fora and revelar run on the
// caller's.
class ShellLinux : public Shell {
 public:
  Vazio reiniciar(const std::string& lancador) override {
    // Needed to avoid a deadlock: waiting on the future from the main thread would block the very
    // loop that has to run the queued task.
    if (no_thread_principal()) return reiniciar_agora(lancador);
    // A promise cannot be copied, so it is held by shared_ptr, which keeps the closure copyable
    // and the promise alive until the task has run.
    auto p = std::make_shared<std::promise<Vazio>>();
    auto f = p->get_future();
    no_principal([p, lancador] { p->set_value(reiniciar_agora(lancador)); });
    return f.get();
  }
  void emitir(const std::string& evento, const nlohmann::json& carga) override {
    // The queued form captures copies, because the caller's references may be gone by the time the
    // loop gets to it.
    if (no_thread_principal()) emitir_agora(evento, carga);
    else no_principal([evento, carga] { emitir_agora(evento, carga); });
  }
  Vazio abrir_fora(const std::string& url) override { return plataforma::abrir_fora(url); }
  Vazio revelar(const std::string& caminho) override { return plataforma::revelar(caminho); }
  // Both must hold: a window that is visible but behind another does not count as in front of the
  // user.
  bool janela_visivel_e_focada() override { return app().visivel && app().focada; }
  // Ambos vão ao thread principal; falhas de lá são ignoradas por quem chama.
  Vazio notificar(const Notificacao& n) override {
    no_principal([n] { (void)mostrar_notificacao(n); });
    return {};
  }
  Vazio definir_contador(std::optional<std::uint64_t> n) override {
    // Tests the atomic and not a.janela, which belongs to the main thread. The window may still
    // vanish before the queued task runs, so the task looks again.
    if (!app().existe) return Erro::msg("sem a janela principal");
    no_principal([n] {
      if (app().janela) (void)publicar_contador(n);
    });
    return {};
  }
};

// Static lifetime, because definir_shell receives its bare address and worker threads may use it
// for as long as the process runs.
ShellLinux& shell_linux() {
  static ShellLinux s;
  return s;
}

// ---- Serviços do shell pela ponte ----

void tratar_servico(const std::string& chave, const nlohmann::json& args, const std::shared_ptr<Resposta>& r) {
  App& a = app();
  if (chave == "plugin:event|listen") {
    // Valid JSON may still be a number or an array, so the shape is checked first. On a const
    // object, operator[] with a missing key is not allowed, hence contains before the index.
    if (!args.is_object() || !args.contains("evento") || !args["evento"].is_string()) {
      rejeitar(r, "invalid args `evento` for command `listen`: command listen missing required key evento");
      return;
    }
    // Post-increment: the first listener gets 1, the next 2.
    r->responder(true, a.proximo_ouvinte++);
    return;
  }
  if (chave == "plugin:event|unlisten") {
    // listen stores nothing, so there is nothing to undo and the id is not looked at.
    r->responder(true, nullptr);
    return;
  }
  if (chave == "plugin:window|start_dragging") {
    // A window not yet realized has no GdkWindow to move. The call is still answered with success,
    // as it is when there is no window.
    if (a.janela && gtk_widget_get_realized(GTK_WIDGET(a.janela))) {
      GdkDisplay* d = gdk_display_get_default();
      GdkDevice* ponteiro = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
      int x = 0, y = 0;
      // The call brings no coordinates, so the pointer is read in screen coordinates, as
      // begin_move_drag expects. The 1 passed there is the left mouse button.
      gdk_device_get_position(ponteiro, nullptr, &x, &y);
      gtk_window_begin_move_drag(a.janela, 1, x, y, GDK_CURRENT_TIME);
    }
    r->responder(true, nullptr);
    return;
  }
  // Both names toggle the same way, from the window's real state and not from a flag kept here.
  if (chave == "plugin:window|toggle_maximize" || chave == "plugin:window|internal_toggle_maximize") {
    if (a.janela) {
      if (gtk_window_is_maximized(a.janela)) gtk_window_unmaximize(a.janela);
      else gtk_window_maximize(a.janela);
    }
    r->responder(true, nullptr);
    return;
  }
  // Concedido pela tabela, mas sem uso neste app.
  rejeitar(r, "O serviço " + chave + " não está disponível neste app.");
}

// Cada chamada: rótulo da janela + URI do frame que chamou contra a tabela, depois o despachante.
void tratar_invocacao(const std::string& janela, const std::string& uri, const std::string& comando,
                      const std::string& json, std::shared_ptr<Resposta> r) {
  App& a = app();
  // The verdict comes before the arguments are parsed, so a refused call costs no JSON work and
  // reaches neither a service nor the dispatcher.
  auto j = julgar_chamada(janela, uri, comando);
  if (j.tipo == Julgamento::Tipo::Recusa) {
    rejeitar(r, j.texto);
    return;
  }
  if (j.tipo == Julgamento::Tipo::Servico) {
    auto args = nlohmann::json::parse(json, nullptr, false);
    // With exceptions off, bad JSON gives a discarded value, which must be caught before
    // tratar_servico looks inside it.
    if (args.is_discarded()) {
      rejeitar(r, "invalid args: o corpo da chamada não é JSON");
      return;
    }
    tratar_servico(comando, args, r);
    return;
  }
  // Services above work without the shared state; dispatched commands receive it as an argument,
  // so they are refused until configurar_app has filled it.
  if (!a.estado) {
    rejeitar(r, "erro interno: o app ainda não está pronto");
    return;
  }
  // O texto vai como veio: chaves repetidas dentro dos registros são recusadas no despachante.
  despachar_texto(a.estado, comando, json, [r](bool ok, nlohmann::json valor) { r->responder(ok, valor); });
}

gboolean ao_mensagem(WebKitWebView* v, WebKitUserMessage* m, gpointer) {
  // FALSE leaves a message with another name to other handlers; the returns below give TRUE, which
  // claims the message even when it is malformed.
  if (std::strcmp(webkit_user_message_get_name(m), "invocar") != 0) return FALSE;
  // Created before the checks, so each path from here on ends in an answer, by the destructor if
  // by nothing else.
  auto r = std::make_shared<Resposta>(m);
  GVariant* p = webkit_user_message_get_parameters(m);
  // g_variant_get requires the type to match its format string, so any other shape is answered
  // with an error here.
  if (!p || !g_variant_is_of_type(p, G_VARIANT_TYPE("(sss)"))) {
    rejeitar(r, "erro interno da ponte");
    return TRUE;
  }
  const char *comando = nullptr, *json = nullptr, *uri = nullptr;
  // &s borrows the text from the message instead of copying it. The pointers stay good because r
  // holds the message, and tratar_invocacao receives its own std::string copies.
  g_variant_get(p, "(&s&s&s)", &comando, &json, &uri);
  // The label is read from the view itself, not from the message, so a page cannot choose it. A
  // view without one is judged under an empty label.
  const char* rotulo = static_cast<const char*>(g_object_get_data(G_OBJECT(v), "qv-rotulo"));
  tratar_invocacao(rotulo ? rotulo : "", uri, comando, json, std::move(r));
  return TRUE;
}

// ---- Páginas locais: quorvel://app/<caminho> ----

void ao_pedir_pagina_local(WebKitURISchemeRequest* req, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  // Percent escapes stay as written, so resolver_ativo sees %2F and not a slash. An invalid URI
  // gives null and ends as not found.
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  std::optional<Ativo> ativo;
  if (u && g_strcmp0(g_uri_get_host(u), std::string(MAQUINA_LOCAL).c_str()) == 0 && g_uri_get_port(u) == -1) {
    ativo = resolver_ativo(g_uri_get_path(u));
  }
  if (u) g_uri_unref(u);
  if (!ativo) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "não encontrado");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The bytes move to a heap vector that the GBytes deletes with its last reference. WebKit can
  // thus go on reading the stream after this function has returned, with no second copy.
  auto* dados = new std::vector<std::uint8_t>(std::move(ativo->bytes));
  GBytes* b = g_bytes_new_with_free_func(dados->data(), dados->size(),
                                         [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, dados);
  GInputStream* s = g_memory_input_stream_new_from_bytes(b);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(s, static_cast<gint64>(g_bytes_get_size(b)));
  webkit_uri_scheme_response_set_content_type(resp, ativo->mime.c_str());
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Set only for assets that carry a policy of their own.
  if (ativo->csp) soup_message_headers_append(h, "Content-Security-Policy", ativo->csp->c_str());
  // Makes WebKit keep to the declared type instead of guessing one from the content.
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Content-Type", ativo->mime.c_str());
  // The response takes ownership of h, which is why h alone is not released below.
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(s);
  g_bytes_unref(b);
}

// ---- Navegação e novas janelas ----

// Pedido de nova janela (link com alvo ou window.open): nunca abre uma. A mesma origem volta
// à página como "abrir-interno"; o resto sai para o abridor.
void ao_pedir_janela(const std::string& uri) {
  if (mesma_origem(uri)) {
    // Before the global state is published the link is dropped and no event is sent.
    if (estado_global()) emitir_agora("abrir-interno", nlohmann::json{{"url", uri}});
  } else {
    (void)abrir_fora(uri);
  }
}

gboolean ao_decidir(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType tipo, gpointer) {
  if (tipo == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* acao = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(acao));
    // Adiar lets the load start just as Permitir does. Its outcome is settled later, in the
    // response branch below or in ao_falhar_carga if no response arrives.
    switch (decidir_acao(uri, webkit_navigation_action_is_user_gesture(acao))) {
      case AcaoNavegacao::Permitir:
      case AcaoNavegacao::Adiar:
        webkit_policy_decision_use(d);
        break;
      case AcaoNavegacao::AbrirFora:
        (void)abrir_fora(uri);
        webkit_policy_decision_ignore(d);
        break;
      case AcaoNavegacao::Cancelar:
        webkit_policy_decision_ignore(d);
        break;
    }
    return TRUE;
  }
  if (tipo == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* acao = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    ao_pedir_janela(webkit_uri_request_get_uri(webkit_navigation_action_get_request(acao)));
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (tipo == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
    // Carga adiada de outra origem: nada dela é mostrado; o frame principal vai ao abridor.
    std::string uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
    // Having a value means that this response must not be shown. Only AbrirFora also launches the
    // address; any other result just cancels.
    if (auto fim = decidir_fim_de_carga(uri, webkit_response_policy_decision_is_main_frame_main_resource(r))) {
      if (*fim == Navegacao::AbrirFora) (void)abrir_fora(uri);
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    // A type that the view cannot display becomes a download, which then reaches
    // ao_iniciar_download through the download-started signal.
    if (!webkit_response_policy_decision_is_mime_type_supported(r)) {
      webkit_policy_decision_download(d);
      return TRUE;
    }
  }
  // FALSE leaves the decision to WebKit's default, which goes on with the load.
  return FALSE;
}

// Falha de carga do frame principal (frames internos não chegam aqui). Uma carga adiada de
// outra origem que falhou (rede, esquema que a visão não mostra) vai ao abridor; a que a
// resposta já cancelou não. Nenhuma página de erro substitui a atual.
gboolean ao_falhar_carga(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer) {
  if (!uri) return FALSE;
  auto fim = decidir_fim_de_carga(uri, true);
  // No value means that the failure is not that of a deferred load, so WebKit handles it in its
  // usual way.
  if (!fim) return FALSE;
  // Ignoring a response in ao_decidir makes WebKit report the load as failed with this code.
  // Without the test, an address already opened there would be opened a second time.
  bool cancelada = err && err->domain == WEBKIT_POLICY_ERROR &&
                   err->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE;
  if (!cancelada && *fim == Navegacao::AbrirFora) (void)abrir_fora(uri);
  return TRUE;
}

GtkWidget* ao_criar_janela(WebKitWebView*, WebKitNavigationAction* acao, gpointer) {
  if (acao) ao_pedir_janela(webkit_uri_request_get_uri(webkit_navigation_action_get_request(acao)));
  // Null tells WebKit that no view was made for the request, so it creates none.
  return nullptr;
}

// ---- Downloads ----

void ao_iniciar_download(WebKitWebContext*, WebKitDownload* d, gpointer) {
  // The signal arrives on the main thread. The callback uses emitir_agora directly, so
  // acompanhar_download has to call it there as well.
  acompanhar_download(d, [](const nlohmann::json& carga) { emitir_agora("baixado", carga); });
}

// ---- Ganchos de teste (só em builds de teste) ----

void ganchos_de_teste(WebKitWebContext* web) {
  if constexpr (cfg::TESTE) {
    // QV_TESTE_PROXY=http://127.0.0.1:porta: a rede da visão passa por um proxy do teste.
    if (const char* p = std::getenv("QV_TESTE_PROXY"); p && *p) {
      WebKitNetworkProxySettings* s = webkit_network_proxy_settings_new(p, nullptr);
      webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(web),
                                                             WEBKIT_NETWORK_PROXY_MODE_CUSTOM, s);
      webkit_network_proxy_settings_free(s);
    }
    // QV_TESTE_CERTS=maquina=cert.pem;...: certificados de servidor da CA de teste aceitos.
    if (const char* c = std::getenv("QV_TESTE_CERTS"); c && *c) {
      gchar** itens = g_strsplit(c, ";", -1);
      for (gchar** i = itens; *i; ++i) {
        // Splits into two parts at most, so a path that contains = stays whole: host=a=b.pem gives
        // host and a=b.pem. An item without = leaves par[1] null and is skipped.
        gchar** par = g_strsplit(*i, "=", 2);
        if (par[0] && par[1]) {
          if (GTlsCertificate* cert = g_tls_certificate_new_from_file(par[1], nullptr)) {
            webkit_web_context_allow_tls_certificate_for_host(web, cert, par[0]);
            g_object_unref(cert);
          }
        }
        g_strfreev(par);
      }
      g_strfreev(itens);
    }
    // QV_TESTE_RAIZES=ca.pem e QV_TESTE_RESOLVER=maquina=ip;...: o back end confia na CA de
    // teste e acha os servidores de teste (IMAP, JMAP) em loopback.
    const char* raizes = std::getenv("QV_TESTE_RAIZES");
    const char* resolver = std::getenv("QV_TESTE_RESOLVER");
    if ((raizes && *raizes) || (resolver && *resolver)) {
      // Starts from the environment in force, not the default, so what ambiente_de_teste set
      // earlier in configurar_app is kept and added to.
      Ambiente a = ambiente();
      if (raizes && *raizes) {
        gchar* pem = nullptr;
        // The newline keeps the first BEGIN line on a line of its own if the text before it does
        // not end in one.
        if (g_file_get_contents(raizes, &pem, nullptr, nullptr)) a.raizes_pem += std::string("\n") + pem;
        g_free(pem);
      }
      if (resolver && *resolver) {
        gchar** itens = g_strsplit(resolver, ";", -1);
        for (gchar** i = itens; *i; ++i) {
          gchar** par = g_strsplit(*i, "=", 2);
          if (par[0] && par[1]) a.resolver[par[0]] = par[1];
          g_strfreev(par);
        }
        g_strfreev(itens);
      }
      definir_ambiente(std::move(a));
    }
  }
}

std::string pasta_da_extensao() {
  // Ao lado do executável (build e instalação), senão a pasta instalada.
  char buf[4096];
  // readlink writes no terminator, so one byte is held back for the zero added below.
  auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    std::string exe(buf);
    // An executable at /opt/x/bin/app gives /opt/x/bin/extensao. The folder is chosen only if the
    // library in it can be read.
    std::string pasta = exe.substr(0, exe.rfind('/')) + "/extensao";
    std::string so = pasta + "/quorvel-ponte.so";
    if (::access(so.c_str(), R_OK) == 0) return pasta;
  }
  return QV_PASTA_EXTENSAO_INSTALADA;
}

// Dados do site (cookies, localStorage, caches) persistentes, nas pastas do id do app; os
// cookies num banco SQLite, para a sessão do webmail sobreviver a um reinício.
WebKitWebContext* criar_contexto_web(const std::string& dados, const std::string& cache) {
  WebKitWebsiteDataManager* gerente = webkit_website_data_manager_new(
      "base-data-directory", dados.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(gerente),
                                               (dados + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(gerente);
  // The context holds its own reference to the manager, so the local one can go.
  g_object_unref(gerente);
  webkit_web_context_set_web_extensions_directory(web, pasta_da_extensao().c_str());
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // The flag is handed to the web extension at start-up. Without an app context it defaults to
  // true.
  g_variant_builder_add(&b, "{sv}", "congelar", g_variant_new_boolean(app().ctx ? app().ctx->congelar_prototipo : true));
  webkit_web_context_set_web_extensions_initialization_user_data(web, g_variant_builder_end(&b));

  std::string esquema(ESQUEMA_LOCAL);
  webkit_web_context_register_uri_scheme(web, esquema.c_str(), ao_pedir_pagina_local, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web);
  // Marks the scheme as secure, so WebKit does not treat content from it as insecure inside a
  // secure page.
  webkit_security_manager_register_uri_scheme_as_secure(sm, esquema.c_str());
  // "local": páginas remotas (o webmail) não carregam nada deste esquema.
  webkit_security_manager_register_uri_scheme_as_local(sm, esquema.c_str());
  g_signal_connect(web, "download-started", G_CALLBACK(ao_iniciar_download), nullptr);
  // Called before any view exists, so a test proxy and test certificates already apply to the
  // first load.
  ganchos_de_teste(web);
  return web;
}

Vazio criar_janela_principal(const std::string& script) {
  App& a = app();
  WebKitUserContentManager* conteudo = webkit_user_content_manager_new();
  // Runs in the top frame only and before the page's own scripts. The two null lists mean no URL
  // is singled out or excluded.
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(conteudo, us);
  webkit_user_script_unref(us);
  // Build de teste: QV_TESTE_SCRIPT=arquivo.js roda no fim de cada página do frame principal.
  if constexpr (cfg::TESTE) {
    gchar* texto = nullptr;
    const char* arq = std::getenv("QV_TESTE_SCRIPT");
    if (arq && *arq && g_file_get_contents(arq, &texto, nullptr, nullptr)) {
      WebKitUserScript* t = webkit_user_script_new(texto, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
      webkit_user_content_manager_add_script(conteudo, t);
      webkit_user_script_unref(t);
      g_free(texto);
    }
  }

  // Built with g_object_new because both the web context and the content manager can be given only
  // at construction.
  GtkWidget* visao = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", a.web, "user-content-manager",
                                             conteudo, nullptr));
  g_object_unref(conteudo);
  if (!visao) return Erro::msg("não foi possível criar a visão web");
  // ao_mensagem reads this label back to judge calls. The copy is freed together with the view.
  g_object_set_data_full(G_OBJECT(visao), "qv-rotulo", g_strdup(ROTULO_PRINCIPAL), g_free);
  WebKitSettings* s = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(visao));
  webkit_settings_set_user_agent(s, AGENTE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  // With FALSE, WebKit would block a window.open made without a click before ao_criar_janela could
  // turn it into an event or an external link.
  webkit_settings_set_javascript_can_open_windows_automatically(s, TRUE);
  // Build de teste: o console da página vai para a saída padrão (diagnóstico dos testes).
  if constexpr (cfg::TESTE) webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
  // The same colour as #050506 in the CSS below, so neither the view nor the window flashes white
  // before the page paints.
  GdkRGBA fundo{0x05 / 255.0, 0x05 / 255.0, 0x06 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(visao), &fundo);
  g_signal_connect(visao, "user-message-received", G_CALLBACK(ao_mensagem), nullptr);
  g_signal_connect(visao, "decide-policy", G_CALLBACK(ao_decidir), nullptr);
  g_signal_connect(visao, "create", G_CALLBACK(ao_criar_janela), nullptr);
  g_signal_connect(visao, "load-failed", G_CALLBACK(ao_falhar_carga), nullptr);

  GtkWidget* w = gtk_application_window_new(a.gtk);
  if (!w) return Erro::msg("não foi possível criar a janela");
  GtkWindow* janela = GTK_WINDOW(w);
  gtk_window_set_title(janela, cfg::NOME_PRODUTO);
  gtk_widget_set_name(w, ROTULO_PRINCIPAL);
  // Janela opaca na cor escura da página.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window#main { background-color: #050506; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // The pixbuf reads width x height x 4 bytes, so a buffer of another size must not get through: a
  // 32x32 icon needs exactly 4096.
  if (a.ctx && a.ctx->icone.largura > 0 &&
      a.ctx->icone.rgba.size() == std::size_t(a.ctx->icone.largura) * a.ctx->icone.altura * 4) {
    // GdkPixbuf does not copy the pixels it is given. This copy lives as long as the pixbuf, which
    // frees it through the callback.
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
  // When nothing could be read, the default EstadoJanela goes through the same adjustment to the
  // screens.
  if (auto lido = ler_estado_janela(a.pasta_config + "/" + ARQUIVO_ESTADO_JANELA)) e = *lido;
  e = estado_para_restaurar(e, monitores());
  a.estado_janela = e;
  // Set before maximising, so that leaving the maximised state returns to this size.
  gtk_window_set_default_size(janela, e.largura, e.altura);
  // Position is optional. Unless both coordinates are present, placement is left to the window
  // manager.
  if (e.x && e.y) gtk_window_move(janela, *e.x, *e.y);
  gtk_window_set_decorated(janela, e.decorada);
  if (e.maximizada) gtk_window_maximize(janela);
  if (e.tela_cheia) gtk_window_fullscreen(janela);

  gtk_container_add(GTK_CONTAINER(w), visao);
  g_signal_connect(w, "delete-event", G_CALLBACK(ao_evento_janela), nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(ao_destruir_janela), nullptr);
  g_signal_connect(w, "configure-event", G_CALLBACK(ao_configurar), nullptr);
  g_signal_connect(w, "window-state-event", G_CALLBACK(ao_mudar_estado), nullptr);
  g_signal_connect(w, "show", G_CALLBACK(ao_visibilidade), nullptr);
  g_signal_connect(w, "hide", G_CALLBACK(ao_visibilidade), nullptr);
  g_signal_connect(w, "notify::is-active", G_CALLBACK(ao_foco), nullptr);
  // Filled once no step below can return an error, so a failed start does not leave app() pointing
  // at a half-built window.
  a.janela = janela;
  a.existe = true;
  a.visao = WEBKIT_WEB_VIEW(visao);
  webkit_web_view_load_uri(a.visao, "quorvel://app/index.html");
  gtk_widget_show_all(w);
  gtk_window_present(janela);
  return {};
}

void ao_menu_bandeja(const std::string& id) {
  if (id == "abrir") {
    mostrar_janela_principal();
  } else if (id == "escrever") {
    // The window is shown first, so the user sees the page that receives the event. An id matching
    // none of the three is ignored.
    mostrar_janela_principal();
    emitir_agora("escrever", nlohmann::json::object());
  } else if (id == "sair") {
    sair_do_app();
  }
}

#if __has_include("cache/cache.hpp")
Resultado<ConexaoCache> abrir_banco(const std::string& caminho) { return abrir_cache(caminho); }
#else
// Sem o módulo do cache: só a conexão.
Resultado<ConexaoCache> abrir_banco(const std::string& caminho) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOFOLLOW refuses a path that is a symbolic link. The file is created if it does
  // not exist.
  int rc = sqlite3_open_v2(caminho.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, and that handle still has to be
    // closed. Closing null does nothing.
    sqlite3_close(db);
    return erro_cache();
  }
  return ConexaoCache(db);
}
#endif

// Gancho de inicialização: roda uma vez, com o laço pronto.
Vazio configurar_app() {
  App& a = app();
  // Comes before the workers and the web view start, so neither sees the environment change under
  // it here.
  ambiente_de_teste();
  QV_TENTAR(config_pasta, pasta_config());
  a.pasta_config = config_pasta;
  std::string caminho_contas = config_pasta + "/contas.json";
  Config config = ler_config(caminho_contas);
  QV_TENTAR(dados_pasta, pasta_dados());
  QV_TENTAR(cache, abrir_cache_com_queda(dados_pasta + "/cache.sqlite", abrir_banco));

  auto e = std::make_shared<Estado>();
  e->caminho_config = caminho_contas;
  // No lock is needed yet: no other thread holds e until it is published below.
  e->config.sem_trava() = std::move(config);
  e->cache.sem_trava() = std::move(cache);
  // State and shell are both published before iniciar_trabalhadores, so a worker finds them from
  // its first task on.
  definir_estado_global(e);
  a.estado = e;
  definir_shell(&shell_linux());
  iniciar_trabalhadores();

  QV_TENTAR(cache_pasta, pasta_cache());
  a.web = criar_contexto_web(dados_pasta, cache_pasta);
  auto janela = criar_janela_principal(script_inicial(cfg::MAIL_URL));
  if (!janela) return janela;

  // Ctrl+Q sai sempre, com ou sem bandeja.
  GSimpleAction* sair = g_simple_action_new("sair", nullptr);
  g_signal_connect(sair, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer) { sair_do_app(); }), nullptr);
  // Added to the application's action map, which gives it the name app.sair used by the shortcut.
  g_action_map_add_action(G_ACTION_MAP(a.gtk), G_ACTION(sair));
  g_object_unref(sair);
  const char* atalhos[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(a.gtk, "app.sair", atalhos);

  // Bandeja: sem ela o app segue.
  a.bandeja = criar_bandeja(a.ctx ? a.ctx->icone : Icone{},
                            AcoesBandeja{[] { mostrar_janela_principal(); }, [](const std::string& id) {
                                           ao_menu_bandeja(id);
                                         }});

  // Tarefas de fundo, nesta ordem: verificador de e-mails novos, supervisor de push, ciclo de
  // atualização.
  iniciar_fundo(e);
  // The closure holds a shared_ptr, so the state stays alive for as long as the update cycle runs.
  lancar_fundo([e]() { return ciclo_atualizacao(e, fabrica_do_app()); });
  return {};
}

void ao_ativar(GApplication*, gpointer) {
  App& a = app();
  if (!a.configurado) {
    a.configurado = true;
    auto r = configurar_app();
    if (!r) {
      std::fprintf(stderr, "%s\n", exibir_erro(r.erro()).c_str());
      std::fflush(stderr);
      // With no folders, cache or window there is nothing to go on with, so the error is printed
      // and flushed before the abort, which would not flush it.
      std::abort();
    }
    // criar_janela_principal has already shown the window, so the first activation ends here.
    return;
  }
  // Segunda execução ou reabrir.
  mostrar_janela_principal();
}

void ao_desligar(GApplication*, gpointer) {
  // Background work stops before the final save and before run ends the process.
  parar_fundo();
  salvar_estado_janela();
}

// Sem barramento de sessão: um arquivo de trava faz o papel da instância única.
bool travar_instancia(App& a, bool reinicio) {
  const char* run = g_get_user_runtime_dir();
  // Prefers the user's runtime folder and falls back to the temporary one. The app id in the file
  // name separates this lock from those of other programs.
  std::string caminho = std::string(run && *run ? run : g_get_tmp_dir()) + "/" + cfg::APP_ID + ".lock";
  // O_NOFOLLOW refuses a symbolic link in place of the file, and O_CLOEXEC keeps programs started
  // from here from inheriting the lock.
  a.trava = ::open(caminho.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // If the file cannot be opened, the app starts without the single-instance guard instead of
  // refusing to start.
  if (a.trava < 0) return true;
  // Depois de um reinício a trava antiga pode demorar a sair: tenta por uns 2 s.
  for (int i = 0; i < (reinicio ? 20 : 0); ++i) {
    // Up to 20 tries, 100 ms apart. On a normal start the loop has no turns, and the single try
    // below decides.
    if (::flock(a.trava, LOCK_EX | LOCK_NB) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The kernel drops the lock when the process ends, even after a crash, so a leftover file does
  // not block the next start.
  return ::flock(a.trava, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

// Settles the single instance first, by bus or lock file, and only then builds the context and
// enters the loop. The expensive work is thus skipped in a process that merely activates another.
int run(int argc, char** argv) {
  // Provedor TLS do processo, antes de qualquer conexão.
  OPENSSL_init_ssl(0, nullptr);
  App& a = app();

  // Vindo de um reinício do atualizador: a instância antiga pode ainda estar saindo.
  const bool reinicio = std::getenv("QV_REINICIO") != nullptr;
  ::unsetenv("QV_REINICIO");
  // Only a probe for a session bus, released at once. GApplication makes its own connection when
  // it registers.
  GDBusConnection* barramento = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  if (!barramento) {
    flags = G_APPLICATION_NON_UNIQUE;
    if (!travar_instancia(a, reinicio)) {
      std::fprintf(stderr, "o Quorvel Mail já está aberto\n");
      // Being open already is not an error, so the exit status is 0.
      return 0;
    }
  } else {
    g_object_unref(barramento);
  }

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "erro ao iniciar o Quorvel Mail: sem tela disponível\n");
    std::abort();
  }
  a.gtk = gtk_application_new(cfg::APP_ID, flags);
  GError* err = nullptr;
  // Instância única antes de tudo: a segunda execução só ativa a primeira e sai.
  if (!g_application_register(G_APPLICATION(a.gtk), nullptr, &err)) {
    std::fprintf(stderr, "erro ao iniciar o Quorvel Mail: %s\n", err ? err->message : "registro");
    std::abort();
  }
  // Gives the old instance about 2 s to release the name. An application registered as remote
  // stays remote, so each try needs a new object.
  for (int i = 0; reinicio && i < 20 && g_application_get_is_remote(G_APPLICATION(a.gtk)); ++i) {
    g_object_unref(a.gtk);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    a.gtk = gtk_application_new(cfg::APP_ID, flags);
    if (!g_application_register(G_APPLICATION(a.gtk), nullptr, &err)) {
      std::fprintf(stderr, "erro ao iniciar o Quorvel Mail: %s\n", err ? err->message : "registro");
      std::abort();
    }
  }
  if (g_application_get_is_remote(G_APPLICATION(a.gtk))) {
    // Ativa a primeira (mostra e dá foco à janela dela) e sai com 0.
    int r = g_application_run(G_APPLICATION(a.gtk), 0, nullptr);
    g_object_unref(a.gtk);
    return r;
  }

  // Contexto do app num thread de 8 MiB, aguardado antes de montar o app.
  a.ctx = montar_contexto_ou_sair(ativos_embutidos());
  // Made available before the loop starts, since configurar_app and the page handlers run from it.
  definir_contexto_app(a.ctx);

  // Connected only in the primary instance. In the remote case above, run has returned already,
  // and activation happens in the other process.
  g_signal_connect(a.gtk, "activate", G_CALLBACK(ao_ativar), nullptr);
  g_signal_connect(a.gtk, "shutdown", G_CALLBACK(ao_desligar), nullptr);
  // No arguments are passed on, so GApplication parses no options and simply activates.
  int status = g_application_run(G_APPLICATION(a.gtk), 0, nullptr);
  // _exit below skips destructors and stdio flushing, so pending output is written by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  // Tudo já foi gravado quando mudou.
  ::_exit(status);
}

int iniciar_programa(int argc, char** argv) { return run(argc, argv); }

}  // namespace qv::plataforma
