// Comandos da caixa contra o dovecot de verdade (conferidos por fora com o imaplib do python3),
// o servidor JMAP falso do provedor e servidores IMAP roteirizados para prazos e blocos.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/asio.hpp>

#include "../imap/servidor_falso.hpp"
#include "cache/cache.hpp"
#include "chamar.hpp"
#include "comum/ca.hpp"
#include "comum/dovecot.hpp"
#include "comum/par.hpp"
#include "lib/cofre.hpp"
#include "provedor_falso.hpp"

using namespace qv;
using namespace qv::teste;
namespace fs = std::filesystem;

namespace {

const std::string REDE = "Sem conexão com o servidor de e-mail. Confira a internet.";
// This is 2023-11-14T22:13:20Z. The provider dates in the unified test are chosen against it, so
// changing it means changing them too.
constexpr std::time_t T0 = 1700000000;

// The Date header is the same in every message, so the order the lists expect has to come from the
// time passed to depositar(). The Message-ID header is left out when mid is empty.
std::string mensagem(const std::string& assunto, const std::string& mid = "") {
  std::string m = "From: Ana <ana@teste.test>\r\nTo: Bia <bia@teste.test>\r\nSubject: " + assunto + "\r\n";
  if (!mid.empty()) m += "Message-ID: " + mid + "\r\n";
  return m + "Date: Tue, 5 Mar 2024 09:15:00 -0300\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\noi\r\n";
}

// Porta em que ninguém escuta.
std::uint16_t porta_fechada() {
  // The system picks a free port and the acceptor releases it on return.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The account carries the server's real port instead of 993. That works because estado() writes
// accounts straight to the config and does not go through the add command and its port check.
Conta conta_imap(const std::string& id, const std::string& usuario, std::uint16_t porta) {
  Conta c;
  c.id = id;
  c.tipo = TipoConta::Imap;
  c.email = usuario;
  c.provedor = "outro";
  c.imap_host = "imap.teste.test";
  c.imap_porta = porta;
  c.smtp_host = "smtp.teste.test";
  c.smtp_porta = 465;
  c.usuario = usuario;
  return c;
}

// There is no host or port here. Accounts of this type get a prepared session in estado() instead
// of a password in the vault.
Conta conta_quorvel(const std::string& id) {
  Conta c;
  c.id = id;
  c.tipo = TipoConta::Quorvel;
  c.email = "ana@quorvel.test";
  c.principal = true;
  c.provedor = "quorvel";
  c.usuario = "ana@quorvel.test";
  return c;
}

// One dovecot serves the whole suite, while each test gets its own folder, config and cache. Tests
// that change messages use separate mailboxes (ops for marking and moving, bia for bulk reading),
// so their effects don't reach the counts that other tests expect. Keep that split when adding
// tests.
class ParCaixa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servidor();
    // The environment is copied after servidor() has run, so what that call sets up is kept and
    // only the deadline changes.
    Ambiente a = ambiente();
    // Two tests depend on these four seconds: the stalled SELECT has to outlast them, and the
    // three-second wait in the parallel search has to end before them.
    a.prazos.imap_operacao = std::chrono::milliseconds(4000);
    definir_ambiente(a);
    OpcoesDovecot o;
    o.usuarios = {{"ana@teste.test", "x"}, {"ops@teste.test", "x"}, {"bia@teste.test", "x"},
                  {"uni1@teste.test", "x"}, {"uni2@teste.test", "x"}};
    dv = new Dovecot(o);
    // Stops before the deposits but keeps the object, so SetUp() can still report the dovecot
    // error for each test.
    if (!dv->ok()) return;
    // Each message is a minute newer than the one before, so "Mensagem 120" comes first in a
    // newest-first list.
    for (int i = 1; i <= 120; ++i) dv->depositar("ana@teste.test", "INBOX", mensagem("Mensagem " + std::to_string(i)), T0 + i * 60);
    dv->depositar("ana@teste.test", "Projetos", mensagem("Projeto novo"), T0, "S");
    // The ids of G and H overlap: "abc@y" is also contained in "xabc@y". A delete that matched by
    // substring would take both.
    const char* ops[][2] = {{"A", "<a@y>"}, {"B", "<b@y>"}, {"C", "<c@y>"}, {"D", "<d@y>"},
                            {"E", "<e@y>"}, {"G", "<abc@y>"}, {"H", "<xabc@y>"}};
    int n = 0;
    for (auto& m : ops) dv->depositar("ops@teste.test", "INBOX", mensagem(m[0], m[1]), T0 + 60 * ++n);
    // Seven hundred unread messages need more than one block of 500. The extra message already
    // marked as read must not be counted.
    for (int i = 0; i < 700; ++i) dv->depositar("bia@teste.test", "Avisos", mensagem("Aviso " + std::to_string(i)), T0 + i);
    dv->depositar("bia@teste.test", "Avisos", mensagem("Já lido"), T0, "S");
    // Datas intercaladas, com um empate entre as contas.
    dv->depositar("uni1@teste.test", "INBOX", mensagem("Relatório U1-a"), T0 + 100);
    dv->depositar("uni1@teste.test", "INBOX", mensagem("Relatório U1-b"), T0 + 300);
    dv->depositar("uni2@teste.test", "INBOX", mensagem("Relatório U2-a"), T0 + 200);
    dv->depositar("uni2@teste.test", "INBOX", mensagem("Relatório U2-b"), T0 + 300);
  }
  static void TearDownTestSuite() {
    delete dv;
    dv = nullptr;
  }
  void SetUp() override {
    QV_EXIGIR_PAR(dv && dv->ok(), "dovecot: " + (dv ? dv->erro() : std::string()));
    // A trial write tells whether the vault works before a test depends on it. TearDown() removes
    // the entry.
    QV_EXIGIR_PAR(gravar_segredo("par-caixa-sonda", TextoSecreto("x")).ok(), "cofre (rode sob scripts/sem-tela)");
    // mkdtemp rewrites the final XXXXXX in place, so this must be a writable array and not a
    // pointer to a literal.
    char modelo[] = "/tmp/qv-par-caixa-XXXXXX";
    ASSERT_NE(mkdtemp(modelo), nullptr);
    pasta_ = modelo;
  }
  // GoogleTest calls this even when SetUp() fails, so the folder may not exist yet and pasta_ may
  // be empty.
  void TearDown() override {
    for (const auto& id : segredos_) apagar_segredo(id);
    apagar_segredo("par-caixa-sonda");
    if (!pasta_.empty()) fs::remove_all(pasta_);
  }

