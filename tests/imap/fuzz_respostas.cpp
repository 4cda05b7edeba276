// Alvo libFuzzer do leitor de respostas: enquadramento, análise e itens de FETCH.
#include <cstddef>
#include <cstdint>

#include "imap/protocolo.hpp"
#include "imap/respostas.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t n) {
  using namespace qv::imap;
  Limites l;
  l.linha = 4096;
  l.literal = 64;
  l.resposta = 256;
  Enquadrador e(l);
  // Alimenta em dois pedaços para passar pelos estados intermediários.
  std::size_t meio = n / 2;
  const char* p = reinterpret_cast<const char*>(dados);
  for (int rodada = 0; rodada < 2; ++rodada) {
    if (rodada == 0)
      e.alimentar(p, meio);
    else
      e.alimentar(p + meio, n - meio);
    for (;;) {
      Resposta r;
      std::string f;
      auto st = e.proxima(r, f);
      if (st != Enquadrador::Estado::Pronta) break;
      (void)r.palavra();
      (void)r.numero();
      auto it = itens_fetch(r);
      (void)qv::resumo_imap(fetch_imap(r), "INBOX");
      (void)it;
    }
  }
  return 0;
}
