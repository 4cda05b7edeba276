// Pré-varredura que limita o custo do parser: profundidade, atributos por tag,
// reconstrução de elementos de formatação e número de elementos.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::sanitizar_interno {

struct Limites {
  std::size_t profundidade = 256;      // elementos abertos
  std::size_t atributos = 128;         // por tag
  std::size_t formatacao = 64;         // elementos de formatação ativos
  std::size_t elementos = 300000;      // tags de abertura mantidas
  std::size_t reconstrucao = 300000;   // custo total de reconstrução
  std::size_t escopo = 4000000;        // soma da profundidade vista por cada tag
};

// Devolve o texto reescrito (tags excedentes removidas, texto mantido) ou nada
// quando a entrada já está dentro dos limites.
std::optional<std::string> preparar(std::string_view html, const Limites& lim = {});

// O valor de um URL como o navegador o vê (pontas e tab/LF/CR fora, minúsculas ASCII).
std::string como_navegador(std::string_view v);
// Regra de href e src: referência relativa ou esquema http, https, mailto, cid, data.
bool url_permitida(std::string_view valor);

}  // namespace qv::sanitizar_interno
