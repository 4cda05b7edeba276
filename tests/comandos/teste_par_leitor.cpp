// mensagem, anexo_dados e salvar_anexo numa conta IMAP, pelo despachante, contra o dovecot real:
// um corpus de mensagens reais (suíte de testes do Python) e geradas com o pacote email.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "chamar.hpp"
#include "comum/casa.hpp"
#include "comum/ambiente_teste.hpp"
#include "comum/arquivos.hpp"
#include "comum/dovecot.hpp"
#include "comum/par.hpp"
#include "comum/rodar.hpp"
#include "imap/imap.hpp"
#include "imap/servidor_falso.hpp"
#include "leitor.hpp"
#include "lib/cofre.hpp"

using namespace qv;
using namespace qv::teste;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A global, so it exists before the suite is set up and lasts until every test is done. The
// generated corpus and the configuration file both live under it.
const CasaTemporaria CASA("qv-par-leitor");

// If this directory is absent, suite stays 0 and SetUp asks for the package by name.
const fs::path SUITE_PYTHON = "/usr/lib/python3.11/test/test_email/data";
const std::string USUARIO = "leitor@teste.test";

// Works out the decoded size without decoding: "QQ==" gives 4 / 4 * 3 - 2 = 1. It relies on padded
// input whose length is a multiple of four. The empty case returns first because back() needs at
// least one character.
std::size_t tamanho_base64(const std::string& b) {
  if (b.empty()) return 0;
  std::size_t pad = b.size() >= 2 && b[b.size() - 2] == '=' ? 2 : (b.back() == '=' ? 1 : 0);
  return b.size() / 4 * 3 - pad;
}

// EVP_DecodeBlock writes whole groups of three bytes and counts the padding as data. For "QQ==" it
// reports 3, so the result is cut to the real size of 1. Invalid input gives an empty string.
std::string de_base64(const std::string& b) {
  std::string r(b.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(r.data()), reinterpret_cast<const unsigned char*>(b.data()),
                          int(b.size()));
  if (n < 0) return {};
  r.resize(tamanho_base64(b));
  return r;
}

