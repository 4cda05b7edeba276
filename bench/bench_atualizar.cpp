// Atualizador: conferir a assinatura e instalar um pacote, lado a lado com o minisign e o tar
// do sistema sobre os mesmos bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "atualizar/apoio.hpp"
#include "atualizar/atualizar.hpp"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::teste;

namespace {

// Fixture shared by the four benchmarks. The same bytes exist twice: in memory for the calls made
// in this process, and as files in pasta for the command line tools.
struct Dados {
  ChaveTeste chave = ChaveTeste::nova();
  fs::path pasta;
  std::string grande;   // 64 MiB para a assinatura
  std::string pacote;   // .tar.gz de ~16 MiB para a instalação
  Dados() {
    char m[] = "/tmp/qv-bench-atualizar-XXXXXX";
    pasta = mkdtemp(m);
    grande.resize(64u << 20);
    // A fixed formula, so the bytes are the same in every run: i = 1 gives 2654435761 >> 13 =
    // 324027, whose low byte is 187.
    for (std::size_t i = 0; i < grande.size(); ++i) grande[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(pasta / "grande", std::ios::binary) << grande;
    std::ofstream(pasta / "grande.minisig") << chave.minisig(grande);
    std::ofstream(pasta / "k.pub") << chave.pub_texto;
    auto es = entradas_validas("2.0.0");
    // 64 slices of 256 KiB; the last starts at 63 * 262144 = 16515072 and ends at 16 MiB, well
    // inside grande.
    for (int i = 0; i < 64; ++i) es.push_back({"dados/" + std::to_string(i), 'f', grande.substr(i * 262144, 262144), 0644, ""});
    pacote = tar_gz(es);
    std::ofstream(pasta / "p.tar.gz", std::ios::binary) << pacote;
  }
  ~Dados() { fs::remove_all(pasta); }
};

Dados& dados() {
  // Built on the first call, before the caller's timed loop, and kept until the process exits,
  // when the destructor removes the folder.
  static Dados d;
  return d;
}

void BM_AssinaturaNossa(benchmark::State& st) {
  auto& d = dados();
  auto k = ler_chave_publica(d.chave.config).valor();
  auto sig = d.chave.minisig(d.grande);
  for (auto _ : st) {
    auto r = verificar_assinatura(k, sig, d.grande);
    if (!r) st.SkipWithError("não conferiu");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.grande.size()));
}

void BM_AssinaturaMinisignCli(benchmark::State& st) {
  auto& d = dados();
  // No signature path is given: minisign looks for the -m name plus ".minisig", so that file name
  // must not change. The time also includes starting the shell and the process.
  std::string cmd = "minisign -V -q -p " + (d.pasta / "k.pub").string() + " -m " + (d.pasta / "grande").string();
  for (auto _ : st)
    if (std::system(cmd.c_str()) != 0) st.SkipWithError("minisign falhou");
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.grande.size()));
}

void BM_InstalarNosso(benchmark::State& st) {
  auto& d = dados();
  int n = 0;
  for (auto _ : st) {
    // A new root per iteration, so that 2.0.0 is installed each time beside 1.0.0 and not over an
    // earlier run.
    fs::path raiz = d.pasta / ("raiz" + std::to_string(n++));
    fs::create_directories(raiz / "1.0.0");
    fs::create_directory_symlink("1.0.0", raiz / "current");
    auto r = instalar_pacote({raiz.string()}, "2.0.0", d.pacote);
    if (!r) st.SkipWithError("não instalou");
    st.PauseTiming();
    fs::remove_all(raiz);
    st.ResumeTiming();
  }
}

void BM_InstalarTarCli(benchmark::State& st) {
  auto& d = dados();
  int n = 0;
  for (auto _ : st) {
    fs::path alvo = d.pasta / ("tar" + std::to_string(n++));
    fs::create_directories(alvo);
    // sync -f flushes the file system that holds alvo, so the time covers reaching the disk; with
    // && a failure of tar also reaches the exit status.
    std::string cmd = "tar -xzf " + (d.pasta / "p.tar.gz").string() + " -C " + alvo.string() + " && sync -f " + alvo.string();
    if (std::system(cmd.c_str()) != 0) st.SkipWithError("tar falhou");
    st.PauseTiming();
    fs::remove_all(alvo);
    st.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_AssinaturaNossa)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AssinaturaMinisignCli)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstalarNosso)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_InstalarTarCli)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
