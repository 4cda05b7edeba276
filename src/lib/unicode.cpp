/*
 * Decodes, repairs, trims, counts and cuts UTF-8 text one scalar at a time. The functions that
 * walk the text share proximo_escalar, which moves the caller's index forward on each call, so
 * their loops end even on broken input. A U+FFFD that took one byte marks an invalid byte, while a
 * real one takes three. Lowercasing and the whitespace test go to ICU.
 */
#include "lib/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace qv {

// Needs i < s.size(). For C3 A9, v starts as 3 and becomes (3 << 6) | 0x29 = 0xE9, and i moves by
// 2.
char32_t proximo_escalar(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t n;
  char32_t v, minimo;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1, v = c & 0x1F, minimo = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2, v = c & 0x0F, minimo = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3, v = c & 0x07, minimo = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // The last continuation byte sits at i + n, so it must still be inside s.
  if (i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    unsigned char d = b(i + k);
    if ((d & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    v = (v << 6) | (d & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates and values past U+10FFFF.
  if (v < minimo || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return v;
}

void acrescentar_utf8(std::string& saida, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    saida += static_cast<char>(c);
  } else if (c < 0x800) {
    saida += static_cast<char>(0xC0 | (c >> 6));
    saida += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    saida += static_cast<char>(0xE0 | (c >> 12));
    saida += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    saida += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    saida += static_cast<char>(0xF0 | (c >> 18));
    saida += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    saida += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    saida += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool e_utf8_valido(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t antes = i;
    char32_t c = proximo_escalar(s, i);
    // U+FFFD legítimo ocupa 3 bytes; o de substituição avança 1.
    if (c == 0xFFFD && i - antes == 1) return false;
  }
  return true;
}

std::string utf8_valido(std::string_view s) {
  if (e_utf8_valido(s)) return std::string(s);
  std::string r;
  r.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) acrescentar_utf8(r, proximo_escalar(s, i));
  return r;
}

std::string minusculas(std::string_view s) {
  // ICU gets repaired text; the result can differ in byte length from the input.
  std::string valido = utf8_valido(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valido);
  u.toLower(icu::Locale::getRoot());
  std::string r;
  u.toUTF8String(r);
  return r;
}

std::string minusculas_ascii(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool e_espaco(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string_view aparar(std::string_view s) {
  // An invalid byte counts as content. For " a b ", inicio is 1 and fim is 4; text made only of
  // spaces gives an empty view.
  std::size_t i = 0, inicio = s.size(), fim = 0;
  while (i < s.size()) {
    std::size_t antes = i;
    char32_t c = proximo_escalar(s, i);
    bool invalido = c == 0xFFFD && i - antes == 1;
    if (invalido || !e_espaco(c)) {
      if (inicio == s.size()) inicio = antes;
      fim = i;
    }
  }
  if (inicio == s.size()) return s.substr(s.size());
  return s.substr(inicio, fim - inicio);
}

std::size_t contar_escalares(std::string_view s) {
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    proximo_escalar(s, i);
    ++n;
  }
  return n;
}

std::string cortar_escalares(std::string_view s, std::size_t n, std::size_t max_bytes) {
  std::size_t i = 0, k = 0;
  while (i < s.size() && k < n) {
    std::size_t prox = i;
    proximo_escalar(s, prox);
    // With max_bytes 2, "aé" stops here: é would end at byte 3, so only "a" stays.
    if (prox > max_bytes) break;
    i = prox;
    ++k;
  }
  return std::string(s.substr(0, i));
}

}  // namespace qv
