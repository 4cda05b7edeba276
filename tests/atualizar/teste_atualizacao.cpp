// O fluxo de atualização contra um ponto de atualização falso (HTTPS no loopback): a tabela do
// manifesto, download com assinatura, o slot pendente, o evento, a instalação e o ciclo.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "apoio.hpp"
#include "atualizar/atualizar.hpp"
#include "comandos/atualizacao_cmds.hpp"
#include "comum/ambiente_teste.hpp"
#include "comum/rodar.hpp"
#include "comum/servidor_https.hpp"
#include "lib/shell.hpp"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::teste;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs the update flow end to end, from manifest to download, pending slot, event, installation
// and restart, against an HTTPS server in the same process. Each Cenario creates a temporary tree
// with 1.0.3 installed, points the shared server at its own answers and registers a fake shell
// that records what the updater asks for. Tests change the answers, the package or the size limit
// first, then call verificar, which fills the pending slot, and instalar, which empties it. The
// server and the registered shell belong to the whole process, so only one scenario may be alive
// at a time.
ServidorHttps& servidor() {
  // Never deleted, so worker threads still running at process exit do not meet a destroyed server.
  static ServidorHttps* s = [] {
    auto* srv = new ServidorHttps("atualizar.quorvel.test");
    Ambiente a = ambiente_teste();
    // The waits in the Ciclo test are sized for these short times; lengthening them here means
    // lengthening those sleeps too.
    a.prazos.atualizacao_inicio = 100ms;
    a.prazos.atualizacao_intervalo = 300ms;
    definir_ambiente(a);
    return srv;
  }();
  return *s;
}

// The mutex is needed because calls can come from worker threads or from two installations at
// once. Tests read the vectors directly only after the operation that fills them has ended.
struct ShellFalso : Shell {
  std::mutex m;
  std::vector<std::pair<std::string, json>> eventos;
  std::vector<std::string> reinicios;
  void emitir(const std::string& ev, const json& c) override {
    std::lock_guard<std::mutex> g(m);
    eventos.emplace_back(ev, c);
  }
  Vazio abrir_fora(const std::string&) override { return {}; }
  Vazio revelar(const std::string&) override { return {}; }
  bool janela_visivel_e_focada() override { return false; }
  Vazio reiniciar(const std::string& l) override {
    std::lock_guard<std::mutex> g(m);
    reinicios.push_back(l);
    return {};
  }
  // Takes the lock because Ciclo calls it while the update cycle is still running.
  std::size_t n_eventos() {
    std::lock_guard<std::mutex> g(m);
    return eventos.size();
  }
};

RespostaRoteiro resp(unsigned st, std::string corpo, const char* tipo = "application/json") {
  RespostaRoteiro r;
  r.status = st;
  r.corpo = std::move(corpo);
  // Empty answers, such as 204 and 404, go out without a Content-Type.
  if (!r.corpo.empty()) r.cabecalhos["Content-Type"] = tipo;
  return r;
}

// Uma árvore por usuário temporária, o ponto falso e o estado.
struct Cenario {
  ChaveTeste chave = ChaveTeste::da_build();
  fs::path raiz;
  std::shared_ptr<Estado> estado = std::make_shared<Estado>();
  // Its mutex makes Cenario impossible to copy or move, which keeps the this captured by the
  // lambdas below valid for the object's whole life.
  ShellFalso shell_falso;
  std::string pacote;
  // Called at request time, not at construction, so a test can replace it, or change pacote, until
  // verificar runs.
  std::function<RespostaRoteiro()> manifesto;
  std::function<RespostaRoteiro()> download = [this] { return resp(200, pacote, "application/octet-stream"); };
  std::uint64_t limite = 512ull << 20;

