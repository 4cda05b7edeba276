#include "lib/eventos_push.hpp"

#include "lib/unicode.hpp"

namespace qv {

namespace {

// Um evento (sem o par de LF final): algum de seus campos, aparado, é "event: state"?
bool evento_de_estado(std::string_view ev) {
  std::size_t i = 0;
  while (i <= ev.size()) {
    auto fim = ev.find('\n', i);
    if (fim == std::string_view::npos) fim = ev.size();
    if (aparar(ev.substr(i, fim - i)) == "event: state") return true;
    i = fim + 1;
  }
  return false;
}

// Onde começa um caractere UTF-8 ainda incompleto no fim de s (s.size() quando não há): um
// byte inicial de 2 a 4 bytes seguido só de bytes de continuação, menos do que ele pede.
std::size_t inicio_incompleto(std::string_view s) {
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t pede = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    return pede > k ? s.size() - k : s.size();
  }
  return s.size();
}

}  // namespace

unsigned DivisorEventos::extrair() {
  unsigned n = 0;
  std::size_t ini = 0;
  for (;;) {
    auto p = buf_.find("\n\n", ini);
    if (p == std::string::npos) break;
    if (evento_de_estado(std::string_view(buf_).substr(ini, p - ini))) ++n;
    ini = p + 2;
  }
  buf_.erase(0, ini);
  return n;
}

unsigned DivisorEventos::alimentar(std::string_view pedaco) {
  std::string cru = std::move(pendente_);
  pendente_.clear();
  cru.append(pedaco);
  std::size_t corte = inicio_incompleto(cru);
  if (corte == cru.size() && !cru.empty() && cru.back() == '\r') --corte;
  pendente_.assign(cru, corte);
  cru.resize(corte);
  // Inválidos viram U+FFFD; o corte cai antes de um byte inicial, então decodificar em partes
  // dá o mesmo que decodificar tudo junto.
  std::string texto = utf8_valido(cru);
  std::string normal;
  normal.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size(); ++i) {
    if (texto[i] == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') continue;
    normal.push_back(texto[i]);
  }
  buf_ += normal;
  unsigned n = extrair();
  if (buf_.size() > LIMITE_BUFFER_EVENTOS) buf_.clear();
  return n;
}

}  // namespace qv
