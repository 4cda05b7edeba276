// Texto Unicode: UTF-8 inválido, minúsculas, espaços e cortes sem partir caractere.
#include <gtest/gtest.h>

#include "lib/unicode.hpp"

using namespace qv;

// Literals holding a NUL are built with an explicit length of 3, since a plain literal would end
// at the NUL.
TEST(Unicode, Utf8InvalidoViraSubstituto) {
  struct Caso {
    std::string entrada, saida;
    bool valido;
  } casos[] = {
      {"abc", "abc", true},
      {"ação", "ação", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", true},       // U+FFFD de verdade
      {"a\xFFz", "a\xEF\xBF\xBDz", false},
      {"\xC3", "\xEF\xBF\xBD", false},              // sequência cortada no fim
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},  // forma longa demais
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // > U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  // Rows already valid must come back byte for byte; in the others every rejected byte becomes one
  // U+FFFD, so the three bytes of the encoded surrogate give three substitutes.
  for (const auto& c : casos) {
    EXPECT_EQ(e_utf8_valido(c.entrada), c.valido) << c.entrada;
    EXPECT_EQ(utf8_valido(c.entrada), c.saida) << c.entrada;
  }
}

TEST(Unicode, Minusculas) {
  EXPECT_EQ(minusculas("ÁRVORE Çedilha ÉÊ"), "árvore çedilha éê");
  EXPECT_EQ(minusculas("İ"), "i\xCC\x87");  // minúscula completa, locale raiz (não turco)
  EXPECT_EQ(minusculas("ΣΑΣ"), "σας");      // sigma final
  EXPECT_EQ(minusculas("A\xFF"), "a\xEF\xBF\xBD");
  // The bytes of Á lie outside ASCII and stay as they are; C becomes c.
  EXPECT_EQ(minusculas_ascii("ÁbC"), "Ábc");
}

TEST(Unicode, EspacosEAparar) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
    EXPECT_TRUE(e_espaco(c)) << static_cast<unsigned>(c);
  // U+200B, U+180E and U+FEFF look blank but lack the Unicode White_Space property.
  for (char32_t c : {U'a', U'\u200B', U'\u180E', U'\0', U'\uFEFF'}) EXPECT_FALSE(e_espaco(c)) << static_cast<unsigned>(c);
  EXPECT_EQ(aparar("  \u00A0a b\u3000\t"), "a b");
  EXPECT_EQ(aparar(" \u2028 "), "");
  EXPECT_EQ(aparar(""), "");
  // Trimming does not repair: the bad byte stays raw, unlike in utf8_valido.
  EXPECT_EQ(aparar(" \xFF "), "\xFF");
}

TEST(Unicode, ContarECortar) {
  EXPECT_EQ(contar_escalares("aé😀"), 3u);
  EXPECT_EQ(contar_escalares("\xFF\xFE"), 2u);
  EXPECT_EQ(cortar_escalares("aé😀b", 3), "aé😀");
  EXPECT_EQ(cortar_escalares("aé😀b", 10), "aé😀b");
  // Corte por bytes não parte o caractere: "aé" = 3 bytes, o emoji não cabe em 6.
  EXPECT_EQ(cortar_escalares("aé😀b", 10, 6), "aé");
  // 1 + 2 + 4 bytes fill the limit of 7 exactly, so the emoji stays.
  EXPECT_EQ(cortar_escalares("aé😀b", 10, 7), "aé😀");
  EXPECT_EQ(cortar_escalares("abc", 0), "");
}

TEST(Unicode, IdaEVolta) {
  // These sit on the edges where the encoded length changes: U+007F takes one byte, U+0080 two,
  // U+0800 three and U+10000 four.
  for (char32_t c : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    acrescentar_utf8(s, c);
    // The index is advanced by the call, so ending at s.size() proves the whole sequence was
    // consumed.
    std::size_t i = 0;
    EXPECT_EQ(proximo_escalar(s, i), c);
    EXPECT_EQ(i, s.size());
  }
  std::string s;
  acrescentar_utf8(s, 0xD800);  // surrogate não vira UTF-8
  EXPECT_EQ(s, "\xEF\xBF\xBD");
}
