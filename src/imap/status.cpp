// Contagem de não vistas da caixa de entrada por STATUS.
#include "imap/interno.hpp"

namespace qv {

// Returns 0 also when no reply carries a readable UNSEEN, so callers cannot tell that from an
// empty count.
Tarefa<Resultado<std::uint64_t>> nao_vistas_entrada(SessaoImap& s) {
  auto& im = s.impl();
  imap::Filtro quer = [](const imap::Resposta& x) { return imap::quer_palavra(x, "STATUS"); };
  auto st = co_await im.comando("STATUS \"INBOX\" (UNSEEN)", quer);
  if (!st) co_return std::move(st).erro();
  std::uint64_t n = 0;
  for (const auto& x : st->dados) {
    // In "* STATUS INBOX (UNSEEN 3)" the list is the third value, after the word and the folder.
    if (x.dados.size() < 3 || !x.dados[2].e_lista()) continue;
    const auto& it = x.dados[2].itens;
    for (std::size_t i = 0; i + 1 < it.size(); i += 2) {
      auto v = it[i + 1].numero();
      if (v && it[i].atomo_igual("UNSEEN")) n = *v;
    }
  }
  co_return n;
}

}  // namespace qv
