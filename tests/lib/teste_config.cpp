// contas.json: leitura rigorosa e leniente, gravação com bytes exatos, 0600 e troca atômica.
#include "comum/arquivos.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/estado.hpp"

using namespace qv;
namespace fs = std::filesystem;

namespace {

// GoogleTest builds a new fixture for each test, so every test starts in its own empty temporary
// directory and cannot see files left by another.
class Config_ : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char modelo[] = "/tmp/qv-config-XXXXXX";
    ASSERT_NE(mkdtemp(modelo), nullptr);
    pasta = modelo;
    caminho = pasta + "/contas.json";
  }
  // The removal is recursive because tests leave subdirectories, links and temporary files behind.
  void TearDown() override { fs::remove_all(pasta); }

  void escrever(const std::string& p, const std::string& bytes) {
    // Binary mode keeps the bytes untouched, and the stream closes when the function returns, so
    // the content is readable by the next call. Opening truncates, so a rewritten file holds
    // nothing of the previous case.
    std::ofstream f(p, std::ios::binary);
    f << bytes;
  }
  std::string ler(const std::string& p) {
    return qv::teste::ler_tudo(p);
  }
  unsigned modo(const std::string& p) {
    struct stat st {};
    // ASSERT macros need a void function, so EXPECT is used here; if stat fails, the zeroed struct
    // yields mode 0.
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and leaves only the permissions, so the result can be
    // compared directly with 0600.
    return st.st_mode & 07777;
  }

  std::string pasta, caminho;
};

// The two accounts complement each other: the first has an app_id and no mail servers, the second
// has servers and no app_id. Together they show how set, empty and null fields are written.
Config exemplo() {
  Config c;
  Conta q;
  q.id = "c1";
  q.tipo = TipoConta::Quorvel;
  q.email = "ana@quorvel.com.br";
  q.nome = "Ana Ç";
  q.principal = true;
  q.provedor = "quorvel";
  q.autenticacao = Autenticacao::Senha;
  q.app_id = "ap-9";
  q.assinatura = "<p>\"Oi\"</p>\n\t\x01/";
  Conta i;
  i.id = "c2";
  i.tipo = TipoConta::Imap;
  i.email = "bia@gmail.com";
  i.nome = "Bia";
  i.provedor = "gmail";
  i.imap_host = "imap.gmail.com";
  i.imap_porta = 993;
  i.smtp_host = "smtp.gmail.com";
  i.smtp_porta = 465;
  i.usuario = "bia@gmail.com";
  i.autenticacao = Autenticacao::Google;
  c.contas = {q, i};
  c.prefs.tema = "escuro";
  c.prefs.som = false;
  return c;
}

// Bytes exatos do arquivo de exemplo().
const char* const DOURADO = R"({
  "contas": [
    {
      "id": "c1",
      "tipo": "quorvel",
      "email": "ana@quorvel.com.br",
      "nome": "Ana Ç",
      "principal": true,
      "provedor": "quorvel",
      "imap_host": "",
      "imap_porta": 0,
      "smtp_host": "",
      "smtp_porta": 0,
      "usuario": "",
      "autenticacao": "senha",
      "app_id": "ap-9",
      "assinatura": "<p>\"Oi\"</p>\n\t\u0001/"
    },
    {
      "id": "c2",
      "tipo": "imap",
      "email": "bia@gmail.com",
      "nome": "Bia",
      "principal": false,
      "provedor": "gmail",
      "imap_host": "imap.gmail.com",
      "imap_porta": 993,
      "smtp_host": "smtp.gmail.com",
      "smtp_porta": 465,
      "usuario": "bia@gmail.com",
      "autenticacao": "google",
      "app_id": null,
      "assinatura": ""
    }
  ],
  "prefs": {
    "tema": "escuro",
    "imagens": "perguntar",
    "notificacoes": true,
    "atualizar_sozinho": true,
    "segundo_plano": true,
    "som": false
  }
})";

// These are the bytes for a default Config: the empty list stays on one line, and there is no
// newline at the end.
const char* const DOURADO_VAZIO = R"({
  "contas": [],
  "prefs": {
    "tema": "auto",
    "imagens": "perguntar",
    "notificacoes": true,
    "atualizar_sozinho": true,
    "segundo_plano": true,
    "som": true
  }
})";

