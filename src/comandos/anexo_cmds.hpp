// Comandos de anexo: anexo_dados (bytes em base64 para a página) e salvar_anexo (Downloads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/erro.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"

namespace qv {

struct SessaoJmap;

// Maior anexo entregue à página (25 MiB) e maior blob baixado pelo app (60 MiB).
inline constexpr std::size_t MAX_ANEXO_PAGINA = 26'214'400;
inline constexpr std::uint64_t MAX_DOWNLOAD_BLOB = 62'914'560;

// Posição do anexo: decimal de 64 bits com um '+' opcional; senão "Anexo inválido.".
Resultado<std::uint64_t> ordinal_anexo(std::string_view blob);
// URL de download do blob a partir do modelo da sessão (nome e tipo em forma de formulário).
std::string url_download_blob(const std::string& modelo, const std::string& id_conta, const std::string& blob,
                              const std::string& nome, const std::string& tipo);
// Baixa o blob em fluxo direto para um arquivo novo em 'pasta' (só 2xx; até MAX_DOWNLOAD_BLOB,
// anunciado ou recebido); nada fica no disco se falhar. Devolve o caminho.
Tarefa<Resultado<std::string>> baixar_blob(const SessaoJmap& s, std::string blob, std::string nome,
                                           std::string tipo);

Tarefa<Resultado<nlohmann::json>> cmd_anexo_dados(Estado& e, std::string id, std::string pasta, std::string msg,
                                                  std::string blob);
Tarefa<Resultado<nlohmann::json>> cmd_salvar_anexo(Estado& e, std::string id, std::string pasta, std::string msg,
                                                   std::string blob, std::string nome, std::string tipo);

}  // namespace qv