  // Estado com um contas.json de verdade, o cache num arquivo e as senhas no cofre.
  std::shared_ptr<Estado> estado(std::vector<std::pair<Conta, std::string>> contas) {
    auto e = std::make_shared<Estado>();
    Config c;
    for (auto& [conta, senha] : contas) {
      // The process id keeps runs at the same time from sharing vault entries. The ids given by
      // the tests are therefore not the final ones, and id() has to be used to read them. The
      // first two characters survive, which the unified test relies on.
      conta.id = conta.id + "-" + std::to_string(getpid());
      if (conta.tipo == TipoConta::Imap) {
        // Only IMAP accounts store a secret. The id is remembered so that TearDown() can delete
        // it; the text paired with a Quorvel account is ignored.
        EXPECT_TRUE(gravar_segredo(conta.id, TextoSecreto(senha)).ok());
        segredos_.push_back(conta.id);
      }
      c.contas.push_back(conta);
    }
    // The counter gives each state in a test its own config file, and the cache below uses the
    // same number.
    e->caminho_config = pasta_ + "/contas-" + std::to_string(++n_) + ".json";
    EXPECT_TRUE(salvar_config(c, e->caminho_config).ok());
    // The config is read back from disk, so tests run with what survives saving and loading.
    // Skipping the lock is fine here because no other thread has this state yet.
    e->config.sem_trava() = ler_config(e->caminho_config);
    auto cache = abrir_cache(pasta_ + "/cache-" + std::to_string(n_) + ".sqlite");
    EXPECT_TRUE(cache.ok());
    e->cache.sem_trava() = std::move(cache).valor();
    for (const auto& k : e->config.sem_trava().contas)
      if (k.tipo == TipoConta::Quorvel) ProvedorFalso::preparar_sessao(*e, k.id);
    return e;
  }
  static std::string id(Estado& e, std::size_t i) { return e.config.sem_trava().contas.at(i).id; }

