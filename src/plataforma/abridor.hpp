// Abridor (programa padrão do sistema, por GIO) e revelar no gerenciador de arquivos.
#pragma once

#include <string>

#include "lib/erro.hpp"

namespace qv::plataforma {

// Só http, https e mailto; outros esquemas são ignorados (sucesso sem abrir nada).
Vazio abrir_fora(const std::string& url);
// org.freedesktop.FileManager1.ShowItems; sem ele, abre a pasta do arquivo.
Vazio revelar(const std::string& caminho);

}  // namespace qv::plataforma
