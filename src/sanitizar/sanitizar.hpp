// Sanitizador de HTML: política fixa de allow-list sobre o gumbo, com retenção de imagens remotas.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

struct HtmlSanitizado {
  std::string html;
  // Imagens cujo src remoto foi retido (sempre 0 quando as imagens remotas são permitidas).
  std::uint32_t bloqueadas = 0;
};

// Nunca falha: qualquer entrada vira um fragmento seguro em UTF-8.
HtmlSanitizado sanitizar_html(std::string_view html, bool imagens_remotas);
// O mesmo, tomando a entrada: ela sai da memória logo depois da análise (antes da árvore ser
// percorrida), ou antes dela quando precisa ser reescrita.
HtmlSanitizado sanitizar_html_consumindo(std::string html, bool imagens_remotas);

// Resposta do filtro de atributos.
struct DecisaoAtributo {
  enum class Acao { Manter, Remover, Trocar };
  Acao acao = Acao::Manter;
  std::string valor;  // só com Trocar
};

DecisaoAtributo filtrar_atributo(std::string_view elemento, std::string_view atributo,
                                 std::string_view valor);

// Troca cada url(...) de um valor de style por none.
std::string trocar_urls_css(std::string_view estilo);

}  // namespace qv
