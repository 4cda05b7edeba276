// As duas luzes da página de entrada: onde estão em cada instante da animação (sem GTK).
// A página as move em degraus de 500 ms, ida e volta: a primeira em 16 s (32 degraus), a segunda
// em 21 s (42 degraus), começando na volta.
#pragma once

#include <array>
#include <cstdint>

namespace qv::plataforma {

inline constexpr std::int64_t PASSO_LUZES_MS = 500;

// Círculo de uma luz em px: centro, raio do gradiente e opacidade da camada.
struct Luz {
  double cx = 0, cy = 0, raio = 0, opacidade = 0;
};

// Progresso (0..1) de uma animação em degraus (fim de cada degrau) que vai e volta; `invertida`
// começa pela volta.
double progresso_em_degraus(std::int64_t t_ms, std::int64_t duracao_ms, int degraus, bool invertida);

// As duas luzes, na ordem em que se pintam, numa área de largura x altura px, t ms depois do
// começo da animação.
std::array<Luz, 2> luzes_no_instante(double largura, double altura, std::int64_t t_ms);

// Paradas do gradiente de cada luz: posição (fração do raio) e alfa do branco.
struct ParadaLuz {
  double posicao, alfa;
};
inline constexpr std::array<ParadaLuz, 12> PARADAS_LUZ{{{0, .612}, {.088, .589}, {.176, .523}, {.264, .428},
                                                        {.352, .32}, {.44, .215}, {.528, .128}, {.616, .067},
                                                        {.704, .029}, {.792, .011}, {.88, .003}, {1, 0}}};

}  // namespace qv::plataforma
