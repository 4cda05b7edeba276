// Pasta de uma conta e a ordem comum das pastas (IMAP e JMAP).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

struct Pasta {
  std::string id;
  std::string nome;
  std::optional<std::string> papel;  // inbox, drafts, sent, archive, junk, trash
  std::uint64_t nao_lidas = 0;
  std::uint64_t total = 0;
};

// Ordena pelos papéis (inbox, drafts, sent, archive, junk, trash, depois os outros) e pelo nome.
void ordenar_pastas(std::vector<Pasta>& pastas);
nlohmann::json json_pasta(const Pasta& p);

}  // namespace qv
