// Comandos da caixa numa conta do provedor (JMAP), contra o servidor falso que grava os pedidos.
#include <unistd.h>

#include <filesystem>

#include "cache/cache.hpp"
#include "chamar.hpp"
#include "provedor_falso.hpp"

using namespace qv;
using namespace qv::teste;
namespace fs = std::filesystem;

namespace {

// Runs the mailbox commands on a provider account and checks both their replies and the exact JMAP
// calls they send. SetUp builds a state with one account, a real SQLite cache and a session
// already stored, then starts a ProvedorFalso with three mailboxes and three e-mails. Tests send
// commands with cmd and look at the requests, the e-mails in the fake server or the cache. Tests
// that compare the full list of methods clear the recorded requests first. When a test replaces
// the route or the fake server, the old ProvedorFalso has to be destroyed first, since its
// destructor also sets the route.
class CaixaJmap : public ::testing::Test {
 protected:
  void SetUp() override {
    servidor();
    char modelo[] = "/tmp/qv-caixa-jmap-XXXXXX";
    ASSERT_NE(mkdtemp(modelo), nullptr);
    pasta_ = modelo;
    e_ = std::make_shared<Estado>();
    Conta q;
    q.id = "q1";
    q.tipo = TipoConta::Quorvel;
    q.email = "ana@quorvel.test";
    q.principal = true;
    q.provedor = "quorvel";
    q.usuario = "ana@quorvel.test";
    Config c;
    c.contas = {q};
    e_->caminho_config = pasta_ + "/contas.json";
    ASSERT_TRUE(salvar_config(c, e_->caminho_config).ok());
    // The account is loaded back from the file, so the state starts with what a saved
    // configuration really yields.
    e_->config.sem_trava() = ler_config(e_->caminho_config);
    ASSERT_EQ(e_->config.sem_trava().contas.size(), 1u);
    auto cache = abrir_cache(pasta_ + "/cache.sqlite");
    ASSERT_TRUE(cache.ok());
    e_->cache.sem_trava() = std::move(cache).valor();
    // With the session in place, commands go straight to the API.
    ProvedorFalso::preparar_sessao(*e_, "q1");
    p_ = std::make_unique<ProvedorFalso>();
    p_->caixa("i", "Entrada", "inbox", 2, 3);
    p_->caixa("p", "Projetos", nullptr);
    p_->caixa("t", "Lixeira", "trash");
    p_->email("e1", "i", "Primeiro", "2024-05-01T10:00:00Z");
    p_->email("e2", "i", "Segundo", "2024-05-02T10:00:00Z");
    p_->email("e3", "p", "Terceiro", "2024-05-03T10:00:00Z");
  }
  void TearDown() override {
    p_.reset();
    fs::remove_all(pasta_);
  }
  Resposta cmd(const std::string& nome, json args) { return chamar(e_, nome, std::move(args)); }
  // Os métodos dos pedidos à API, na ordem.
  std::vector<std::string> metodos_pedidos() {
    std::vector<std::string> r;
    for (const auto& c : p_->chamadas())
      for (const auto& m : c["methodCalls"]) r.push_back(m[0]);
    return r;
  }
  std::string pasta_;
  std::shared_ptr<Estado> e_;
  std::unique_ptr<ProvedorFalso> p_;
};

TEST_F(CaixaJmap, PastasEListaComCache) {
  auto r = cmd("pastas", {{"id", "q1"}});
  ASSERT_TRUE(r.ok) << r.valor;
  // Comparing the dumped text also fixes the order of the folders: the fake server lists Projetos
  // before Lixeira, but the reply puts the folders with a role first.
  EXPECT_EQ(r.valor.dump(),
            R"([{"id":"i","nao_lidas":2,"nome":"Entrada","papel":"inbox","total":3},)"
            R"({"id":"t","nao_lidas":0,"nome":"Lixeira","papel":"trash","total":0},)"
            R"({"id":"p","nao_lidas":0,"nome":"Projetos","papel":null,"total":0}])");

  auto l = cmd("lista", {{"id", "q1"}, {"pasta", ""}, {"posicao", 0}, {"busca", ""}});
  ASSERT_TRUE(l.ok) << l.valor;
  EXPECT_EQ(l.valor["offline"], false);
  EXPECT_EQ(l.valor["total"], 3);
  ASSERT_EQ(l.valor["itens"].size(), 3u);
  // "Terceiro" is in another mailbox than the other two and has the latest date, so it comes first
  // when all folders are listed together.
  EXPECT_EQ(l.valor["itens"][0]["assunto"], "Terceiro");
  // Pasta vazia: sem filtro de caixa; página de 50.
  auto q = p_->chamadas().back()["methodCalls"][0][1];
  EXPECT_EQ(q["filter"], json::object());
  EXPECT_EQ(q["limit"], 50);
  // The list of all folders is cached under the empty folder name, apart from the list of each
  // folder.
  auto em_cache = cache_ler(e_->cache.sem_trava(), "q1", "");
  ASSERT_TRUE(em_cache.ok());
  EXPECT_EQ(em_cache->size(), 3u);

  auto f = cmd("lista", {{"id", "q1"}, {"pasta", "i"}, {"posicao", 0}, {"busca", "Seg"}});
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(f.valor["itens"].size(), 1u);
  EXPECT_EQ(p_->chamadas().back()["methodCalls"][0][1]["filter"], (json{{"inMailbox", "i"}, {"text", "Seg"}}));
  // Com busca não grava o cache.
  EXPECT_TRUE(cache_ler(e_->cache.sem_trava(), "q1", "i")->empty());

  auto ruim = cmd("lista", {{"id", "q1"}, {"pasta", "não é id"}, {"posicao", 0}, {"busca", ""}});
  EXPECT_EQ(ruim.valor, "Identificador inválido.");
}

TEST_F(CaixaJmap, SemRedeRespondeDoCacheECredencialNao) {
  // Fills the cache for folder "i" with its two e-mails while the server still answers. Folder "p"
  // is never listed, so it has nothing cached.
  ASSERT_TRUE(cmd("lista", {{"id", "q1"}, {"pasta", "i"}, {"posicao", 0}, {"busca", ""}}).ok);
  // Must come before the new route is set, or the destructor would put its 404 over the dropped
  // connection.
  p_.reset();
  RespostaRoteiro cai;
  cai.modo = RespostaRoteiro::Modo::Derrubar;
  servidor().rotear([&](const PedidoGravado&) { return cai; });
  struct Caso {
    std::string pasta;
    std::uint64_t posicao;
    std::string busca;
    json esperado;  // objeto: resposta offline; texto: erro
  };
  const std::string rede = "Sem conexão com o servidor de e-mail. Confira a internet.";
  // Offline, the first page comes from the cache and the search term is not applied: "Primeiro"
  // still gives both e-mails. Position 50 gives the network error. A folder with nothing cached is
  // a valid empty list.
  const Caso casos[] = {
      {"i", 0, "", json{{"total", 2}, {"offline", true}}},
      {"i", 0, "Primeiro", json{{"total", 2}, {"offline", true}}},
      {"i", 50, "", rede},
      {"p", 0, "", json{{"total", 0}, {"offline", true}}},
  };
  for (const auto& k : casos) {
    auto r = cmd("lista", {{"id", "q1"}, {"pasta", k.pasta}, {"posicao", k.posicao}, {"busca", k.busca}});
    if (k.esperado.is_string()) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.valor, k.esperado) << k.pasta << k.posicao;
      continue;
    }
    ASSERT_TRUE(r.ok) << r.valor;
    EXPECT_EQ(r.valor["offline"], true);
    EXPECT_EQ(r.valor["total"], k.esperado["total"]) << k.pasta;
    EXPECT_EQ(r.valor["itens"].size(), k.esperado["total"].get<std::size_t>());
  }
  // Folders have no offline reply, so the network error comes through.
  EXPECT_EQ(cmd("pastas", {{"id", "q1"}}).valor, rede);
  // A 401 is an answer from the server and not a lost connection, so the cached e-mails of "i"
  // must not hide the wrong password.
  servidor().rotear([](const PedidoGravado&) { return texto(401, ""); });
  EXPECT_EQ(cmd("lista", {{"id", "q1"}, {"pasta", "i"}, {"posicao", 0}, {"busca", ""}}).valor,
            "E-mail ou senha incorretos.");
  // Conta desconhecida: nunca o cache.
  EXPECT_EQ(cmd("lista", {{"id", "q2"}, {"pasta", "i"}, {"posicao", 0}, {"busca", ""}}).valor,
            "Conta não encontrada.");
}

