/*
 * Sorts a bridge call by its command name. Names starting with "plugin:" and known commands must
 * pass the permission check for their window and frame; a failed check becomes a refusal that
 * carries the error text.
 */
#include "plataforma/julgamento.hpp"

#include "comandos/despachante.hpp"
#include "contexto/acesso.hpp"
#include "lib/erro.hpp"

namespace qv::plataforma {

Julgamento julgar_chamada(std::string_view janela, std::string_view uri_do_frame, std::string_view comando) {
  if (comando.rfind("plugin:", 0) == 0) {
    auto v = verificar_permissao(janela, uri_do_frame, comando);
    if (!v) return {Julgamento::Tipo::Recusa, exibir_erro(v.erro())};
    return {Julgamento::Tipo::Servico, {}};
  }
  if (e_comando(comando)) {
    auto v = verificar_comando(janela, uri_do_frame, comando);
    if (!v) return {Julgamento::Tipo::Recusa, exibir_erro(v.erro())};
  }
  return {Julgamento::Tipo::Comando, {}};
}

}  // namespace qv::plataforma
