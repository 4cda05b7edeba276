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

// Chave de ordem do papel: inbox 0, drafts 2, sent 3, archive 4, junk 5, trash 6, outro 10.
std::uint32_t ordem_do_papel(const std::optional<std::string>& papel);

// Ordena pelos papéis (inbox, drafts, sent, archive, junk, trash, depois os outros) e pelo nome.
void ordenar_pastas(std::vector<Pasta>& pastas);
nlohmann::json json_pasta(const Pasta& p);

}  // namespace qv
