/*
 * Overlays values from a JSON file on a copy of ambiente_padrao in test builds, then installs the
 * result with definir_ambiente. Keys that are absent leave the default in place.
 */
#include "plataforma/ambiente_teste.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "lib/ambiente.hpp"
#include "qv/configuracao.hpp"

namespace qv::plataforma {

void ambiente_de_teste() {
  if constexpr (cfg::TESTE) {
    const char* arq = std::getenv("QV_TESTE_AMBIENTE");
    if (!arq || !*arq) return;
    std::ifstream f(arq);
    // With exceptions off, a missing or malformed file gives a discarded value. That is not an
    // object, so the function returns before definir_ambiente.
    auto j = nlohmann::json::parse(f, nullptr, false);
    if (!j.is_object()) return;
    Ambiente a = ambiente_padrao();
    if (auto s = j.value("servidor_jmap", std::string()); !s.empty()) a.servidor_jmap = s;
    if (auto ca = j.value("ca_pem_arquivo", std::string()); !ca.empty()) {
      std::ifstream c(ca);
      a.raizes_pem += "\n" + std::string(std::istreambuf_iterator<char>(c), {});
    }
    if (auto r = j.find("resolver"); r != j.end() && r->is_object())
      for (const auto& [k, v] : r->items())
        if (v.is_string()) a.resolver[k] = v.get<std::string>();
    if (auto p = j.find("portas"); p != j.end() && p->is_object())
      for (const auto& [k, v] : p->items())
        if (v.is_number_unsigned()) a.portas[k] = v.get<std::uint16_t>();
    definir_ambiente(std::move(a));
  }
}

}  // namespace qv::plataforma
