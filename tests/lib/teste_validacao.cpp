// Regras de validação e gravação de arquivos novos em Downloads.
#include "comum/arquivos.hpp"
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <ctime>
#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/ambiente.hpp"
#include "lib/arquivos.hpp"
#include "lib/validacao.hpp"

using namespace qv;
namespace fs = std::filesystem;

namespace {

std::string repetir(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Each test gets a fresh directory and the whole tree is removed afterwards, so names taken in one
// test cannot shift the numbering expected in another.
class Pasta : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so this must be a writable array and not a pointer
    // to a literal.
    char modelo[] = "/tmp/qv-valid-XXXXXX";
    ASSERT_NE(mkdtemp(modelo), nullptr);
    pasta = modelo;
  }
  void TearDown() override { fs::remove_all(pasta); }
  // The stream closes on return, so the content is on disk before the next call looks at the
  // folder. An existing file of that name is truncated.
  void criar(const std::string& nome, const std::string& bytes = "x") {
    std::ofstream f(pasta + "/" + nome, std::ios::binary);
    f << bytes;
  }
  std::string ler(const std::string& p) {
    return qv::teste::ler_tudo(p);
  }
  // Checks that the proposed path lies directly under the test folder, then strips that prefix so
  // the tables can hold bare names.
  std::string nome(std::string_view sugestao) {
    std::string p = nome_unico(pasta, sugestao);
    EXPECT_EQ(p.rfind(pasta + "/", 0), 0u) << p;
    return p.substr(pasta.size() + 1);
  }
  std::string pasta;
};

}  // namespace

TEST(Validacao, EmailValido) {
  // The length limit counts bytes after trimming: 248 + 6 for "@x.com" makes 254 and passes, 249
  // makes 255 and fails, and the last row passes because its four outer spaces are not counted.
  // Blanks are accepted around the address but not inside it.
  struct Caso {
    std::string email;
    bool ok;
  } casos[] = {
      {"ana@x.com", true},
      {"  ana@x.com\t\u00A0", true},
      {"ANA+tag@sub.x.com.br", true},
      {"ção@domínio.br", true},
      {"a@b.c", true},
      {"ana @x.com", false},
      {"ana\t@x.com", false},
      {"an\"a@x.com", false},
      {"<ana@x.com>", false},
      {"ana@x\u2003.com", false},
      {"ana@x.com\x7f", false},
      {"a@b@x.com", false},
      {"anax.com", false},
      {"@x.com", false},
      {"ana@xcom", false},
      {"ana@.x.com", false},
      {"ana@x.com.", false},
      {"", false},
      {repetir("a", 248) + "@x.com", true},   // 254 bytes
      {repetir("a", 249) + "@x.com", false},  // 255 bytes
      {"  " + repetir("a", 248) + "@x.com  ", true},
  };
  for (const auto& c : casos) EXPECT_EQ(email_valido(c.email), c.ok) << c.email;
  EXPECT_FALSE(tem_caractere_proibido("abc-é"));
  EXPECT_TRUE(tem_caractere_proibido(std::string("a\0b", 3)));
  // U+0085 is a control character stored as the bytes C2 85, so a test for ASCII control bytes
  // alone would miss it.
  EXPECT_TRUE(tem_caractere_proibido("a\u0085"));
}

TEST(Validacao, ProximoEnderecoValido) {
  std::vector<std::string> lista = {"ruim", "  ANA@X.COM ", "", "<b@x.com>", "ÉVA@X.COM", "c@x"};
  // The caller keeps this cursor between calls. The first call skips "ruim" and stops after index
  // 1, the second skips two entries and takes index 4, and the third rejects "c@x" for lack of a
  // dot and leaves the cursor at 6. Addresses come back trimmed and in lower case, accents
  // included.
  std::size_t pos = 0;
  EXPECT_EQ(proximo_endereco_valido(lista, pos), std::optional<std::string>("ana@x.com"));
  EXPECT_EQ(proximo_endereco_valido(lista, pos), std::optional<std::string>("éva@x.com"));
  EXPECT_EQ(proximo_endereco_valido(lista, pos), std::nullopt);
  EXPECT_EQ(pos, lista.size());
}

