// Entrada do programa de área de trabalho.
#pragma once

namespace qv::plataforma {

// Monta o shell, o contexto e o app e roda o laço até o fim do processo.
int run(int argc, char** argv);
// Entrada do processo: chama run e nada mais.
int iniciar_programa(int argc, char** argv);

}  // namespace qv::plataforma
