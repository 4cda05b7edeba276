#include "lib/ambiente.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char s[37];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return s;
}

namespace {

// Itens "chave=valor" separados por vírgula.
std::vector<std::pair<std::string, std::string>> pares(const char* s) {
  std::vector<std::pair<std::string, std::string>> r;
  std::stringstream in(s ? s : "");
  std::string item;
  while (std::getline(in, item, ',')) {
    auto i = item.find('=');
    if (i != std::string::npos) r.emplace_back(item.substr(0, i), item.substr(i + 1));
  }
  return r;
}

// Só em builds de teste, para o binário real sob teste: QV_TESTE_RAIZES (arquivo PEM somado às
// raízes), QV_TESTE_RESOLVER (maquina=ip,...) e QV_TESTE_PORTAS (maquina:porta=porta,...).
void ganchos_de_teste(Ambiente& a) {
  if constexpr (cfg::TESTE) {
    if (const char* p = std::getenv("QV_TESTE_RAIZES"); p && *p) {
      std::ifstream f(p, std::ios::binary);
      std::stringstream t;
      t << f.rdbuf();
      a.raizes_pem += "\n" + t.str();
    }
    for (auto& [k, v] : pares(std::getenv("QV_TESTE_RESOLVER"))) a.resolver[k] = v;
    for (auto& [k, v] : pares(std::getenv("QV_TESTE_PORTAS")))
      a.portas[k] = static_cast<std::uint16_t>(std::strtoul(v.c_str(), nullptr, 10));
  } else {
    (void)a;
  }
}

}  // namespace

Ambiente ambiente_padrao() {
  Ambiente a;
  a.mail_url = cfg::MAIL_URL;
  a.origem_webmail = cfg::ORIGEM_WEBMAIL;
  a.servidor_jmap = cfg::SERVIDOR_JMAP;
  a.raizes_pem = raizes_embutidas();
  a.relogio = [] { return std::chrono::system_clock::now(); };
  a.uuid = uuid_v4;
  ganchos_de_teste(a);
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

}  // namespace qv
