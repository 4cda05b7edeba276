// Interno da camada de área de trabalho: o estado do app (só o thread principal o toca, salvo os
// atômicos) e as funções que os arquivos da camada dividem entre si.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "contexto/contexto.hpp"
#include "lib/erro.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"
#include "lib/shell.hpp"
#include "plataforma/bandeja.hpp"
#include "plataforma/estado_janela.hpp"

namespace qv::plataforma {

inline constexpr const char* ROTULO_PRINCIPAL = "main";
inline constexpr const char* PAGINA_ENTRADA = "quorvel://app/index.html";

struct App {
  GtkApplication* gtk = nullptr;
  GtkWindow* janela = nullptr;
  WebKitWebView* visao = nullptr;
  GtkWidget* fundo = nullptr;  // caixa da visão que desenha o fundo da página de entrada
  WebKitWebContext* web = nullptr;
  std::shared_ptr<Estado> estado;
  std::shared_ptr<const ContextoApp> ctx;
  std::string pasta_config;
  EstadoJanela estado_janela;
  std::unique_ptr<Bandeja> bandeja;
  std::atomic<bool> visivel{false};
  std::atomic<bool> focada{false};
  std::atomic<bool> existe{false};  // a janela "main" existe (lido de outros threads)
  bool configurado = false;
  std::uint64_t proximo_ouvinte = 1;
  int trava = -1;
  // Leituras pedidas pelo documento da tela: canceladas quando ele sai (troca, queda).
  std::shared_ptr<Cancelamento> leituras = std::make_shared<Cancelamento>();
  // Quedas seguidas do processo web (a última e quantas em sequência).
  gint64 ultima_queda = 0;
  int quedas = 0;
  guint recarga = 0;          // carga marcada da página de entrada depois de uma queda
  bool recarregando = false;  // essa carga é o prazo do webmail que recarrega depois da queda
};

App& app();
bool no_thread_principal();

// ponte.cpp: evento para a página (thread principal); as mensagens "invocar" e "documento" da
// visão.
void emitir_agora(const std::string& evento, const nlohmann::json& carga);
gboolean ao_mensagem(WebKitWebView* v, WebKitUserMessage* m, gpointer);
// O documento da tela mudou ou se foi: as leituras pendentes dele param.
void trocar_documento();

// janela.cpp
void mostrar_janela_principal();
void salvar_estado_janela();
void sair_do_app();
// Cria a janela "main" com a visão web (script no início de cada página) e abre a página local.
Vazio criar_janela_principal(const std::string& script);

// navegacao_visao.cpp: sinais da visão e do contexto web.
gboolean ao_decidir(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType tipo, gpointer);
gboolean ao_falhar_carga(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer);
GtkWidget* ao_criar_janela(WebKitWebView*, WebKitNavigationAction* acao, gpointer);
void ao_mudar_carga(WebKitWebView*, WebKitLoadEvent ev, gpointer);
// O processo web caiu: a página principal carrega de novo (sem laço se cair de novo logo).
void ao_terminar_processo_web(WebKitWebView* v, WebKitWebProcessTerminationReason motivo, gpointer);
void ao_iniciar_download(WebKitWebContext*, WebKitDownload* d, gpointer);

// paginas_locais.cpp
void ao_pedir_pagina_local(WebKitURISchemeRequest* req, gpointer);

// contexto_web.cpp: dados persistentes em `dados` e `cache`.
WebKitWebContext* criar_contexto_web(const std::string& dados, const std::string& cache);

// reinicio.cpp: só volta em falha.
Vazio reiniciar_agora(const std::string& lancador);

// shell_linux.cpp
Shell& shell_linux();

// instancia.cpp. Antes do GTK: sem barramento de sessão, a trava; devolve o status de saída
// quando outra instância já a tem.
std::optional<int> travar_sem_barramento(App& a, bool reinicio, GApplicationFlags& flags);
// Registra a.gtk; quando a instância primária é outra, ativa-a e devolve o status de saída.
std::optional<int> registrar_instancia(App& a, GApplicationFlags flags, bool reinicio);

// ganchos_teste.cpp (só em builds de teste; no build de produção não fazem nada).
#ifdef QV_GANCHOS_TESTE
void ganchos_de_teste(WebKitWebContext* web);
void ganchos_da_visao(WebKitUserContentManager* conteudo);
void ganchos_das_preferencias(WebKitSettings* s);
#else
inline void ganchos_de_teste(WebKitWebContext*) {}
inline void ganchos_da_visao(WebKitUserContentManager*) {}
inline void ganchos_das_preferencias(WebKitSettings*) {}
#endif

}  // namespace qv::plataforma
