// Slots de sessão por conta: NOOP na sessão guardada, ou nova entrada.
#include "imap/interno.hpp"

namespace qv {

namespace {

// Um comando sem argumentos nem dados (NOOP, LOGOUT): só a resposta marcada conta.
Tarefa<Vazio> simples(SessaoImap& s, const char* cmd) {
  auto t = co_await s.impl().comando(cmd);
  if (!t) co_return std::move(t).erro();
  co_return Vazio{};
}

}  // namespace

Tarefa<Resultado<std::shared_ptr<SlotImap>>> sessao_imap_com(
    Estado& estado, const Conta& conta, std::function<Tarefa<Resultado<CredencialImap>>()> obter,
    const asio::cancellation_state* mae) {
  std::shared_ptr<SlotImap> slot;
  {
    auto g = co_await estado.sessoes_imap.mutex.travar();
    auto& m = estado.sessoes_imap.valor;
    auto it = m.find(conta.id);
    if (it == m.end()) it = m.emplace(conta.id, std::make_shared<SlotImap>()).first;
    slot = it->second;
  }
  auto g = co_await slot->mutex.travar();
  // Leitura de uma página que saiu da tela: nem NOOP nem entrada.
  if (co_await tarefa_cancelada(mae)) co_return Erro::msg(TEXTO_CANCELADA);
  if (slot->sessao) {
    if (slot->sessao->aberta()) {
      auto& im = slot->sessao->impl();
      auto r = co_await imap::prazo_fechando<void>(ambiente().prazos.imap_noop, im, simples(*slot->sessao, "NOOP"));
      if (r) co_return slot;
    }
    // Sessão morta ou lenta: fecha sem LOGOUT e entra de novo.
    slot->sessao.reset();
  }
  for (int tentativa = 0; tentativa < 2; ++tentativa) {
    auto cred = co_await obter();
    if (!cred) co_return std::move(cred).erro();
    auto s = co_await conectar_imap(conta.imap_host, conta.imap_porta, conta.usuario, std::move(*cred));
    if (s) {
      slot->sessao.emplace(std::move(*s));
      co_return slot;
    }
    bool oauth = conta.autenticacao != Autenticacao::Senha;
    if (tentativa == 0 && oauth && s.erro().e(Erro::Tipo::Credencial)) {
      // Token recusado: descarta o guardado e tenta uma vez com um novo.
      estado.tokens_oauth.com([&](auto& t) { t.erase(conta.id); });
      continue;
    }
    co_return std::move(s).erro();
  }
  co_return Erro::rede();
}

Tarefa<Resultado<std::shared_ptr<SlotImap>>> sessao_imap(Estado& estado, const Conta& conta,
                                                         const asio::cancellation_state* mae) {
  Conta c = clonar_conta(conta);
  // Lambda com nome: o g++ 12 destrói duas vezes um temporário com captura dentro de co_await.
  std::function<Tarefa<Resultado<CredencialImap>>()> obter = [&estado, &c]() {
    return segredo_de_login(estado, clonar_conta(c));
  };
  co_return co_await sessao_imap_com(estado, c, obter, mae);
}

}  // namespace qv

namespace qv {

Tarefa<void> sair_imap(SessaoImap& s, std::chrono::steady_clock::duration prazo) {
  if (s.aberta()) {
    auto& im = s.impl();
    auto r = co_await imap::prazo_fechando<void>(prazo, im, simples(s, "LOGOUT"));
    (void)r;
  }
  s.impl().fechar();
}

Tarefa<void> esquecer_slot_imap(Estado& estado, std::string id, std::chrono::steady_clock::duration prazo) {
  std::shared_ptr<SlotImap> slot;
  {
    auto g = co_await estado.sessoes_imap.mutex.travar();
    auto it = estado.sessoes_imap.valor.find(id);
    if (it == estado.sessoes_imap.valor.end()) co_return;
    slot = std::move(it->second);
    estado.sessoes_imap.valor.erase(it);
  }
  if (!slot) co_return;
  // Espera a operação da conta que ainda estiver rodando.
  auto g = co_await slot->mutex.travar();
  std::optional<SessaoImap> s = std::move(slot->sessao);
  slot->sessao.reset();
  if (s) co_await sair_imap(*s, prazo);
}

}  // namespace qv
