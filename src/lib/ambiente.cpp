/*
 * Keeps the process-wide Ambiente behind a mutex and builds the default from the generated
 * constants on first use. ambiente() returns a reference that outlives the lock, so
 * definir_ambiente installs a new object and retains the previous one instead of changing it in
 * place. The default also takes its UUID generator and embedded root certificates from here.
 */
#include "lib/ambiente.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <mutex>

#include <openssl/rand.h>

#include "qv/configuracao.hpp"

namespace qv {

namespace detalhe {
extern const unsigned char RAIZES_PEM[];
extern const std::size_t RAIZES_PEM_TAM;
}  // namespace detalhe

const std::string& raizes_embutidas() {
  static const std::string r(reinterpret_cast<const char*>(detalhe::RAIZES_PEM), detalhe::RAIZES_PEM_TAM);
  return r;
}

std::string uuid_v4() {
  unsigned char b[16];
  // Without random bytes there is no usable id, so the process stops instead of returning one
  // built from an unfilled buffer.
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  // Sets the version and variant bits: 0xff becomes 0x4f here and 0xbf in b[8], so the third group
  // starts with 4 and the fourth with 8, 9, a or b.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char s[37];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return s;
}

Ambiente ambiente_padrao() {
  Ambiente a;
  a.mail_url = cfg::MAIL_URL;
  a.origem_webmail = cfg::ORIGEM_WEBMAIL;
  a.servidor_jmap = cfg::SERVIDOR_JMAP;
  a.raizes_pem = raizes_embutidas();
  a.relogio = [] { return std::chrono::system_clock::now(); };
  a.uuid = uuid_v4;
  return a;
}

namespace {
std::mutex m_ambiente;
std::shared_ptr<const Ambiente> g_ambiente;
}  // namespace

const Ambiente& ambiente() {
  std::lock_guard<std::mutex> g(m_ambiente);
  if (!g_ambiente) g_ambiente = std::make_shared<const Ambiente>(ambiente_padrao());
  return *g_ambiente;
}

void definir_ambiente(Ambiente a) {
  std::lock_guard<std::mutex> g(m_ambiente);
  // O anterior fica vivo: referências já entregues continuam válidas.
  static std::vector<std::shared_ptr<const Ambiente>> antigos;
  if (g_ambiente) antigos.push_back(g_ambiente);
  g_ambiente = std::make_shared<const Ambiente>(std::move(a));
}

void ponto_de_queda(const char* ponto) {
  if constexpr (cfg::TESTE) {
    const char* q = std::getenv("QV_TESTE_QUEDA");
    if (q && std::strcmp(q, ponto) == 0) std::raise(SIGKILL);
  }
}

}  // namespace qv
