#include "lib/base64.hpp"

#include <array>
#include <cstdint>

#include <openssl/evp.h>

namespace qv {

namespace {

constexpr std::array<std::int8_t, 256> tabela() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto VALOR = tabela();

}  // namespace

std::string para_base64(std::string_view s) {
  std::string r(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  r.resize(static_cast<std::size_t>(n));
  return r;
}

std::optional<std::string> de_base64_estrito(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
  std::string r;
  r.resize(s.size() / 4 * 3);
  std::size_t o = 0;
  const std::size_t corpo = s.size() - (pad ? 4 : 0);
  for (std::size_t i = 0; i < corpo; i += 4) {
    int a = VALOR[static_cast<unsigned char>(s[i])], b = VALOR[static_cast<unsigned char>(s[i + 1])],
        c = VALOR[static_cast<unsigned char>(s[i + 2])], d = VALOR[static_cast<unsigned char>(s[i + 3])];
    if ((a | b | c | d) < 0) return std::nullopt;
    std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
    r[o++] = static_cast<char>(v >> 16);
    r[o++] = static_cast<char>(v >> 8);
    r[o++] = static_cast<char>(v);
  }
  if (pad) {
    std::string_view g = s.substr(corpo);
    int a = VALOR[static_cast<unsigned char>(g[0])], b = VALOR[static_cast<unsigned char>(g[1])];
    if ((a | b) < 0) return std::nullopt;
    if (pad == 2) {
      if ((b & 0x0f) != 0) return std::nullopt;  // bits de sobra
      r[o++] = static_cast<char>((a << 2) | (b >> 4));
    } else {
      int c = VALOR[static_cast<unsigned char>(g[2])];
      if (c < 0 || (c & 0x03) != 0) return std::nullopt;
      r[o++] = static_cast<char>((a << 2) | (b >> 4));
      r[o++] = static_cast<char>(((b & 0x0f) << 4) | (c >> 2));
    }
  }
  r.resize(o);
  return r;
}

}  // namespace qv
