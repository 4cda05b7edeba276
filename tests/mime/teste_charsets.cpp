// Conversão de charset sob o locale C e sob um locale UTF-8: o mapa de charsets do GMime sai do
// locale na primeira chamada, então cada locale roda num processo filho.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <string>

#include "lib/unicode.hpp"
#include "mime/mime.hpp"

using namespace qv;

namespace {

const std::string FFFD = "\xEF\xBF\xBD";

struct Caso {
  std::string bytes;
  const char* charset;
  std::string esperado;
};

// Forma de 5 bytes (fa 82 82 82 80), sobrelonga, substituto e byte solto: cada byte inválido
// vira um U+FFFD, seja qual for o rótulo.
const std::string RUIM = "a\xFA\x82\x82\x82\x80" "b\xC0\xAF" "c\xED\xA0\x80" "d\xFF";
const std::string RUIM_FFFD = "a" + FFFD + FFFD + FFFD + FFFD + FFFD + "b" + FFFD + FFFD + "c" + FFFD + FFFD +
                              FFFD + "d" + FFFD;

const Caso CASOS[] = {
    {RUIM, "x-unknown", RUIM_FFFD},
    {RUIM, "x-nao-existe", RUIM_FFFD},
    {RUIM, "utf-8//ignore", RUIM_FFFD},
    {RUIM, "UTF-8//TRANSLIT", RUIM_FFFD},
    {RUIM, "utf8", RUIM_FFFD},
    {RUIM, "unicode-1-1-utf-8", RUIM_FFFD},
    {RUIM, "", RUIM_FFFD},
    {"caf\xE9", "latin1", "café"},
    {"caf\xE9", "iso_8859-1//ignore", "café"},
    {"caf\xE9", "x-unknown", "caf" + FFFD},
    {"\x80\x81", "cp1252", "\xE2\x82\xAC" + FFFD},
    {"\x93\xfa\x96", "shift_jis", "日" + FFFD},
};

// Roda a tabela sob o locale dado; devolve as falhas, uma por linha.
std::string rodar_sob(const char* locale) {
  int p[2];
  if (pipe(p) != 0) return "pipe";
  pid_t f = fork();
  if (f == 0) {
    close(p[0]);
    std::string falhas;
    if (!std::setlocale(LC_ALL, locale)) falhas = std::string("locale indisponível: ") + locale + "\n";
    for (const auto& c : CASOS) {
      std::string r = para_utf8(c.bytes, c.charset);
      if (!e_utf8_valido(r) || r != c.esperado) falhas += std::string(c.charset) + "\n";
    }
    (void)!write(p[1], falhas.data(), falhas.size());
    _exit(0);
  }
  close(p[1]);
  std::string r;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.append(buf, std::size_t(n));
  close(p[0]);
  int st = 0;
  waitpid(f, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) r += "filho terminou mal\n";
  return r;
}

}  // namespace

TEST(Charsets, SaidaSempreUtf8ValidoSobCEUtf8) {
  for (const char* loc : {"C", "C.UTF-8"}) EXPECT_EQ(rodar_sob(loc), "") << loc;
}