  explicit Cenario(const std::string& versao = "1.0.4") {
    // mkdtemp rewrites the X's in place, so this must be a writable array. The root sits one level
    // below the temporary directory, leaving a private place where a file escaping the tree can be
    // noticed and then cleaned up.
    char m[] = "/tmp/qv-atualizacao-XXXXXX";
    raiz = fs::path(mkdtemp(m)) / "quorvel-mail";
    fs::create_directories(raiz / "1.0.3");
    std::ofstream(raiz / "1.0.3" / "quorvel-mail") << "#!/bin/sh\n";
    // The target is relative, so read_symlink yields just the version name that the tests compare.
    fs::create_directory_symlink("1.0.3", raiz / "current");
    pacote = tar_gz(entradas_validas(versao));
    // versao is captured by value because the lambda outlives the constructor. novo signs pacote
    // as it stands at the request, so a package swapped in by a test still gets a valid signature.
    manifesto = [this, versao] { return resp(200, novo(versao).dump()); };
    servidor().limpar();
    servidor().rotear([this](const PedidoGravado& p) {
      // rfind with position 0 is a prefix test; the query string is left for PedidosAoPonto to
      // check.
      if (p.alvo.rfind("/app.php?", 0) == 0) return manifesto();
      if (p.alvo == "/pacotes/p.tar.gz") return download();
      return resp(404, "");
    });
    definir_shell(&shell_falso);
  }
  ~Cenario() {
    // The shell pointer and the routes refer to this object, so both are replaced before its
    // members are destroyed.
    definir_shell(nullptr);
    servidor().rotear([](const PedidoGravado&) { return resp(404, ""); });
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(raiz.parent_path(), ec);
  }
  std::string url_pacote() const { return servidor().base() + "/pacotes/p.tar.gz"; }
  json novo(const std::string& versao) const {
    return {{"version", versao}, {"url", url_pacote()}, {"signature", chave.assinatura(pacote)},
            {"pub_date", "2026-12-01T00:00:00Z"}};
  }
  FabricaAtualizador fabrica() {
    // The configuration is built on each call, so a limite changed after construction still
    // counts. The lambda holds a raw this and must not be called once the scenario is gone.
    return [this]() {
      ConfigAtualizador c;
      c.url = servidor().base() + "/app.php?acao=atualizacao&alvo=linux&arq=x86_64&versao=1.0.3";
      c.chave = chave.config;
      c.atual = ler_versao("1.0.3").valor();
      c.plataforma = "linux-x86_64";
      c.instalacao = InstalacaoUsuario{raiz.string()};
      c.limite_pacote = limite;
      return Atualizador::criar(c);
    };
  }
  Resultado<json> verificar() { return rodar(cmd_atualizacao_verificar(estado, fabrica())); }
  Resultado<json> instalar() { return rodar(cmd_atualizacao_instalar(estado, fabrica())); }
  bool pendente() {
    return estado->atualizacao_pendente.com([](std::optional<AtualizacaoBaixada>& p) { return p.has_value(); });
  }
  std::size_t pedidos(const std::string& prefixo) {
    std::size_t n = 0;
    // The comparison adds 0 or 1 per recorded request.
    for (auto& p : servidor().pedidos()) n += p.alvo.rfind(prefixo, 0) == 0;
    return n;
  }
};

// Pico de memória residente (kB) desde a última zerada.
long pico_kb() {
  std::ifstream f("/proc/self/status");
  std::string l;
  // "VmHWM:" has 6 characters, so the number is parsed from position 6; stol skips the padding and
  // stops before the unit.
  while (std::getline(f, l))
    if (l.rfind("VmHWM:", 0) == 0) return std::stol(l.substr(6));
  return -1;
}
// Writing 5 to clear_refs makes Linux reset the peak to the current resident size. The temporary
// stream flushes when the statement ends.
void zerar_pico() { std::ofstream("/proc/self/clear_refs") << "5"; }

// These texts tell the stages apart: a manifest that could not be used, a package refused at
// installation, and a package refused at download. A bad signature found while downloading gives
// the third, not the second.
const char* NAO_PROCUROU = "Não foi possível procurar atualizações agora.";
const char* INVALIDA = "A atualização não pôde ser instalada (assinatura ou pacote inválido).";
const char* NAO_BAIXOU = "Não foi possível baixar a atualização.";

}  // namespace

