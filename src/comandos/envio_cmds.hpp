// Rascunhos e envio: a normalização da mensagem da página, os Message-IDs que o app escreve,
// rascunho_salvar (APPEND na pasta de rascunhos) e enviar (JMAP ou SMTP, cópia em Enviados).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "comandos/argumentos.hpp"
#include "lib/erro.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"
#include "lib/rascunho.hpp"

namespace qv {

inline constexpr std::uint64_t LIMITE_ANEXOS = 26'214'400;
inline constexpr std::size_t MAX_DESTINATARIOS = 200;
inline constexpr std::size_t MAX_REFERENCIAS_ENVIO = 50;
inline constexpr std::int64_t AGENDAR_MIN = 60;
inline constexpr std::int64_t AGENDAR_MAX = 31'536'000;
// Domínio do provedor, quando o endereço da conta não dá um.
inline constexpr const char* DOMINIO_PROVEDOR = "quorvel.com.br";

enum class Finalidade { Rascunho, Envio };

// A mensagem normalizada. Rascunho: destinatários inválidos somem, sem referências nem
// agendamento. Envio: destinatarios_validos e referencias_validas; enviar_em fica de fora
// (quem envia confere a janela).
Resultado<Rascunho> normalizar_rascunho(const RascunhoUi& ui, Finalidade f);
// Aparados, em minúsculas, vazios fora; mais de 200 ou um inválido: Msg.
Resultado<std::vector<std::string>> destinatarios_validos(const std::vector<std::string>& lista);
// Até 50, cada uma com menos de 1000 bytes e sem CR ou LF.
std::vector<std::string> referencias_validas(const std::vector<std::string>& lista);
// Janela do agendamento (agora + 60 a agora + 31 536 000, pontas incluídas).
Vazio conferir_agendamento(std::int64_t enviar_em, std::int64_t agora);
// "<uuid@domínio>" pela regra do rascunho ou do envio.
std::string message_id_para(std::string_view email, Finalidade f);

// Tarefas: o resultado volta ao despachante.
Tarefa<Resultado<nlohmann::json>> cmd_rascunho_salvar(std::shared_ptr<Estado> e, std::string id, std::string pasta,
                                                      RascunhoUi r, std::optional<std::string> antigo);
Tarefa<Resultado<nlohmann::json>> cmd_enviar(std::shared_ptr<Estado> e, std::string id, RascunhoUi r);

}  // namespace qv
