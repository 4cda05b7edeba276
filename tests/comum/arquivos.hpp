// Leitura de arquivo inteiro para os testes (vazio quando não abre).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::teste {

inline std::string ler_tudo(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace qv::teste
