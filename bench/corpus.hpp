// Corpus gerado de HTML com forma de e-mail real e de entradas hostis.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv::corpus {

std::string newsletter(std::size_t bytes);
std::string resposta_citada(std::size_t bytes, int niveis);
std::string corpo_simples(std::size_t bytes);

struct Hostil {
  const char* nome;
  std::string html;
};
// Formas patológicas com cerca de `bytes` bytes cada.
std::vector<Hostil> hostis(std::size_t bytes);

}  // namespace qv::corpus
