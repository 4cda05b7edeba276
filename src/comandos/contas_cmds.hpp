// Comandos das contas: adicionar uma conta IMAP, entrar na caixa do provedor, remover.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "comandos/argumentos.hpp"
#include "lib/erro.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"
#include "lib/texto_secreto.hpp"

namespace qv {

// Rótulo da senha de app criada para este computador.
inline constexpr const char* ROTULO_DISPOSITIVO = "App Quorvel Mail · Linux";
// Prazo do LOGOUT das sessões IMAP ao remover uma conta (e do teste de entrada).
inline constexpr std::chrono::seconds PRAZO_LOGOUT{5};
inline constexpr std::size_t MAX_SENHA_CAIXA = 256;

// Testa a entrada e guarda a conta IMAP (senha ou token de renovação no cofre).
Tarefa<Resultado<nlohmann::json>> cmd_adicionar_conta(Estado& e, NovaImap n);
// Entra na caixa do provedor e guarda só a senha de app criada para este computador.
Tarefa<Resultado<nlohmann::json>> cmd_entrar_quorvel(Estado& e, std::string email, TextoSecreto senha);
// Remove a conta (a principal leva todas) e tudo o que ela deixou. A lista é gravada antes de
// os segredos saírem do cofre.
Tarefa<Resultado<nlohmann::json>> cmd_remover_conta(Estado& e, std::string id);
// No início, depois de contas.json lido com sucesso: apaga as entradas do app no cofre cujas
// contas não estão na lista (restos de uma queda no meio de adicionar ou remover). Contas sendo
// adicionadas agora não contam. Devolve quantas apagou; o cofre fora do ar é o erro.
Tarefa<Resultado<std::size_t>> apagar_segredos_orfaos(Estado& e);

}  // namespace qv
