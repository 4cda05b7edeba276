// Verificações comuns dos testes do leitor: o HTML devolvido segue as regras do sanitizador.
#pragma once

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace qv::teste {

// Nada que rode script ou carregue algo remoto com as imagens retidas.
inline ::testing::AssertionResult html_seguro(const std::string& html, bool imagens) {
  static const std::regex perigos(R"((<\s*/?\s*(script|iframe|object|embed|form|style|link|meta|base)\b)|)"
                                  R"(\son[a-z]+\s*=|javascript:|vbscript:)",
                                  std::regex::icase);
  if (std::regex_search(html, perigos)) return ::testing::AssertionFailure() << "perigo no HTML";
  if (!imagens) {
    static const std::regex remota(R"(<img[^>]*\ssrc\s*=\s*"?\s*(https?:)?//)", std::regex::icase);
    if (std::regex_search(html, remota)) return ::testing::AssertionFailure() << "imagem remota carregaria";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qv::teste