TEST(Atualizacao, TabelaDoPontoDeAtualizacao) {
  struct Caso {
    const char* nome;
    std::function<void(Cenario&)> preparar;
    // json(nullptr) is a different case from an empty optional: the check succeeded and there is
    // nothing to offer.
    std::optional<json> resultado;  // nada = erro
    std::string erro = "";
  } casos[] = {
      {"204", [](Cenario& c) { c.manifesto = [] { return resp(204, ""); }; }, json(nullptr)},
      {"mesma versão", [](Cenario& c) { c.manifesto = [&c] { return resp(200, c.novo("1.0.3").dump()); }; }, json(nullptr)},
      {"mais velha", [](Cenario& c) { c.manifesto = [&c] { return resp(200, c.novo("1.0.2").dump()); }; }, json(nullptr)},
      {"mais nova", [](Cenario&) {}, json{{"nota", ""}, {"versao", "1.0.4"}}},
      {"pré-lançamento",
       [](Cenario& c) { c.manifesto = [&c] { return resp(200, c.novo("1.0.4-rc.1").dump()); }; },
       json{{"nota", ""}, {"versao", "1.0.4-rc.1"}}},
      {"entrada de plataforma, notas",
       [](Cenario& c) {
         // url and signature exist only under the platform key, which must equal the plataforma
         // set in fabrica.
         c.manifesto = [&c] {
           json m = {{"version", "1.1.0"}, {"notes", "Correções"},
                     {"platforms", {{"linux-x86_64", {{"url", c.url_pacote()}, {"signature", c.chave.assinatura(c.pacote)}}}}}};
           return resp(200, m.dump());
         };
       },
       json{{"nota", "Correções"}, {"versao", "1.1.0"}}},
      {"sem assinatura",
       [](Cenario& c) {
         // A missing signature counts as a manifest failure, so the expected text is the one for
         // the check, not for the download.
         c.manifesto = [&c] {
           json m = c.novo("1.0.4");
           m.erase("signature");
           return resp(200, m.dump());
         };
       },
       std::nullopt, NAO_PROCUROU},
      {"500", [](Cenario& c) { c.manifesto = [] { return resp(500, "{}"); }; }, std::nullopt, NAO_PROCUROU},
      {"corpo não JSON", [](Cenario& c) { c.manifesto = [] { return resp(200, "<html>"); }; }, std::nullopt, NAO_PROCUROU},
      {"byte virado no pacote",
       [](Cenario& c) {
         // Only the served copy is altered; the manifest still signs the intact package, so one
         // flipped bit must be enough for refusal.
         c.download = [&c] {
           std::string p = c.pacote;
           p[p.size() / 2] ^= 1;
           return resp(200, p, "application/octet-stream");
         };
       },
       std::nullopt, NAO_BAIXOU},
      {"assinado por outra chave",
       [](Cenario& c) {
         // The signature is well formed and covers the right bytes, but its key is not the
         // configured one.
         c.manifesto = [&c] {
           json m = c.novo("1.0.4");
           m["signature"] = ChaveTeste::nova().assinatura(c.pacote);
           return resp(200, m.dump());
         };
       },
       std::nullopt, NAO_BAIXOU},
      {"pacote 404", [](Cenario& c) { c.download = [] { return resp(404, ""); }; }, std::nullopt, NAO_BAIXOU},
      {"pacote por http",
       [](Cenario& c) {
         // The manifest itself is accepted; the plain http address is refused at the download
         // stage.
         c.manifesto = [&c] {
           json m = c.novo("1.0.4");
           m["url"] = "http://atualizar.quorvel.test/pacotes/p.tar.gz";
           return resp(200, m.dump());
         };
       },
       std::nullopt, NAO_BAIXOU},
      {"pacote acima do limite", [](Cenario& c) { c.limite = 100; }, std::nullopt, NAO_BAIXOU},
  };
  for (auto& k : casos) {
    // A fresh scenario per row, so an offer left pending or an event from one case cannot satisfy
    // the next.
    Cenario c;
    k.preparar(c);
    auto r = c.verificar();
    if (k.resultado) {
      ASSERT_TRUE(r.ok()) << k.nome << ": " << depurar_erro(r.erro());
      EXPECT_EQ(*r, *k.resultado) << k.nome;
      bool oferta = !k.resultado->is_null();
      EXPECT_EQ(c.pendente(), oferta) << k.nome;
      // A fatal assertion, because the event is indexed just below.
      ASSERT_EQ(c.shell_falso.n_eventos(), oferta ? 1u : 0u) << k.nome;
      if (oferta) {
        // The event carries the same JSON that the command returned.
        EXPECT_EQ(c.shell_falso.eventos[0], std::make_pair(std::string("atualizacao-pronta"), *k.resultado));
      }
    } else {
      ASSERT_FALSE(r.ok()) << k.nome;
      EXPECT_EQ(r.erro(), Erro::msg(k.erro)) << k.nome;
      EXPECT_FALSE(c.pendente()) << k.nome;
      EXPECT_EQ(c.shell_falso.n_eventos(), 0u) << k.nome;
    }
  }
}

