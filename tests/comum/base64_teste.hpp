// Base64 dos testes, escrito à parte do código do app: padrão (com "=") ou base64url sem "=".
#pragma once

#include <string>
#include <string_view>

namespace qv::teste {

inline std::string base64_teste(std::string_view bytes, bool url) {
  const char* a = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string r;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      r += a[(acc >> bits) & 63];
    }
  }
  if (bits) r += a[(acc << (6 - bits)) & 63];
  while (!url && r.size() % 4) r += '=';
  return r;
}

}  // namespace qv::teste