  // Visão de fora: pasta -> [[assunto, flags]] pelo imaplib do python3 com a CA de teste.
  json ver(const std::string& usuario, const std::vector<std::string>& pastas) {
    // Checks the mailbox with a second IMAP client, so a mistake in the app's own reading can't
    // hide a mistake in its writing. The result is sorted by subject within each folder and does
    // not depend on server order.
    std::string base = pasta_ + "/ver";
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // runs. It connects to loopback but verifies the certificate for imap.teste.test. A read-only
    // select and BODY.PEEK keep the check from marking messages as read, and \Recent is dropped
    // because it depends on the session.
    std::ofstream(base + ".py") << R"PY(
import imaplib, json, re, socket, ssl, sys
porta, ca, usuario = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
class C(imaplib.IMAP4_SSL):
    def _create_socket(self, timeout):
        s = socket.create_connection(('127.0.0.1', porta), timeout)
        return self.ssl_context.wrap_socket(s, server_hostname='imap.teste.test')
c = C('imap.teste.test', porta, ssl_context=ctx)
c.login(usuario, 'x')
r = {}
for p in sys.argv[4:]:
    t, _ = c.select('"%s"' % p, readonly=True)
    assert t == 'OK', p
    t, d = c.uid('FETCH', '1:*', '(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])')
    itens = []
    for x in d:
        if not isinstance(x, tuple):
            continue
        flags = sorted(f.decode() for f in imaplib.ParseFlags(x[0]))
        assunto = x[1].decode().strip()[len('Subject: '):]
        itens.append([assunto, [f for f in flags if f != '\\Recent']])
    r[p] = sorted(itens)
print(json.dumps(r))
c.logout()
)PY";
    std::ofstream(base + ".ca") << ca_teste().ca_pem;
    std::string cmd = "/usr/bin/python3 " + base + ".py " + std::to_string(dv->porta()) + " " + base + ".ca " + usuario;
    // Folder names go between single quotes without escaping, so they must not contain a single
    // quote.
    for (const auto& p : pastas) cmd += " '" + p + "'";
    // Error output is joined to normal output, so a Python traceback appears in the failure
    // message below.
    FILE* f = popen((cmd + " 2>&1").c_str(), "r");
    std::string saida;
    char buf[4096];
    while (std::size_t k = fread(buf, 1, sizeof buf, f)) saida.append(buf, k);
    EXPECT_EQ(pclose(f), 0) << saida;
    // Parsing without exceptions gives a discarded value on bad output, so the comparison in the
    // test fails instead of the call throwing.
    return json::parse(saida, nullptr, false);
  }
  // UIDs por assunto, pela lista do próprio app.
  std::map<std::string, std::string> uids(std::shared_ptr<Estado> e, const std::string& conta, const std::string& pasta) {
    // Reads only the first page, so it suits folders of up to 50 messages. Subjects must be
    // unique, since a repeated one would replace the earlier id in the map.
    auto r = chamar(e, "lista", {{"id", conta}, {"pasta", pasta}, {"posicao", 0}, {"busca", ""}});
    EXPECT_TRUE(r.ok) << r.valor;
    std::map<std::string, std::string> m;
    for (const auto& i : r.valor["itens"]) m[i["assunto"]] = i["id"];
    return m;
  }

  static Dovecot* dv;
  std::string pasta_;
  std::vector<std::string> segredos_;
  int n_ = 0;
};
Dovecot* ParCaixa::dv = nullptr;

std::vector<std::string> assuntos(const json& itens) {
  std::vector<std::string> r;
  for (const auto& i : itens) r.push_back(i["assunto"]);
  return r;
}

TEST_F(ParCaixa, PastasNaOrdemDosPapeis) {
  auto e = estado({{conta_imap("ana", "ana@teste.test", dv->porta()), "x"}});
  auto r = chamar(e, "pastas", {{"id", id(*e, 0)}});
  ASSERT_TRUE(r.ok) << r.valor;
  std::vector<std::pair<std::string, json>> v;
  for (const auto& p : r.valor) v.emplace_back(p["id"], p["papel"]);
  // Folders with a role come first in a fixed order. "Projetos" has none, so it comes last with a
  // null role.
  EXPECT_EQ(v, (std::vector<std::pair<std::string, json>>{{"INBOX", "inbox"},
                                                          {"Drafts", "drafts"},
                                                          {"Sent", "sent"},
                                                          {"Archive", "archive"},
                                                          {"Junk", "junk"},
                                                          {"Trash", "trash"},
                                                          {"Projetos", nullptr}}));
  // The JSON library keeps object keys sorted, which makes an exact text comparison stable.
  EXPECT_EQ(r.valor[0].dump(), R"({"id":"INBOX","nao_lidas":120,"nome":"INBOX","papel":"inbox","total":120})");
  EXPECT_EQ(r.valor[6]["total"], 1);
  EXPECT_EQ(r.valor[6]["nao_lidas"], 0);
}

