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
  // Um CR no fim do pedaço fica guardado até o próximo: CRLF partido conta como um fim de linha.
  // Eventos completos saem antes de o limite esvaziar o buffer.
  unsigned alimentar(std::string_view pedaco);
  std::size_t tamanho() const { return buf_.size(); }

 private:
  unsigned extrair();
  std::string buf_;
  bool cr_pendente_ = false;
};

}  // namespace qv
