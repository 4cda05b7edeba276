/*
 * Screens text bound for mail headers: a strict MIME type reader and a control character test for
 * identifiers. The reader's helpers all advance one shared index, and the first deviation discards
 * the whole result. Nothing is kept between calls.
 */
#include "lib/rascunho.hpp"

#include "lib/unicode.hpp"

namespace qv {

namespace {

// The unsigned cast makes bytes from 0x80 up fail the upper bound instead of turning negative.
bool tok(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

}  // namespace

std::optional<TipoMime> ler_tipo_mime(std::string_view s) {
  std::size_t i = 0;
  auto espacos = [&] {
    while (i < s.size() && s[i] == ' ') ++i;
  };
  auto token = [&]() -> std::optional<std::string> {
    std::size_t ini = i;
    while (i < s.size() && tok(s[i])) ++i;
    if (i == ini) return std::nullopt;
    return std::string(s.substr(ini, i - ini));
  };
  TipoMime t;
  espacos();
  auto a = token();
  if (!a || i >= s.size() || s[i] != '/') return std::nullopt;
  ++i;
  auto b = token();
  if (!b) return std::nullopt;
  t.tipo = *a;
  t.subtipo = *b;
  espacos();
  // Spaces are skipped around ";" but not around "=", so "a/b; c =d" gives nothing.
  while (i < s.size()) {
    if (s[i] != ';') return std::nullopt;
    ++i;
    espacos();
    if (i == s.size()) break;  // ";" final tolerado
    auto k = token();
    if (!k || i >= s.size() || s[i] != '=') return std::nullopt;
    ++i;
    std::string v;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool fechou = false;
      while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
          fechou = true;
          ++i;
          break;
        }
        // The escaped byte skips the quote test but not the range check: "x\"y" is stored as x"y.
        if (c == '\\') {
          if (++i >= s.size()) return std::nullopt;
          c = static_cast<unsigned char>(s[i]);
        }
        if (c < 0x20 || c >= 0x7f) return std::nullopt;
        v += static_cast<char>(c);
        ++i;
      }
      if (!fechou) return std::nullopt;
    } else {
      auto vt = token();
      if (!vt) return std::nullopt;
      v = *vt;
    }
    // Repeated names are all kept, in input order.
    t.parametros.emplace_back(*k, v);
    espacos();
  }
  return t;
}

bool id_escrevivel(std::string_view id) {
  std::size_t i = 0;
  while (i < id.size()) {
    char32_t c = proximo_escalar(id, i);
    // Tests decoded scalars, not bytes: C3 80 is U+00C0 and passes despite its 0x80 byte.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  }
  return true;
}

}  // namespace qv
