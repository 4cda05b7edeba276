// remover_conta: cofre real, cache SQLite real, o servidor JMAP falso (destroy da senha de app)
// e um IMAP falso que nunca responde o LOGOUT.
#include <gtest/gtest.h>

#include <chrono>

#include "cache/cache.hpp"
#include "cenario_contas.hpp"
#include "comandos/contas_cmds.hpp"
#include "comum/rodar.hpp"
#include "imap/imap.hpp"
#include "imap/servidor_falso.hpp"
#include "jmap/jmap.hpp"
#include "comum/jmap_contas_falso.hpp"

using namespace qv;
using namespace qv::teste;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Success turns into a fixed text, so comparing with an expected error message fails readably
// instead of reading an error that is not there.
std::string erro_de(const Resultado<json>& r) { return r.ok() ? "(sucesso)" : exibir_erro(r.erro()); }

Conta quorvel(std::optional<std::string> app_id) {
  auto q = conta_teste("q", TipoConta::Quorvel, "ana@quorvel.test", true);
  q.app_id = std::move(app_id);
  return q;
}
const Conta A = conta_teste("a", TipoConta::Imap, "a@teste.test");
const Conta B = conta_teste("b", TipoConta::Imap, "b@teste.test");

// Cache em memória com linhas de cada conta em duas pastas; segredo e caches em memória.
void preparar(CenarioContas& cen) {
  // Each ":memory:" connection is a database of its own, so no rows pass from one test to another.
  auto db = abrir_cache(":memory:");
  ASSERT_TRUE(db.ok());
  cen.e->cache.com([&](ConexaoCache& c) {
    c = std::move(db.valor());
    // Two folders with one row each give every account two rows, the number that linhas returns
    // for an account left intact.
    for (const auto& k : cen.contas())
      for (std::string pasta : {"INBOX", "Sent"})
        EXPECT_TRUE(cache_gravar(c, k.id, pasta, {json{{"id", "1"}, {"data", "2024-01-01T00:00:00Z"}}}).ok());
    return 0;
  });
  for (const auto& k : cen.contas()) {
    // The secret follows from the id. Tests that let account q log in set segredo_app to
    // "segredo-q" to match it.
    ASSERT_TRUE(gravar_segredo(k.id, TextoSecreto("segredo-" + k.id)).ok());
    cen.e->tokens_oauth.com([&](auto& m) {
      m[k.id] = TokenOAuth{TextoSecreto("t"), std::chrono::system_clock::now()};
      return 0;
    });
    cen.e->contagem_nao_lidas.com([&](auto& m) { return m[k.id] = 3; });
  }
}

// Counts straight from the table, without the cache's own read functions, so leftover rows show up
// whatever those would return. count(*) yields one row even when nothing matches, which makes 0 a
// real answer.
int linhas(CenarioContas& cen, const std::string& conta) {
  return cen.e->cache.com([&](ConexaoCache& c) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(c.db, "SELECT count(*) FROM resumo WHERE conta = ?1", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, conta.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    int n = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return n;
  });
}

Resultado<json> remover(CenarioContas& c, std::string id) { return rodar(cmd_remover_conta(*c.e, std::move(id))); }

}  // namespace

// The account is called "a" and the request says "A", so this also pins that ids are compared with
// case. An unknown id must leave list, cache and vault alone and send nothing to the server.
TEST(RemoverConta, IdDesconhecidoNaoMexeEmNada) {
  QV_EXIGIR_COFRE();
  JmapContasFalso f;
  f.apontar();
  CenarioContas cen({quorvel("ap-1"), A});
  preparar(cen);
  EXPECT_EQ(erro_de(remover(cen, "A")), "Conta não encontrada.");
  EXPECT_EQ(cen.contas().size(), 2u);
  EXPECT_EQ(linhas(cen, "a"), 2);
  EXPECT_EQ(contas_no_cofre().count("a"), 1u);
  EXPECT_EQ(f.pedidos(), 0u);
}