// One dovecot and one corpus serve the whole suite, since filling the mailbox is slow work to
// repeat, while each test gets a new Estado. Messages read by one test therefore stay marked as
// read for the next.
class ParLeitor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    definir_ambiente(ambiente_teste());
    OpcoesDovecot o;
    o.usuarios = {{USUARIO, "x"}};
    dv = new Dovecot(o);
    // Leaves early with suite at 0 and gerou false. SetUp looks at the server first, so the
    // message names the real cause.
    if (!dv->ok()) return;
    std::vector<fs::path> arquivos;
    if (fs::exists(SUITE_PYTHON))
      for (const auto& a : fs::directory_iterator(SUITE_PYTHON))
        if (a.path().extension() == ".txt") arquivos.push_back(a.path());
    // Directory order is unspecified and UIDs follow the order of deposit. Sorting gives each file
    // the same UID on every run with the same corpus.
    std::sort(arquivos.begin(), arquivos.end());
    // Counted before the generated messages are added, so it tells whether the Python suite itself
    // was found.
    suite = arquivos.size();
    fs::path gerados = CASA / "corpus";
    std::string cmd = "python3 '" + std::string(std::getenv("QV_FONTES") ? std::getenv("QV_FONTES") : ".") +
                      "/tests/comandos/dados/gerar_corpus.py' '" + gerados.string() + "'";
    gerou = std::system(cmd.c_str()) == 0;
    std::vector<fs::path> g;
    if (gerou)
      for (const auto& a : fs::directory_iterator(gerados)) g.push_back(a.path());
    std::sort(g.begin(), g.end());
    arquivos.insert(arquivos.end(), g.begin(), g.end());
    // Deposited into a new mailbox one after another, so the UIDs run from 1 to total. The corpus
    // test walks exactly that range.
    for (const auto& a : arquivos) dv->depositar(USUARIO, "", ler_tudo(a));
    total = arquivos.size();
  }
  static void TearDownTestSuite() {
    delete dv;
    dv = nullptr;
  }
  // Checks go from the server to the corpus to the vault, so the first thing lacking is the one
  // reported.
  void SetUp() override {
    QV_EXIGIR_PAR(dv && dv->ok(), "dovecot");
    QV_EXIGIR_PAR(suite > 0, "libpython3.11-testsuite");
    ASSERT_TRUE(gerou) << "gerar_corpus.py falhou";
    QV_EXIGIR_PAR(gravar_segredo("i1", TextoSecreto("x")).ok(), "Secret Service (rode sob scripts/sem-tela)");
    // The unreachable account gets a password as well, so that its failure comes from the
    // connection and not from a missing secret.
    ASSERT_TRUE(gravar_segredo("longe", TextoSecreto("x")).ok());
    e = std::make_shared<Estado>();
    e->caminho_config = (CASA / "config" / "contas.json").string();
    // The state was created just above and nothing else uses it yet, so the list can be set
    // without the lock.
    e->config.sem_trava().contas = {conta("i1", dv->host()), conta("longe", "nao.existe.test")};
  }
  static Conta conta(const std::string& id, const std::string& host) {
    Conta c;
    c.id = id;
    c.tipo = TipoConta::Imap;
    c.email = USUARIO;
    c.imap_host = host;
    c.imap_porta = dv->porta();
    c.usuario = USUARIO;
    c.provedor = "outro";
    return c;
  }
  Resposta mensagem(const std::string& msg, const std::string& id = "i1") {
    return chamar(e, "mensagem", {{"id", id}, {"pasta", "INBOX"}, {"msg", msg}, {"imagens", false}});
  }
  Resposta dados(const std::string& msg, const std::string& blob) {
    return chamar(e, "anexo_dados", {{"id", "i1"}, {"pasta", "INBOX"}, {"msg", msg}, {"blob", blob}});
  }
  Resposta salvar(const std::string& msg, const std::string& blob, const std::string& nome) {
    return chamar(e, "salvar_anexo",
                  {{"id", "i1"}, {"pasta", "INBOX"}, {"msg", msg}, {"blob", blob}, {"nome", nome}, {"tipo", ""}});
  }
  // UID da mensagem com o assunto dado (pela listagem, sem abrir cada uma).
  std::string uid_de(const std::string& assunto) {
    // The listing is fetched once and reused. If the login or the listing fails the map stays
    // empty, so the next call tries again. When two messages share a subject, the last one listed
    // wins.
    if (uids.empty()) {
      auto s = rodar(conectar_imap(dv->host(), dv->porta(), USUARIO, {CredencialImap::Tipo::Senha, TextoSecreto("x")}));
      if (!s.ok()) return "0";
      auto p = rodar(com_prazo(listar_imap(*s, "INBOX", 0, 500)));
      if (p.ok())
        for (const auto& i : p->itens) uids[i.assunto] = i.id;
    }
    auto it = uids.find(assunto);
    // "0" stands for not found: IMAP UIDs start at 1, so it can never name a message.
    return it == uids.end() ? "0" : it->second;
  }
  // Static because the framework builds a new fixture object for each test, and the UIDs do not
  // change between them.
  static inline std::map<std::string, std::string> uids;

  std::shared_ptr<Estado> e;
  static Dovecot* dv;
  static std::size_t suite, total;
  static bool gerou;
};
Dovecot* ParLeitor::dv = nullptr;
std::size_t ParLeitor::suite = 0, ParLeitor::total = 0;
bool ParLeitor::gerou = false;

}  // namespace

TEST_F(ParLeitor, CadaMensagemDoCorpusAbreEOsAnexosBatem) {
  std::size_t anexos = 0, grandes = 0;
  for (std::size_t u = 1; u <= total; ++u) {
    std::string uid = std::to_string(u);
    auto r = mensagem(uid);
    ASSERT_TRUE(r.ok) << "UID " << uid << ": " << r.valor;
    const json& v = r.valor;
    EXPECT_TRUE(html_seguro(v["html"], false)) << "UID " << uid;
    EXPECT_EQ(v["m"]["id"], uid);
    // The paperclip flag in the summary and the attachment list must never disagree.
    EXPECT_EQ(v["m"]["anexo"], !v["anexos"].empty());
    for (const auto& a : v["anexos"]) {
      ++anexos;
      std::uint64_t tam = a["tamanho"];
      auto d = dados(uid, a["blob"]);
      // 26,214,400 bytes is 25 MiB. An attachment of exactly that size still opens, and one byte
      // more must be refused here and saved instead.
      if (tam <= 26'214'400) {
        ASSERT_TRUE(d.ok) << "UID " << uid << " anexo " << a << ": " << d.valor;
        // The size shown in the list must be the decoded size, not that of the encoded text.
        EXPECT_EQ(tamanho_base64(d.valor), tam) << "UID " << uid << " anexo " << a;
      } else {
        ++grandes;
        EXPECT_EQ(d.valor, "Anexo grande demais para abrir aqui. Use Baixar.");
        auto s = salvar(uid, a["blob"], a["nome"]);
        ASSERT_TRUE(s.ok) << s.valor;
        EXPECT_EQ(fs::file_size(s.valor["caminho"].get<std::string>()), tam);
      }
    }
  }
  // Keeps the loop from passing without having tested anything, should the corpus come out with
  // few attachments.
  EXPECT_GT(anexos, 20u);
  EXPECT_EQ(grandes, 1u);  // só o de 26 214 401 bytes
}

