// Uma operação IMAP no slot da conta: sessão verificada e slot travado enquanto ela roda.
#pragma once

#include "imap/imap.hpp"

namespace qv {

// op(SessaoImap&) -> Tarefa<Resultado<T>>; quem escreve op põe o prazo (com_prazo). Slot vazio
// ao travar -> Rede. Prazo estourado fecha o transporte: a próxima chamada entra de novo.
// O slot fica livre ao voltar. Dê nome ao op antes (g++ 12, ver lib/execucao.hpp).
// 'mae': o estado de cancelamento da tarefa que lançou esta (um filho de co_spawn não o herda),
// lido no mesmo strand.
template <class T, class F>
Tarefa<Resultado<T>> no_slot(Estado& e, Conta conta, F op, const asio::cancellation_state* mae = nullptr) {
  if (co_await tarefa_cancelada(mae)) co_return Erro::msg(TEXTO_CANCELADA);
  auto slot = co_await sessao_imap(e, conta, mae);
  if (!slot) co_return std::move(slot).erro();
  std::shared_ptr<SlotImap> s = std::move(*slot);
  auto g = co_await s->mutex.travar();
  // Leitura de uma página que saiu da tela: desiste antes de falar com o servidor.
  if (co_await tarefa_cancelada(mae)) co_return Erro::msg(TEXTO_CANCELADA);
  if (!s->sessao) co_return Erro::rede();
  co_return co_await op(*s->sessao);
}

}  // namespace qv