TEST_F(ParCaixa, PaginasCacheEOffline) {
  // Both accounts point to the same mailbox and differ only in the password, so the later failure
  // can only come from the login.
  auto e = estado({{conta_imap("ana", "ana@teste.test", dv->porta()), "x"},
                   {conta_imap("errada", "ana@teste.test", dv->porta()), "senha-errada"}});
  const std::string ana = id(*e, 0);
  struct Pag {
    std::uint64_t posicao;
    std::size_t n;
    std::string primeiro;
  };
  // Pages hold 50 items. Position 50 starts at message 70, position 100 has the last 20, and
  // position 120 is past the end: an empty page, still a success with the full total.
  for (const auto& p : {Pag{0, 50, "Mensagem 120"}, Pag{50, 50, "Mensagem 70"}, Pag{100, 20, "Mensagem 20"}, Pag{120, 0, ""}}) {
    auto r = chamar(e, "lista", {{"id", ana}, {"pasta", "INBOX"}, {"posicao", p.posicao}, {"busca", ""}});
    ASSERT_TRUE(r.ok) << r.valor;
    EXPECT_EQ(r.valor["total"], 120);
    EXPECT_EQ(r.valor["offline"], false);
    ASSERT_EQ(r.valor["itens"].size(), p.n) << p.posicao;
    if (p.n) {
      EXPECT_EQ(r.valor["itens"][0]["assunto"], p.primeiro);
    }
  }
  auto& cache = e->cache.sem_trava();
  // Still 50 after three pages were read, so only the page at position 0 is kept.
  EXPECT_EQ(cache_ler(cache, ana, "INBOX")->size(), 50u);
  // Pasta vazia lê INBOX e grava sob "".
  auto v = chamar(e, "lista", {{"id", ana}, {"pasta", ""}, {"posicao", 0}, {"busca", ""}});
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.valor["itens"][0]["assunto"], "Mensagem 120");
  EXPECT_EQ(cache_ler(cache, ana, "")->size(), 50u);
  // Busca de espaços lista a pasta sem buscar e não grava; busca de verdade também não grava.
  auto esp = chamar(e, "lista", {{"id", ana}, {"pasta", "Projetos"}, {"posicao", 0}, {"busca", "   "}});
  ASSERT_TRUE(esp.ok);
  EXPECT_EQ(assuntos(esp.valor["itens"]), std::vector<std::string>{"Projeto novo"});
  // This search on "Sent" succeeds but must leave no cache behind. The offline part reads the same
  // folder and expects zero items.
  auto b = chamar(e, "lista", {{"id", ana}, {"pasta", "Sent"}, {"posicao", 0}, {"busca", "Mensagem"}});
  ASSERT_TRUE(b.ok);
  EXPECT_TRUE(cache_ler(cache, ana, "Projetos")->empty());
  auto b2 = chamar(e, "lista", {{"id", ana}, {"pasta", "INBOX"}, {"posicao", 0}, {"busca", "Mensagem 11"}});
  ASSERT_TRUE(b2.ok);
  EXPECT_EQ(b2.valor["itens"].size(), 11u);  // 11 e 110 a 119
  // Senha errada: credencial, sem cache.
  EXPECT_EQ(chamar(e, "lista", {{"id", id(*e, 1)}, {"pasta", ""}, {"posicao", 0}, {"busca", ""}}).valor,
            "E-mail ou senha incorretos.");

  // Servidor fora do ar.
  dv->parar();
  struct Caso {
    std::string pasta;
    std::uint64_t posicao;
    std::string busca;
    json total;  // nulo: falha de rede
  };
  // Offline, only position 0 can be answered. The total is the number of cached items, 50 and not
  // 120, and the search term is ignored, so "Mensagem 3" gives the whole cached page. Position 50
  // is a network error, while a folder that was never cached gives an empty list.
  for (const auto& k : {Caso{"", 0, "", 50}, Caso{"INBOX", 0, "Mensagem 3", 50}, Caso{"INBOX", 50, "", nullptr},
                        Caso{"Sent", 0, "", 0}}) {
    auto r = chamar(e, "lista", {{"id", ana}, {"pasta", k.pasta}, {"posicao", k.posicao}, {"busca", k.busca}});
    if (k.total.is_null()) {
      EXPECT_EQ(r.valor, REDE) << k.pasta;
      continue;
    }
    ASSERT_TRUE(r.ok) << r.valor;
    EXPECT_EQ(r.valor["offline"], true);
    EXPECT_EQ(r.valor["total"], k.total);
    EXPECT_EQ(r.valor["itens"].size(), k.total.get<std::size_t>());
    if (k.total == 50) {
      EXPECT_EQ(r.valor["itens"][0]["assunto"], "Mensagem 120");
    }
  }
  EXPECT_EQ(chamar(e, "pastas", {{"id", ana}}).valor, REDE);
  // The server is shared by the suite, so it has to be running again for the tests that follow.
  ASSERT_TRUE(dv->reiniciar());
}