// The account sits between two others, so the checks cover a neighbour on each side, in the list
// as well as in the cache. Each store is checked twice, for the removed id and for one that must
// stay.
TEST(RemoverConta, ImapDoMeioSaiSozinha) {
  QV_EXIGIR_COFRE();
  JmapContasFalso f;
  f.apontar();
  CenarioContas cen({quorvel("ap-1"), A, B});
  preparar(cen);
  auto r = remover(cen, "a");
  ASSERT_TRUE(r.ok()) << erro_de(r);
  EXPECT_EQ(*r, json(nullptr));
  auto contas = cen.contas();
  ASSERT_EQ(contas.size(), 2u);
  EXPECT_EQ(contas[0].id, "q");
  EXPECT_EQ(contas[1].id, "b");
  auto arq = json::parse(cen.arquivo());
  EXPECT_EQ(arq["contas"].size(), 2u);
  EXPECT_EQ(linhas(cen, "a"), 0);
  EXPECT_EQ(linhas(cen, "b"), 2);
  EXPECT_EQ(linhas(cen, "q"), 2);
  auto cofre = contas_no_cofre();
  EXPECT_FALSE(cofre.count("a"));
  EXPECT_TRUE(cofre.count("b") && cofre.count("q"));
  EXPECT_FALSE(cen.e->tokens_oauth.com([](auto& m) { return m.count("a") > 0; }));
  EXPECT_TRUE(cen.e->tokens_oauth.com([](auto& m) { return m.count("b") > 0; }));
  EXPECT_FALSE(cen.e->contagem_nao_lidas.com([](auto& m) { return m.count("a") > 0; }));
  EXPECT_TRUE(cen.e->contagem_nao_lidas.com([](auto& m) { return m.count("b") > 0; }));
  // Removing an IMAP account must not contact the JMAP server, even with a Quorvel account in the
  // list.
  EXPECT_EQ(f.pedidos(), 0u);
  cen.sem_orfaos();
}

// The principal stands between the other two, so accounts before and after it must both go. Only q
// has an app_id, hence a single destroy for three accounts.
TEST(RemoverConta, PrincipalLevaTodasComUmDestroy) {
  QV_EXIGIR_COFRE();
  JmapContasFalso f;
  f.apontar();
  JmapContasFalso::usuario_atual() = "ana@quorvel.test";
  f.segredo_app = "segredo-q";
  CenarioContas cen({A, quorvel("ap-1"), B});
  preparar(cen);
  auto r = remover(cen, "q");
  ASSERT_TRUE(r.ok()) << erro_de(r);
  EXPECT_TRUE(cen.contas().empty());
  EXPECT_TRUE(json::parse(cen.arquivo())["contas"].empty());
  ASSERT_EQ(f.destruicoes.size(), 1u);
  EXPECT_EQ(f.destruicoes[0].first, "ap-1");
  // The destroy is authenticated with q's own secret, so that secret has to be read before the
  // vault entry is erased.
  EXPECT_EQ(f.destruicoes[0].second, basica("ana@quorvel.test", "segredo-q"));
  for (auto id : {"a", "b", "q"}) EXPECT_EQ(linhas(cen, id), 0) << id;
  auto cofre = contas_no_cofre();
  for (auto id : {"a", "b", "q"}) EXPECT_FALSE(cofre.count(id)) << id;
  // The session used for the destroy must not stay behind in the Estado.
  EXPECT_TRUE(cen.e->sessoes_jmap.valor.empty());
  EXPECT_TRUE(cen.e->contagem_nao_lidas.com([](auto& m) { return m.empty(); }));
}

// The list holds q and a when the removal starts, and nova appears in the middle of it. A command
// that erased only the ids noted at the start would leave the secret and the row of nova behind.
TEST(RemoverConta, ContaQueEntraDuranteALimpezaDaPrincipalTambemSai) {
  QV_EXIGIR_COFRE();
  JmapContasFalso f;
  f.apontar();
  f.segredo_app = "segredo-q";
  CenarioContas cen({quorvel("ap-1"), A});
  preparar(cen);
  // Enquanto o servidor destrói a senha de app, outra conta entra na lista, com segredo e linhas.
  const Conta nova = conta_teste("nova", TipoConta::Imap, "nova@teste.test");
  // The callback runs while remover is still in progress, and nova and cen outlive that call, so
  // capturing them by reference holds.
  f.durante_destruicao = [&] {
    ASSERT_TRUE(gravar_segredo(nova.id, TextoSecreto("s")).ok());
    cen.e->config.com([&](Config& c) {
      c.contas.push_back(nova);
      return 0;
    });
    cen.e->cache.com([&](ConexaoCache& c) { return cache_gravar(c, nova.id, "INBOX", {json{{"id", "9"}}}).ok(); });
  };
  auto r = remover(cen, "q");
  ASSERT_TRUE(r.ok()) << erro_de(r);
  EXPECT_TRUE(cen.contas().empty());
  EXPECT_FALSE(contas_no_cofre().count("nova"));
  EXPECT_EQ(linhas(cen, "nova"), 0);
  // The vault is real: if the expectation above fails, the secret of nova would otherwise remain
  // there after the test.
  apagar_segredo(nova.id);
}

