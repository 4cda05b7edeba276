/*
 * Finds the per-user folders, creating the app's own ones on demand, and opens the cache database
 * with fallbacks. The opening itself is done by a function the caller supplies.
 */
#include "plataforma/inicio.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <glib.h>

#include "qv/configuracao.hpp"

namespace qv::plataforma {

namespace {

Resultado<std::string> pasta_do_app(const char* base) {
  if (!base || !*base) return erro_io();
  std::string p = std::string(base) + "/" + cfg::APP_ID;
  // New folders are open to their owner only; existing ones keep their mode.
  if (g_mkdir_with_parents(p.c_str(), 0700) != 0) return erro_io();
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return erro_io();
  return p;
}

}  // namespace

Resultado<std::string> pasta_config() { return pasta_do_app(g_get_user_config_dir()); }
Resultado<std::string> pasta_dados() { return pasta_do_app(g_get_user_data_dir()); }
Resultado<std::string> pasta_cache() { return pasta_do_app(g_get_user_cache_dir()); }

std::string pasta_downloads() {
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (d && *d) return d;
  return std::string(g_get_home_dir()) + "/Downloads";
}

void apagar_banco(const std::string& caminho) {
  // Missing files just make unlink fail, which is ignored. The empty suffix removes the database
  // itself.
  for (const char* sufixo : {"", "-wal", "-shm", "-journal"}) ::unlink((caminho + sufixo).c_str());
}

Resultado<ConexaoCache> abrir_cache_com_queda(const std::string& caminho, const AbrirBanco& abrir) {
  auto r = abrir(caminho);
  if (r.ok()) return r;
  // Um -wal ou -journal de outro banco estragaria o novo: vão todos juntos.
  apagar_banco(caminho);
  r = abrir(caminho);
  if (r.ok()) return r;
  // The last resort lives in memory, so its contents vanish when the connection closes.
  return abrir(":memory:");
}

}  // namespace qv::plataforma
