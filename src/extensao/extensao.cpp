// Extensão do processo web do Quorvel Mail.
//
// Em cada frame principal, ao limpar o objeto window, põe a API da página (window.quorvel) com
// uma função nativa escondida num fecho. Cada chamada vira uma WebKitUserMessage "invocar" com
// (comando, argumentos JSON, URI do frame que chamou); o processo de UI julga e responde.
// Frames internos (iframes) não recebem nada.
//
// A API é de cada documento: a resposta volta ao documento que chamou, e os eventos vão ao que
// está na tela. Um documento que volta do cache de páginas (Voltar, Avançar) não limpa o window:
// o "pageshow" dele o faz de novo o atual. A cada troca do atual o processo de UI recebe
// "documento" (t: o número do documento na página), e as chamadas seguintes são desse.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// API da página. Recebe a função nativa e devolve {responder, evento} para o lado C.
constexpr const char* API_JS = R"JS(
(function (nativo, ativar, congelar) {
  "use strict";
  var pendentes = new Map();
  var ouvintes = new Map();
  var proximo = 1;
  function texto(v) { return typeof v === "string" ? v : String(v); }
  function invoke(comando, args) {
    return new Promise(function (resolver, rejeitar) {
      var corpo;
      try {
        corpo = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        rejeitar("invalid args: " + texto(e && e.message));
        return;
      }
      if (typeof corpo !== "string") corpo = "{}";
      var id = proximo++;
      pendentes.set(id, { resolver: resolver, rejeitar: rejeitar });
      nativo(id, texto(comando), corpo);
    });
  }
  function responder(id, ok, json) {
    var p = pendentes.get(id);
    if (!p) return;
    pendentes.delete(id);
    var valor = null;
    try { valor = JSON.parse(json); } catch (e) { valor = json; }
    if (ok) p.resolver(valor); else p.rejeitar(valor);
  }
  function evento(nome, json) {
    var carga = null;
    try { carga = JSON.parse(json); } catch (e) { return; }
    ouvintes.forEach(function (o, id) {
      if (o.nome !== nome) return;
      try { o.fn({ evento: nome, id: id, carga: carga }); }
      catch (e) { setTimeout(function () { throw e; }, 0); }
    });
  }
  var eventos = Object.freeze({
    ouvir: function (nome, fn) {
      if (typeof fn !== "function") return Promise.reject("invalid args: fn");
      return invoke("plugin:event|listen", { evento: texto(nome) }).then(function (id) {
        ouvintes.set(id, { nome: texto(nome), fn: fn });
        return id;
      });
    },
    parar: function (id) {
      ouvintes.delete(id);
      return invoke("plugin:event|unlisten", { id: id }).then(function () { return null; });
    }
  });
  var janela = Object.freeze({
    arrastar: function () { return invoke("plugin:window|start_dragging", {}); },
    alternarMaximizar: function () { return invoke("plugin:window|toggle_maximize", {}); }
  });
  // Volta do cache de páginas: este documento é de novo o da tela.
  window.addEventListener("pageshow", function (e) { if (e.persisted) ativar(); }, true);
  var api = Object.freeze({ invoke: invoke, eventos: eventos, janela: janela });
  Object.defineProperty(window, "quorvel", { value: api, writable: false, configurable: false, enumerable: false });
  if (congelar) Object.freeze(Object.prototype);
  return { responder: responder, evento: evento };
})
)JS";

struct Extensao {
  bool congelar = true;
};
Extensao g_ext;

// Dados de uma página: o objeto {responder, evento} do documento atual, o número dele e o
// último número dado.
constexpr const char* CHAVE_API = "qv-api";
constexpr const char* CHAVE_GERACAO = "qv-geracao";
constexpr const char* CHAVE_CONTADOR = "qv-contador";
constexpr const char* NA_TELA = "\"erro interno: a página não está mais na tela\"";

std::uintptr_t numero(WebKitWebPage* p, const char* chave) {
  return reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(p), chave));
}

// Documento de um frame principal: a página, o frame, o número e a API (fraca: o documento
// pode ir embora antes).
struct Documento {
  GWeakRef pagina;
  WebKitFrame* frame = nullptr;
  std::uintptr_t geracao = 0;
  JSCWeakValue* api = nullptr;
  ~Documento() {
    g_weak_ref_clear(&pagina);
    if (frame) g_object_unref(frame);
    if (api) g_object_unref(api);
  }
};
using DocPtr = std::shared_ptr<Documento>;

