// Queda do processo no meio de adicionar ou remover uma conta (ponto de queda dos builds de
// teste): o próximo início não deixa segredo órfão no cofre nem conta sem segredo; um início que
// não leu contas.json não apaga nada. O processo que cai é este mesmo executável, de novo.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "cache/cache.hpp"
#include "comandos/contas_cmds.hpp"
#include "comum/ambiente_teste.hpp"
#include "comum/ca.hpp"
#include "cenario_contas.hpp"
#include "comum/cofre_teste.hpp"
#include "comum/dovecot.hpp"
#include "comum/par.hpp"
#include "comum/rodar.hpp"
#include "lib/ambiente.hpp"

using namespace qv;
using namespace qv::teste;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const Conta Q = conta_teste("queda-q", TipoConta::Quorvel, "q@quorvel.test", true);
const Conta A = conta_teste("queda-a", TipoConta::Imap, "a@teste.test");

std::string getenv_s(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

// O processo filho: roda o comando pedido até o ponto de queda (que o mata).
int filho() {
  Ambiente a = ambiente_teste();
  // A CA do pai (a do dovecot), não uma nova deste processo.
  std::ifstream ca(getenv_s("QV_QUEDA_CA"));
  a.raizes_pem.assign(std::istreambuf_iterator<char>(ca), {});
  a.portas["imap.teste.test:993"] = static_cast<std::uint16_t>(std::stoi("0" + getenv_s("QV_QUEDA_PORTA")));
  definir_ambiente(a);
  Estado e;
  e.cache.sem_trava() = std::move(abrir_cache(":memory:").valor());
  e.caminho_config = getenv_s("QV_QUEDA_CONFIG");
  e.config.sem_trava() = ler_config(e.caminho_config);
  Resultado<json> r = Erro::msg("ação desconhecida");
  if (getenv_s("QV_QUEDA_FILHO") == "adicionar") {
    NovaImap n;
    n.provedor = "outro";
    n.email = "ana@teste.test";
    n.senha = TextoSecreto("senha-da-ana");
    n.imap_host = "imap.teste.test";
    n.imap_porta = 993;
    n.smtp_host = "smtp.teste.test";
    n.smtp_porta = 465;
    r = rodar(cmd_adicionar_conta(e, std::move(n)));
  } else if (getenv_s("QV_QUEDA_FILHO") == "remover") {
    r = rodar(cmd_remover_conta(e, A.id));
  }
  std::fprintf(stderr, "filho não caiu: %s\n", r.ok() ? "sucesso" : exibir_erro(r.erro()).c_str());
  return 2;
}

// Roda o filho com a ação e o ponto de queda; devolve o status do waitpid. O ambiente é montado
// antes do fork (o pai já tem threads: depois do fork, só execve).
int rodar_filho(const std::string& acao, const std::string& ponto, const std::string& config, std::uint16_t porta) {
  std::vector<std::string> env;
  for (char** v = environ; *v; ++v) env.emplace_back(*v);
  env.push_back("QV_QUEDA_FILHO=" + acao);
  env.push_back("QV_TESTE_QUEDA=" + ponto);
  env.push_back("QV_QUEDA_CONFIG=" + config);
  env.push_back("QV_QUEDA_PORTA=" + std::to_string(porta));
  env.push_back("QV_QUEDA_CA=" + ca_teste().ca_pem_arquivo);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char nome[] = "filho";
  char* argv[] = {nome, nullptr};
  pid_t p = fork();
  if (p == 0) {
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  int st = 0;
  waitpid(p, &st, 0);
  return st;
}

// O que o início do app faz com o cofre: só com contas.json lido apaga os órfãos.
std::size_t iniciar(const std::string& config) {
  Estado e;
  e.caminho_config = config;
  bool lido = false;
  e.config.sem_trava() = ler_config(config, &lido);
  if (!lido) return 0;
  auto r = rodar(apagar_segredos_orfaos(e));
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : 0;
}

class Queda : public ::testing::Test {
 protected:
  void SetUp() override {
    pasta = fs::path(getenv_s("QV_BUILD").empty() ? "/tmp" : getenv_s("QV_BUILD")) / "queda-contas";
    fs::remove_all(pasta);
    fs::create_directories(pasta);
    config = (pasta / "contas.json").string();
  }
  void TearDown() override {
    for (const auto& id : contas_no_cofre())
      if (!antes.count(id)) apagar_segredo(id);
    fs::remove_all(pasta);
  }
  void gravar(std::vector<Conta> contas) {
    Config c;
    c.contas = std::move(contas);
    ASSERT_TRUE(salvar_config(c, config).ok());
    for (const auto& k : c.contas) ASSERT_TRUE(gravar_segredo(k.id, TextoSecreto("s-" + k.id)).ok());
  }
  std::vector<std::string> ids_na_lista() {
    std::vector<std::string> r;
    for (const auto& k : ler_config(config).contas) r.push_back(k.id);
    return r;
  }
  // Entradas do cofre que não estavam lá antes do teste.
  std::set<std::string> novas_no_cofre() {
    std::set<std::string> r;
    for (const auto& id : contas_no_cofre())
      if (!antes.count(id)) r.insert(id);
    return r;
  }
  fs::path pasta;
  std::string config;
  std::set<std::string> antes;
};

}  // namespace

TEST_F(Queda, AdicionarEntreOCofreEALista) {
  Dovecot dv;
  QV_EXIGIR_PAR(dv.ok(), "dovecot: " + dv.erro());
  QV_EXIGIR_PAR(cofre_disponivel(), "Secret Service (rode sob scripts/sem-tela)");
  antes = contas_no_cofre();
  antes.erase(Q.id);
  gravar({Q});
  int st = rodar_filho("adicionar", "adicionar:cofre_gravado", config, dv.porta());
  ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
  // A queda deixou o segredo da conta nova sem a conta na lista.
  EXPECT_EQ(ids_na_lista(), std::vector<std::string>{Q.id});
  ASSERT_EQ(novas_no_cofre().size(), 2u);
  // O início apaga toda entrada do app sem conta (também restos de outros testes no cofre).
  EXPECT_GE(iniciar(config), 1u);
  EXPECT_EQ(contas_no_cofre(), std::set<std::string>{Q.id});
  EXPECT_TRUE(ler_segredo(Q.id).ok());
  EXPECT_EQ(iniciar(config), 0u);
}

TEST_F(Queda, RemoverEntreAListaEOCofre) {
  QV_EXIGIR_PAR(cofre_disponivel(), "Secret Service (rode sob scripts/sem-tela)");
  antes = contas_no_cofre();
  antes.erase(Q.id);
  antes.erase(A.id);
  gravar({Q, A});
  int st = rodar_filho("remover", "remover:lista_salva", config, 0);
  ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
  // A lista já não tem a conta; o segredo dela ficou (nunca o contrário).
  EXPECT_EQ(ids_na_lista(), std::vector<std::string>{Q.id});
  EXPECT_EQ(novas_no_cofre(), (std::set<std::string>{Q.id, A.id}));
  EXPECT_GE(iniciar(config), 1u);
  EXPECT_EQ(contas_no_cofre(), std::set<std::string>{Q.id});
}

// Início sem contas.json lido (ausente, inválido, ilegível): nenhuma entrada do cofre sai.
TEST_F(Queda, InicioSemListaLidaNaoApagaNada) {
  QV_EXIGIR_PAR(cofre_disponivel(), "Secret Service (rode sob scripts/sem-tela)");
  antes = contas_no_cofre();
  antes.erase(A.id);
  ASSERT_TRUE(gravar_segredo(A.id, TextoSecreto("s")).ok());
  const struct {
    const char* nome;
    std::function<void(const std::string&)> preparar;
  } casos[] = {
      {"ausente", [](const std::string&) {}},
      {"inválido", [](const std::string& c) { std::ofstream(c) << "{\"contas\": ["; }},
      {"sem contas", [](const std::string& c) { std::ofstream(c) << "{\"prefs\": {}}"; }},
      {"pasta no lugar", [](const std::string& c) { fs::create_directories(c); }},
  };
  for (const auto& k : casos) {
    fs::remove_all(config);
    k.preparar(config);
    EXPECT_EQ(iniciar(config), 0u) << k.nome;
    EXPECT_TRUE(ler_segredo(A.id).ok()) << k.nome;
  }
  // Com a lista lida (vazia), o segredo sem conta sai.
  fs::remove_all(config);
  ASSERT_TRUE(salvar_config(Config{}, config).ok());
  EXPECT_GE(iniciar(config), 1u);
  EXPECT_FALSE(ler_segredo(A.id).ok());
}

// Gravação da lista que falha na remoção: o arquivo ainda lista a conta, então o segredo fica.
TEST_F(Queda, RemocaoSemListaGravadaGuardaOSegredo) {
  QV_EXIGIR_PAR(cofre_disponivel(), "Secret Service (rode sob scripts/sem-tela)");
  antes = contas_no_cofre();
  antes.erase(Q.id);
  antes.erase(A.id);
  gravar({Q, A});
  Estado e;
  e.cache.sem_trava() = std::move(abrir_cache(":memory:").valor());
  e.config.sem_trava() = ler_config(config);
  // Um arquivo onde a pasta deveria estar: a gravação falha (ENOTDIR, também como root).
  std::ofstream(pasta / "arquivo") << "x";
  e.caminho_config = (pasta / "arquivo" / "contas.json").string();
  auto r = rodar(cmd_remover_conta(e, A.id));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(exibir_erro(r.erro()), "Falha de leitura ou gravação no computador.");
  EXPECT_TRUE(ler_segredo(A.id).ok());
  EXPECT_EQ(ids_na_lista(), (std::vector<std::string>{Q.id, A.id}));
}

int main(int argc, char** argv) {
  if (!getenv_s("QV_QUEDA_FILHO").empty()) return filho();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
