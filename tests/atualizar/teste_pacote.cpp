// Instalação por usuário numa árvore temporária: a versão nova entra e current troca; um
// pacote perigoso ou incompleto é recusado e a árvore fica como estava.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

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
  // Lives one level below the temporary folder, so the parent belongs to this test alone and can
  // be searched for escaped files, then removed whole.
  fs::path raiz;
  Arvore() {
    char m[] = "/tmp/qv-instalacao-XXXXXX";
    raiz = fs::path(mkdtemp(m)) / "quorvel-mail";
    fs::create_directories(raiz / "1.0.3");
    std::ofstream(raiz / "1.0.3" / "quorvel-mail") << "#!/bin/sh\necho 1.0.3\n";
    // A file created through ofstream has no execute bit, so the launcher gets it here.
    fs::permissions(raiz / "1.0.3" / "quorvel-mail", fs::perms::owner_all);
    fs::create_directory_symlink("1.0.3", raiz / "current");
  }
  ~Arvore() {
    std::error_code ec;
    fs::remove_all(raiz.parent_path(), ec);
  }
  InstalacaoUsuario inst() const { return {raiz.string()}; }
  // Nomes na raiz, para ver que nada sobrou.
  std::set<std::string> nomes() const {
    // A set drops the directory order, which the system doesn't promise. Comparing it whole also
    // catches a leftover whose name nobody foresaw.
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