// Uma conta mínima válida, para montar os casos.
std::string conta(const std::string& extra = "") {
  // The extra text is pasted just before the closing brace, so it must begin with a comma. Because
  // it is raw text, it can also repeat a key or carry invalid bytes, which a JSON library would
  // not let a test build.
  return R"({"id":"x","tipo":"imap","email":"a@b.c","nome":"N","principal":false,"autenticacao":"senha")" + extra +
         "}";
}
// The rest goes after the accounts array, again with its own leading comma.
std::string arquivo(const std::string& contas, const std::string& resto = "") {
  return R"({"contas":[)" + contas + "]" + resto + "}";
}

// Expects the state of a first start: no accounts and default preferences. The case name is
// printed because many cases share these two checks.
void padrao(const Config& c, const std::string& caso) {
  EXPECT_TRUE(c.contas.empty()) << caso;
  EXPECT_EQ(c.prefs, prefs_padrao()) << caso;
}

}  // namespace

TEST_F(Config_, GravaBytesExatosEVoltaIgual) {
  Config c = exemplo();
  ASSERT_TRUE(salvar_config(c, caminho).ok());
  EXPECT_EQ(ler(caminho), DOURADO);
  // The text in memory and the bytes on disk must be the same, so saving adds nothing of its own.
  EXPECT_EQ(serializar_config(c), DOURADO);

  Config lido = ler_config(caminho);
  ASSERT_EQ(lido.contas.size(), 2u);
  // Serializing what was read and comparing bytes covers every field in the file, including those
  // not checked one by one below.
  EXPECT_EQ(serializar_config(lido), DOURADO);
  EXPECT_EQ(lido.contas[0].app_id, std::optional<std::string>("ap-9"));
  EXPECT_FALSE(lido.contas[1].app_id.has_value());
  EXPECT_EQ(lido.prefs.tema, "escuro");
  EXPECT_FALSE(lido.prefs.som);

  // Saving over the longer file must leave no remains of it.
  ASSERT_TRUE(salvar_config(Config{}, caminho).ok());
  EXPECT_EQ(ler(caminho), DOURADO_VAZIO);
}