TEST(Atualizacao, PedidosAoPonto) {
  Cenario c;
  ASSERT_TRUE(c.verificar().ok());
  auto p = servidor().pedidos();
  // One manifest request and one package request, in that order; an extra retry would fail here.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].metodo, "GET");
  EXPECT_EQ(p[0].alvo, "/app.php?acao=atualizacao&alvo=linux&arq=x86_64&versao=1.0.3");
  EXPECT_EQ(p[0].cabecalhos["accept"], "application/json");
  EXPECT_EQ(p[1].alvo, "/pacotes/p.tar.gz");
  EXPECT_EQ(p[1].cabecalhos["accept"], "application/octet-stream");
}

TEST(Atualizacao, AutomaticaNaoRelataFalhaDaVerificacao) {
  Cenario c;
  c.manifesto = [] { return resp(500, ""); };
  // With false, the failed check comes back as success with no value instead of an error.
  auto r = rodar(verificar_atualizacao(*c.estado, c.fabrica(), false));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  // Sem instalação por usuário, o atualizador não existe.
  auto sem = [] { return Atualizador::criar(ConfigAtualizador{"https://x/", ChaveTeste::nova().config, {}, "", {}, 1, {}}); };
  // The factory yields no updater here, and with true that reaches the caller as an error.
  auto r2 = rodar(verificar_atualizacao(*c.estado, sem, true));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.erro(), Erro::msg("Atualizador indisponível."));
}

TEST(Atualizacao, InstalaEReinicia) {
  Cenario c;
  auto nada = c.instalar();
  ASSERT_FALSE(nada.ok());
  EXPECT_EQ(nada.erro(), Erro::msg("Nenhuma atualização baixada."));

  ASSERT_TRUE(c.verificar().ok());
  auto r = c.instalar();
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  EXPECT_EQ(fs::read_symlink(c.raiz / "current"), "1.0.4");
  // The restart path goes through the current link, already switched, so it leads to the new
  // version.
  EXPECT_EQ(c.shell_falso.reinicios, std::vector<std::string>{(c.raiz / "current" / "quorvel-mail").string()});
  EXPECT_FALSE(c.pendente());
}

TEST(Atualizacao, DuasInstalacoesAoMesmoTempo) {
  Cenario c;
  ASSERT_TRUE(c.verificar().ok());
  auto f1 = std::async(std::launch::async, [&] { return c.instalar(); });
  auto f2 = std::async(std::launch::async, [&] { return c.instalar(); });
  auto r1 = f1.get(), r2 = f2.get();
  // Exactly one succeeds: whichever takes the pending package first leaves the slot empty for the
  // other.
  EXPECT_NE(r1.ok(), r2.ok());
  const auto& falha = r1.ok() ? r2 : r1;
  EXPECT_EQ(falha.erro(), Erro::msg("Nenhuma atualização baixada."));
  EXPECT_EQ(c.shell_falso.reinicios.size(), 1u);
}

TEST(Atualizacao, InstalacaoFalhaENadaFicaPendente) {
  const std::string invalida = INVALIDA;
  {
    // Bytes pendentes alterados depois do download.
    Cenario c;
    ASSERT_TRUE(c.verificar().ok());
    // The signature was already accepted at download, so only a second verification at
    // installation can catch this change.
    c.estado->atualizacao_pendente.com([](std::optional<AtualizacaoBaixada>& p) { p->bytes[10] ^= 1; });
    auto r = c.instalar();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erro(), Erro::msg(invalida));
    EXPECT_FALSE(c.pendente());
    EXPECT_EQ(fs::read_symlink(c.raiz / "current"), "1.0.3");
  }
  {
    // Pacote bem assinado que tenta sair da árvore.
    Cenario c;
    auto es = entradas_validas("1.0.4");
    es.push_back({"../../fora.txt", 'f', "x", 0644, ""});
    c.pacote = tar_gz(es);
    // The check passes because the signature is genuine; the bad path is refused only when
    // installing.
    ASSERT_TRUE(c.verificar().ok());
    auto r = c.instalar();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erro(), Erro::msg(invalida));
    EXPECT_FALSE(fs::exists(c.raiz.parent_path() / "fora.txt"));
    // The refusal must also leave no partly extracted version directory behind.
    EXPECT_FALSE(fs::exists(c.raiz / "1.0.4"));
    EXPECT_TRUE(c.shell_falso.reinicios.empty());
  }
}