TEST_F(CaixaJmap, MarcarMoverEExcluirMandamUmEmailSet) {
  // "x" is not a mailbox of the fake server: the change goes by e-mail id, so the folder does not
  // matter here.
  ASSERT_TRUE(cmd("marcar", {{"id", "q1"}, {"pasta", "x"}, {"ids", {"e1", "e2"}}, {"campo", "lida"}, {"valor", true}}).ok);
  // Both ids must travel in a single Email/set, not in one call each.
  EXPECT_EQ(p_->chamadas().back()["methodCalls"],
            json::parse(R"([["Email/set",{"accountId":"A1","update":{"e1":{"keywords/$seen":true},)"
                        R"("e2":{"keywords/$seen":true}}},"s"]])"));
  EXPECT_EQ(p_->email_por_id("e2")["keywords"], (json{{"$seen", true}}));
  ASSERT_TRUE(cmd("mover", {{"id", "q1"}, {"pasta", "x"}, {"ids", {"e3"}}, {"destino", "i"}}).ok);
  EXPECT_EQ(p_->email_por_id("e3")["mailboxIds"], (json{{"i", true}}));

  // Para a lixeira: procura a caixa de papel trash, depois move.
  servidor().limpar();
  ASSERT_TRUE(cmd("excluir", {{"id", "q1"}, {"pasta", "i"}, {"ids", {"e1"}}, {"naLixeira", false}, {"lixeira", ""}}).ok);
  EXPECT_EQ(metodos_pedidos(), (std::vector<std::string>{"Mailbox/get", "Email/set"}));
  EXPECT_EQ(p_->email_por_id("e1")["mailboxIds"], (json{{"t", true}}));

  // Já na lixeira: destroy, na ordem dada; um id que o servidor não conhece conta como feito.
  servidor().limpar();
  // The fake server reports "sumiu" as notFound, and the command still succeeds because the e-mail
  // is gone either way.
  ASSERT_TRUE(cmd("excluir", {{"id", "q1"}, {"pasta", "t"}, {"ids", {"e1", "sumiu"}}, {"naLixeira", true}, {"lixeira", ""}}).ok);
  EXPECT_EQ(p_->chamadas().back()["methodCalls"],
            json::parse(R"([["Email/set",{"accountId":"A1","destroy":["e1","sumiu"]},"s"]])"));
  EXPECT_TRUE(p_->email_por_id("e1").is_null());

  // Seleção vazia: o Email/set vai sem nada e dá certo.
  servidor().limpar();
  ASSERT_TRUE(cmd("marcar", {{"id", "q1"}, {"pasta", "x"}, {"ids", json::array()}, {"campo", "estrela"}, {"valor", false}}).ok);
  EXPECT_EQ(p_->chamadas().back()["methodCalls"][0][1]["update"], json::object());
}

