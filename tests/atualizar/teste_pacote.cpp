// Instalação por usuário numa árvore temporária: a versão nova entra e current troca; um
// pacote perigoso ou incompleto é recusado e a árvore fica como estava.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <filesystem>
#include <fstream>
#include <set>

#include "apoio.hpp"
#include "atualizar/atualizar.hpp"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::teste;

namespace {

// <raiz>/1.0.3/quorvel-mail e current -> 1.0.3.
struct Arvore {
  fs::path raiz;
  Arvore() {
    char m[] = "/tmp/qv-instalacao-XXXXXX";
    raiz = fs::path(mkdtemp(m)) / "quorvel-mail";
    fs::create_directories(raiz / "1.0.3");
    std::ofstream(raiz / "1.0.3" / "quorvel-mail") << "#!/bin/sh\necho 1.0.3\n";
    fs::permissions(raiz / "1.0.3" / "quorvel-mail", fs::perms::owner_all);
    fs::create_directory_symlink("1.0.3", raiz / "current");
  }
  ~Arvore() {
    std::error_code ec;
    fs::remove_all(raiz.parent_path(), ec);
  }
  InstalacaoUsuario inst() const { return {raiz.string()}; }
  // Tudo o que existe ao lado da raiz (fora da instalação), para ver que nada apareceu lá.
  std::set<std::string> vizinhos() const {
    std::set<std::string> r;
    for (auto& e : fs::directory_iterator(raiz.parent_path())) r.insert(e.path().filename().string());
    return r;
  }
  // Nomes na raiz, para ver que nada sobrou.
  std::set<std::string> nomes() const {
    std::set<std::string> r;
    for (auto& e : fs::directory_iterator(raiz)) r.insert(e.path().filename().string());
    return r;
  }
};

}  // namespace

