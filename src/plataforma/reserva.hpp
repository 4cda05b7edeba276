// Reserva de um nome livre em Downloads (O_EXCL): o destino é nosso antes da visão escrever.
#pragma once

#include <string>

#include "lib/erro.hpp"

namespace qv::plataforma {

// Cria (O_EXCL, vazio) o primeiro nome seguro e livre para 'nome' em 'pasta'
// ("a.pdf", "a (2).pdf", ...) e devolve o caminho completo.
Resultado<std::string> reservar_em_downloads(const std::string& pasta, const std::string& nome);

}  // namespace qv::plataforma
