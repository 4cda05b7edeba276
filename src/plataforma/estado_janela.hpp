// Estado da janela principal (.window-state.json): tamanho, posição, maximizada, visível,
// decorações e tela cheia. Sem GTK: a janela aplica e colhe os valores.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/erro.hpp"

namespace qv::plataforma {

struct Retangulo {
  int x = 0, y = 0, largura = 0, altura = 0;
};

struct EstadoJanela {
  int largura = 1280;
  int altura = 820;
  std::optional<int> x;
  std::optional<int> y;
  bool maximizada = false;
  bool visivel = true;
  bool decorada = true;
  bool tela_cheia = false;
  bool operator==(const EstadoJanela&) const = default;
};

inline constexpr int LARGURA_MINIMA = 880;
inline constexpr int ALTURA_MINIMA = 580;

// Lê o arquivo; ausente ou ilegível dá nada. Campos faltando ficam no padrão.
std::optional<EstadoJanela> ler_estado_janela(const std::string& caminho);
// Grava com modo 0600 por um nome temporário e rename.
Vazio gravar_estado_janela(const std::string& caminho, const EstadoJanela& e);

// O que se restaura: nunca escondida; tamanho ao menos o mínimo e no máximo o da maior tela;
// posição só se a janela cai (em boa parte) numa das telas que existem agora.
EstadoJanela estado_para_restaurar(EstadoJanela e, const std::vector<Retangulo>& monitores);

}  // namespace qv::plataforma
