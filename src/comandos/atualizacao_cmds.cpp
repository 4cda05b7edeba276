/*
 * Runs the two update commands by awaiting the update routines with the given factory, then
 * returns either their error or JSON, which is null after an installation.
 */
#include "comandos/atualizacao_cmds.hpp"

namespace qv {

using nlohmann::json;

Tarefa<Resultado<json>> cmd_atualizacao_verificar(std::shared_ptr<Estado> e, FabricaAtualizador fabrica) {
  auto r = co_await verificar_atualizacao(*e, std::move(fabrica), true);
  if (!r) co_return std::move(r).erro();
  co_return r->value_or(json(nullptr));
}

Tarefa<Resultado<json>> cmd_atualizacao_instalar(std::shared_ptr<Estado> e, FabricaAtualizador fabrica) {
  auto r = co_await instalar_atualizacao(*e, std::move(fabrica));
  if (!r) co_return std::move(r).erro();
  co_return json(nullptr);
}

}  // namespace qv
