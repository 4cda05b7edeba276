// Degraus e posições das luzes da página de entrada (os mesmos da folha entrada.css).
#include "plataforma/luzes.hpp"

#include <algorithm>

namespace qv::plataforma {

double progresso_em_degraus(std::int64_t t_ms, std::int64_t duracao_ms, int degraus, bool invertida) {
  if (t_ms < 0) t_ms = 0;
  std::int64_t volta = t_ms / duracao_ms, resto = t_ms % duracao_ms;
  bool para_tras = ((volta % 2) == 1) != invertida;
  // Degrau do fim: o valor muda no fim de cada degrau; na volta, o progresso dirigido é 1 - f.
  std::int64_t dirigido = para_tras ? duracao_ms - resto : resto;
  std::int64_t k = dirigido * degraus / duracao_ms;
  return double(std::min<std::int64_t>(k, degraus)) / degraus;
}

std::array<Luz, 2> luzes_no_instante(double largura, double altura, std::int64_t t_ms) {
  // Caixas de 71 vmax com o gradiente até o lado mais próximo (raio 35,5 vmax); cada uma vai até
  // translate(10 vmax, 8 vmax) scale(1,12) em torno do próprio centro.
  double vmax = std::max(largura, altura) / 100;
  double p1 = progresso_em_degraus(t_ms, 16000, 32, false);
  double p2 = progresso_em_degraus(t_ms, 21000, 42, true);
  return {{
      {(11 + 10 * p1) * vmax, (5 + 8 * p1) * vmax, 35.5 * (1 + .12 * p1) * vmax, .22},
      {largura + (-7 + 10 * p2) * vmax, altura + (-1 + 8 * p2) * vmax, 35.5 * (1 + .12 * p2) * vmax, .12},
  }};
}

}  // namespace qv::plataforma