TEST(RemoverConta, ServidorDoProvedorForaOuSemAppId) {
  QV_EXIGIR_COFRE();
  // Fora do ar: sem sessão, nada a destruir; a remoção segue.
  {
    JmapContasFalso f;
    f.apontar();
    f.status_sessao = 503;
    f.status_sessao_app = 503;
    CenarioContas cen({quorvel("ap-1")});
    preparar(cen);
    auto r = remover(cen, "q");
    EXPECT_TRUE(r.ok()) << erro_de(r);
    EXPECT_TRUE(cen.contas().empty());
    EXPECT_TRUE(f.destruicoes.empty());
    cen.sem_orfaos();
  }
  // Sessão no cache e o servidor falhando o destroy: a falha é ignorada.
  {
    JmapContasFalso f;
    f.apontar();
    f.segredo_app = "segredo-q";
    CenarioContas cen({quorvel("ap-1")});
    preparar(cen);
    // The session is fetched while the server still answers and is stored under the account id.
    // Only then does the API start to return 503, so the removal gets as far as the destroy and
    // fails there. One API call means that it is not retried.
    auto s = rodar(descobrir_sessao_jmap("ana@quorvel.test", TextoSecreto("segredo-q")));
    ASSERT_TRUE(s.ok());
    rodar(guardar_sessao_jmap(*cen.e, "q", std::move(s.valor())));
    f.status_api = 503;
    auto r = remover(cen, "q");
    EXPECT_TRUE(r.ok()) << erro_de(r);
    EXPECT_EQ(f.chamadas_api, 1);
    EXPECT_TRUE(cen.contas().empty());
    EXPECT_TRUE(cen.e->sessoes_jmap.valor.empty());
    cen.sem_orfaos();
  }
  // Sem app_id: a sessão é obtida, mas nenhum x:AppPassword/set vai.
  {
    JmapContasFalso f;
    f.apontar();
    f.segredo_app = "segredo-q";
    CenarioContas cen({quorvel(std::nullopt)});
    preparar(cen);
    auto r = remover(cen, "q");
    EXPECT_TRUE(r.ok()) << erro_de(r);
    EXPECT_EQ(f.pedidos(), 1u);
    EXPECT_EQ(f.chamadas_api, 0);
  }
}

// Checks that a silent server cannot hold up the removal: the LOGOUT is sent, the wait ends by
// itself and the account still goes.
TEST(RemoverConta, LogoutQueNuncaRespondeEsperaSoOPrazo) {
  QV_EXIGIR_COFRE();
  ServidorImapFalso falso([](ConexaoFalsa& c, const Comando& cmd) {
    // Only LOGOUT is left unanswered; the standard script serves the rest, so the login before it
    // works.
    if (cmd.texto == "LOGOUT") {
      c.travar();
      return false;
    }
    return roteiro_padrao(c, cmd);
  });
  Ambiente a = ambiente_teste();
  // The client keeps the test name and port 993, and this entry leads it to the port on which the
  // fake listens.
  a.portas["imap.teste.test:993"] = falso.porta();
  definir_ambiente(a);
  CenarioContas cen({quorvel("ap-1"), A});
  preparar(cen);
  auto s = rodar(conectar_imap("imap.teste.test", 993, "a@teste.test", SegredoLogin{SegredoLogin::Tipo::Senha, TextoSecreto("x")}));
  ASSERT_TRUE(s.ok()) << depurar_erro(s.erro());
  auto slot = std::make_shared<SlotImap>();
  slot->sessao.emplace(std::move(s.valor()));
  // The key must be the account id, as the removal looks the session up by it. The local slot
  // keeps a second reference, so the test can still see that the session inside was dropped after
  // the map entry is gone.
  cen.e->sessoes_imap.valor["a"] = slot;
  auto t0 = std::chrono::steady_clock::now();
  auto r = remover(cen, "a");
  auto passou = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok()) << erro_de(r);
  EXPECT_TRUE(cen.e->sessoes_imap.valor.empty());
  EXPECT_FALSE(slot->sessao.has_value());
  // The last command received shows that the logout was attempted, not skipped to save time.
  EXPECT_EQ(falso.comandos().back(), "LOGOUT");
  // Só um limite contra "para sempre"; o prazo fica em PRAZO_LOGOUT.
  EXPECT_LT(passou, 20s);
  std::printf("remover com LOGOUT mudo: %.1f s\n", std::chrono::duration<double>(passou).count());
}
