#include "lib/pastas.hpp"

#include <algorithm>
#include <utility>

#include "lib/unicode.hpp"

namespace qv {

std::uint32_t ordem_do_papel(const std::optional<std::string>& papel) {
  if (!papel) return 10;
  // Comparação byte a byte: "Inbox" não é "inbox".
  static const std::pair<const char*, std::uint32_t> tabela[] = {
      {"inbox", 0}, {"drafts", 2}, {"sent", 3}, {"archive", 4}, {"junk", 5}, {"trash", 6}};
  for (const auto& [p, k] : tabela)
    if (*papel == p) return k;
  return 10;
}

void ordenar_pastas(std::vector<Pasta>& pastas) {
  // Chaves calculadas uma vez; sort estável preserva a ordem do servidor nos empates.
  std::vector<std::pair<std::uint32_t, std::string>> chaves;
  chaves.reserve(pastas.size());
  for (const auto& p : pastas) chaves.emplace_back(ordem_do_papel(p.papel), minusculas(p.nome));
  std::vector<std::size_t> idx(pastas.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    if (chaves[a].first != chaves[b].first) return chaves[a].first < chaves[b].first;
    // std::string compara como bytes sem sinal (char_traits<char>::compare usa memcmp).
    return chaves[a].second < chaves[b].second;
  });
  std::vector<Pasta> saida;
  saida.reserve(pastas.size());
  for (auto i : idx) saida.push_back(std::move(pastas[i]));
  pastas = std::move(saida);
}

nlohmann::json json_pasta(const Pasta& p) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = utf8_valido(p.id);
  j["nome"] = utf8_valido(p.nome);
  j["papel"] = p.papel ? nlohmann::json(utf8_valido(*p.papel)) : nlohmann::json(nullptr);
  j["nao_lidas"] = p.nao_lidas;
  j["total"] = p.total;
  return j;
}

}  // namespace qv