TEST_F(Config_, ArquivosIlegiveisDaoPrimeiroInicio) {
  // One defect discards the entire file: the good account next to the one with port 65536 is lost
  // as well. Ports must be plain integers, so 443.0 and 4.43e2 fail although both equal 443.
  // Invalid UTF-8 and a lone surrogate count even under an unknown key. Null is refused for
  // provedor. In array form an account has 14 positions, so a fifteenth element is too many.
  struct Caso {
    const char* nome;
    std::string bytes;
  } casos[] = {
      {"vazio", ""},
      {"null", "null"},
      {"sem contas", R"({"prefs":{"tema":"auto","imagens":"perguntar","notificacoes":true,"atualizar_sozinho":true}})"},
      {"contas não é lista", R"({"contas":{}})"},
      {"chave repetida na conta", arquivo(conta(R"(,"id":"y")"))},
      {"chave repetida no topo", R"({"contas":[],"contas":[]})"},
      {"chave repetida em prefs",
       arquivo("", R"(,"prefs":{"tema":"auto","tema":"claro","imagens":"perguntar","notificacoes":true,"atualizar_sozinho":true})")},
      {"porta 70000", arquivo(conta(R"(,"imap_porta":70000)"))},
      {"porta negativa", arquivo(conta(R"(,"smtp_porta":-1)"))},
      {"porta 443.0", arquivo(conta(R"(,"imap_porta":443.0)"))},
      {"porta 4.43e2", arquivo(conta(R"(,"imap_porta":4.43e2)"))},
      {"porta em texto", arquivo(conta(R"(,"imap_porta":"993")"))},
      {"lixo no fim", arquivo("") + "x"},
      {"dois valores", arquivo("") + " {}"},
      {"UTF-8 inválido", arquivo(conta(",\"nome2\":\"\xC3\x28\""))},
      {"BOM", "\xEF\xBB\xBF" + arquivo("")},
      {"comentário", "/* c */" + arquivo("")},
      {"tipo outro", arquivo(R"({"id":"x","tipo":"outro","email":"a@b.c","nome":"N","principal":false,"autenticacao":"senha"})")},
      {"autenticação em maiúsculas",
       arquivo(R"({"id":"x","tipo":"imap","email":"a@b.c","nome":"N","principal":false,"autenticacao":"Senha"})")},
      {"sem id", arquivo(R"({"tipo":"imap","email":"a@b.c","nome":"N","principal":false,"autenticacao":"senha"})")},
      {"provedor null", arquivo(conta(R"(,"provedor":null)"))},
      {"principal em texto",
       arquivo(R"({"id":"x","tipo":"imap","email":"a@b.c","nome":"N","principal":"false","autenticacao":"senha"})")},
      {"app_id número", arquivo(conta(R"(,"app_id":5)"))},
      {"prefs sem tema", arquivo("", R"(,"prefs":{"imagens":"perguntar","notificacoes":true,"atualizar_sozinho":true})")},
      {"segundo_plano null",
       arquivo("", R"(,"prefs":{"tema":"auto","imagens":"perguntar","notificacoes":true,"atualizar_sozinho":true,"segundo_plano":null})")},
      {"uma conta ruim entre boas", arquivo(conta() + "," + conta(R"(,"imap_porta":65536)"))},
      {"conta em array com elemento a mais",
       arquivo(R"(["x","imap","a@b.c","N",false,"","",0,"",0,"","senha",null,"",1])")},
      {"conta em array curto demais", arquivo(R"(["x","imap","a@b.c"])")},
      {"raiz em array com três", R"([[],{"tema":"auto","imagens":"perguntar","notificacoes":true,"atualizar_sozinho":true},1])"},
      {"surrogate solto", arquivo(conta(R"(,"nome2":"\ud800")"))},
  };
  for (const auto& c : casos) {
    escrever(caminho, c.bytes);
    // ler_config returns a Config rather than a result, so a caller cannot tell a damaged file
    // from a first start by the value alone.
    padrao(ler_config(caminho), c.nome);
  }
  // The file has to go first, because a directory cannot be created under a name that is taken.
  fs::remove(caminho);
  padrao(ler_config(caminho), "arquivo ausente");
  fs::create_directory(caminho);
  padrao(ler_config(caminho), "pasta no lugar");
}

TEST_F(Config_, RegrasDeCampoDeArquivosLegiveis) {
  // Chaves desconhecidas, prefs ausente, espaços em volta, portas nas bordas.
  escrever(caminho, " \t\r\n" + arquivo(conta(R"(,"novo":{"a":[1,2]},"imap_porta":0,"smtp_porta":65535)"), R"(,"extra":1)") +
                        "\n ");
  // Unknown keys are tolerated at both levels, unlike repeated ones. Ports 0 and 65535 are the two
  // ends of the accepted range.
  Config c = ler_config(caminho);
  ASSERT_EQ(c.contas.size(), 1u);
  EXPECT_EQ(c.contas[0].smtp_porta, 65535);
  EXPECT_EQ(c.contas[0].provedor, "");
  EXPECT_FALSE(c.contas[0].app_id.has_value());
  EXPECT_EQ(c.prefs, prefs_padrao());

  // Prefs sem segundo_plano e som: os dois verdadeiros; textos fora da lista passam na leitura.
  escrever(caminho, arquivo(conta(R"(,"app_id":null)"),
                            R"(,"prefs":{"tema":"Roxo","imagens":"sempre","notificacoes":false,"atualizar_sozinho":false})"));
  c = ler_config(caminho);
  ASSERT_EQ(c.contas.size(), 1u);
  // Reading checks that tema is present and is text, not that its value is a known one.
  EXPECT_EQ(c.prefs.tema, "Roxo");
  EXPECT_FALSE(c.prefs.notificacoes);
  EXPECT_TRUE(c.prefs.segundo_plano);
  EXPECT_TRUE(c.prefs.som);

  // Registros em array, por posição, com os últimos campos ausentes.
  escrever(caminho, R"([[["x","quorvel","a@b.c","N",true,"quorvel","h",993,"",0,"","microsoft"]],["claro","sempre",true,false,false]])");
  // The account array stops after 12 of its 14 positions, so app_id and assinatura take their
  // defaults. The preferences array has five values, and the missing sixth, som, becomes true.
  c = ler_config(caminho);
  ASSERT_EQ(c.contas.size(), 1u);
  EXPECT_EQ(c.contas[0].tipo, TipoConta::Quorvel);
  EXPECT_EQ(c.contas[0].imap_porta, 993);
  EXPECT_EQ(c.contas[0].autenticacao, Autenticacao::Microsoft);
  EXPECT_FALSE(c.contas[0].app_id.has_value());
  EXPECT_EQ(c.prefs.tema, "claro");
  EXPECT_FALSE(c.prefs.segundo_plano);
  EXPECT_TRUE(c.prefs.som);
}