TEST(Validacao, NovaConta) {
  auto conta = [](std::string email, bool principal = false) {
    Conta c;
    c.email = std::move(email);
    c.principal = principal;
    return c;
  };
  // Turns success into an empty string, so one comparison covers both the outcome and the exact
  // message.
  auto texto = [](const Vazio& v) { return v.ok() ? std::string() : exibir_erro(v.erro()); };
  std::vector<Conta> lista;
  EXPECT_EQ(texto(validar_nova_conta(lista, true, "a@x.com")),
            "Conecte primeiro a sua caixa do Quorvel Mail. As outras contas entram depois.");
  // The same empty list is accepted once the flag is false; with the flag true, a principal
  // account has to be in the list first, as added below.
  EXPECT_TRUE(validar_nova_conta(lista, false, "a@x.com").ok());
  lista.push_back(conta("Ana@Quorvel.com.br", true));
  EXPECT_TRUE(validar_nova_conta(lista, true, "b@x.com").ok());
  EXPECT_EQ(texto(validar_nova_conta(lista, true, "ana@quorvel.COM.br")), "Esta conta já está conectada.");
  lista.push_back(conta("Éva@x.com"));
  EXPECT_TRUE(validar_nova_conta(lista, true, "éva@x.com").ok());  // só ASCII sem caixa
  while (lista.size() < 12) lista.push_back(conta("c" + std::to_string(lista.size()) + "@x.com"));
  EXPECT_EQ(texto(validar_nova_conta(lista, true, "novo@x.com")), "Limite de 12 contas no app.");
  // A duplicada vem antes do limite.
  EXPECT_EQ(texto(validar_nova_conta(lista, true, "C5@X.COM")), "Esta conta já está conectada.");
}