void chamar_responder(JSCWeakValue* fraca, double id, bool ok, const char* json) {
  JSCValue* api = fraca ? jsc_weak_value_get_value(fraca) : nullptr;
  if (!api) return;  // documento já coletado: ninguém espera
  JSCValue* r = jsc_value_object_invoke_method(api, "responder", G_TYPE_DOUBLE, id, G_TYPE_BOOLEAN, ok,
                                               G_TYPE_STRING, json, G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(api);
}

// Chamada à espera da resposta: guarda a API (fraca) do documento que chamou.
struct Pedido {
  JSCWeakValue* api;
  double id;
  Pedido(JSCWeakValue* a, double i) : api(a ? JSC_WEAK_VALUE(g_object_ref(a)) : nullptr), id(i) {}
  ~Pedido() {
    if (api) g_object_unref(api);
  }
  Pedido(const Pedido&) = delete;
  Pedido& operator=(const Pedido&) = delete;
};

void ao_responder(GObject* origem, GAsyncResult* res, gpointer dados) {
  std::unique_ptr<Pedido> pedido(static_cast<Pedido*>(dados));
  GError* err = nullptr;
  WebKitUserMessage* resposta = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(origem), res, &err);
  // A resposta vai ao documento que chamou, também se ele está no cache de páginas.
  GVariant* v = resposta ? webkit_user_message_get_parameters(resposta) : nullptr;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE("(bs)"))) {
    gboolean ok = FALSE;
    const char* json = nullptr;
    g_variant_get(v, "(b&s)", &ok, &json);
    chamar_responder(pedido->api, pedido->id, ok, json);
  } else {
    chamar_responder(pedido->api, pedido->id, false, "\"erro interno da ponte\"");
  }
  if (err) g_error_free(err);
  if (resposta) g_object_unref(resposta);
}

void liberar_documento(gpointer p) { delete static_cast<DocPtr*>(p); }

// O documento passa a ser o da tela: eventos vão a ele e o processo de UI sabe da troca.
void tornar_atual(WebKitWebPage* p, const Documento& doc) {
  g_object_set_data(G_OBJECT(p), CHAVE_GERACAO, reinterpret_cast<gpointer>(doc.geracao));
  JSCValue* api = doc.api ? jsc_weak_value_get_value(doc.api) : nullptr;
  if (api) g_object_set_data_full(G_OBJECT(p), CHAVE_API, api, g_object_unref);
  else g_object_set_data(G_OBJECT(p), CHAVE_API, nullptr);
  webkit_web_page_send_message_to_view(
      p, webkit_user_message_new("documento", g_variant_new("(t)", static_cast<guint64>(doc.geracao))), nullptr,
      nullptr, nullptr);
}

// Função nativa da ponte (só alcançável pelo fecho da API). A URI é a do frame que chamou.
void nativo(double id, const char* comando, const char* json, gpointer dados) {
  const Documento& doc = **static_cast<DocPtr*>(dados);
  auto* p = static_cast<WebKitWebPage*>(g_weak_ref_get(const_cast<GWeakRef*>(&doc.pagina)));
  if (!p) return;
  if (numero(p, CHAVE_GERACAO) != doc.geracao) {
    // Documento fora da tela: a URI do frame já é de outro; responde aqui, depois.
    auto* pedido = new Pedido(doc.api, id);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          std::unique_ptr<Pedido> pd(static_cast<Pedido*>(d));
          chamar_responder(pd->api, pd->id, false, NA_TELA);
          return G_SOURCE_REMOVE;
        },
        pedido, nullptr);
    g_object_unref(p);
    return;
  }
  const char* uri = webkit_frame_get_uri(doc.frame);
  GVariant* params = g_variant_new("(sss)", comando ? comando : "", json ? json : "{}", uri ? uri : "");
  WebKitUserMessage* msg = webkit_user_message_new("invocar", params);
  webkit_web_page_send_message_to_view(p, msg, nullptr, ao_responder, new Pedido(doc.api, id));
  g_object_unref(p);
}