TEST_F(Config_, LerPrefsDaPagina) {
  // Unlike ler_config, these readers report failure instead of falling back to defaults. Leaving
  // out segundo_plano is fine and means true, but tema is required.
  auto p = ler_prefs(nlohmann::json::parse(R"({"tema":"claro","imagens":"sempre","notificacoes":true,"atualizar_sozinho":true})"));
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->segundo_plano);
  EXPECT_FALSE(ler_prefs(nlohmann::json::parse(R"({"imagens":"sempre","notificacoes":true,"atualizar_sozinho":true})")).ok());
  EXPECT_FALSE(ler_prefs(nlohmann::json::parse(R"("auto")")).ok());
  EXPECT_FALSE(ler_contas(nlohmann::json::parse(R"({})")).ok());
}

TEST_F(Config_, SalvarCriaPastasEDeixa0600) {
  // Neither "a" nor "b" exists yet, so the save has to create both levels.
  std::string fundo = pasta + "/a/b/contas.json";
  ASSERT_TRUE(salvar_config(exemplo(), fundo).ok());
  EXPECT_EQ(modo(fundo), 0600u);
  EXPECT_EQ(ler_config(fundo).contas.size(), 2u);

  escrever(caminho, "{}");
  // The mode is set explicitly so the case does not depend on the umask. Replacing the file must
  // tighten 0644 to 0600 rather than inherit it.
  ASSERT_EQ(::chmod(caminho.c_str(), 0644), 0);
  ASSERT_TRUE(salvar_config(exemplo(), caminho).ok());
  EXPECT_EQ(modo(caminho), 0600u);
  // The temporary file becomes the final one, so nothing may be left under its name.
  EXPECT_FALSE(fs::exists(pasta + "/contas.json.tmp"));
}