TEST_F(CaixaJmap, RecusasEIdsRuins) {
  p_->recusar("e2", "forbidden");
  struct Caso {
    const char* nome;
    json args;
    const char* erro;
    std::vector<std::string> metodos;  // o que chegou ao servidor
  };
  // 501 ids, one more than a command accepts. quinhentos drops the last one and sits exactly on
  // the limit.
  const json muitos = [] {
    json a = json::array();
    for (int i = 0; i < 501; ++i) a.push_back("m" + std::to_string(i));
    return a;
  }();
  json quinhentos = muitos;
  quinhentos.erase(quinhentos.size() - 1);
  // The method lists show where each command stops: an empty one means it failed before sending
  // anything. "mid:abc@x" is rejected after Mailbox/get, since the trash is looked up first. The
  // 500 ids do not exist in the fake server, so marking also takes notFound as done. A null erro
  // means success is expected.
  const Caso casos[] = {
      {"excluir", {{"ids", {"e1", "e2"}}, {"naLixeira", true}}, "O servidor recusou: forbidden", {"Email/set"}},
      {"marcar", {{"ids", {"e2"}}, {"campo", "lida"}, {"valor", true}}, "O servidor recusou: forbidden", {"Email/set"}},
      {"mover", {{"ids", {"e2"}}, {"destino", "p"}}, "O servidor recusou: forbidden", {"Email/set"}},
      {"excluir", {{"ids", {"e1", "mau id"}}, {"naLixeira", true}}, "Identificador inválido.", {}},
      {"excluir", {{"ids", {"mid:abc@x"}}, {"naLixeira", false}}, "Identificador inválido.", {"Mailbox/get"}},
      {"marcar", {{"ids", {"e1"}}, {"campo", "lixo"}, {"valor", true}}, "Marcação inválida.", {}},
      {"marcar", {{"ids", muitos}, {"campo", "lida"}, {"valor", true}}, "Seleção grande demais.", {}},
      {"mover", {{"ids", muitos}, {"destino", "p"}}, "Seleção grande demais.", {}},
      {"excluir", {{"ids", muitos}, {"naLixeira", true}}, "Seleção grande demais.", {}},
      {"marcar", {{"ids", quinhentos}, {"campo", "lida"}, {"valor", true}}, nullptr, {"Email/set"}},
      {"pasta_lidas", json::object(), "Esta ação é da conta do computador.", {}},
  };
  for (const auto& k : casos) {
    // Clears the requests of the previous case, so that the comparison below sees those of this
    // case alone.
    servidor().limpar();
    json a = k.args;
    a["id"] = "q1";
    a["pasta"] = "i";
    if (std::string(k.nome) == "excluir") a["lixeira"] = "";
    auto r = cmd(k.nome, a);
    if (k.erro) {
      EXPECT_FALSE(r.ok) << k.nome;
      EXPECT_EQ(r.valor, k.erro) << k.nome << " " << a.dump().substr(0, 80);
    } else {
      EXPECT_TRUE(r.ok) << r.valor;
    }
    EXPECT_EQ(metodos_pedidos(), k.metodos) << k.nome << " " << a.dump().substr(0, 80);
  }
  // Conta desconhecida vem antes da contagem.
  EXPECT_EQ(cmd("marcar", {{"id", "zz"}, {"pasta", "i"}, {"ids", muitos}, {"campo", "lida"}, {"valor", true}}).valor,
            "Conta não encontrada.");
  // Sem caixa de papel trash.
  p_.reset();
  p_ = std::make_unique<ProvedorFalso>();
  p_->caixa("i", "Entrada", "inbox");
  // The lixeira argument "t" does not help: the trash is found by its role among the server's
  // mailboxes, and here none has it.
  EXPECT_EQ(cmd("excluir", {{"id", "q1"}, {"pasta", "i"}, {"ids", {"e1"}}, {"naLixeira", false}, {"lixeira", "t"}}).valor,
            "Esta caixa não tem Lixeira.");
}

}  // namespace
