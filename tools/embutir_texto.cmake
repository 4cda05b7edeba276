# Gera um .cpp com o conteúdo de ENTRADA em qv::detalhe::RAIZES_PEM (bytes em hexadecimal).
file(READ "${ENTRADA}" hex HEX)
string(LENGTH "${hex}" n)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," corpo "${hex}")
file(WRITE "${SAIDA}" "// Gerado na compilação. Não editar.\n#include <cstddef>\nnamespace qv::detalhe {\nextern const unsigned char RAIZES_PEM[] = {${corpo} 0x00};\nextern const std::size_t RAIZES_PEM_TAM = sizeof(RAIZES_PEM) - 1;\n}\n")
