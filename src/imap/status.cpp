// Contagem de não vistas da caixa de entrada por STATUS.
#include "imap/interno.hpp"

namespace qv {

Tarefa<Resultado<std::uint64_t>> nao_vistas_entrada(SessaoImap& s) {
  auto& im = s.impl();
  std::uint64_t n = 0;
  imap::Pedido p;
  p.tetos.literal = 64 << 10;
  p.coletor = [&n](imap::Resposta& x) -> Vazio {
    if (!imap::quer_palavra(x, "STATUS")) return {};
    if (x.dados.size() < 3 || !x.dados[2].e_lista()) return {};
    const auto& it = x.dados[2].itens;
    for (std::size_t i = 0; i + 1 < it.size(); i += 2) {
      auto v = it[i + 1].numero();
      if (v && it[i].atomo_igual("UNSEEN")) n = *v;
    }
    return {};
  };
  auto st = co_await im.comando("STATUS \"INBOX\" (UNSEEN)", std::move(p));
  if (!st) co_return std::move(st).erro();
  co_return n;
}

}  // namespace qv
