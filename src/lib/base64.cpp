/*
 * Encodes bytes as padded Base64 and decodes it strictly through a lookup table built at compile
 * time from the same alphabet.
 */
#include "lib/base64.hpp"

#include <array>
#include <cstdint>

namespace qv {

namespace {

constexpr std::string_view ALFABETO = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> tabela() {
  std::array<std::int8_t, 256> t{};
  // -1 marks bytes outside the alphabet, "=" among them, so padding in the wrong place fails the
  // lookup.
  for (auto& x : t) x = -1;
  for (std::size_t i = 0; i < ALFABETO.size(); ++i) t[static_cast<unsigned char>(ALFABETO[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto TABELA = tabela();

}  // namespace

std::string para_base64(std::string_view b) {
  std::string r;
  r.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(b[i]) << 16) | (std::uint8_t(b[i + 1]) << 8) | std::uint8_t(b[i + 2]);
    r += ALFABETO[v >> 18];
    r += ALFABETO[(v >> 12) & 63];
    r += ALFABETO[(v >> 6) & 63];
    r += ALFABETO[v & 63];
  }
  // One or two bytes are left over. "M" (0x4d) gives v = 0x4d0000, symbols 19 and 16, hence
  // "TQ==".
  if (i < b.size()) {
    std::uint32_t v = std::uint8_t(b[i]) << 16;
    if (i + 1 < b.size()) v |= std::uint8_t(b[i + 1]) << 8;
    r += ALFABETO[v >> 18];
    r += ALFABETO[(v >> 12) & 63];
    r += i + 1 < b.size() ? ALFABETO[(v >> 6) & 63] : '=';
    r += '=';
  }
  return r;
}

std::optional<std::string> de_base64_estrito(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string r;
  r.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool ultimo = i + 4 == s.size();
    std::size_t pad = 0;
    if (ultimo) {
      if (s[i + 3] == '=') ++pad;
      if (s[i + 2] == '=') {
        // "=" in third place needs another in fourth, so "TQ=A" is refused.
        if (!pad) return std::nullopt;
        ++pad;
      }
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      auto x = TABELA[static_cast<unsigned char>(s[i + k])];
      if (x < 0) return std::nullopt;
      v |= std::uint32_t(x) << (18 - 6 * k);
    }
    // Bits que sobram precisam ser zero (forma canônica).
    if (pad == 1 && (v & 0xff)) return std::nullopt;
    // "TR==" gives v = 0x4d1000, whose low 16 bits are not zero, so it is refused. Otherwise it
    // would decode to the same byte as "TQ==".
    if (pad == 2 && (v & 0xffff)) return std::nullopt;
    r += char(v >> 16);
    if (pad < 2) r += char((v >> 8) & 0xff);
    if (pad < 1) r += char(v & 0xff);
  }
  return r;
}

}  // namespace qv
