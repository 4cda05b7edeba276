#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "jmap/jmap.hpp"
#include "lib/cofre.hpp"

// Falso positivo do g++ 12 com o alocador de quadros das corrotinas do asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv {

namespace {

// Geração de cada conta no cache: esquecer_sessao_jmap a avança, e uma descoberta que
// começou numa geração anterior não guarda a sessão.
std::mutex m_geracoes;
std::map<std::pair<const Estado*, std::string>, std::uint64_t> g_geracoes;

std::uint64_t geracao(const Estado& e, const std::string& id) {
  std::lock_guard<std::mutex> g(m_geracoes);
  auto it = g_geracoes.find({&e, id});
  return it == g_geracoes.end() ? 0 : it->second;
}

void avancar_geracao(const Estado& e, const std::string& id) {
  std::lock_guard<std::mutex> g(m_geracoes);
  ++g_geracoes[{&e, id}];
}

bool conta_existe(Estado& e, const std::string& id) {
  return e.config.com([&](Config& c) {
    return std::any_of(c.contas.begin(), c.contas.end(), [&](const Conta& k) { return k.id == id; });
  });
}

// O cofre bloqueia: vai ao pool de chamadas bloqueantes.
Tarefa<Resultado<TextoSecreto>> ler_segredo_fora(std::string id) {
  std::function<Resultado<TextoSecreto>()> f = [id] { return ler_segredo(id); };
  co_return co_await bloqueante<Resultado<TextoSecreto>>(std::move(f));
}

}  // namespace

Tarefa<Resultado<SessaoJmap>> sessao_jmap(Estado& estado, Conta conta) {
  std::uint64_t gen = 0;
  {
    auto g = co_await estado.sessoes_jmap.mutex.travar();
    auto it = estado.sessoes_jmap.valor.find(conta.id);
    if (it != estado.sessoes_jmap.valor.end() && it->second) co_return SessaoJmap(*it->second);
    gen = geracao(estado, conta.id);
  }
  // Sem trava durante o cofre e a rede.
  auto segredo = co_await ler_segredo_fora(conta.id);
  if (!segredo.ok()) co_return std::move(segredo).erro();
  auto s = co_await descobrir_sessao_jmap(conta.email, std::move(segredo.valor()));
  segredo.valor().zerar();
  if (!s.ok()) co_return std::move(s).erro();
  {
    auto g = co_await estado.sessoes_jmap.mutex.travar();
    // Conta removida (ou em remoção) enquanto descobríamos: não volta ao cache.
    if (geracao(estado, conta.id) == gen && conta_existe(estado, conta.id))
      estado.sessoes_jmap.valor[conta.id] = std::make_shared<SessaoJmap>(s.valor());
  }
  co_return std::move(s);
}

Tarefa<void> guardar_sessao_jmap(Estado& estado, std::string id, SessaoJmap s) {
  auto nova = std::make_shared<SessaoJmap>(std::move(s));
  std::shared_ptr<SessaoJmap> velha;
  {
    auto g = co_await estado.sessoes_jmap.mutex.travar();
    auto& lugar = estado.sessoes_jmap.valor[id];
    velha = std::move(lugar);
    lugar = std::move(nova);
  }
}

Tarefa<void> esquecer_sessao_jmap(Estado& estado, std::string id) {
  std::shared_ptr<SessaoJmap> velha;
  {
    auto g = co_await estado.sessoes_jmap.mutex.travar();
    avancar_geracao(estado, id);
    auto it = estado.sessoes_jmap.valor.find(id);
    if (it != estado.sessoes_jmap.valor.end()) {
      velha = std::move(it->second);
      estado.sessoes_jmap.valor.erase(it);
    }
  }
}

}  // namespace qv
