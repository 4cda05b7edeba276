// Teto da resposta de um pedido JMAP, pelo que as chamadas podem trazer.
#include <algorithm>

#include "jmap/interno.hpp"

namespace qv::jmap_interno {

using nlohmann::json;

namespace {

constexpr std::uint64_t BASE = 16ull << 20;
constexpr std::uint64_t POR_ITEM = 64ull << 10;
// Valores de corpo pedidos sem maxBodyValueBytes: o servidor manda inteiros.
constexpr std::uint64_t VALOR_SEM_TETO = 32ull << 20;
constexpr std::uint64_t TETO_MAXIMO = 1ull << 30;

std::uint64_t inteiro(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

bool ligado(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::size_t teto_resposta_jmap(const json& chamadas) {
  std::uint64_t total = BASE;
  auto somar = [&total](std::uint64_t v) { total = std::min(TETO_MAXIMO, total + std::min(v, TETO_MAXIMO)); };
  if (!chamadas.is_array()) return static_cast<std::size_t>(total);
  for (const auto& c : chamadas) {
    if (!c.is_array() || c.size() < 2 || !c[1].is_object()) continue;
    const json& a = c[1];
    // Itens que a chamada pode devolver: os ids dados ou o limite de uma consulta (um
    // Email/get por "#ids" devolve os da consulta, já contados nela).
    std::uint64_t itens = inteiro(a, "limit");
    if (auto ids = a.find("ids"); ids != a.end() && ids->is_array()) itens += ids->size();
    somar(itens * POR_ITEM);
    // Valores de corpo: cada tipo pedido, até maxBodyValueBytes por item, com folga para o
    // escape do JSON ou uma segunda parte.
    unsigned tipos = ligado(a, "fetchTextBodyValues") + ligado(a, "fetchHTMLBodyValues") +
                     ligado(a, "fetchAllBodyValues");
    if (tipos) {
      std::uint64_t valor = inteiro(a, "maxBodyValueBytes");
      if (valor == 0) valor = VALOR_SEM_TETO;
      somar(std::max<std::uint64_t>(itens, 1) * tipos * std::min(valor, TETO_MAXIMO) * 2);
    }
  }
  return static_cast<std::size_t>(total);
}

}  // namespace qv::jmap_interno
