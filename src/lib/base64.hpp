// Base64 padrão ("+", "/", preenchimento "=") nas duas direções.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::string para_base64(std::string_view s);
// Leitura estrita: grupos inteiros de quatro, nenhum outro caractere (nem espaço ou quebra),
// "=" só no fim e na medida certa, bits de sobra zerados. Senão nada.
std::optional<std::string> de_base64_estrito(std::string_view s);

}  // namespace qv
