// Comandos de estado, preferências, assinatura, link e revelar (rodam no thread principal).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "lib/erro.hpp"
#include "lib/estado.hpp"

namespace qv {

Resultado<nlohmann::json> cmd_estado(Estado& e);
Resultado<nlohmann::json> cmd_prefs_salvar(Estado& e, const Prefs& p);
Resultado<nlohmann::json> cmd_assinatura(Estado& e, const std::string& id);
Resultado<nlohmann::json> cmd_assinatura_salvar(Estado& e, const std::string& id, const std::string& html);
Resultado<nlohmann::json> cmd_abrir_link(const std::string& url);
Resultado<nlohmann::json> cmd_revelar(const std::string& caminho);

// Link http, https ou mailto já normalizado para o abridor do sistema; um mailto sai só com
// to, cc, bcc, subject, body e in-reply-to.
Resultado<std::string> link_para_abrir(const std::string& url);

// Pasta Downloads do usuário (XDG), ou vazio.
std::string pasta_downloads_usuario();

}  // namespace qv
