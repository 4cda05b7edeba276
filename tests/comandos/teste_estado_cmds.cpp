// Comandos de estado, preferências, assinatura, link e revelar, com um contas.json real.
#include "comum/arquivos.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "chamar.hpp"
#include "comum/casa.hpp"
#include "comandos/estado_cmds.hpp"
#include "lib/shell.hpp"
#include "qv/configuracao.hpp"

using namespace qv;
using teste::chamar;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A pasta Downloads é $HOME/Downloads (sem user-dirs.dirs).
const qv::teste::CasaTemporaria CASA("qv-casa");

// Área de trabalho falsa: guarda o que foi aberto ou revelado.
struct ShellFalso : Shell {
  // Both lists are filled before `falhar` is looked at, so a call that is told to fail is still
  // recorded.
  std::vector<std::string> abertos, revelados;
  // Set by a test to make the next calls fail. The text "falhou" is not expected in any reply: the
  // commands answer with their own message.
  bool falhar = false;
  void emitir(const std::string&, const nlohmann::json&) override {}
  Vazio abrir_fora(const std::string& url) override {
    abertos.push_back(url);
    if (falhar) return Erro::msg("falhou");
    return {};
  }
  Vazio revelar(const std::string& caminho) override {
    revelados.push_back(caminho);
    if (falhar) return Erro::msg("falhou");
    return {};
  }
  bool janela_visivel_e_focada() override { return false; }
};

std::string ler(const fs::path& p) {
  return qv::teste::ler_tudo(p);
}

// Name and signature are derived from the id, so a test can tell which account was returned: `g1`
// gives "<p>assinatura g1</p>". The servers are the same for both account types; only `provedor`
// follows the type.
Conta conta(const std::string& id, TipoConta t, const std::string& email, bool principal) {
  Conta c;
  c.id = id;
  c.tipo = t;
  c.email = email;
  c.nome = "Nome " + id;
  c.principal = principal;
  c.provedor = t == TipoConta::Quorvel ? "quorvel" : "gmail";
  c.imap_host = "imap.gmail.com";
  c.imap_porta = 993;
  c.smtp_host = "smtp.gmail.com";
  c.smtp_porta = 465;
  c.usuario = email;
  c.assinatura = "<p>assinatura " + id + "</p>";
  return c;
}

// Gives each test its own temporary folder, state and fake desktop. Accounts are not created by
// default; a test that needs them calls `com_contas` first.
class ComandosEstado : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char modelo[] = "/tmp/qv-cmd-XXXXXX";
    pasta = mkdtemp(modelo);
    e = std::make_shared<Estado>();
    e->caminho_config = (pasta / "contas.json").string();
    // Registers the address of a fixture member, so TearDown must unregister it before the fixture
    // is destroyed.
    definir_shell(&sh);
  }
  void TearDown() override {
    definir_shell(nullptr);
    fs::remove_all(pasta);
  }
  // Fills memory and disk with the same two accounts, so a test can compare the file before and
  // after a command. `q1` is the main account and `g1` a plain IMAP one.
  void com_contas() {
    auto& c = e->config.sem_trava();
    c.contas = {conta("q1", TipoConta::Quorvel, "eu@quorvel.com.br", true), conta("g1", TipoConta::Imap, "eu@gmail.com", false)};
    ASSERT_TRUE(salvar_config(c, e->caminho_config).ok());
  }
  fs::path pasta;
  std::shared_ptr<Estado> e;
  ShellFalso sh;
};

}  // namespace