TEST_F(Config_, FalhaNaGravacaoDeixaOArquivoAntigo) {
  ASSERT_TRUE(salvar_config(exemplo(), caminho).ok());
  // A directory occupying the temporary name makes the save fail before the real file is touched,
  // so the old content survives whole.
  fs::create_directory(pasta + "/contas.json.tmp");
  auto r = salvar_config(Config{}, caminho);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(exibir_erro(r.erro()), "Falha de leitura ou gravação no computador.");
  EXPECT_EQ(ler(caminho), DOURADO);

  // Um arquivo no lugar da pasta (ENOTDIR).
  escrever(pasta + "/bloqueio", "x");
  r = salvar_config(Config{}, pasta + "/bloqueio/sub/contas.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(exibir_erro(r.erro()), "Falha de leitura ou gravação no computador.");
}

TEST_F(Config_, TemporarioTrocaAExtensao) {
  // The last extension is replaced by .json.tmp, so cfg.txt uses cfg.json.tmp; a name without one,
  // such as dados, simply gets it appended. The leading dot of .oculto does not start an
  // extension.
  struct Caso {
    const char* arquivo;
    const char* temporario;
  } casos[] = {{"contas.json", "contas.json.tmp"}, {"cfg.txt", "cfg.json.tmp"}, {"dados", "dados.json.tmp"},
               {".oculto", ".oculto.json.tmp"}};
  for (const auto& c : casos) {
    // Blocking the expected name reveals which one is used: the save can only fail if it really
    // goes through that path. Once the directory is removed, the same save works.
    fs::create_directory(pasta + "/" + c.temporario);
    EXPECT_FALSE(salvar_config(Config{}, pasta + "/" + c.arquivo).ok()) << c.arquivo;
    EXPECT_FALSE(fs::exists(pasta + "/" + c.arquivo)) << c.arquivo;
    fs::remove(pasta + "/" + c.temporario);
    EXPECT_TRUE(salvar_config(Config{}, pasta + "/" + c.arquivo).ok()) << c.arquivo;
  }
}

TEST_F(Config_, LinkNoLugarDoTemporarioNaoEhSeguido) {
  std::string vitima = pasta + "/vitima";
  escrever(vitima, "intacto");
  // Writing through this link would overwrite vitima, and renaming the link itself would leave a
  // link at the final path. The checks below rule out both.
  fs::create_symlink(vitima, pasta + "/contas.json.tmp");
  ASSERT_TRUE(salvar_config(exemplo(), caminho).ok());
  EXPECT_EQ(ler(vitima), "intacto");
  EXPECT_FALSE(fs::is_symlink(caminho));
  EXPECT_EQ(ler(caminho), DOURADO);
}

TEST_F(Config_, ArquivoIlegivelFicaGuardadoAntesDoPrimeiroSalvamento) {
  // 70000 is above the 65535 limit, so the file is well-formed JSON that is still refused.
  const std::string ruim = arquivo(conta(R"(,"imap_porta":70000)"));
  escrever(caminho, ruim);
  padrao(ler_config(caminho), "ruim");
  ASSERT_TRUE(salvar_config(exemplo(), caminho).ok());
  // The rejected bytes are kept beside the file before being replaced, so accounts that could not
  // be read are not lost. The copy gets 0600 as well, because it holds the same kind of data.
  EXPECT_EQ(ler(caminho + ".invalido"), ruim);
  EXPECT_EQ(modo(caminho + ".invalido"), 0600u);
  EXPECT_EQ(ler(caminho), DOURADO);

  // Um arquivo bom não gera cópia nova.
  fs::remove(caminho + ".invalido");
  // The current file was written by the save above and can be read, so overwriting it must not
  // produce a copy. Removing the earlier one first is what makes the check meaningful.
  ASSERT_TRUE(salvar_config(Config{}, caminho).ok());
  EXPECT_FALSE(fs::exists(caminho + ".invalido"));
}

TEST(Contas, BuscaExataEConta) {
  auto e = std::make_shared<Estado>();
  e->config.sem_trava() = exemplo();
  auto c = conta_por_id(*e, "c2");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->email, "bia@gmail.com");
  // The lookup hands back a copy, so changing it leaves the stored configuration alone.
  c->email = "mudou";
  EXPECT_EQ(e->config.sem_trava().contas[1].email, "bia@gmail.com");

  // The id must match exactly: a different case, a trailing space and an empty string are all
  // treated as unknown.
  for (const char* id : {"C2", "c2 ", "", "c3"}) {
    auto r = conta_por_id(*e, id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(exibir_erro(r.erro()), "Conta não encontrada.");
  }

  std::vector<Conta> lista = exemplo().contas;
  // With a duplicated id the first entry wins. buscar_conta returns a pointer into the list it was
  // given, so that list must outlive the result.
  lista[1].id = "c1";
  auto p = buscar_conta(lista, "c1");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, &lista[0]);

  // The global state can be set only once: the second attempt returns false and the first value
  // stays. This check needs to run before anything else in the same process sets it.
  EXPECT_EQ(estado_global(), nullptr);
  EXPECT_TRUE(definir_estado_global(e));
  EXPECT_FALSE(definir_estado_global(std::make_shared<Estado>()));
  EXPECT_EQ(estado_global(), e.get());
}

TEST_F(Config_, TextoInvalidoNaMemoriaNaoEstragaOArquivo) {
  Config c = exemplo();
  // The byte 0xFF never occurs in valid UTF-8, yet the save still succeeds.
  c.contas[1].nome = "Bi\xFF";
  ASSERT_TRUE(salvar_config(c, caminho).ok());
  Config lido = ler_config(caminho);
  ASSERT_EQ(lido.contas.size(), 2u);
  // The bad byte is written as U+FFFD, the bytes EF BF BD. Written as it was, it would make the
  // strict reader refuse the file, and both accounts would disappear at the next start.
  EXPECT_EQ(lido.contas[1].nome, "Bi\xEF\xBF\xBD");
}
