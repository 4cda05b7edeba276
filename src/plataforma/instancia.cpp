// Instância única: o nome do app no barramento de sessão (GtkApplication) ou, sem barramento,
// um arquivo de trava. Uma segunda execução só ativa a primeira e sai.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "plataforma/interno.hpp"
#include "qv/configuracao.hpp"

namespace qv::plataforma {

namespace {

// Sem barramento de sessão: um arquivo de trava faz o papel da instância única.
bool travar_instancia(App& a, bool reinicio) {
  const char* run = g_get_user_runtime_dir();
  std::string caminho = std::string(run && *run ? run : g_get_tmp_dir()) + "/" + cfg::APP_ID + ".lock";
  a.trava = ::open(caminho.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (a.trava < 0) return true;
  // Depois de um reinício a trava antiga pode demorar a sair: tenta por uns 2 s.
  for (int i = 0; i < (reinicio ? 20 : 0); ++i) {
    if (::flock(a.trava, LOCK_EX | LOCK_NB) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ::flock(a.trava, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

std::optional<int> travar_sem_barramento(App& a, bool reinicio, GApplicationFlags& flags) {
  GDBusConnection* barramento = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (barramento) {
    g_object_unref(barramento);
    return std::nullopt;
  }
  flags = G_APPLICATION_NON_UNIQUE;
  if (!travar_instancia(a, reinicio)) {
    std::fprintf(stderr, "o Quorvel Mail já está aberto\n");
    return 0;
  }
  return std::nullopt;
}

std::optional<int> registrar_instancia(App& a, GApplicationFlags flags, bool reinicio) {
  a.gtk = gtk_application_new(cfg::APP_ID, flags);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(a.gtk), nullptr, &err)) {
    std::fprintf(stderr, "erro ao iniciar o Quorvel Mail: %s\n", err ? err->message : "registro");
    std::abort();
  }
  // Vindo de um reinício, a instância antiga pode ainda estar saindo: tenta por uns 2 s.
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
  return std::nullopt;
}

}  // namespace qv::plataforma