TEST_F(ParCaixa, MarcarMoverExcluirConferidosPorFora) {
  auto e = estado({{conta_imap("ops", "ops@teste.test", dv->porta()), "x"}});
  const std::string c = id(*e, 0);
  auto u = uids(e, c, "INBOX");
  ASSERT_EQ(u.size(), 7u);
  // Adds the account id to each call and expects null, which is what these three commands return
  // on success.
  auto ok = [&](const char* nome, json args) {
    args["id"] = c;
    auto r = chamar(e, nome, args);
    EXPECT_TRUE(r.ok) << nome << ": " << r.valor;
    EXPECT_EQ(r.valor, nullptr);
  };
  // A and B become read, then B gets a star, then A goes back to unread. A should end with no
  // flags and B with both, which shows that each call touches only its own flag and ids.
  ok("marcar", {{"pasta", "INBOX"}, {"ids", {u["A"], u["B"]}}, {"campo", "lida"}, {"valor", true}});
  ok("marcar", {{"pasta", "INBOX"}, {"ids", {u["B"]}}, {"campo", "estrela"}, {"valor", true}});
  ok("marcar", {{"pasta", "INBOX"}, {"ids", {u["A"]}}, {"campo", "lida"}, {"valor", false}});
  ok("mover", {{"pasta", "INBOX"}, {"ids", {u["C"]}}, {"destino", "Archive"}});
  // With a trash folder given and the message not yet in it, excluir moves the message instead of
  // erasing it.
  ok("excluir", {{"pasta", "INBOX"}, {"ids", {u["D"]}}, {"naLixeira", false}, {"lixeira", "Trash"}});
  // Sem lixeira: apaga de vez.
  ok("excluir", {{"pasta", "INBOX"}, {"ids", {u["E"]}}, {"naLixeira", false}, {"lixeira", ""}});
  // mid: casa só o Message-ID exato; prefixo vazio ou sem casamento não apaga nada.
  ok("excluir", {{"pasta", "INBOX"}, {"ids", {"mid:abc"}}, {"naLixeira", true}, {"lixeira", ""}});
  ok("excluir", {{"pasta", "INBOX"}, {"ids", {"mid:"}}, {"naLixeira", true}, {"lixeira", ""}});
  // The complete id with its brackets removes G. H stays although its id ends in the same text.
  ok("excluir", {{"pasta", "INBOX"}, {"ids", {"mid:<abc@y>"}}, {"naLixeira", true}, {"lixeira", ""}});
  // E and G are gone from all three folders, C is in Archive and D in Trash.
  const json esperado = json::parse(R"({"INBOX": [["A", []], ["B", ["\\Flagged", "\\Seen"]], ["H", []]],
                                        "Archive": [["C", []]], "Trash": [["D", []]]})");
  EXPECT_EQ(ver("ops@teste.test", {"INBOX", "Archive", "Trash"}), esperado);

  struct Caso {
    const char* nome;
    json args;
    std::string erro;
  };
  // The prefix must be lowercase, and mid: is accepted by excluir but not by marcar. An empty
  // selection and an unknown field have their own messages, while the missing folder gives the
  // text used when the server refuses.
  const Caso casos[] = {
      {"excluir", {{"pasta", "INBOX"}, {"ids", {"MID:abc@y"}}, {"naLixeira", true}, {"lixeira", ""}}, "Identificador inválido."},
      {"marcar", {{"pasta", "INBOX"}, {"ids", {"mid:<xabc@y>"}}, {"campo", "lida"}, {"valor", true}}, "Identificador inválido."},
      {"mover", {{"pasta", "INBOX"}, {"ids", json::array()}, {"destino", "Archive"}}, "Nada selecionado."},
      {"marcar", {{"pasta", "INBOX"}, {"ids", {u["H"]}}, {"campo", "lixo"}, {"valor", true}}, "Marcação inválida."},
      {"mover", {{"pasta", "Nao existe"}, {"ids", {u["H"]}}, {"destino", "Archive"}}, "O servidor IMAP recusou o pedido."},
  };
  for (const auto& k : casos) {
    json a = k.args;
    a["id"] = c;
    auto r = chamar(e, k.nome, a);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.valor, k.erro) << k.nome << " " << k.args.dump();
  }
  // None of the refused calls changed the inbox, seen again from outside the app.
  EXPECT_EQ(ver("ops@teste.test", {"INBOX"})["INBOX"], esperado["INBOX"]);
}

