// Comandos de atualização (rodam como tarefas).
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "atualizar/atualizar.hpp"
#include "lib/erro.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"

namespace qv {

// null (nada novo) ou {nota, versao}; a fábrica padrão é a do app.
Tarefa<Resultado<nlohmann::json>> cmd_atualizacao_verificar(std::shared_ptr<Estado> e,
                                                            FabricaAtualizador fabrica = fabrica_do_app());
// Instala a pendente e reinicia; no app real só responde em falha.
Tarefa<Resultado<nlohmann::json>> cmd_atualizacao_instalar(std::shared_ptr<Estado> e,
                                                           FabricaAtualizador fabrica = fabrica_do_app());

}  // namespace qv
