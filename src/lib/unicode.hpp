// Texto Unicode (ICU, locale raiz): o único lugar para minúsculas, espaços e contagem de escalares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// UTF-8 inválido vira U+FFFD (antes de chegar ao JSON).
std::string utf8_valido(std::string_view s);
bool e_utf8_valido(std::string_view s);
// Minúsculas Unicode completas (locale raiz).
std::string minusculas(std::string_view s);
// Minúsculas só ASCII.
std::string minusculas_ascii(std::string_view s);
// Espaço em branco Unicode (White_Space).
bool e_espaco(char32_t c);
// Tira espaço em branco Unicode das pontas.
std::string_view aparar(std::string_view s);
// Número de escalares Unicode.
std::size_t contar_escalares(std::string_view s);
// Corta em no máximo n escalares (e, se dado, no máximo b bytes), sem partir caractere.
std::string cortar_escalares(std::string_view s, std::size_t n, std::size_t max_bytes = std::string::npos);
// Decodifica um escalar a partir de i (avança i); inválido -> U+FFFD e avança 1.
char32_t proximo_escalar(std::string_view s, std::size_t& i);
void acrescentar_utf8(std::string& saida, char32_t c);

}  // namespace qv
