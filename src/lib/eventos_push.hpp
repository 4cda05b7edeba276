// Divisor do fluxo de eventos (text/event-stream) do canal de push: pedaços entram, avisos saem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Quantos bytes o buffer guarda antes de ser esvaziado (256 KiB).
inline constexpr std::size_t LIMITE_BUFFER_EVENTOS = 262'144;

class DivisorEventos {
 public:
  // Junta um pedaço e devolve quantos eventos "event: state" ele completou.
  // Um CR ou um caractere UTF-8 incompleto no fim do pedaço fica guardado até o próximo: os
  // mesmos bytes dão os mesmos eventos, seja qual for o corte. Eventos completos saem antes de o
  // limite esvaziar o buffer.
  unsigned alimentar(std::string_view pedaco);
  std::size_t tamanho() const { return buf_.size(); }

 private:
  unsigned extrair();
  std::string buf_;
  // Bytes crus do fim do último pedaço (CR ou começo de caractere), no máximo 3.
  std::string pendente_;
};

}  // namespace qv
