// Interno das tarefas de fundo.
#pragma once

#include <string>

#include "jmap/jmap.hpp"
#include "fundo/fundo.hpp"

namespace qv::fundo {

// Segredo do cofre pelo pool bloqueante (o D-Bus nunca roda no strand da tarefa).
Tarefa<Resultado<TextoSecreto>> segredo_da_conta(std::string id);
// Sessão JMAP nova (o cache de sessões não é lido nem preenchido); o segredo é zerado ao fim.
Tarefa<Resultado<SessaoJmap>> sessao_nova(std::string id, std::string email);

}  // namespace qv::fundo
