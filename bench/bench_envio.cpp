// Envio de uma mensagem de ~10 MB com anexos ao aiosmtpd em loopback (STARTTLS + PLAIN):
// o nosso cliente contra o smtplib do Python mandando os mesmos bytes, na mesma rodada.
// Também o pico de memória do caminho inteiro (base64 da página -> normalização -> composição
// -> SMTP) acima da base, em múltiplos do tamanho da mensagem.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "comandos/envio_cmds.hpp"
#include "comum/ambiente_teste.hpp"
#include "comum/ca.hpp"
#include "comum/rodar.hpp"
#include "comum/smtp_teste.hpp"
#include "lib/base64.hpp"
#include "smtp/compor.hpp"
#include "smtp/smtp.hpp"

using namespace qv;

namespace {

constexpr int RODADAS = 5;

// On Linux ru_maxrss is in kilobytes and is a high-water mark: it never goes down when memory is
// freed. A difference between two readings therefore shows only growth beyond the earlier peak.
long rss_pico_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Linear congruential generator, where unsigned overflow wraps by definition. The same seed gives
// the same bytes: seed 1 makes x = 1103527590, and x >> 16 = 16838 leaves 198 as the first byte.
std::string bytes_pseudo(std::size_t n, unsigned semente) {
  std::string s(n, '\0');
  unsigned x = semente;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Takes a copy, so sorting leaves the caller's order alone. With 5 rounds it returns v[2], the
// same position the Python script prints.
double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The script connects by IP address, so it sets _host to the certificate's name before starttls,
// which uses it for the host check. Each round covers connection, TLS, login, sending and quit,
// and the median is the only thing printed.
const char* const PY = R"PY(
import smtplib, ssl, sys, time
porta, ca, arq, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
dados = open(arq, 'rb').read()
ctx = ssl.create_default_context(cafile=ca)
ts = []
for _ in range(n):
    t0 = time.perf_counter()
    s = smtplib.SMTP('127.0.0.1', porta, local_hostname='bench')
    s._host = 'smtp.teste.test'
    s.starttls(context=ctx)
    s.login('ana@teste.test', 'senha-smtp')
    s.sendmail('ana@teste.test', ['bia@teste.test', 'oculto@teste.test'], dados)
    s.quit()
    ts.append(time.perf_counter() - t0)
ts.sort()
print(ts[len(ts) // 2])
)PY";

}  // namespace

int main() {
  teste::ServidorSmtp smtp;
  if (!smtp.ok()) {
    std::fprintf(stderr, "aiosmtpd não subiu: %s\n", smtp.erro().c_str());
    return 1;
  }
  Ambiente a = teste::ambiente_teste();
  // The configurations below keep the usual name and port 587; this entry leads them to the port
  // the test server really got, so it must be in place before the environment is set.
  a.portas["smtp.teste.test:587"] = smtp.porta();
  definir_ambiente(a);
  iniciar_trabalhadores(2);
  // Aquece TLS e o compositor antes da base de memória.
  {
    Rascunho r;
    r.para = {"bia@teste.test"};
    auto m = compor_mensagem("Ana", "ana@teste.test", r, "<a@b>", false);
    ConfigSmtp c{"smtp.teste.test", 587, "ana@teste.test", {SegredoLogin::Tipo::Senha, TextoSecreto("senha-smtp")}, {}};
    (void)teste::rodar(enviar_smtp(c, m->envelope, m->bytes));
  }
  // Read after the warm-up, so that what TLS and the composer allocate once is not charged to the
  // message.
  const long base_kb = rss_pico_kb();

  // O que a página manda: três anexos em base64 (7,5 MB decodificados, ~10 MB na mensagem).
  RascunhoUi ui;
  ui.para = {"bia@teste.test"};
  ui.cco = {"oculto@teste.test"};
  ui.assunto = "Relatório";
  ui.texto = std::string(200'000, 'x');
  ui.html = "<p>" + std::string(200'000, 'y') + "</p>";
  // Seeds 1, 2 and 3 make the attachments differ. Each 2,500,000 bytes become 3,333,336 base64
  // characters, about 10 MB for the three.
  for (unsigned i = 0; i < 3; ++i)
    ui.anexos.push_back({"parte" + std::to_string(i) + ".bin", "application/octet-stream",
                         para_base64(bytes_pseudo(2'500'000, i + 1))});
  std::size_t tamanho = 0;
  std::string mensagem;
  Envelope env;
  {
    auto r = normalizar_rascunho(ui, Finalidade::Envio);
    // The decoded copy now lives in r, so the base64 text is released before composing; otherwise
    // both would be alive at once and raise the peak being measured.
    ui.anexos.clear();
    ui.anexos.shrink_to_fit();
    auto m = compor_mensagem("Ana", "ana@teste.test", *r, message_id_para("ana@teste.test", Finalidade::Envio), false);
    // The composed message already holds the attachments, so the decoded bytes go before sending
    // starts.
    r->anexos.clear();
    ConfigSmtp c{"smtp.teste.test", 587, "ana@teste.test", {SegredoLogin::Tipo::Senha, TextoSecreto("senha-smtp")}, {}};
    auto v = teste::rodar(enviar_smtp(c, m->envelope, m->bytes));
    if (!v) {
      std::fprintf(stderr, "envio falhou: %s\n", depurar_erro(v.erro()).c_str());
      return 1;
    }
    // The size has to be read before the move on the next line, which hands the bytes over without
    // a second copy.
    tamanho = m->bytes.size();
    mensagem = std::move(m->bytes);
    env = m->envelope;
  }
  // Taken before the timed rounds and the files below, so the peak covers just one pass through
  // the whole path.
  const long pico_kb = rss_pico_kb();

  std::vector<double> nossos;
  for (int i = 0; i < RODADAS; ++i) {
    ConfigSmtp c{"smtp.teste.test", 587, "ana@teste.test", {SegredoLogin::Tipo::Senha, TextoSecreto("senha-smtp")}, {}};
    auto t0 = std::chrono::steady_clock::now();
    auto v = teste::rodar(enviar_smtp(c, env, mensagem));
    nossos.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!v) return 1;
  }

  char modelo[] = "/tmp/qv-bench-envio-XXXXXX";
  if (!mkdtemp(modelo)) return 1;
  std::string pasta = modelo;
  // These streams are temporaries, closed at the end of each statement, so the files are complete
  // when Python opens them.
  std::ofstream(pasta + "/msg.eml", std::ios::binary) << mensagem;
  std::ofstream(pasta + "/ca.pem") << teste::ca_teste().ca_pem;
  std::ofstream(pasta + "/ref.py") << PY;
  std::string cmd = "/usr/bin/python3 " + pasta + "/ref.py " + std::to_string(smtp.porta()) + " " + pasta +
                    "/ca.pem " + pasta + "/msg.eml " + std::to_string(RODADAS);
  FILE* p = popen(cmd.c_str(), "r");
  double ref = 0;
  // A script that stops on an error prints no number, so fscanf does not return 1 and the failure
  // is noticed here.
  if (!p || std::fscanf(p, "%lf", &ref) != 1) {
    std::fprintf(stderr, "smtplib falhou\n");
    return 1;
  }
  pclose(p);
  std::string rm = "rm -rf " + pasta;
  (void)!std::system(rm.c_str());

  const double nosso = mediana(nossos);
  // Kilobytes to bytes: a growth of 30,000 KB is 30.72 MB, which for a 10 MB message would print
  // as 3.07x.
  const double pico = double(pico_kb - base_kb) * 1024.0;
  std::printf("mensagem: %.2f MB\n", double(tamanho) / 1e6);
  std::printf("envio (mediana de %d): nosso %.3f s, smtplib %.3f s, razão %.2f (meta <= 1.3)\n", RODADAS, nosso, ref,
              nosso / ref);
  std::printf("pico de memória acima da base: %.1f MB = %.2fx a mensagem (meta < 4)\n", pico / 1e6, pico / double(tamanho));
  return 0;
}
