// Leitura dos itens de uma resposta FETCH.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imap/imap.hpp"
#include "imap/protocolo.hpp"

namespace qv::imap {

struct ItensFetch {
  std::optional<std::uint32_t> uid;
  std::vector<std::string> flags;
  const Valor* data_interna = nullptr;
  const Valor* cabecalho = nullptr;      // BODY[HEADER], BODY[HEADER.FIELDS ...] ou RFC822.HEADER
  const Valor* corpo_inteiro = nullptr;  // BODY[] ou RFC822
};

// Os ponteiros apontam para dentro de r.
ItensFetch itens_fetch(const Resposta& r);
// Forma de resumo (cópias), para resumo_imap.
FetchImap fetch_imap(const Resposta& r);

}  // namespace qv::imap
