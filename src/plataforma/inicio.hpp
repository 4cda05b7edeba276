// Pastas do app e abertura do cache com as quedas, sem GTK.
#pragma once

#include <functional>
#include <string>

#include "lib/erro.hpp"
#include "lib/estado.hpp"

namespace qv::plataforma {

// $XDG_CONFIG_HOME/<app id> e $XDG_DATA_HOME/<app id>, criadas com 0700 quando faltam.
Resultado<std::string> pasta_config();
Resultado<std::string> pasta_dados();
// $XDG_CACHE_HOME/<app id>, criada com 0700 quando falta.
Resultado<std::string> pasta_cache();
// Pasta XDG de download, senão $HOME/Downloads.
std::string pasta_downloads();

// Apaga o arquivo do banco e os que o SQLite deixa ao lado (-wal, -shm, -journal).
void apagar_banco(const std::string& caminho);

using AbrirBanco = std::function<Resultado<ConexaoCache>(const std::string&)>;
// Abre o caminho; se falhar, apaga o banco e tenta de novo; se falhar, abre ":memory:".
// Só o último erro volta.
Resultado<ConexaoCache> abrir_cache_com_queda(const std::string& caminho, const AbrirBanco& abrir);

}  // namespace qv::plataforma
