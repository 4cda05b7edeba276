// Tabela de acesso por origem da página: julga cada chamada da ponte antes do despachante.
#pragma once

#include <string>
#include <string_view>

#include "lib/erro.hpp"

namespace qv {

// Esquema e máquina das páginas locais: quorvel://app/...
inline constexpr std::string_view ESQUEMA_LOCAL = "quorvel";
inline constexpr std::string_view MAQUINA_LOCAL = "app";

// A URI é de uma página local servida pelo armazém embutido.
bool e_pagina_local(std::string_view uri);

// Comando do app ("lista"): recusa com "Command lista not allowed by ACL".
// janela = rótulo da janela que chama; uri_do_frame = URI do frame que chamou (não a da visão).
Vazio verificar_comando(std::string_view janela, std::string_view uri_do_frame, std::string_view comando);
// Comando de um serviço do shell, pela chave completa ("plugin:event|listen",
// "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"...).
Vazio verificar_permissao(std::string_view janela, std::string_view uri_do_frame, std::string_view permissao);

// Chave de um serviço: "plugin:" + servico + "|" + comando.
std::string chave_servico(std::string_view servico, std::string_view comando);

}  // namespace qv
