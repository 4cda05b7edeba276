// O que a visão web faz com navegações, pedidos de nova janela, falhas de carga e downloads
// (as regras puras estão em navegacao.cpp).
#include <algorithm>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "contexto/acesso.hpp"
#include "lib/estado.hpp"
#include "plataforma/abridor.hpp"
#include "plataforma/downloads.hpp"
#include "plataforma/fundo_entrada.hpp"
#include "plataforma/interno.hpp"
#include "plataforma/navegacao.hpp"

namespace qv::plataforma {

namespace {

void parar_recarga() {
  App& a = app();
  if (a.recarga) g_source_remove(a.recarga);
  a.recarga = 0;
  a.recarregando = false;
}

// A página de entrada daqui a `segundos`: um temporizador só, para a espera depois de quedas
// seguidas e para o prazo do webmail recarregado (webmail = true).
void marcar_entrada(guint segundos, bool webmail) {
  App& a = app();
  parar_recarga();
  a.recarregando = webmail;
  a.recarga = g_timeout_add_seconds(
      segundos,
      [](gpointer) -> gboolean {
        App& a = app();
        a.recarga = 0;
        a.recarregando = false;
        if (a.visao) {
          webkit_web_view_stop_loading(a.visao);
          webkit_web_view_load_uri(a.visao, PAGINA_ENTRADA);
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Pedido de nova janela (link com alvo ou window.open): nunca abre uma. A mesma origem volta
// à página como "abrir-interno"; o resto sai para o abridor.
void ao_pedir_janela(const std::string& uri) {
  if (mesma_origem(uri)) {
    if (estado_global()) emitir_agora("abrir-interno", nlohmann::json{{"url", uri}});
  } else {
    (void)abrir_fora(uri);
  }
}

}  // namespace

gboolean ao_decidir(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType tipo, gpointer) {
  if (tipo == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* acao = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(acao));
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
    if (auto fim = decidir_fim_de_carga(uri, webkit_response_policy_decision_is_main_frame_main_resource(r))) {
      if (*fim == Navegacao::AbrirFora) (void)abrir_fora(uri);
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    if (!webkit_response_policy_decision_is_mime_type_supported(r)) {
      webkit_policy_decision_download(d);
      return TRUE;
    }
  }
  return FALSE;
}

// Falha de carga do frame principal (frames internos não chegam aqui). Uma carga adiada de
// outra origem que falhou (rede, esquema que a visão não mostra) vai ao abridor; a que a
// resposta já cancelou não. Nenhuma página de erro substitui a atual.
gboolean ao_falhar_carga(WebKitWebView* v, WebKitLoadEvent, gchar* uri, GError* err, gpointer) {
  if (!uri) return FALSE;
  auto fim = decidir_fim_de_carga(uri, true);
  if (!fim) {
    // O webmail recarregado depois de uma queda não abriu: a página de entrada espera por ele.
    if (app().recarregando && mesma_origem(uri)) {
      parar_recarga();
      webkit_web_view_load_uri(v, PAGINA_ENTRADA);
      return TRUE;
    }
    return FALSE;
  }
  bool cancelada = err && err->domain == WEBKIT_POLICY_ERROR &&
                   err->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE;
  if (!cancelada && *fim == Navegacao::AbrirFora) (void)abrir_fora(uri);
  return TRUE;
}

// O webmail recarregado respondeu (a página está de volta); o fundo da entrada liga ou desliga.
void ao_mudar_carga(WebKitWebView* v, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  if (app().recarregando) parar_recarga();
  // Página de entrada na tela: o app desenha o fundo e as luzes dela; fora dela, nada.
  const char* uri = webkit_web_view_get_uri(v);
  ligar_fundo_entrada(app().fundo, uri && e_pagina_local(uri));
}

// Queda do processo web (crash, falta de memória): as leituras do documento morto param e a
// página principal carrega de novo. A primeira queda recarrega o webmail onde estava (se ele
// falha ou não responde em 10 s, a página de entrada, que espera por ele); uma segunda logo
// depois vai à página de entrada; dali em diante, a página de entrada com espera
// crescente (5 s, 10 s... até 5 min), nunca em laço.
void ao_terminar_processo_web(WebKitWebView* v, WebKitWebProcessTerminationReason motivo, gpointer) {
  App& a = app();
  trocar_documento();
  if (motivo == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  gint64 agora = g_get_monotonic_time();
  if (agora - a.ultima_queda > 60 * G_USEC_PER_SEC) a.quedas = 0;
  a.ultima_queda = agora;
  ++a.quedas;
  parar_recarga();
  const char* atual = webkit_web_view_get_uri(v);
  if (a.quedas == 1 && atual && mesma_origem(atual)) {
    // Sem resposta do webmail em 10 s (rede pendurada): a página de entrada.
    marcar_entrada(10, true);
    webkit_web_view_reload(v);
    return;
  }
  if (a.quedas <= 2) {
    webkit_web_view_load_uri(v, PAGINA_ENTRADA);
    return;
  }
  marcar_entrada(std::min(5u << std::min(a.quedas - 3, 6), 300u), false);
}

GtkWidget* ao_criar_janela(WebKitWebView*, WebKitNavigationAction* acao, gpointer) {
  if (acao) ao_pedir_janela(webkit_uri_request_get_uri(webkit_navigation_action_get_request(acao)));
  return nullptr;
}

void ao_iniciar_download(WebKitWebContext*, WebKitDownload* d, gpointer) {
  acompanhar_download(d, [](const nlohmann::json& carga) { emitir_agora("baixado", carga); });
}

}  // namespace qv::plataforma
