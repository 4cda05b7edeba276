// Ícone padrão 32 x 32: placa quase preta de cantos redondos com um envelope branco no meio.
// Desenhado por amostragem 4 x 4 no espaço 512 x 512 do desenho icone.svg.
#include <algorithm>
#include <cmath>

#include "contexto/contexto.hpp"

namespace qv {

namespace {

struct Cor {
  double r, g, b, a;
};

// Distância com sinal a um retângulo de cantos redondos (negativa por dentro).
double dist_ret(double x, double y, double x0, double y0, double w, double h, double raio) {
  double cx = x0 + w / 2, cy = y0 + h / 2;
  double qx = std::abs(x - cx) - (w / 2 - raio), qy = std::abs(y - cy) - (h / 2 - raio);
  double fora = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return fora + std::min(std::max(qx, qy), 0.0) - raio;
}

double dist_segmento(double px, double py, double ax, double ay, double bx, double by) {
  double vx = bx - ax, vy = by - ay;
  double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  return std::hypot(px - (ax + t * vx), py - (ay + t * vy));
}

Cor amostra(double x, double y) {
  if (dist_ret(x, y, 0, 0, 512, 512, 114) > 0) return {0, 0, 0, 0};
  // Placa: gradiente vertical #1a1b1f -> #040405.
  double t = y / 512.0;
  Cor c{(0x1a + (0x04 - 0x1a) * t) / 255.0, (0x1b + (0x04 - 0x1b) * t) / 255.0,
        (0x1f + (0x05 - 0x1f) * t) / 255.0, 1};
  // Envelope: ampliado 1,13 em torno de (256, 260) e descido 2 unidades.
  double ex = (x - 256) / 1.13 + 256, ey = (y - 2 - 260) / 1.13 + 260;
  if (dist_ret(ex, ey, 88, 146, 336, 228, 30) <= 0) {
    double v = 0.97 - 0.05 * ((ey - 146) / 228.0);
    c = {v, v, v + 0.01, 1};
    // Aba de cima: um V cinza claro dos cantos até o meio.
    double d = std::min(dist_segmento(ex, ey, 100, 160, 256, 270), dist_segmento(ex, ey, 412, 160, 256, 270));
    if (d < 11) c = {0.78, 0.79, 0.82, 1};
  }
  return c;
}

}  // namespace

Icone icone_padrao() {
  Icone ic;
  ic.largura = 32;
  ic.altura = 32;
  ic.rgba.resize(32 * 32 * 4);
  constexpr int N = 4;
  for (int py = 0; py < 32; ++py) {
    for (int px = 0; px < 32; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < N; ++sy) {
        for (int sx = 0; sx < N; ++sx) {
          Cor c = amostra((px + (sx + 0.5) / N) * 16.0, (py + (sy + 0.5) / N) * 16.0);
          r += c.r * c.a;
          g += c.g * c.a;
          b += c.b * c.a;
          a += c.a;
        }
      }
      std::uint8_t* p = &ic.rgba[(py * 32 + px) * 4];
      if (a > 0) {
        p[0] = static_cast<std::uint8_t>(std::lround(r / a * 255));
        p[1] = static_cast<std::uint8_t>(std::lround(g / a * 255));
        p[2] = static_cast<std::uint8_t>(std::lround(b / a * 255));
      }
      p[3] = static_cast<std::uint8_t>(std::lround(a / (N * N) * 255));
    }
  }
  return ic;
}

}  // namespace qv