TEST(Atualizacao, Ciclo) {
  {
    // Ligado: baixa na primeira passada e, com algo pendente, não pergunta mais.
    Cenario c;
    // The cycle keeps its own reference to the state, but the factory still points at the
    // scenario.
    lancar([e = c.estado, f = c.fabrica()]() { return ciclo_atualizacao(e, f); });
    // Long enough for several passes after the first, so a single manifest request shows that the
    // later ones skipped asking.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(c.pendente());
    EXPECT_EQ(c.shell_falso.n_eventos(), 1u);
    EXPECT_EQ(c.pedidos("/app.php"), 1u);
    // A manual ainda verifica, troca a pendente e anuncia de novo.
    ASSERT_TRUE(c.verificar().ok());
    EXPECT_EQ(c.shell_falso.n_eventos(), 2u);
    // O ciclo segue vivo nos trabalhadores; o cenário sai de cena: desliga-o primeiro.
    c.estado->config.com([](Config& cf) { cf.prefs.atualizar_sozinho = false; });
    // Longer than the 300 ms interval, so the cycle can wake and see the preference off before the
    // scenario is destroyed.
    std::this_thread::sleep_for(400ms);
  }
  {
    // Desligado: nunca pergunta.
    Cenario c;
    // Set before the launch, so even the first pass finds it off.
    c.estado->config.com([](Config& cf) { cf.prefs.atualizar_sozinho = false; });
    lancar([e = c.estado, f = c.fabrica()]() { return ciclo_atualizacao(e, f); });
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(c.pedidos("/app.php"), 0u);
    EXPECT_FALSE(c.pendente());
  }
}

// O manifesto não é assinado: um pacote antigo e legítimo, com sua assinatura verdadeira, sob
// um manifesto de versão maior é anunciado, mas não instala, e nada muda no disco.
TEST(Atualizacao, PacoteAntigoRepetidoSobVersaoMaior) {
  {
    Cenario c("9.9.9");
    // Replaced before the check, so the manifest announces 9.9.9 with a valid signature over a
    // 1.0.2 package.
    c.pacote = tar_gz(entradas_validas("1.0.2"));
    auto v = c.verificar();
    ASSERT_TRUE(v.ok()) << depurar_erro(v.erro());
    EXPECT_EQ(*v, (json{{"nota", ""}, {"versao", "9.9.9"}}));
    auto r = c.instalar();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erro(), Erro::msg(INVALIDA));
    EXPECT_EQ(fs::read_symlink(c.raiz / "current"), "1.0.3");
    EXPECT_FALSE(fs::exists(c.raiz / "9.9.9"));
    // Just 1.0.3 and current remain, so no temporary directory was left either.
    EXPECT_EQ(std::distance(fs::directory_iterator(c.raiz), fs::directory_iterator()), 2);
    EXPECT_TRUE(c.shell_falso.reinicios.empty());
    EXPECT_FALSE(c.pendente());
  }
  {
    // O pacote que leva a versão anunciada instala e reinicia.
    Cenario c("9.9.9");
    ASSERT_TRUE(c.verificar().ok());
    auto r = c.instalar();
    ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
    EXPECT_EQ(fs::read_symlink(c.raiz / "current"), "9.9.9");
    EXPECT_EQ(c.shell_falso.reinicios.size(), 1u);
  }
}

// Um ponto de atualização que responde 200 sem fim: a leitura para no teto do manifesto.
TEST(Atualizacao, RespostaSemFimDoPonto) {
  Cenario c;
  c.manifesto = [] {
    RespostaRoteiro r;
    r.cabecalhos["Content-Type"] = "application/json";
    // 2^40 bytes, 1 TiB: a reader without a ceiling would not finish in any reasonable test time.
    r.gerado = 1ull << 40;
    return r;
  };
  // Must come before the first reading: antes is then close to current use, and the difference
  // measures growth during the check alone.
  zerar_pico();
  long antes = pico_kb();
  auto r = c.verificar();
  long depois = pico_kb();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro(), Erro::msg(NAO_PROCUROU));
  EXPECT_FALSE(c.pendente());
  // The failure came at the manifest, so no package was requested.
  EXPECT_EQ(c.pedidos("/pacotes"), 0u);
#ifndef __SANITIZE_ADDRESS__
  // The shift turns the ceiling from bytes to kB, the unit of VmHWM, and 8 * 1024 kB leaves 8 MiB
  // of slack for everything else in the process, server included. AddressSanitizer inflates memory
  // use, so the bound is skipped there.
  EXPECT_LT(depois - antes, static_cast<long>(MANIFESTO_MAXIMO >> 10) + 8 * 1024);
#else
  (void)antes;
  (void)depois;
#endif
}