TEST_F(ParCaixa, QuinhentosIdsSimQuinhentosEUmNaoAntesDaRede) {
  auto e = estado({{conta_imap("ops", "ops@teste.test", dv->porta()), "x"},
                   {conta_imap("fechada", "ops@teste.test", porta_fechada()), "x"}});
  json q = json::array(), q1 = json::array();
  // No message in Junk has these ids. IMAP accepts a UID STORE for ids that don't exist, so the
  // call tests only the size limit.
  for (int i = 1; i <= 500; ++i) q.push_back(std::to_string(100000 + i));
  q1 = q;
  q1.push_back("1");
  auto r = chamar(e, "marcar", {{"id", id(*e, 0)}, {"pasta", "Junk"}, {"ids", q}, {"campo", "estrela"}, {"valor", false}});
  EXPECT_TRUE(r.ok) << r.valor;
  // Conta num porto fechado: 501 ids são recusados sem tentar a conexão (senão seria Rede).
  for (const char* nome : {"marcar", "mover", "excluir"}) {
    // One object carries the arguments of all three commands, and each takes the ones it needs.
    json a = {{"id", id(*e, 1)}, {"pasta", "INBOX"}, {"ids", q1}, {"campo", "lida"}, {"valor", true},
              {"destino", "Trash"}, {"naLixeira", true}, {"lixeira", ""}};
    EXPECT_EQ(chamar(e, nome, a).valor, "Seleção grande demais.") << nome;
  }
  // The same account does fail with the network error once a connection is tried. This proves that
  // the refusals above came first.
  EXPECT_EQ(chamar(e, "pasta_lidas", {{"id", id(*e, 1)}, {"pasta", "INBOX"}}).valor, REDE);
}

TEST_F(ParCaixa, PastaLidasMarcaSetecentos) {
  auto e = estado({{conta_imap("bia", "bia@teste.test", dv->porta()), "x"}});
  auto r = chamar(e, "pasta_lidas", {{"id", id(*e, 0)}, {"pasta", "Avisos"}});
  ASSERT_TRUE(r.ok) << r.valor;
  // The result counts the messages that were unread, so the one already read is left out although
  // the folder holds 701. A second call finds nothing and returns 0.
  EXPECT_EQ(r.valor, 700);
  auto visto = ver("bia@teste.test", {"Avisos"})["Avisos"];
  ASSERT_EQ(visto.size(), 701u);
  for (const auto& m : visto) EXPECT_EQ(m[1], json::array({"\\Seen"})) << m;
  EXPECT_EQ(chamar(e, "pasta_lidas", {{"id", id(*e, 0)}, {"pasta", "Avisos"}}).valor, 0);
  EXPECT_EQ(chamar(e, "pasta_lidas", {{"id", id(*e, 0)}, {"pasta", "Nada"}}).valor, "O servidor IMAP recusou o pedido.");
}

