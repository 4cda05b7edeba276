#include "plataforma/tarefas_fundo.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "lib/ambiente.hpp"
#include "lib/fundo/fundo.hpp"
#include "plataforma/avisos_sistema.hpp"
#include "qv/configuracao.hpp"

namespace qv::plataforma {

void iniciar_fundo(std::shared_ptr<Estado> e) {
  preparar_notificacoes();
  iniciar_tarefas_de_fundo(std::move(e));
}

void parar_fundo() { parar_tarefas_de_fundo(); }

void ambiente_de_teste() {
  if constexpr (cfg::TESTE) {
    const char* p = std::getenv("QV_TESTE_AMBIENTE");
    if (!p || !*p) return;
    std::ifstream f(p);
    auto j = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(f), {}), nullptr, false);
    if (!j.is_object()) return;
    Ambiente a = ambiente_padrao();
    if (j.contains("raizes")) {
      std::ifstream r(j["raizes"].get<std::string>());
      a.raizes_pem = std::string(std::istreambuf_iterator<char>(r), {});
    }
    if (j.contains("servidor_jmap")) a.servidor_jmap = j["servidor_jmap"].get<std::string>();
    if (j.contains("origem_webmail")) a.origem_webmail = j["origem_webmail"].get<std::string>();
    if (j.contains("resolver"))
      for (auto& [k, v] : j["resolver"].items()) a.resolver[k] = v.get<std::string>();
    if (j.contains("prazos_ms")) {
      const auto& pz = j["prazos_ms"];
      auto ms = [&](const char* k, std::chrono::milliseconds& d) {
        if (pz.contains(k)) d = std::chrono::milliseconds(pz[k].get<long>());
      };
      ms("novos_inicio", a.prazos.novos_inicio);
      ms("novos_intervalo", a.prazos.novos_intervalo);
      ms("novos_apos_aviso", a.prazos.novos_apos_aviso);
      ms("push_varredura", a.prazos.push_varredura);
      ms("push_religar", a.prazos.push_religar);
      ms("push_religar_maximo", a.prazos.push_religar_maximo);
    }
    definir_ambiente(std::move(a));
  }
}

}  // namespace qv::plataforma
