// Reinício pedido pelo atualizador: o processo vira o lançador novo no mesmo lugar.
#include <unistd.h>

#include <sys/syscall.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>

#include "plataforma/interno.hpp"
#include "qv/configuracao.hpp"

namespace qv::plataforma {

// Reinício: solta a instância única (nome no barramento ou trava), marca os descritores para
// fechar no exec e vira o lançador. Só volta em falha.
Vazio reiniciar_agora(const std::string& lancador) {
  App& a = app();
  salvar_estado_janela();
  if (a.gtk) {
    if (GDBusConnection* c = g_application_get_dbus_connection(G_APPLICATION(a.gtk))) {
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", cfg::APP_ID),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      g_dbus_connection_flush_sync(c, nullptr, nullptr);
    }
  }
  if (a.trava >= 0) {
    ::close(a.trava);
    a.trava = -1;
  }
  ::setenv("QV_REINICIO", "1", 1);
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  char* argv[] = {const_cast<char*>(lancador.c_str()), nullptr};
  ::execv(lancador.c_str(), argv);
  ::unsetenv("QV_REINICIO");
  return Erro::msg("Não foi possível reiniciar o app.");
}

}  // namespace qv::plataforma