// "pageshow" de um documento que voltou do cache de páginas.
void ativar(gpointer dados) {
  const Documento& doc = **static_cast<DocPtr*>(dados);
  auto* p = static_cast<WebKitWebPage*>(g_weak_ref_get(const_cast<GWeakRef*>(&doc.pagina)));
  if (!p) return;
  if (numero(p, CHAVE_GERACAO) != doc.geracao) tornar_atual(p, doc);
  g_object_unref(p);
}

void ao_limpar_window(WebKitScriptWorld* mundo, WebKitWebPage* p, WebKitFrame* frame, gpointer) {
  if (mundo != webkit_script_world_get_default()) return;
  // Só frames principais ganham a ponte.
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, mundo);
  auto nova = numero(p, CHAVE_CONTADOR) + 1;
  g_object_set_data(G_OBJECT(p), CHAVE_CONTADOR, reinterpret_cast<gpointer>(nova));

  auto doc = std::make_shared<Documento>();
  g_weak_ref_init(&doc->pagina, p);
  doc->frame = WEBKIT_FRAME(g_object_ref(frame));
  doc->geracao = nova;
  JSCValue* fabrica = jsc_context_evaluate(ctx, API_JS, -1);
  JSCValue* fn = jsc_value_new_function(ctx, nullptr, G_CALLBACK(nativo), new DocPtr(doc), liberar_documento,
                                        G_TYPE_NONE, 3, G_TYPE_DOUBLE, G_TYPE_STRING, G_TYPE_STRING);
  JSCValue* fn_ativar =
      jsc_value_new_function(ctx, nullptr, G_CALLBACK(ativar), new DocPtr(doc), liberar_documento, G_TYPE_NONE, 0);
  JSCValue* api = nullptr;
  if (fabrica && jsc_value_is_function(fabrica)) {
    api = jsc_value_function_call(fabrica, JSC_TYPE_VALUE, fn, JSC_TYPE_VALUE, fn_ativar, G_TYPE_BOOLEAN,
                                  g_ext.congelar, G_TYPE_NONE);
  }
  if (api && jsc_value_is_object(api)) {
    doc->api = jsc_weak_value_new(api);
  } else {
    JSCException* ex = jsc_context_get_exception(ctx);
    if (ex) g_warning("API da página falhou: %s", jsc_exception_get_message(ex));
  }
  // O novo documento é o atual (também sem API: os eventos não vão ao anterior).
  tornar_atual(p, *doc);
  if (api) g_object_unref(api);
  g_object_unref(fn_ativar);
  g_object_unref(fn);
  if (fabrica) g_object_unref(fabrica);
  g_object_unref(ctx);
}

// Eventos do processo de UI: "evento" com (nome, carga JSON).
gboolean ao_receber(WebKitWebPage* p, WebKitUserMessage* msg, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(msg), "evento") != 0) return FALSE;
  GVariant* v = webkit_user_message_get_parameters(msg);
  // A malformed event is still claimed with TRUE; FALSE is for messages with another name, left to
  // other handlers.
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE("(ss)"))) return TRUE;
  const char* nome = nullptr;
  const char* json = nullptr;
  g_variant_get(v, "(&s&s)", &nome, &json);
  auto* api = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(p), CHAVE_API));
  if (api) {
    JSCValue* r =
        jsc_value_object_invoke_method(api, "evento", G_TYPE_STRING, nome, G_TYPE_STRING, json, G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  return TRUE;
}

void ao_criar_pagina(WebKitWebExtension*, WebKitWebPage* p, gpointer) {
  g_signal_connect(p, "user-message-received", G_CALLBACK(ao_receber), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* ext,
                                                                                 const GVariant* dados) {
  if (dados && g_variant_is_of_type(const_cast<GVariant*>(dados), G_VARIANT_TYPE("a{sv}"))) {
    // The "b" format writes a gboolean, which is an int, so the bool field can't be passed
    // directly. If the key is missing or has another type, the default of Extensao stays.
    gboolean c = TRUE;
    if (g_variant_lookup(const_cast<GVariant*>(dados), "congelar", "b", &c)) g_ext.congelar = c;
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(ao_limpar_window),
                   nullptr);
  g_signal_connect(ext, "page-created", G_CALLBACK(ao_criar_pagina), nullptr);
}
