// A ponte de comandos no processo da interface: cada chamada da página (mensagem "invocar" da
// extensão) é julgada pela tabela de acesso e vai ao despachante ou aos serviços do shell; a
// resposta sai exatamente uma vez. Também os eventos para a página.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "comandos/despachante.hpp"
#include "lib/execucao.hpp"
#include "plataforma/interno.hpp"
#include "plataforma/julgamento.hpp"

namespace qv::plataforma {

namespace {

// ---- Resposta da ponte: exatamente uma vez ----

class Resposta {
 public:
  explicit Resposta(WebKitUserMessage* m) : msg_(WEBKIT_USER_MESSAGE(g_object_ref(m))) {}
  Resposta(const Resposta&) = delete;
  Resposta& operator=(const Resposta&) = delete;
  ~Resposta() {
    if (!respondida_.exchange(true)) enviar(msg_, false, "\"erro interno: a chamada terminou sem resposta\"");
    else g_object_unref(msg_);
  }
  void responder(bool ok, const nlohmann::json& valor) {
    if (respondida_.exchange(true)) return;
    enviar(static_cast<WebKitUserMessage*>(g_object_ref(msg_)), ok,
           valor.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

 private:
  // Toma posse de uma referência de m.
  static void enviar(WebKitUserMessage* m, bool ok, std::string json) {
    auto envio = [m, ok, json = std::move(json)] {
      webkit_user_message_send_reply(m, webkit_user_message_new("resposta", g_variant_new("(bs)", ok, json.c_str())));
      g_object_unref(m);
    };
    if (no_thread_principal()) envio();
    else no_principal(envio);
  }
  WebKitUserMessage* msg_;
  std::atomic<bool> respondida_{false};
};

void rejeitar(const std::shared_ptr<Resposta>& r, const std::string& texto) {
  r->responder(false, nlohmann::json(texto));
}

// ---- Serviços do shell pela ponte ----

void tratar_servico(const std::string& chave, const nlohmann::json& args, const std::shared_ptr<Resposta>& r) {
  App& a = app();
  if (chave == "plugin:event|listen") {
    if (!args.is_object() || !args.contains("evento") || !args["evento"].is_string()) {
      rejeitar(r, "invalid args `evento` for command `listen`: command listen missing required key evento");
      return;
    }
    r->responder(true, a.proximo_ouvinte++);
    return;
  }
  if (chave == "plugin:event|unlisten") {
    r->responder(true, nullptr);
    return;
  }
  if (chave == "plugin:window|start_dragging") {
    if (a.janela && gtk_widget_get_realized(GTK_WIDGET(a.janela))) {
      GdkDisplay* d = gdk_display_get_default();
      GdkDevice* ponteiro = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
      int x = 0, y = 0;
      gdk_device_get_position(ponteiro, nullptr, &x, &y);
      gtk_window_begin_move_drag(a.janela, 1, x, y, GDK_CURRENT_TIME);
    }
    r->responder(true, nullptr);
    return;
  }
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
  auto j = julgar_chamada(janela, uri, comando);
  if (j.tipo == Julgamento::Tipo::Recusa) {
    rejeitar(r, j.texto);
    return;
  }
  if (j.tipo == Julgamento::Tipo::Servico) {
    auto args = nlohmann::json::parse(json, nullptr, false);
    if (args.is_discarded()) {
      rejeitar(r, "invalid args: o corpo da chamada não é JSON");
      return;
    }
    tratar_servico(comando, args, r);
    return;
  }
  if (!a.estado) {
    rejeitar(r, "erro interno: o app ainda não está pronto");
    return;
  }
  // O texto vai como veio: chaves repetidas dentro dos registros são recusadas no despachante.
  despachar_texto(
      a.estado, comando, json, [r](bool ok, nlohmann::json valor) { r->responder(ok, valor); }, a.leituras);
}

}  // namespace

// ---- Eventos para a página ----

void emitir_agora(const std::string& evento, const nlohmann::json& carga) {
  App& a = app();
  if (!a.visao) return;
  std::string json = carga.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  webkit_web_view_send_message_to_page(
      a.visao, webkit_user_message_new("evento", g_variant_new("(ss)", evento.c_str(), json.c_str())), nullptr,
      nullptr, nullptr);
}

void trocar_documento() {
  App& a = app();
  a.leituras->cancelar();
  a.leituras = std::make_shared<Cancelamento>();
}

gboolean ao_mensagem(WebKitWebView* v, WebKitUserMessage* m, gpointer) {
  // A extensão avisa a cada documento que passa a ser o da tela (novo ou vindo do cache de
  // páginas); as chamadas que chegam depois são dele.
  if (std::strcmp(webkit_user_message_get_name(m), "documento") == 0) {
    trocar_documento();
    return TRUE;
  }
  if (std::strcmp(webkit_user_message_get_name(m), "invocar") != 0) return FALSE;
  auto r = std::make_shared<Resposta>(m);
  GVariant* p = webkit_user_message_get_parameters(m);
  if (!p || !g_variant_is_of_type(p, G_VARIANT_TYPE("(sss)"))) {
    rejeitar(r, "erro interno da ponte");
    return TRUE;
  }
  const char *comando = nullptr, *json = nullptr, *uri = nullptr;
  g_variant_get(p, "(&s&s&s)", &comando, &json, &uri);
  const char* rotulo = static_cast<const char*>(g_object_get_data(G_OBJECT(v), "qv-rotulo"));
  tratar_invocacao(rotulo ? rotulo : "", uri, comando, json, std::move(r));
  return TRUE;
}

}  // namespace qv::plataforma