TEST_F(ParCaixa, EntradaEBuscaUnificadasNaOrdemExata) {
  ProvedorFalso p;
  // Two provider folders tell the commands apart: the unified inbox reads only the one with the
  // inbox role, while the search covers the whole account.
  p.caixa("i", "Entrada", "inbox");
  p.caixa("o", "Outra", nullptr);
  p.email("qa", "i", "Relatório Q-a", "2023-11-14T22:18:20Z");  // = U1-b e U2-b
  // This is T0 + 50, older than all the IMAP messages. The item after it has no date and must sort
  // last.
  p.email("qb", "i", "Relatório Q-b", "2023-11-14T22:14:10Z");
  p.email("qs", "i", "Relatório Q-sem", "");
  p.email("qo", "o", "Relatório Q-outra", "2023-11-14T22:30:00Z");
  auto e = estado({{conta_quorvel("q"), ""},
                   {conta_imap("u1", "uni1@teste.test", dv->porta()), "x"},
                   {conta_imap("u2", "uni2@teste.test", dv->porta()), "x"},
                   {conta_imap("fechada", "uni1@teste.test", porta_fechada()), "x"}});
  // Reduces each item to the first two characters of its account id and the subject, so that the
  // process id doesn't matter. "q-" is the letter plus the dash before that id.
  auto par = [](const json& itens) {
    std::vector<std::string> r;
    for (const auto& i : itens) r.push_back(i["conta"].get<std::string>().substr(0, 2) + " " + i["assunto"].get<std::string>());
    return r;
  };
  auto en = chamar(e, "entrada_unificada", json::object());
  ASSERT_TRUE(en.ok) << en.valor;
  // The reply has only "itens". The account on the closed port is skipped without an error and
  // without a failure count.
  ASSERT_EQ(en.valor.size(), 1u) << en.valor;
  // Three messages share T0 + 300, and the tie keeps the order in which the accounts are
  // configured: q, u1, u2. The rest goes from newest to oldest.
  EXPECT_EQ(par(en.valor["itens"]),
            (std::vector<std::string>{"q- Relatório Q-a", "u1 Relatório U1-b", "u2 Relatório U2-b", "u2 Relatório U2-a",
                                      "u1 Relatório U1-a", "q- Relatório Q-b", "q- Relatório Q-sem"}));
  // O item é o resumo inteiro mais a conta.
  json it = en.valor["itens"][1];
  std::vector<std::string> chaves;
  for (const auto& [k, v] : it.items()) chaves.push_back(k);
  // The exact key list means that a field added to or removed from the summary has to be changed
  // here too.
  EXPECT_EQ(chaves, (std::vector<std::string>{"anexo", "assunto", "conta", "conversa", "data", "de", "estrela", "id",
                                              "lida", "para", "pastas", "previa"}));
  EXPECT_EQ(it["conta"], id(*e, 1));

  auto bu = chamar(e, "busca_unificada", {{"busca", "  Relatório  "}});
  ASSERT_TRUE(bu.ok) << bu.valor;
  // Unlike the inbox, the search reports how many accounts failed, here the one on the closed
  // port.
  EXPECT_EQ(bu.valor["falhas"], 1);
  // A busca do provedor é em toda a conta (inclui "Outra").
  EXPECT_EQ(par(bu.valor["itens"]),
            (std::vector<std::string>{"q- Relatório Q-outra", "q- Relatório Q-a", "u1 Relatório U1-b", "u2 Relatório U2-b",
                                      "u2 Relatório U2-a", "u1 Relatório U1-a", "q- Relatório Q-b", "q- Relatório Q-sem"}));
  EXPECT_EQ(bu.valor.dump().rfind(R"({"falhas":1,"itens":)", 0), 0u);

  // Termo curto: só itens, sem falhas, e ninguém é consultado.
  servidor().limpar();
  // Trimmed, the term is a single character, which is too short. Two are enough, as the "ab"
  // searches in the next test show.
  auto curto = chamar(e, "busca_unificada", {{"busca", " x "}});
  EXPECT_EQ(curto.valor, (json{{"itens", json::array()}}));
  EXPECT_TRUE(servidor().pedidos().empty());
}

TEST_F(ParCaixa, TodasAsContasFalhandoESemContas) {
  // Having no accounts is a success with an empty list, not an error, and the search still reports
  // zero failures.
  auto vazio = estado({});
  EXPECT_EQ(chamar(vazio, "entrada_unificada").valor, (json{{"itens", json::array()}}));
  EXPECT_EQ(chamar(vazio, "busca_unificada", {{"busca", "ab"}}).valor, (json{{"falhas", 0}, {"itens", json::array()}}));
  // Even when every account fails, the commands succeed. Only the failure count of the search
  // tells this apart from having no results.
  auto e = estado({{conta_imap("f1", "a@teste.test", porta_fechada()), "x"},
                   {conta_imap("f2", "b@teste.test", porta_fechada()), "x"}});
  EXPECT_EQ(chamar(e, "entrada_unificada").valor, (json{{"itens", json::array()}}));
  EXPECT_EQ(chamar(e, "busca_unificada", {{"busca", "ab"}}).valor, (json{{"falhas", 2}, {"itens", json::array()}}));
}

// Duas contas cujas buscas só respondem quando as duas já chegaram: só passa se correrem juntas.
TEST_F(ParCaixa, BuscaUnificadaCorreAsContasJuntas) {
  // The lock, the condition and the counter are declared before the servers that use them, so they
  // are destroyed after them.
  std::mutex m;
  std::condition_variable cv;
  int chegaram = 0;
  auto roteiro = [&](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto.rfind("UID SEARCH", 0) == 0) {
      std::unique_lock<std::mutex> g(m);
      ++chegaram;
      cv.notify_all();
      // Waiting releases the lock, which lets the other connection count itself. If the accounts
      // ran one after the other, the first would give up after three seconds and answer NO, and
      // "falhas" would no longer be 0.
      bool juntas = cv.wait_for(g, std::chrono::seconds(3), [&] { return chegaram >= 2; });
      c.enviar(cmd.tag + (juntas ? " OK feito\r\n" : " NO sozinha\r\n"));
      return true;
    }
    return roteiro_padrao(c, cmd);
  };
  ServidorImapFalso f1(roteiro), f2(roteiro);
  auto e = estado({{conta_imap("s1", "u", f1.porta()), "p"}, {conta_imap("s2", "u", f2.porta()), "p"}});
  auto r = chamar(e, "busca_unificada", {{"busca", "termo"}});
  // An OK without a SEARCH line means no matches, so both accounts succeed with nothing to list.
  EXPECT_EQ(r.valor, (json{{"falhas", 0}, {"itens", json::array()}}));
  EXPECT_EQ(chegaram, 2);
}

