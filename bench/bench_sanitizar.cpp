// Vazão do sanitizador num corpus com forma de e-mail e o pior caso de entradas hostis.
#include <benchmark/benchmark.h>

#include <memory>

#include "corpus.hpp"
#include "sanitizar/sanitizar.hpp"

namespace {

// Throughput counts input bytes: iterations times html.size(), whatever the sanitiser returns.
// DoNotOptimize keeps the unused result from being optimised away.
void rodar(benchmark::State& st, const std::string& html, bool imagens) {
  for (auto _ : st) {
    auto r = qv::sanitizar_html(html, imagens);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(html.size()));
}

void registrar() {
  for (std::size_t mb : {1, 5}) {
    // Megabytes are binary here: 1 << 20 is 1,048,576 bytes and 5 << 20 is 5,242,880.
    const std::size_t b = mb << 20;
    // The lambda holds a copy of the shared pointer, because the benchmark runs long after this
    // loop iteration has ended.
    auto nl = std::make_shared<std::string>(qv::corpus::newsletter(b));
    benchmark::RegisterBenchmark(("newsletter/" + std::to_string(mb) + "MB").c_str(),
                                 [nl](benchmark::State& s) { rodar(s, *nl, false); })
        ->Unit(benchmark::kMillisecond);
    auto rc = std::make_shared<std::string>(qv::corpus::resposta_citada(b, 60));
    benchmark::RegisterBenchmark(("resposta_citada/" + std::to_string(mb) + "MB").c_str(),
                                 [rc](benchmark::State& s) { rodar(s, *rc, false); })
        ->Unit(benchmark::kMillisecond);
    auto cs = std::make_shared<std::string>(qv::corpus::corpo_simples(b));
    benchmark::RegisterBenchmark(("corpo_simples/" + std::to_string(mb) + "MB").c_str(),
                                 [cs](benchmark::State& s) { rodar(s, *cs, true); })
        ->Unit(benchmark::kMillisecond);
  }
  for (auto& h : qv::corpus::hostis(2 << 20)) {
    auto html = std::make_shared<std::string>(std::move(h.html));
    // Iterations(1) runs each hostile input once instead of repeating it until the library's
    // minimum time is reached, so a very slow form costs a single pass.
    benchmark::RegisterBenchmark((std::string("hostil_2MB/") + h.nome).c_str(),
                                 [html](benchmark::State& s) { rodar(s, *html, false); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registration must come before RunSpecifiedBenchmarks, which runs only what is already
  // registered; every corpus is therefore built even if a filter later excludes it.
  registrar();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
