// Ambiente dos testes: raízes = só a CA de teste, nomes de teste resolvidos para 127.0.0.1
// e prazos que cada teste pode encurtar.
#pragma once

#include <string>
#include <vector>

#include "lib/ambiente.hpp"

namespace qv::teste {

// Nomes de teste conhecidos (todos vão para 127.0.0.1).
const std::vector<std::string>& nomes_de_teste();

// Ambiente com a CA de teste como única raiz. Os URLs apontam para nomes de teste
// (sem porta); quem usa um servidor falso troca-os pela base dele.
Ambiente ambiente_teste(Prazos prazos = {});

// Prazos curtos para testes de tempo esgotado.
Prazos prazos_curtos(std::chrono::milliseconds p = std::chrono::milliseconds(1500));

}  // namespace qv::teste
