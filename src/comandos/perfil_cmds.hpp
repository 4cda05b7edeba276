// Comandos de perfil: nome da conta e foto da caixa do provedor (rodam como tarefas).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/erro.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"

namespace qv {

// Aparado (White_Space), sem caracteres de controle (Cc), no máximo 120 escalares.
std::string nome_para_guardar(std::string_view nome);

Tarefa<Resultado<nlohmann::json>> cmd_definir_nome(std::shared_ptr<Estado> e, std::string id, std::string nome);
// data:image/webp|jpeg;base64,... ou null (404, tipo recusado, corpo acima de 2 MiB, conta IMAP).
Tarefa<Resultado<nlohmann::json>> cmd_foto(std::shared_ptr<Estado> e, std::string id);
// base64 ausente ou null: remove a foto.
Tarefa<Resultado<nlohmann::json>> cmd_foto_salvar(std::shared_ptr<Estado> e, std::string id,
                                                  std::optional<std::string> base64);

}  // namespace qv
