/*
 * Hands the process arguments to iniciar_programa and returns its exit code.
 */
#include "plataforma/app.hpp"

int main(int argc, char** argv) { return qv::plataforma::iniciar_programa(argc, argv); }
