/*
 * Saves the main window's geometry and flags as JSON, loads them back, and fits a loaded state to
 * the monitors now present. Reading judges each field separately, so one bad value doesn't discard
 * the rest. Loaded sizes and positions haven't been compared with any screen until
 * estado_para_restaurar runs on them.
 */
#include "plataforma/estado_janela.hpp"

#include "lib/arquivos.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qv::plataforma {

std::optional<EstadoJanela> ler_estado_janela(const std::string& caminho) {
  std::ifstream f(caminho, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  // With exceptions off, malformed or empty text gives a discarded value, which fails the object
  // test below.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  EstadoJanela e;
  auto inteiro = [&](const char* k, auto& alvo) {
    auto it = j.find(k);
    if (it != j.end() && it->is_number_integer()) {
      auto v = it->template get<long long>();
      // The bound keeps the cast to int lossless and the later sums of position and size far from
      // overflow; a rejected value leaves the target as it was.
      if (v > -100000 && v < 100000) alvo = static_cast<int>(v);
    }
  };
  auto logico = [&](const char* k, bool& alvo) {
    auto it = j.find(k);
    if (it != j.end() && it->is_boolean()) alvo = it->get<bool>();
  };
  inteiro("largura", e.largura);
  inteiro("altura", e.altura);
  int x = 0, y = 0;
  bool tem_x = j.contains("x") && j["x"].is_number_integer();
  bool tem_y = j.contains("y") && j["y"].is_number_integer();
  inteiro("x", x);
  inteiro("y", y);
  // A position counts only as a pair: x without an integer y leaves both unset.
  if (tem_x && tem_y) {
    e.x = x;
    e.y = y;
  }
  logico("maximizada", e.maximizada);
  logico("visivel", e.visivel);
  logico("decorada", e.decorada);
  logico("tela_cheia", e.tela_cheia);
  return e;
}

Vazio gravar_estado_janela(const std::string& caminho, const EstadoJanela& e) {
  nlohmann::ordered_json j;
  j["largura"] = e.largura;
  j["altura"] = e.altura;
  if (e.x && e.y) {
    j["x"] = *e.x;
    j["y"] = *e.y;
  }
  j["maximizada"] = e.maximizada;
  j["visivel"] = e.visivel;
  j["decorada"] = e.decorada;
  j["tela_cheia"] = e.tela_cheia;
  std::string texto = j.dump(2) + "\n";

  auto barra = caminho.rfind('/');
  std::string pasta = barra == std::string::npos ? "." : caminho.substr(0, barra);
  std::string tmp = caminho + ".tmp";
  // Sits beside the target so that rename stays within one filesystem and replaces the old file in
  // one step.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return erro_io();
  // The mode given to open applies only on creation, so a leftover temporary file needs this.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t feito = 0;
  // write may accept only part of the text; continue from what was taken.
  while (ok && feito < texto.size()) {
    auto n = ::write(fd, texto.data() + feito, texto.size() - feito);
    if (n <= 0) ok = false;
    else feito += static_cast<std::size_t>(n);
  }
  // Data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  ok = ok && ::fsync(fd) == 0;
  // close comes first in the expression so the descriptor is released even after a failure.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), caminho.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return erro_io();
  }
  (void)sincronizar_pasta(pasta);
  return {};
}

EstadoJanela estado_para_restaurar(EstadoJanela e, const std::vector<Retangulo>& monitores) {
  // Uma janela escondida ao sair volta sempre visível.
  e.visivel = true;
  // Largest width and height are sought separately and may come from different monitors; with no
  // monitors both stay 0 and no cap applies.
  int max_l = 0, max_a = 0;
  for (const auto& m : monitores) {
    max_l = std::max(max_l, m.largura);
    max_a = std::max(max_a, m.altura);
  }
  if (e.largura < LARGURA_MINIMA) e.largura = LARGURA_MINIMA;
  if (e.altura < ALTURA_MINIMA) e.altura = ALTURA_MINIMA;
  // The minimum beats the screen: on an 800-wide monitor the cap is 880.
  if (max_l > 0) e.largura = std::min(e.largura, std::max(max_l, LARGURA_MINIMA));
  if (max_a > 0) e.altura = std::min(e.altura, std::max(max_a, ALTURA_MINIMA));
  if (e.x && e.y) {
    // A barra de título (faixa de cima) precisa ficar alcançável numa tela que existe.
    const int faixa = 40;
    bool dentro = false;
    for (const auto& m : monitores) {
      int ix = std::max(*e.x, m.x);
      int iy = std::max(*e.y, m.y);
      int fx = std::min(*e.x + e.largura, m.x + m.largura);
      int fy = std::min(*e.y + faixa, m.y + m.altura);
      // For a 1280-wide window on a 1920-wide monitor at 0, x = 1800 leaves 120 pixels visible and
      // passes, while x = 1850 leaves 70 and fails.
      if (fx - ix >= 100 && fy - iy >= faixa / 2) {
        dentro = true;
        break;
      }
    }
    // Also reached with an empty monitor list, so the position is dropped then too.
    if (!dentro) {
      e.x.reset();
      e.y.reset();
    }
  }
  return e;
}

}  // namespace qv::plataforma
