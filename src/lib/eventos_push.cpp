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
  // Cada pedaço é decodificado sozinho (sequência partida vira U+FFFD).
  std::string texto = utf8_valido(pedaco);
  std::string normal;
  normal.reserve(texto.size() + 1);
  if (cr_pendente_) {
    cr_pendente_ = false;
    if (texto.empty() || texto.front() != '\n') normal.push_back('\r');
  }
  for (std::size_t i = 0; i < texto.size(); ++i) {
    char c = texto[i];
    if (c == '\r') {
      if (i + 1 == texto.size()) {
        cr_pendente_ = true;
        break;
      }
      if (texto[i + 1] == '\n') continue;
    }
    normal.push_back(c);
  }
  buf_ += normal;
  unsigned n = extrair();
  if (buf_.size() > LIMITE_BUFFER_EVENTOS) buf_.clear();
  return n;
}

}  // namespace qv