TEST_F(ComandosEstado, EstadoSemContas) {
  auto r = chamar(e, "estado", json::object());
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.sincrona);
  const json& v = r.valor;
  // A `json` object iterates in key order, hence the alphabetical list. Comparing the whole list
  // makes an added or removed field fail here.
  std::vector<std::string> chaves;
  for (auto it = v.begin(); it != v.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"atualizacao", "contas", "oauth", "prefs", "provedores", "so", "versao"}));
  EXPECT_EQ(v["versao"], "1.0.3");
  EXPECT_EQ(v["contas"], json::array());
  EXPECT_TRUE(v["atualizacao"].is_null());
  EXPECT_EQ(v["so"], "linux");
  EXPECT_EQ(v["oauth"], (json{{"google", false}, {"microsoft", false}}));
  EXPECT_EQ(v["prefs"], (json{{"tema", "auto"}, {"imagens", "perguntar"}, {"notificacoes", true},
                              {"atualizar_sozinho", true}, {"segundo_plano", true}, {"som", true}}));
  const json& p = v["provedores"];
  // Has to stop the test on a wrong size, because indexing a const array beyond its end is
  // undefined.
  ASSERT_EQ(p.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& x : p) ids.push_back(x["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"gmail", "outlook", "icloud", "yahoo", "outro"}));
  EXPECT_EQ(p[4], (json{{"id", "outro"}, {"nome", "Outro (IMAP)"}, {"imap", {"", 993}}, {"smtp", {"", 465}},
                        {"oauth", ""}, {"dica", "Servidores e portas que o seu provedor informa. Só conexões com TLS."}}));
  EXPECT_EQ(p[0]["oauth"], "google");
  EXPECT_EQ(p[0]["imap"][1], 993);
  EXPECT_EQ(p[1]["smtp"][1], 587);
  EXPECT_EQ(p[1]["dica"], "Você entra pela página da Microsoft; o app nunca vê a sua senha.");
}

TEST_F(ComandosEstado, EstadoComContasEAtualizacao) {
  com_contas();
  // Only the version of the downloaded update should reach the page; the reply carries the plain
  // string "1.1.0".
  e->atualizacao_pendente.com([](auto& a) { a = AtualizacaoBaixada{"1.1.0", "notas", {}, {1, 2}}; });
  auto r = chamar(e, "estado");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.valor["atualizacao"], "1.1.0");
  ASSERT_EQ(r.valor["contas"].size(), 2u);
  // Compares the whole object, so servers, user name and signature must stay out of the reply.
  EXPECT_EQ(r.valor["contas"][0], (json{{"id", "q1"}, {"tipo", "quorvel"}, {"email", "eu@quorvel.com.br"},
                                        {"nome", "Nome q1"}, {"principal", true}, {"provedor", "quorvel"}}));
  EXPECT_EQ(r.valor["contas"][1]["tipo"], "imap");
  EXPECT_FALSE(r.valor["contas"][1].contains("assinatura"));
}

