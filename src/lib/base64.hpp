// Base64 padrão (RFC 4648, com "=").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::string para_base64(std::string_view bytes);
// Estrito: só o alfabeto padrão, comprimento múltiplo de 4, "=" canônico e bits que sobram
// do último símbolo em zero. Nada de espaços, quebras de linha nem prefixo "data:".
std::optional<std::string> de_base64_estrito(std::string_view s);

}  // namespace qv