TEST_F(ParCaixa, ListaDepoisDoPrazoUsaSessaoNova) {
  std::atomic<int> logins{0};
  ServidorImapFalso f([&](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto.rfind("LOGIN", 0) == 0) ++logins;
    // Only the first login is made to hang at SELECT. The second session gets the standard script
    // and can answer.
    if (cmd.texto.rfind("SELECT", 0) == 0 && logins == 1) {
      c.travar();
      return false;
    }
    return roteiro_padrao(c, cmd);
  });
  auto e = estado({{conta_imap("lenta", "u", f.porta()), "p"}});
  auto r = chamar(e, "lista", {{"id", id(*e, 0)}, {"pasta", "INBOX"}, {"posicao", 0}, {"busca", ""}});
  ASSERT_TRUE(r.ok) << r.valor;
  // A missed deadline is treated like a lost network: the cache answers, and since nothing was
  // stored yet, the list is empty and marked offline.
  EXPECT_EQ(r.valor, (json{{"itens", json::array()}, {"offline", true}, {"total", 0}}));
  // Forgets the first session's commands, so the first one recorded afterwards shows how the
  // second call began.
  f.limpar();
  auto r2 = chamar(e, "lista", {{"id", id(*e, 0)}, {"pasta", "INBOX"}, {"posicao", 0}, {"busca", ""}});
  ASSERT_TRUE(r2.ok) << r2.valor;
  EXPECT_EQ(r2.valor["offline"], false);
  EXPECT_EQ(logins, 2);
  // A sessão cortada não recebeu NOOP: a segunda chamada entrou direto.
  auto cmds = f.comandos();
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds.front().rfind("LOGIN", 0), 0u);
}

TEST_F(ParCaixa, PastaLidasEmBlocosDeQuinhentos) {
  std::vector<std::string> stores;
  std::mutex m;
  bool vazia = false;
  ServidorImapFalso f([&](ConexaoFalsa& c, const Comando& cmd) {
    // The ids come in descending order with 7 repeated, so the expected blocks only match if the
    // command sorts them and removes duplicates. Otherwise there would be 701 ids.
    if (cmd.texto == "UID SEARCH UNSEEN") {
      std::string l = "* SEARCH";
      if (!vazia) {
        for (int u = 700; u >= 1; --u) l += " " + std::to_string(u);
        l += " 7";  // repetido
      }
      c.enviar(l + "\r\n");
      ok(c, cmd);
      return true;
    }
    if (cmd.texto.rfind("UID STORE", 0) == 0) {
      std::lock_guard<std::mutex> g(m);
      stores.push_back(cmd.texto);
      // Each STORE is answered with a single FETCH line, yet the command must return 700, so its
      // count can't come from these replies.
      c.enviar("* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n");
      ok(c, cmd);
      return true;
    }
    return roteiro_padrao(c, cmd);
  });
  auto e = estado({{conta_imap("blocos", "u", f.porta()), "p"}});
  auto r = chamar(e, "pasta_lidas", {{"id", id(*e, 0)}, {"pasta", "Avisos"}});
  ASSERT_TRUE(r.ok) << r.valor;
  EXPECT_EQ(r.valor, 700);
  // The expected sets are 1 to 500 and 501 to 700, written as single ids with commas and not as
  // ranges. Changing how the command writes its sets means changing this.
  std::string a, b;
  for (int u = 1; u <= 500; ++u) a += (u > 1 ? "," : "") + std::to_string(u);
  for (int u = 501; u <= 700; ++u) b += (u > 501 ? "," : "") + std::to_string(u);
  EXPECT_EQ(stores, (std::vector<std::string>{"UID STORE " + a + " +FLAGS (\\Seen)", "UID STORE " + b + " +FLAGS (\\Seen)"}));
  // An empty SEARCH reply must end the command with 0 and no STORE, because IMAP does not allow an
  // empty id set.
  vazia = true;
  stores.clear();
  EXPECT_EQ(chamar(e, "pasta_lidas", {{"id", id(*e, 0)}, {"pasta", "Avisos"}}).valor, 0);
  EXPECT_TRUE(stores.empty());
}

}  // namespace