TEST(Pacote, InstalaETrocaCurrent) {
  Arvore a;
  // The installer is called directly, with no signature: these tests cover only unpacking and the
  // switch of current.
  auto r = instalar_pacote(a.inst(), "1.0.4", tar_gz(entradas_validas("1.0.4")));
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  EXPECT_EQ(*r, (a.raiz / "current" / "quorvel-mail").string());
  EXPECT_EQ(fs::read_symlink(a.raiz / "current"), "1.0.4");
  EXPECT_EQ(ler_tudo(a.raiz / "current" / "extensao" / "leia.txt"), "ok");
  // The modes come from the archive entries: the launcher keeps its execute bit and the text file
  // doesn't gain one.
  auto p = fs::status(a.raiz / "1.0.4" / "quorvel-mail").permissions();
  EXPECT_NE(p & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(a.raiz / "1.0.4" / "extensao" / "leia.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  // A antiga fica; nenhum temporário sobra.
  EXPECT_EQ(a.nomes(), (std::set<std::string>{"1.0.3", "1.0.4", "current"}));
  // Link interno ao pacote é aceito.
  auto es = entradas_validas("1.0.5");
  // A link is judged by where it leads from its own folder: share/../extensao/leia.txt stays
  // inside 1.0.5. The refused "../../../etc/passwd", also placed in share, climbs above the
  // version folder.
  es.push_back({"share/ponte", 'l', "", 0777, "../extensao/leia.txt"});
  ASSERT_TRUE(instalar_pacote(a.inst(), "1.0.5", tar_gz(es)).ok());
  EXPECT_EQ(ler_tudo(a.raiz / "1.0.5" / "share" / "ponte"), "ok");
  // Mais arquivos que o limite de descritores abertos do processo.
  es = entradas_validas("1.0.6");
  // Spreads 300 files over seven folders. The last one is 299, and 299 % 7 = 5, so the check below
  // reads dados/5/299.
  for (int i = 0; i < 300; ++i) es.push_back({"dados/" + std::to_string(i % 7) + "/" + std::to_string(i), 'f', "x", 0644, ""});
  // Packed before the limit drops, so only the installation runs short of descriptors.
  std::string pacote = tar_gz(es);
  rlimit antes{};
  getrlimit(RLIMIT_NOFILE, &antes);
  rlimit baixo = antes;
  // 128 is below the 300 files, so keeping one descriptor open per file would fail. Only the soft
  // limit changes, which lets the process raise it again without privileges.
  baixo.rlim_cur = 128;
  setrlimit(RLIMIT_NOFILE, &baixo);
  auto r6 = instalar_pacote(a.inst(), "1.0.6", pacote);
  // Restored before the ASSERT, which may leave the test early and would otherwise pass the low
  // limit on to later tests.
  setrlimit(RLIMIT_NOFILE, &antes);
  ASSERT_TRUE(r6.ok()) << depurar_erro(r6.erro());
  EXPECT_EQ(ler_tudo(a.raiz / "current" / "dados" / "5" / "299"), "x");
}

TEST(Pacote, RecusasDeixamAArvoreIntacta) {
  // The extra entries follow a complete, valid package, so a refusal can only be due to them. It
  // also means the bad entry comes late, after good ones that must leave no trace.
  auto com = [](std::vector<Entrada> extra) {
    auto es = entradas_validas("1.0.4");
    for (auto& e : extra) es.push_back(e);
    return tar_gz(es);
  };
  struct Caso {
    const char* nome;
    std::string pacote;
  } casos[] = {
      {"../", com({{"../fora.txt", 'f', "x", 0644, ""}})},
      {"../ no meio", com({{"extensao/../../fora.txt", 'f', "x", 0644, ""}})},
      {"caminho absoluto", com({{"/tmp/qv-fora.txt", 'f', "x", 0644, ""}})},
      {"link para fora", com({{"share/fora", 'l', "", 0777, "../../../etc/passwd"}})},
      {"link absoluto", com({{"share/fora", 'l', "", 0777, "/etc/passwd"}})},
      {"escrita através de link", com({{"atalho", 'l', "", 0777, "extensao"}, {"atalho/x", 'f', "x", 0644, ""}})},
      {"dispositivo", com({{"zero", 'c', "", 0644, ""}})},
      {"link rígido", com({{"outro", 'h', "", 0644, "quorvel-mail"}})},
      {"entrada repetida", com({{"quorvel-mail", 'f', "outra", 0755, ""}})},
      {"sem lançador", tar_gz({{"extensao/leia.txt", 'f', "ok", 0644, ""}})},
      {"lançador não executável", tar_gz({{"quorvel-mail", 'f', "#!/bin/sh\n", 0644, ""}})},
      {"lançador é link", tar_gz({{"real", 'f', "#!/bin/sh\n", 0755, ""}, {"quorvel-mail", 'l', "", 0777, "real"}})},
      {"não é tar.gz", "isto não é um pacote"},
      {"cortado", tar_gz(entradas_validas("1.0.4")).substr(0, 40)},
  };
  for (const auto& c : casos) {
    // A new tree per row, so something left by one case can't be blamed on the next.
    Arvore a;
    auto r = instalar_pacote(a.inst(), "1.0.4", c.pacote);
    EXPECT_FALSE(r.ok()) << c.nome;
    EXPECT_EQ(fs::read_symlink(a.raiz / "current"), "1.0.3") << c.nome;
    // Neither a 1.0.4 folder nor a temporary one may remain, even when the refusal comes halfway
    // through unpacking.
    EXPECT_EQ(a.nomes(), (std::set<std::string>{"1.0.3", "current"})) << c.nome;
    // This target lies outside the temporary tree, so the Arvore destructor would not clear it
    // away.
    EXPECT_FALSE(fs::exists("/tmp/qv-fora.txt")) << c.nome;
    EXPECT_FALSE(fs::exists(a.raiz.parent_path() / "fora.txt")) << c.nome;
  }
  // Versão que não serve de nome de pasta, e a versão em uso.
  Arvore a;
  // The version becomes a folder name under the root: "../x" would leave it, "current" would
  // collide with the link, and an empty name would mean the root itself. 1.0.3 is well formed but
  // is the version current points to.
  for (const char* v : {"../x", "current", "", ".oculta", "1.0.3"})
    EXPECT_FALSE(instalar_pacote(a.inst(), v, tar_gz(entradas_validas(v))).ok()) << v;
  EXPECT_EQ(ler_tudo(a.raiz / "current" / "quorvel-mail"), "#!/bin/sh\necho 1.0.3\n");
}

TEST(Pacote, DeteccaoDaInstalacao) {
  Arvore a;
  auto i = instalacao_do_executavel((a.raiz / "1.0.3" / "quorvel-mail").string());
  ASSERT_TRUE(i.has_value());
  // The expected side is resolved as well, because the detection returns a path without links and
  // the temporary folder may itself be reached through one.
  EXPECT_EQ(i->raiz, fs::canonical(a.raiz).string());
  // Pasta de build (sem current), versão que não é a de current, outro nome de executável.
  fs::create_directories(a.raiz / "1.0.2");
  // The folder exists under a valid root, but current names 1.0.3, so a program started from here
  // doesn't count as the installed one.
  EXPECT_FALSE(instalacao_do_executavel((a.raiz / "1.0.2" / "quorvel-mail").string()));
  EXPECT_FALSE(instalacao_do_executavel((a.raiz / "1.0.3" / "outro").string()));
  EXPECT_FALSE(instalacao_do_executavel("/usr/bin/quorvel-mail"));
}

// Pacotes legítimos e manifestos: a versão vale pelo arquivo dentro dos bytes assinados;
// links encadeados não saem da pasta, em qualquer ordem de criação.
TEST(Pacote, VersaoDoPacoteELinksEncadeados) {
  auto com = [](std::string versao_no_pacote, std::vector<Entrada> extra, bool sem_arquivo = false) {
    auto es = entradas_validas(versao_no_pacote);
    if (sem_arquivo) es.erase(es.begin() + 1);
    for (auto& e : extra) es.push_back(e);
    return tar_gz(es);
  };
  // l0 -> ., l1 -> l0/.., ..., l11 -> l10/..: cada um, lido sozinho, fica dentro.
  std::vector<Entrada> corrente{{"l0", 'l', "", 0777, "."}};
  for (int i = 1; i <= 11; ++i)
    corrente.push_back({"l" + std::to_string(i), 'l', "", 0777, "l" + std::to_string(i - 1) + "/.."});
  corrente.push_back({"saida", 'l', "", 0777, "l11/etc"});
  struct Caso {
    const char* nome;
    std::string pacote;
    bool instala;
  } casos[] = {
      {"versão do manifesto", com("1.0.4", {}), true},
      {"pacote antigo sob versão maior", com("1.0.2", {}), false},
      {"sem arquivo de versão", com("1.0.4", {}, true), false},
      {"versão sem fim de linha", tar_gz({{"quorvel-mail", 'f', "#!/bin/sh\n", 0755, ""}, {"versao", 'f', "1.0.4", 0644, ""}}),
       true},
      {"arquivo de versão é link",
       tar_gz({{"quorvel-mail", 'f', "#!/bin/sh\n", 0755, ""}, {"v", 'f', "1.0.4\n", 0644, ""}, {"versao", 'l', "", 0777, "v"}}),
       false},
      {"arquivo de versão com mais texto",
       tar_gz({{"quorvel-mail", 'f', "#!/bin/sh\n", 0755, ""}, {"versao", 'f', "1.0.4\n1.0.2\n", 0644, ""}}), false},
      {"a -> ., b -> a/..", com("1.0.4", {{"a", 'l', "", 0777, "."}, {"b", 'l', "", 0777, "a/.."}}), false},
      {"cadeia até a raiz do sistema", com("1.0.4", corrente), false},
      {"escrita através da cadeia",
       com("1.0.4", {{"a", 'l', "", 0777, "."}, {"b", 'l', "", 0777, "a/.."}, {"b/fora.txt", 'f', "x", 0644, ""}}), false},
      {"link criado antes do link por onde passa",
       com("1.0.4", {{"d1/d2/b", 'l', "", 0777, "x/../../.."}, {"d1/d2/x", 'l', "", 0777, ".."}}), false},
      {"laço", com("1.0.4", {{"a", 'l', "", 0777, "b"}, {"b", 'l', "", 0777, "a/x"}}), false},
      {"link por link, dentro",
       com("1.0.4", {{"a", 'l', "", 0777, "extensao"}, {"share/b", 'l', "", 0777, "../a/leia.txt"},
                     {"share/c", 'l', "", 0777, "b"}}),
       true},
  };
  for (const auto& c : casos) {
    Arvore a;
    auto antes = a.vizinhos();
    auto r = instalar_pacote(a.inst(), "1.0.4", c.pacote);
    EXPECT_EQ(a.vizinhos(), antes) << c.nome;
    if (c.instala) {
      EXPECT_TRUE(r.ok()) << c.nome << ": " << (r.ok() ? "" : depurar_erro(r.erro()));
      EXPECT_EQ(fs::read_symlink(a.raiz / "current"), "1.0.4") << c.nome;
      continue;
    }
    EXPECT_FALSE(r.ok()) << c.nome;
    EXPECT_EQ(fs::read_symlink(a.raiz / "current"), "1.0.3") << c.nome;
    EXPECT_EQ(a.nomes(), (std::set<std::string>{"1.0.3", "current"})) << c.nome;
  }
  Arvore a;
  // O último caso: links por links, dentro; o conteúdo chega pela cadeia.
  ASSERT_TRUE(instalar_pacote(a.inst(), "1.0.4", casos[std::size(casos) - 1].pacote).ok());
  EXPECT_EQ(ler_tudo(a.raiz / "current" / "share" / "c"), "ok");
}

// Sobras de instalações mortas ao lado da versão em uso: a próxima instalação as apaga, sem
// tocar nas versões, em current nem no que os links das sobras apontam.
TEST(Pacote, SobrasDeInstalacaoInterrompida) {
  Arvore a;
  fs::path fora = a.raiz.parent_path() / "fora";
  fs::create_directories(fora);
  std::ofstream(fora / "vivo.txt") << "vivo";
  fs::create_directories(a.raiz / ".instalando-a1b2c3" / "extensao");
  std::ofstream(a.raiz / ".instalando-a1b2c3" / "quorvel-mail") << "meio";
  fs::create_directory_symlink(fora, a.raiz / ".instalando-a1b2c3" / "extensao" / "fora");
  fs::create_directory(a.raiz / ".instalando-d4e5f6");
  fs::create_symlink("1.0.9", a.raiz / ".current-99");
  fs::create_symlink("1.0.3", a.raiz / ".current-1234");
  fs::create_directories(a.raiz / "1.0.2");
  std::ofstream(a.raiz / "1.0.2" / "quorvel-mail") << "velha";

  // Outra instalação com a trava: recusada, e nada muda.
  {
    int fd = ::open(a.raiz.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto r = instalar_pacote(a.inst(), "1.0.4", tar_gz(entradas_validas("1.0.4")));
    ::close(fd);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(fs::exists(a.raiz / ".instalando-d4e5f6"));
    EXPECT_EQ(fs::read_symlink(a.raiz / "current"), "1.0.3");
  }

  auto r = instalar_pacote(a.inst(), "1.0.4", tar_gz(entradas_validas("1.0.4")));
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  EXPECT_EQ(a.nomes(), (std::set<std::string>{"1.0.2", "1.0.3", "1.0.4", "current"}));
  EXPECT_EQ(ler_tudo(fora / "vivo.txt"), "vivo");
  EXPECT_EQ(ler_tudo(a.raiz / "1.0.2" / "quorvel-mail"), "velha");
  EXPECT_EQ(ler_tudo(a.raiz / "1.0.3" / "quorvel-mail"), "#!/bin/sh\necho 1.0.3\n");
  // Uma instalação que falha também começa limpando.
  fs::create_directory(a.raiz / ".instalando-0");
  EXPECT_FALSE(instalar_pacote(a.inst(), "1.0.5", "lixo").ok());
  EXPECT_EQ(a.nomes(), (std::set<std::string>{"1.0.2", "1.0.3", "1.0.4", "current"}));
}

// Instalações mortas de verdade (SIGKILL em pontos diferentes): a seguinte não acha sobras.
TEST(Pacote, InstalacoesMortasNaoDeixamSobras) {
  Arvore a;
  auto es = entradas_validas("1.0.5");
  for (int i = 0; i < 400; ++i) es.push_back({"dados/" + std::to_string(i % 9) + "/" + std::to_string(i), 'f', std::string(4096, 'x'), 0644, ""});
  const std::string pacote = tar_gz(es);
  for (int atraso_us : {0, 500, 1000, 2000, 4000, 8000, 16000}) {
    pid_t f = ::fork();
    ASSERT_GE(f, 0);
    if (f == 0) {
      (void)instalar_pacote(a.inst(), "1.0.5", pacote);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(atraso_us));
    ::kill(f, SIGKILL);
    ::waitpid(f, nullptr, 0);
  }
  // Cada instalação apaga as sobras da anterior: fica no máximo a da última morta.
  std::size_t sobras = 0;
  for (const auto& n : a.nomes()) sobras += n.starts_with(".instalando-") || n.starts_with(".current-");
  EXPECT_LE(sobras, 2u);
  auto r = instalar_pacote(a.inst(), "1.0.4", tar_gz(entradas_validas("1.0.4")));
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  for (const auto& n : a.nomes()) EXPECT_TRUE(n == "1.0.3" || n == "1.0.4" || n == "1.0.5" || n == "current") << n;
  EXPECT_EQ(fs::read_symlink(a.raiz / "current"), "1.0.4");
}
