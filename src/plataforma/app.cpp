// O aplicativo de área de trabalho: a partida (TLS, instância única, contexto do app, GTK) e a
// ligação do gancho de inicialização (estado, janela, Ctrl+Q, bandeja, tarefas de fundo).
// Cada assunto tem seu arquivo: ponte.cpp, janela.cpp, navegacao_visao.cpp, paginas_locais.cpp,
// contexto_web.cpp, shell_linux.cpp, reinicio.cpp, instancia.cpp, ganchos_teste.cpp.
#include "plataforma/app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <openssl/ssl.h>
#include <webkit2/webkit2.h>

#if __has_include("cache/cache.hpp")
#include "cache/cache.hpp"
#endif
#include "atualizar/atualizar.hpp"
#include "comandos/contas_cmds.hpp"
#include "contexto/ativos.hpp"
#include "fundo/fundo.hpp"
#include "contexto/contexto.hpp"
#include "lib/ambiente.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"
#include "comandos/estado_cmds.hpp"
#include "lib/validacao.hpp"
#include "plataforma/avisos_sistema.hpp"
#include "plataforma/bandeja.hpp"
#include "plataforma/inicio.hpp"
#include "plataforma/interno.hpp"
#include "plataforma/navegacao.hpp"
#include "plataforma/tarefas_fundo.hpp"
#include "qv/configuracao.hpp"

namespace qv::plataforma {

App& app() {
  static App a;
  return a;
}

// True only while the calling thread has acquired the default main context, as the GTK loop does
// while it runs. Other threads must go through no_principal to touch GTK or WebKit.
bool no_thread_principal() { return g_main_context_is_owner(g_main_context_default()); }

namespace {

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

// Segredos do cofre sem conta na lista (uma queda no meio de adicionar ou remover).
Tarefa<void> limpar_cofre(std::shared_ptr<Estado> e) {
  auto r = co_await apagar_segredos_orfaos(*e);
  (void)r;
}

// Gancho de inicialização: roda uma vez, com o laço pronto.
Vazio configurar_app() {
  App& a = app();
  ambiente_de_teste();
  QV_TENTAR(config_pasta, pasta_config());
  a.pasta_config = config_pasta;
  std::string caminho_contas = config_pasta + "/contas.json";
  bool contas_lidas = false;
  Config config = ler_config(caminho_contas, &contas_lidas);
  QV_TENTAR(dados_pasta, pasta_dados());
  QV_TENTAR(cache, abrir_cache_com_queda(dados_pasta + "/cache.sqlite", abrir_banco));

  auto e = std::make_shared<Estado>();
  e->caminho_config = caminho_contas;
  e->config.sem_trava() = std::move(config);
  e->cache.sem_trava() = std::move(cache);
  definir_estado_global(e);
  a.estado = e;
  definir_shell(&shell_linux());
  iniciar_trabalhadores();

  // Temporários de anexos que uma execução anterior deixou pela metade (saída, queda), fora do
  // thread principal.
  if (std::string downloads = pasta_downloads_usuario(); !downloads.empty()) {
    timespec inicio{};
    ::clock_gettime(CLOCK_REALTIME, &inicio);
    asio::post(pool_bloqueante(), [downloads, inicio] { limpar_parciais(downloads, inicio); });
  }

  QV_TENTAR(cache_pasta, pasta_cache());
  a.web = criar_contexto_web(dados_pasta, cache_pasta);
  auto janela = criar_janela_principal(script_inicial(cfg::MAIL_URL));
  if (!janela) return janela;

  // Ctrl+Q sai sempre, com ou sem bandeja.
  GSimpleAction* sair = g_simple_action_new("sair", nullptr);
  g_signal_connect(sair, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer) { sair_do_app(); }), nullptr);
  g_action_map_add_action(G_ACTION_MAP(a.gtk), G_ACTION(sair));
  g_object_unref(sair);
  const char* atalhos[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(a.gtk, "app.sair", atalhos);

  // Bandeja: sem ela o app segue.
  a.bandeja = criar_bandeja(a.ctx ? a.ctx->icone : Icone{},
                            AcoesBandeja{[] { mostrar_janela_principal(); }, [](const std::string& id) {
                                           ao_menu_bandeja(id);
                                         }});

  // O clique numa notificação traz a janela.
  ao_clicar_notificacao([] { mostrar_janela_principal(); });

  // Tarefas de fundo, nesta ordem: verificador de e-mails novos, supervisor de push, ciclo de
  // atualização.
  iniciar_fundo(e);
  lancar_fundo([e]() { return ciclo_atualizacao(e, fabrica_do_app()); });
  // Só uma lista lida de verdade diz o que sobrou: sem ela (ausente, ilegível, inválida) nada sai.
  if (contas_lidas) lancar_fundo([e]() { return limpar_cofre(e); });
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

}  // namespace

int run(int argc, char** argv) {
  // Provedor TLS do processo, antes de qualquer conexão.
  OPENSSL_init_ssl(0, nullptr);
  App& a = app();

  // Vindo de um reinício do atualizador: a instância antiga pode ainda estar saindo.
  const bool reinicio = std::getenv("QV_REINICIO") != nullptr;
  ::unsetenv("QV_REINICIO");
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  if (auto saida = travar_sem_barramento(a, reinicio, flags)) return *saida;

  // WM_CLASS (nome e classe) = id do app, como o StartupWMClass do .desktop: docas que ligam
  // a janela ao lançador pela classe a acham.
  g_set_prgname(cfg::APP_ID);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "erro ao iniciar o Quorvel Mail: sem tela disponível\n");
    std::abort();
  }
  gdk_set_program_class(cfg::APP_ID);
  // Instância única antes de tudo: a segunda execução só ativa a primeira e sai.
  if (auto saida = registrar_instancia(a, flags, reinicio)) return *saida;

  // Contexto do app num thread de 8 MiB, aguardado antes de montar o app.
  a.ctx = montar_contexto_ou_sair(ativos_embutidos());
  definir_contexto_app(a.ctx);

  g_signal_connect(a.gtk, "activate", G_CALLBACK(ao_ativar), nullptr);
  g_signal_connect(a.gtk, "shutdown", G_CALLBACK(ao_desligar), nullptr);
  int status = g_application_run(G_APPLICATION(a.gtk), 0, nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  // Tudo já foi gravado quando mudou.
  ::_exit(status);
}

int iniciar_programa(int argc, char** argv) { return run(argc, argv); }

}  // namespace qv::plataforma
