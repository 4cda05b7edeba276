// Leitor de mensagens: tempo contra o sanitizador sozinho no mesmo corpo, e pico de memória.
//   bench_mensagem                 tempos (Google Benchmark)
//   bench_mensagem --pico NOME     uma leitura só e o pico de memória residente (kB) no fim
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "comandos/mensagem_cmds.hpp"
#include "corpus.hpp"
#include "mime/mime.hpp"
#include "sanitizar/sanitizar.hpp"

namespace {

std::string mensagem_html(const std::string& html) {
  return "From: Loja <loja@fora.test>\r\nTo: eu@teste.test\r\nSubject: Ofertas\r\nMIME-Version: 1.0\r\n"
         "Date: Tue, 05 Mar 2024 14:07:09 -0300\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n" +
         html;
}

// HTML de ~1 MB com três imagens embutidas de 4,5 MiB (base64 em linhas): ~20 MB no todo.
std::string mensagem_imagens() {
  std::string html = qv::corpus::newsletter(1 << 20);
  html += "<img src=\"cid:a1\"><img src=\"cid:a2\"><img src=\"cid:a3\">";
  std::string m = "From: Loja <loja@fora.test>\r\nTo: eu@teste.test\r\nSubject: Fotos\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/related; boundary=\"r\"\r\n\r\n--r\r\nContent-Type: text/html; "
                  "charset=utf-8\r\n\r\n" + html + "\r\n";
  std::string img(4'718'592, '\0');
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = char((i * 2654435761u) >> 13);
  std::string b = qv::codificar_base64(img);
  for (int k = 1; k <= 3; ++k) {
    m += "--r\r\nContent-Type: image/jpeg\r\nContent-ID: <a" + std::to_string(k) +
         ">\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    for (std::size_t i = 0; i < b.size(); i += 76) m += b.substr(i, 76) + "\r\n";
  }
  return m + "--r--\r\n";
}

// O HTML que o sanitizador recebe dentro do leitor (imagens já embutidas).
std::string html_do_leitor(const std::string& bruto) {
  auto m = qv::MensagemMime::analisar(bruto);
  return qv::embutir_imagens_cid(m->partes(), m->corpo_html().value_or(""));
}

void leitor(benchmark::State& st, const std::string& bruto) {
  for (auto _ : st) {
    auto r = qv::abrir_mensagem_imap(bruto, "INBOX", "1", false, "eu@teste.test");
    std::string json = r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    benchmark::DoNotOptimize(json);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bruto.size()));
}

void sanitizador(benchmark::State& st, const std::string& html) {
  for (auto _ : st) {
    auto r = qv::sanitizar_html(html, false);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(html.size()));
}

void registrar() {
  auto nl = std::make_shared<std::string>(mensagem_html(qv::corpus::newsletter(1 << 20)));
  auto nl_html = std::make_shared<std::string>(html_do_leitor(*nl));
  auto im = std::make_shared<std::string>(mensagem_imagens());
  auto im_html = std::make_shared<std::string>(html_do_leitor(*im));
  benchmark::RegisterBenchmark("leitor/newsletter_1MB", [nl](benchmark::State& s) { leitor(s, *nl); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sanitizador/newsletter_1MB", [nl_html](benchmark::State& s) { sanitizador(s, *nl_html); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("leitor/imagens_20MB", [im](benchmark::State& s) { leitor(s, *im); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sanitizador/imagens_20MB", [im_html](benchmark::State& s) { sanitizador(s, *im_html); })
      ->Unit(benchmark::kMillisecond);
}

// Memória residente atual e pico (kB), de /proc/self/status.
long status_kb(const char* campo) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char l[256];
  long v = -1;
  while (std::fgets(l, sizeof l, f))
    if (std::strncmp(l, campo, std::strlen(campo)) == 0) v = std::atol(l + std::strlen(campo));
  std::fclose(f);
  return v;
}
// Zera o pico: a medida começa depois de montar a entrada.
void zerar_pico() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Uma forma hostil de ~1 MB repetida até o tamanho pedido (sem montar todas as formas grandes).
std::string hostil(const std::string& forma, std::size_t bytes) {
  for (auto& h : qv::corpus::hostis(1 << 20))
    if (forma == h.nome) {
      std::string r;
      r.reserve(bytes + h.html.size());
      while (r.size() + h.html.size() <= bytes) r += h.html;
      return r;
    }
  return {};
}

// Uma leitura do cenário; imprime o tamanho da mensagem e o pico acima do que já havia.
int medir_pico(const std::string& nome) {
  const std::size_t quase_60MB = 62'914'560 - 4096;
  std::string bruto;
  bool so_sanitizador = false;
  if (nome.rfind("sanitizador/", 0) == 0) {
    // O sanitizador sozinho no HTML que o leitor lhe daria.
    std::string outro = nome.substr(12);
    if (outro == "newsletter_1MB") bruto = html_do_leitor(mensagem_html(qv::corpus::newsletter(1 << 20)));
    if (outro == "imagens_20MB") bruto = html_do_leitor(mensagem_imagens());
    so_sanitizador = true;
  } else if (nome == "newsletter_1MB") bruto = mensagem_html(qv::corpus::newsletter(1 << 20));
  else if (nome == "imagens_20MB") bruto = mensagem_imagens();
  else if (nome == "newsletter_60MB") bruto = mensagem_html(qv::corpus::newsletter(quase_60MB));
  else if (nome.rfind("hostil_60MB/", 0) == 0) bruto = mensagem_html(hostil(nome.substr(12), quase_60MB));
  else if (nome.rfind("sanitizador_8MB/", 0) == 0) {
    bruto = hostil(nome.substr(16), qv::MAX_HTML_ARVORE);
    so_sanitizador = true;
  }
  if (bruto.empty()) {
    std::fprintf(stderr, "cenário desconhecido: %s\n", nome.c_str());
    return 2;
  }
  zerar_pico();
  long base = status_kb("VmRSS:");
  std::size_t tamanho = bruto.size();
  if (so_sanitizador) {
    auto r = qv::sanitizar_html(bruto, false);
    benchmark::DoNotOptimize(r);
  } else {
    auto r = qv::abrir_mensagem_imap(std::move(bruto), "INBOX", "1", false, "eu@teste.test");
    std::string json = r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    benchmark::DoNotOptimize(json);
  }
  long pico = status_kb("VmHWM:");
  std::printf("%s: mensagem %zu bytes, pico %ld MB (%ld MB acima da base), %.1fx o tamanho\n", nome.c_str(), tamanho,
              pico / 1024, (pico - base) / 1024, double(pico - base) * 1024 / double(tamanho));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--pico") == 0) return medir_pico(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--hostis") == 0) {
    for (const auto& h : qv::corpus::hostis(1024)) std::printf("%s\n", h.nome);
    return 0;
  }
  registrar();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