TEST_F(ParLeitor, CasosDoCorpusGerado) {
  auto rel = mensagem(uid_de("relacionada"));
  ASSERT_TRUE(rel.ok);
  // The related image is embedded in the page as a data address, and the next check shows that it
  // still appears among the attachments.
  EXPECT_NE(rel.valor["html"].get<std::string>().find("src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
  EXPECT_EQ(rel.valor["anexos"][0]["tipo"], "image/png");
  auto alt = mensagem(uid_de("alternativa"));
  EXPECT_EQ(alt.valor["bloqueadas"], 1);
  EXPECT_EQ(alt.valor["texto"], "texto simples AT&T\r\n");
  // The date keeps the sender's offset and is not converted to UTC.
  EXPECT_EQ(alt.valor["m"]["data"], "2024-03-05T14:07:09-03:00");
  auto nomes = mensagem(uid_de("nomes"));
  std::vector<std::string> n;
  for (const auto& a : nomes.valor["anexos"]) n.push_back(a["nome"]);
  EXPECT_EQ(n, (std::vector<std::string>{"relatório final.pdf", "planilha ç.xls"}));
  std::string u2047 = uid_de("2047");
  EXPECT_EQ(mensagem(u2047).valor["anexos"][0]["nome"], "notificação.pdf");
  EXPECT_EQ(mensagem(uid_de("charset shift_jis")).valor["texto"], "日本語のメール\r\n");
  EXPECT_EQ(mensagem(uid_de("charset windows-1252")).valor["texto"], "preço €5 “aspas”\r\n");
  // Two bytes that cannot be decoded each become a replacement character, and the text around them
  // survives.
  EXPECT_EQ(mensagem(uid_de("bytes")).valor["texto"], "ok \xEF\xBF\xBD\xEF\xBF\xBD fim\r\n");
  auto sem_tipo = mensagem(uid_de("sem tipo"));
  // Plain text turned into HTML has to be escaped, or "<" would open a tag.
  EXPECT_NE(sem_tipo.valor["html"].get<std::string>().find("linha &lt; um"), std::string::npos);
  auto enc = mensagem(uid_de("encaminhada"));
  ASSERT_EQ(enc.valor["anexos"].size(), 1u);
  EXPECT_EQ(enc.valor["anexos"][0]["tipo"], "message/rfc822");

  // Os anexos: o mesmo blob nos dois comandos; fora da lista, não encontrado.
  std::string un = uid_de("nomes");
  auto pdf = dados(un, "0");
  ASSERT_TRUE(pdf.ok);
  EXPECT_EQ(de_base64(pdf.valor), "%PDF-1.4\n");
  // This message has two attachments, so 2 is one past the last valid index.
  EXPECT_EQ(dados(un, "2").valor, "Anexo não encontrado.");
  // Both arguments are invalid here and the message error wins, which shows that the message id is
  // checked before the blob.
  EXPECT_EQ(dados("abc", "-1").valor, "Mensagem inválida.");
  EXPECT_EQ(dados(un, "-1").valor, "Anexo inválido.");
  auto s1 = salvar(un, "0", "x.pdf");
  // Saving the same name again must not overwrite the first file: the second becomes "x (2).pdf".
  auto s2 = salvar(un, "0", "x.pdf");
  EXPECT_EQ(s1.valor["nome"], "x.pdf");
  EXPECT_EQ(s2.valor["nome"], "x (2).pdf");
  EXPECT_EQ(ler_tudo(s2.valor["caminho"].get<std::string>()), "%PDF-1.4\n");
  // A name that tries to climb out of the folder is dropped and replaced by a neutral one.
  EXPECT_EQ(salvar(un, "0", "../../.bashrc").valor["nome"], "arquivo");
  EXPECT_EQ(salvar("999999", "0", "x.pdf").valor, "Mensagem não encontrada.");
}

TEST_F(ParLeitor, UidMarcaLidaEMensagemInvalidaSemRede) {
  // "12a" falha antes de qualquer conexão (o host desta conta nem resolve).
  EXPECT_EQ(mensagem("12a", "longe").valor, "Mensagem inválida.");
  // The contrast to the case above: "+42" passes validation and goes on to the network, where the
  // unknown host fails.
  EXPECT_EQ(mensagem("+42", "longe").valor, "Sem conexão com o servidor de e-mail. Confira a internet.");
  auto mais = mensagem("+42");
  auto simples = mensagem("42");
  ASSERT_TRUE(mais.ok);
  // The id comes back as it was typed, although the server resolves it to the same message as
  // "42".
  EXPECT_EQ(mais.valor["m"]["id"], "+42");
  EXPECT_EQ(mais.valor["html"], simples.valor["html"]);
  // Abrir marca como lida no servidor.
  auto s = rodar(conectar_imap(dv->host(), dv->porta(), USUARIO, {CredencialImap::Tipo::Senha, TextoSecreto("x")}));
  ASSERT_TRUE(s.ok());
  // Read through a separate session, so the flag comes from the server and not from anything the
  // app remembers.
  auto p = rodar(com_prazo(listar_imap(*s, "INBOX", 0, 500)));
  ASSERT_TRUE(p.ok());
  auto it = std::find_if(p->itens.begin(), p->itens.end(), [](const ResumoMensagem& i) { return i.id == "42"; });
  ASSERT_NE(it, p->itens.end());
  EXPECT_TRUE(it->lida);
  EXPECT_EQ(mensagem("999999").valor, "Mensagem não encontrada.");
}

// Falhas só na marcação como lida (servidor IMAP roteirizado): a mensagem já buscada volta.
TEST(ParLeitorMarcacao, FalhaAoMarcarNaoImpedeALeitura) {
  definir_ambiente(ambiente_teste());
  QV_EXIGIR_PAR(gravar_segredo("falso", TextoSecreto("x")).ok(), "Secret Service (rode sob scripts/sem-tela)");
  const std::string corpo = "From: a@fora.test\r\nSubject: marcada\r\n\r\noi\r\n";
  // The mark can fail in three ways: STORE is refused, the connection drops during STORE, or the
  // session is lost earlier and the new login is refused.
  enum class Falha { StoreNo, StoreDerruba, NovaEntradaRecusada };
  for (Falha f : {Falha::StoreNo, Falha::StoreDerruba, Falha::NovaEntradaRecusada}) {
    // Declared before the server because the handler holds a reference to it: locals are destroyed
    // in reverse order, so the counter outlives the server. Atomic, since the handler need not run
    // on the test's thread.
    std::atomic<int> logins{0};
    // Returning true keeps the connection open and false drops it. Commands without a special
    // answer go to roteiro_padrao.
    ServidorImapFalso srv([&](ConexaoFalsa& c, const Comando& cmd) {
      const auto& t = cmd.texto;
      if (t.rfind("LOGIN ", 0) == 0) {
        // The first login always passes, or the message could never be fetched.
        if (++logins > 1 && f == Falha::NovaEntradaRecusada) {
          c.enviar(cmd.tag + " NO [AUTHENTICATIONFAILED] senha errada\r\n");
          return true;
        }
        ok(c, cmd);
      } else if (t.rfind("UID FETCH 7 ", 0) == 0) {
        // The number in braces announces the exact byte count of the literal. If it were wrong,
        // the client would read the body and the closing bracket out of step.
        c.enviar("* 1 FETCH (UID 7 BODY[] {" + std::to_string(corpo.size()) + "}\r\n" + corpo + ")\r\n");
        ok(c, cmd);
        // A sessão cai logo depois da busca: a próxima tomada do slot precisa entrar de novo.
        if (f == Falha::NovaEntradaRecusada) return false;
      } else if (t.rfind("UID STORE ", 0) == 0) {
        if (f == Falha::StoreDerruba) return false;
        c.enviar(cmd.tag + " NO nao deu\r\n");
      } else {
        return roteiro_padrao(c, cmd);
      }
      return true;
    });
    // A new state for each failure, so that no session of the previous fake server is reused.
    auto e = std::make_shared<Estado>();
    Conta c;
    c.id = "falso";
    c.tipo = TipoConta::Imap;
    c.email = "eu@teste.test";
    c.imap_host = srv.host();
    c.imap_porta = srv.porta();
    c.usuario = "eu@teste.test";
    e->config.sem_trava().contas = {c};
    auto r = chamar(e, "mensagem", {{"id", "falso"}, {"pasta", "INBOX"}, {"msg", "7"}, {"imagens", false}});
    ASSERT_TRUE(r.ok) << int(f) << ": " << r.valor;
    EXPECT_EQ(r.valor["m"]["assunto"], "marcada");
    auto cmds = srv.comandos();
    bool tentou_marcar = std::any_of(cmds.begin(), cmds.end(), [](const std::string& s) {
      return s.find("UID STORE 7 +FLAGS") != std::string::npos;
    });
    // Makes sure that each run failed where intended: the STORE reached the server in the first
    // two cases, and in the third the refused login came before it.
    EXPECT_EQ(tentou_marcar, f != Falha::NovaEntradaRecusada) << int(f);
  }
  apagar_segredo("falso");
}