TEST_F(ComandosEstado, PrefsSalvar) {
  com_contas();
  const std::string antes = ler(e->caminho_config);
  // Each object has one bad value and one good one, so both fields are shown to be checked
  // separately: "Auto" fails on letter case, "nunca" is not an accepted choice for `imagens`.
  for (json ruim : {json{{"tema", "Auto"}, {"imagens", "sempre"}}, json{{"tema", "claro"}, {"imagens", "nunca"}}}) {
    // These two fields are required. Without them the call would stop at "missing field" and never
    // reach the check of the values.
    ruim["notificacoes"] = false;
    ruim["atualizar_sozinho"] = false;
    auto r = chamar(e, "prefs_salvar", {{"prefs", ruim}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.valor, json("Preferência inválida."));
  }
  // A refused change must leave no trace, neither in memory nor in the bytes of the file.
  EXPECT_EQ(e->config.sem_trava().prefs, Prefs{});
  EXPECT_EQ(ler(e->caminho_config), antes);

  // `segundo_plano` is left out on purpose: it is optional and must come back as true, while the
  // explicit false for `som` must be kept.
  auto r = chamar(e, "prefs_salvar",
                  {{"prefs", {{"tema", "escuro"}, {"imagens", "sempre"}, {"notificacoes", false}, {"atualizar_sozinho", false}, {"som", false}}}});
  ASSERT_TRUE(r.ok) << r.valor;
  EXPECT_TRUE(r.valor.is_null());
  // Reads from disk and not from the state, which proves that the change was written and that the
  // two accounts survived the rewrite.
  Config lido = ler_config(e->caminho_config);
  EXPECT_EQ(lido.prefs.tema, "escuro");
  EXPECT_EQ(lido.prefs.imagens, "sempre");
  EXPECT_FALSE(lido.prefs.notificacoes);
  EXPECT_FALSE(lido.prefs.atualizar_sozinho);
  EXPECT_TRUE(lido.prefs.segundo_plano);
  EXPECT_FALSE(lido.prefs.som);
  EXPECT_EQ(lido.contas.size(), 2u);
}

// Fixes the order inside the command: the new preferences go into memory first and a failed write
// does not undo them. The caller gets the error while the app already uses "claro".
TEST_F(ComandosEstado, PrefsSalvarComFalhaDeGravacao) {
  // Um arquivo onde devia haver pasta: a gravação falha (ENOTDIR), a memória fica com o novo valor.
  std::ofstream(pasta / "arquivo") << "x";
  e->caminho_config = (pasta / "arquivo" / "contas.json").string();
  auto r = chamar(e, "prefs_salvar",
                  {{"prefs", {{"tema", "claro"}, {"imagens", "perguntar"}, {"notificacoes", true}, {"atualizar_sozinho", true}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, json("Falha de leitura ou gravação no computador."));
  EXPECT_EQ(e->config.sem_trava().prefs.tema, "claro");
}

TEST_F(ComandosEstado, Assinatura) {
  com_contas();
  auto r = chamar(e, "assinatura", {{"id", "g1"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.valor, json("<p>assinatura g1</p>"));
  // Ids match exactly: other letter case, a mere prefix and the empty string all count as not
  // found.
  for (const char* id : {"G1", "g", "", "nada"}) {
    auto f = chamar(e, "assinatura", {{"id", id}});
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.valor, json("Conta não encontrada.")) << id;
  }
}

TEST_F(ComandosEstado, AbrirLink) {
  struct Caso {
    const char* url;
    const char* aberto;  // nulo: recusado com o texto
    const char* erro;
  };
  // The shell must receive the normalised address, not the typed one: outer whitespace goes,
  // including U+3000 and U+00A0, the scheme becomes lowercase and the default port 80 is dropped.
  // In `mailto`, subject, body, cc, bcc and in-reply-to stay, in order and with their spelling;
  // `attach`, `Attach`, `attachment` and `x-extra` are removed. If no parameter remains, the
  // question mark goes too. A well-formed address with another scheme gets a different error from
  // one that cannot be parsed.
  const Caso casos[] = {
      {"https://exemplo.com/a?b=1#c", "https://exemplo.com/a?b=1#c", nullptr},
      {"  https://exemplo.com/x \n", "https://exemplo.com/x", nullptr},
      {"\u3000https://exemplo.com/\u00a0", "https://exemplo.com/", nullptr},
      {"HTTPS://exemplo.com/", "https://exemplo.com/", nullptr},
      {"http://exemplo.com:80/p", "http://exemplo.com/p", nullptr},
      {"mailto:ana@exemplo.com", "mailto:ana@exemplo.com", nullptr},
      {"mailto:ana@exemplo.com?subject=Oi&attach=/etc/passwd&body=tchau&Attach=~/.ssh/id_rsa",
       "mailto:ana@exemplo.com?subject=Oi&body=tchau", nullptr},
      {"mailto:ana@exemplo.com?CC=b@c.d&bcc=e@f.g&in-reply-to=%3Cx@y%3E&x-extra=1",
       "mailto:ana@exemplo.com?CC=b@c.d&bcc=e@f.g&in-reply-to=%3Cx@y%3E", nullptr},
      {"mailto:ana@exemplo.com?attachment=%2Fetc%2Fshadow", "mailto:ana@exemplo.com", nullptr},
      {"file:///etc/passwd", nullptr, "Este tipo de link não é aberto pelo app."},
      {"javascript:alert(1)", nullptr, "Este tipo de link não é aberto pelo app."},
      {"ftp://exemplo.com/", nullptr, "Este tipo de link não é aberto pelo app."},
      {"quorvel://app/index.html", nullptr, "Este tipo de link não é aberto pelo app."},
      {"/caminho/relativo", nullptr, "Link inválido."},
      {"exemplo.com", nullptr, "Link inválido."},
      {"", nullptr, "Link inválido."},
      {"https://", nullptr, "Link inválido."},
  };
  for (const auto& k : casos) {
    // The fake desktop is shared by all cases, so old entries would break the comparison with
    // exactly one address.
    sh.abertos.clear();
    auto r = chamar(e, "abrir_link", {{"url", k.url}});
    EXPECT_TRUE(r.sincrona);
    if (k.aberto) {
      EXPECT_TRUE(r.ok) << k.url << " " << r.valor;
      EXPECT_TRUE(r.valor.is_null());
      EXPECT_EQ(sh.abertos, std::vector<std::string>{k.aberto}) << k.url;
    } else {
      EXPECT_FALSE(r.ok) << k.url;
      EXPECT_EQ(r.valor, json(k.erro)) << k.url;
      // A refused link must not reach the desktop at all; an error reply alone would not show
      // that.
      EXPECT_TRUE(sh.abertos.empty()) << k.url;
    }
  }
  sh.falhar = true;
  auto r = chamar(e, "abrir_link", {{"url", "https://exemplo.com/"}});
  EXPECT_EQ(r.valor, json("Não foi possível abrir o navegador."));
}

TEST_F(ComandosEstado, Revelar) {
  fs::path dl = CASA / "Downloads";
  // Must stop the test if Downloads is not the one in the temporary home, because the code below
  // writes into that folder and finally deletes it.
  ASSERT_EQ(pasta_downloads_usuario(), dl.string());
  fs::create_directories(dl / "sub");
  std::ofstream(dl / "sub" / "a.pdf") << "x";
  std::ofstream(pasta / "fora.txt") << "x";
  // `create_symlink` throws if the name already exists, so a leftover link is removed first.
  fs::remove(dl / "link-fora.txt");
  // The two links point in opposite directions: this one sits in Downloads but leads outside, the
  // next sits outside but leads in. Together they show that the target decides, not the place of
  // the link.
  fs::create_symlink(pasta / "fora.txt", dl / "link-fora.txt");
  fs::create_symlink(dl / "sub" / "a.pdf", pasta / "link-dentro.pdf");
  // Shares its first letters with Downloads, so a plain text prefix test would wrongly take it for
  // a part of that folder.
  fs::create_directories(CASA / "Downloads-outra");
  std::ofstream(CASA / "Downloads-outra" / "b.txt") << "x";
  // Resolved in advance because the command hands the real path to the desktop, and the temporary
  // home may itself lie behind a link.
  const std::string canon_a = fs::canonical(dl / "sub" / "a.pdf").string();
  struct Caso {
    std::string caminho;
    std::string revelado;  // vazio: recusa
    const char* erro;
  };
  // Three spellings lead to the same file and must all reveal `canon_a`; Downloads itself is
  // allowed too. A path that does not exist, or an empty one, gets "Arquivo não encontrado.",
  // while an existing file outside gets the refusal about Downloads.
  const Caso casos[] = {
      {(dl / "sub" / "a.pdf").string(), canon_a, nullptr},
      {(dl / "sub" / ".." / "sub" / "a.pdf").string(), canon_a, nullptr},
      {(pasta / "link-dentro.pdf").string(), canon_a, nullptr},
      {dl.string(), fs::canonical(dl).string(), nullptr},
      {(dl / "link-fora.txt").string(), "", "Só arquivos da pasta Downloads."},
      {(dl / ".." / "Downloads-outra" / "b.txt").string(), "", "Só arquivos da pasta Downloads."},
      {(pasta / "fora.txt").string(), "", "Só arquivos da pasta Downloads."},
      {(dl / "nao-existe.pdf").string(), "", "Arquivo não encontrado."},
      {"", "", "Arquivo não encontrado."},
  };
  for (const auto& k : casos) {
    sh.revelados.clear();
    auto r = chamar(e, "revelar", {{"caminho", k.caminho}});
    if (!k.revelado.empty()) {
      EXPECT_TRUE(r.ok) << k.caminho << " " << r.valor;
      EXPECT_EQ(sh.revelados, std::vector<std::string>{k.revelado}) << k.caminho;
    } else {
      EXPECT_EQ(r.valor, json(k.erro)) << k.caminho;
      EXPECT_TRUE(sh.revelados.empty());
    }
  }
  sh.falhar = true;
  // Uses a path that was accepted above, so the desktop's failure is the one possible cause of the
  // error.
  EXPECT_EQ(chamar(e, "revelar", {{"caminho", canon_a}}).valor, json("Não foi possível mostrar o arquivo."));
  sh.falhar = false;
  // Sem a pasta Downloads.
  fs::remove_all(dl);
  // The file still exists but lies outside Downloads, so this reply shows that the missing folder
  // is reported ahead of the "only Downloads" refusal.
  EXPECT_EQ(chamar(e, "revelar", {{"caminho", (pasta / "fora.txt").string()}}).valor,
            json("Pasta Downloads não encontrada."));
}
