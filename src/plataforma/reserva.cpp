#include "plataforma/reserva.hpp"

#include <glib.h>

#include "lib/validacao.hpp"

namespace qv::plataforma {

Resultado<std::string> reservar_em_downloads(const std::string& pasta, const std::string& nome) {
  if (g_mkdir_with_parents(pasta.c_str(), 0700) != 0) return erro_io();
  // Arquivo novo e vazio com o nome seguro e livre das regras de Downloads (nunca substitui).
  return salvar_em_downloads(pasta, nome, std::string_view{});
}

}  // namespace qv::plataforma