TEST(Validacao, OAuthSmtpEIdentificadores) {
  EXPECT_FALSE(oauth_disponivel("google"));
  EXPECT_FALSE(oauth_disponivel("microsoft"));
  EXPECT_FALSE(oauth_disponivel("yahoo"));

  // A success passes through untouched; the failure given next comes back with wording that names
  // the outgoing server.
  EXPECT_TRUE(erro_smtp_host(Vazio{}).ok());
  auto r = erro_smtp_host(Vazio{Erro::msg("Servidor inválido.")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(exibir_erro(r.erro()), "Servidor de saída (SMTP) inválido.");

  // Both ends of the accepted length, 1 and 128, and the accepted alphabet: ASCII letters, digits,
  // hyphen and underscore.
  for (const std::string& id : {std::string("a"), std::string("Ab-9_z"), repetir("x", 128)}) {
    auto v = validar_id(id);
    ASSERT_TRUE(v.ok()) << id;
    EXPECT_EQ(*v, id);
  }
  for (const std::string& id : {std::string(""), repetir("x", 129), std::string("a.b"), std::string("a b"),
                                std::string("ação"), std::string("a/b"), std::string("a\0b", 3)}) {
    auto v = validar_id(id);
    ASSERT_FALSE(v.ok()) << id;
    EXPECT_EQ(exibir_erro(v.erro()), "Identificador inválido.");
  }
}

TEST(Validacao, NomeDoArquivo) {
  // A trailing slash or "." is ignored, so the name before it is used. The root, an empty path and
  // a path ending in ".." have no name, and an invalid byte is replaced by U+FFFD.
  struct Caso {
    const char* caminho;
    std::optional<std::string> nome;
  } casos[] = {{"/a/b/c.txt", "c.txt"}, {"c.txt", "c.txt"}, {"/a/b/", "b"}, {"/a/b/.", "b"},
               {"/", std::nullopt},     {"", std::nullopt},  {"/a/..", std::nullopt}, {"/a/\xFF", "\xEF\xBF\xBD"}};
  for (const auto& c : casos) EXPECT_EQ(nome_do_arquivo(c.caminho), c.nome) << c.caminho;
  EXPECT_EQ(valor_texto("oi").dump(), "\"oi\"");
}

TEST_F(Pasta, NomeUnicoLimpaONome) {
  // Two limits apply together, 180 characters and 200 bytes. The run of "a" stops at 180
  // characters and loses its extension with the rest; "é" stops at 100 because 100 × 2 = 200
  // bytes; "€" stops at 66, since a 67th would need 201 bytes. Windows device names get a prefix
  // even when an extension follows, but "console" and "com10" are not device names.
  struct Caso {
    std::string sugestao, nome;
  } casos[] = {
      {"relatorio.pdf", "relatorio.pdf"},
      {"a/b\\c:d*e?f\"g<h>i|j.txt", "abcdefghij.txt"},
      {"x\u202Egnp.exe", "xgnp.exe"},
      {"\u061Ca\u200Eb\u200Fc\u2066d\u2069", "abcd"},
      {"li\nnha\x7f\u0085.txt", "linha.txt"},
      {"/:*?\"<>|", "arquivo"},
      {" . . ", "arquivo"},
      {"", "arquivo"},
      {".bashrc", "arquivo"},
      {"  nome. . .", "nome"},
      {"\u3000nome\u00A0", "nome"},
      {"con", "arquivo-con"},
      {"Com7.tar.gz", "arquivo-Com7.tar.gz"},
      {"lpt9", "arquivo-lpt9"},
      {"LPT¹.txt", "arquivo-LPT¹.txt"},
      {"aux.c", "arquivo-aux.c"},
      {"console.txt", "console.txt"},
      {"com10.txt", "com10.txt"},
      {repetir("a", 300) + ".pdf", repetir("a", 180)},
      {repetir("é", 150), repetir("é", 100)},   // 200 bytes
      {repetir("€", 100), repetir("€", 66)},    // 198 bytes, sem partir caractere
  };
  // Several rows expect the same "arquivo" with no number, which works because nome_unico picks a
  // name without creating the file.
  for (const auto& c : casos) EXPECT_EQ(nome(c.sugestao), c.nome) << c.sugestao;
}

TEST_F(Pasta, NomeUnicoNumeraONomeTomado) {
  criar("foto.tar.gz");
  // The number goes before the last dot only, so the stem here is "foto.tar". Counting starts at 2
  // and takes the first free number.
  EXPECT_EQ(nome("foto.tar.gz"), "foto.tar (2).gz");
  criar("foto.tar (2).gz");
  EXPECT_EQ(nome("foto.tar.gz"), "foto.tar (3).gz");
  criar("LEIAME");
  EXPECT_EQ(nome("LEIAME"), "LEIAME (2)");
  criar("arquivo");
  // Cleaning comes before the lookup: ".oculto" turns into "arquivo", and it is that name which is
  // found taken.
  EXPECT_EQ(nome(".oculto"), "arquivo (2)");
  // Link quebrado e pasta também tomam o nome.
  fs::create_symlink(pasta + "/nao-existe", pasta + "/link.txt");
  // A check that follows links would report this name as free, because the target does not exist.
  EXPECT_EQ(nome("link.txt"), "link (2).txt");
  fs::create_directory(pasta + "/dir.d");
  EXPECT_EQ(nome("dir.d"), "dir (2).d");

  // Todos de 2 a 999 tomados: radical, "-", UUID, extensão.
  criar("x.bin");
  for (int n = 2; n <= 999; ++n) criar("x (" + std::to_string(n) + ").bin");
  std::string u = nome("x.bin");
  ASSERT_EQ(u.size(), std::string("x-").size() + 36 + 4) << u;
  EXPECT_EQ(u.substr(0, 2), "x-");
  EXPECT_EQ(u.substr(u.size() - 4), ".bin");
  // Two characters of "x-" precede the UUID, and its index 14, after 8 + 1 + 4 + 1 characters, is
  // the version digit: 4 means random.
  EXPECT_EQ(u[2 + 14], '4');
}

TEST_F(Pasta, SalvarNuncaSubstitui) {
  ::umask(022);
  criar("doc.txt", "antigo");
  auto r = salvar_em_downloads(pasta, "doc.txt", std::string_view("novo"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, pasta + "/doc (2).txt");
  EXPECT_EQ(ler(pasta + "/doc.txt"), "antigo");
  EXPECT_EQ(ler(*r), "novo");
  struct stat st {};
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  // 0644 is what a umask of 022 leaves of 0666; the test fixes the umask first so the expected
  // mode does not depend on the user's shell.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // O alvo de um link quebrado não é criado.
  fs::create_symlink(pasta + "/alvo", pasta + "/l.txt");
  r = salvar_em_downloads(pasta, "l.txt", std::vector<std::uint8_t>{1, 2});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, pasta + "/l (2).txt");
  EXPECT_FALSE(fs::exists(pasta + "/alvo"));

  auto e = salvar_em_downloads(pasta + "/nao-existe", "a.txt", std::string_view("x"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(exibir_erro(e.erro()), "Falha de leitura ou gravação no computador.");
}

TEST_F(Pasta, SalvamentosSimultaneosDoMesmoNome) {
  constexpr int N = 8;
  std::vector<std::thread> t;
  // Slots start as errors, so a thread that stored nothing would fail the check. Each thread
  // writes only its own slot, hence no lock, and the results are read after the joins.
  std::vector<Resultado<std::string>> r(N, Resultado<std::string>(Erro::rede()));
  for (int i = 0; i < N; ++i)
    t.emplace_back([&, i] { r[i] = salvar_em_downloads(pasta, "igual.txt", "conteudo " + std::to_string(i)); });
  for (auto& x : t) x.join();
  std::set<std::string> caminhos;
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(r[i].ok()) << i;
    caminhos.insert(*r[i]);
    EXPECT_EQ(ler(*r[i]), "conteudo " + std::to_string(i));
  }
  // Eight distinct paths, each with its own thread's content, show that no save took over a name
  // another had just claimed.
  EXPECT_EQ(caminhos.size(), static_cast<std::size_t>(N));
  EXPECT_TRUE(caminhos.count(pasta + "/igual.txt"));
}

TEST_F(Pasta, VinteNomesTomadosDesistem) {
  // UUID fixo e já tomado: cada tentativa acha o nome ocupado na criação.
  const Ambiente antes = ambiente();
  // Only the UUID source is replaced; the rest of the environment keeps working as before.
  Ambiente a = antes;
  int pedidos = 0;
  a.uuid = [&pedidos] {
    ++pedidos;
    return std::string("00000000-0000-4000-8000-000000000000");
  };
  definir_ambiente(a);
  criar("x.bin");
  for (int n = 2; n <= 999; ++n) criar("x (" + std::to_string(n) + ").bin");
  criar("x-00000000-0000-4000-8000-000000000000.bin", "antigo");
  auto r = salvar_em_downloads(pasta, "x.bin", std::string_view("novo"));
  // Restored before the assertions: a failing ASSERT returns at once and would leave the global
  // environment holding a lambda that refers to a dead local counter.
  definir_ambiente(antes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(exibir_erro(r.erro()), "Não foi possível salvar o arquivo.");
  // Each attempt asks for a new UUID, gets the same taken name and tries again, until the
  // twentieth ends the save.
  EXPECT_EQ(pedidos, 20);
  EXPECT_EQ(ler(pasta + "/x-00000000-0000-4000-8000-000000000000.bin"), "antigo");
}

TEST_F(Pasta, GravacaoQueFalhaApagaOArquivoNovo) {
  // Limite de tamanho de arquivo faz a escrita falhar com EFBIG.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit antes {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &antes), 0);
  rlimit curto = antes;
  curto.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &curto), 0);
  auto r = salvar_em_downloads(pasta, "grande.bin", std::string(4096, 'x'));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &antes), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(exibir_erro(r.erro()), "Falha de leitura ou gravação no computador.");
  EXPECT_FALSE(fs::exists(pasta + "/grande.bin"));
  EXPECT_TRUE(fs::is_empty(pasta)) << "sobrou o temporário";
}

// O temporário só ganha o nome no fim, sem substituir o que apareceu no meio tempo; os
// temporários deixados por uma execução anterior saem, e nada mais.
TEST_F(Pasta, TemporarioGanhaONomeSoNoFimELimpezaSoDosNossos) {
  auto t = criar_parcial(pasta);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(fs::path(t->caminho).filename().string().rfind(std::string(PREFIXO_PARCIAL), 0), 0u);
  ASSERT_TRUE(escrever_tudo(t->fd, "completo"));
  ::close(t->fd);
  criar("rel.pdf", "apareceu antes");
  auto r = publicar_parcial(pasta, t->caminho, "rel.pdf");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, pasta + "/rel (2).pdf");
  EXPECT_EQ(ler(*r), "completo");
  EXPECT_EQ(ler(pasta + "/rel.pdf"), "apareceu antes");
  EXPECT_FALSE(fs::exists(t->caminho));

  // Restos de antes: os nossos saem; outros ocultos, uma pasta e um link com o prefixo ficam.
  std::string p = std::string(PREFIXO_PARCIAL);
  criar(p + "0123abcd", "meio");
  criar(p + "ffff", "");
  criar(".outro-oculto", "fica");
  fs::create_directory(pasta + "/" + p + "pasta");
  criar("alvo.txt", "alvo");
  fs::create_symlink(pasta + "/alvo.txt", pasta + "/" + p + "link");
  // Um temporário desta execução (depois do início) também fica.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  timespec inicio{};
  ::clock_gettime(CLOCK_REALTIME, &inicio);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  criar(p + "novo", "baixando");
  limpar_parciais(pasta, inicio);
  std::set<std::string> sobra;
  for (const auto& e : fs::directory_iterator(pasta)) sobra.insert(e.path().filename().string());
  EXPECT_EQ(sobra, (std::set<std::string>{"rel.pdf", "rel (2).pdf", ".outro-oculto", p + "pasta", "alvo.txt",
                                          p + "link", p + "novo"}));
}
