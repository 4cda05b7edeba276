// Contagem de não vistas da caixa de entrada por STATUS.
#include "imap/interno.hpp"

namespace qv {

Tarefa<Resultado<std::uint64_t>> nao_vistas_entrada(SessaoImap& s) {
  auto& im = s.impl();
  std::uint64_t n = 0;
  imap::Pedido p;
  p.tetos = imap::TETOS_STATUS;
  p.coletor = imap::coletar_status("INBOX", n);
  auto st = co_await im.comando("STATUS \"INBOX\" (UNSEEN)", std::move(p));
  if (!st) co_return std::move(st).erro();
  co_return n;
}

}  // namespace qv
