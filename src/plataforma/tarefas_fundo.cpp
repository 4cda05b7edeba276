#include "plataforma/tarefas_fundo.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "fundo/fundo.hpp"
#include "lib/ambiente.hpp"
#include "lib/cofre.hpp"
#include "lib/tls.hpp"
#include "plataforma/avisos_sistema.hpp"
#include "qv/configuracao.hpp"

namespace qv::plataforma {

void iniciar_fundo(std::shared_ptr<Estado> e) {
  // Antes do primeiro uso, fora do thread principal: com contas, o cofre; com conta IMAP (só
  // IMAP e SMTP usam o contexto TLS próprio), as raízes TLS.
  auto [com_contas, com_imap] = e->config.com([](Config& c) {
    bool imap = std::any_of(c.contas.begin(), c.contas.end(), [](const Conta& k) { return k.tipo == TipoConta::Imap; });
    return std::pair{!c.contas.empty(), imap};
  });
  if (com_imap) preparar_contexto_tls(ambiente());
  if (com_contas) preparar_cofre();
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
    // Raízes e resolvedor vêm de QV_TESTE_RAIZES e QV_TESTE_RESOLVER (ganchos da visão).
    Ambiente a = ambiente();
    auto texto = [&](const char* k, std::string& d) {
      if (j.contains(k) && j[k].is_string()) d = j[k].get<std::string>();
    };
    texto("servidor_jmap", a.servidor_jmap);
    texto("origem_webmail", a.origem_webmail);
    // "máquina:porta" -> porta local no lugar da pedida (servidores de teste em portas livres).
    if (j.contains("portas") && j["portas"].is_object())
      for (const auto& [k, v] : j["portas"].items())
        if (v.is_number_unsigned()) a.portas[k] = v.get<std::uint16_t>();
    if (j.contains("prazos_ms") && j["prazos_ms"].is_object()) {
      const auto& pz = j["prazos_ms"];
      auto ms = [&](const char* k, std::chrono::milliseconds& d) {
        if (pz.contains(k) && pz[k].is_number_unsigned()) d = std::chrono::milliseconds(pz[k].get<long>());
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
