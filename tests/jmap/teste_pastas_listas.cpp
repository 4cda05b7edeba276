// Pastas (Mailbox/get) e listas (Email/query + Email/get) contra o servidor JMAP falso.
#include "falso.hpp"

using namespace qv;
using namespace qv::teste;

namespace {

// The call id "m" repeats the one the client sends with Mailbox/get, so the reply can be paired
// with its request.
RespostaRoteiro caixas(json lista) {
  return metodos(json::array({json::array({"Mailbox/get", {{"accountId", "A1"}, {"list", std::move(lista)}}, "m"})}));
}

// The counts are json rather than integers so that a case can pass what a server should not send:
// -1, 2.5 or "3" in quotes. A nullptr role becomes JSON null.
json caixa(const char* id, const char* nome, json papel, json nao_lidas = 0, json total = 0) {
  return {{"id", id}, {"name", nome}, {"role", std::move(papel)}, {"sortOrder", 0},
          {"unreadThreads", std::move(nao_lidas)}, {"totalThreads", std::move(total)}};
}

}  // namespace

TEST(Pastas, PedidoOrdemEContagens) {
  // The list arrives out of order on purpose, and its last element is a bare number instead of an
  // object, so one reply covers sorting, odd counts and a malformed entry.
  Roteiro rt({caixas(json::array({caixa("t", "Lixeira", "trash", 1, 2), caixa("i", "Entrada", "inbox", 5, 9),
                                  caixa("p", "Projetos", nullptr), caixa("s", "Enviados", "sent"),
                                  caixa("a", "arquivo antigo", nullptr, -1, 2.5), caixa("d", "Rascunhos", "drafts", "3"),
                                  caixa("x", "Importantes", "important"), json(7)}))});
  auto s = sessao_teste();
  auto r = rodar(pastas_jmap(s));
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  auto p = servidor().pedidos();
  ASSERT_EQ(p.size(), 1u);
  // The body is compared byte for byte. Object keys come out in alphabetical order, while the
  // properties array keeps the order the client wrote, so reordering that array breaks this check.
  EXPECT_EQ(p[0].corpo,
            R"({"methodCalls":[["Mailbox/get",{"accountId":"A1","properties":["id","name","role","sortOrder",)"
            R"("unreadThreads","totalThreads"]},"m"]],"using":["urn:ietf:params:jmap:core",)"
            R"("urn:ietf:params:jmap:mail","urn:ietf:params:jmap:submission"]})");
  std::vector<std::string> ids;
  for (const auto& x : *r) ids.push_back(x.id);
  // O elemento que não é objeto vira pasta vazia, sem papel; "" ordena antes dos nomes.
  EXPECT_EQ(ids, (std::vector<std::string>{"i", "d", "s", "t", "", "a", "x", "p"}));
  // Indexes refer to the sorted result, not to the reply: 0 is "i", 1 is "d", 5 is "a", 6 is "x"
  // and 7 is "p".
  EXPECT_EQ((*r)[0].nao_lidas, 5u);
  EXPECT_EQ((*r)[0].total, 9u);
  EXPECT_EQ((*r)[1].nao_lidas, 0u);  // "3" em texto
  EXPECT_EQ((*r)[5].nao_lidas, 0u);  // -1
  EXPECT_EQ((*r)[5].total, 0u);      // 2.5
  // A role without a rank of its own is still kept in the result; it only stops influencing the
  // order, which is why "x" sits among the folders without a role.
  EXPECT_EQ((*r)[6].papel, std::optional<std::string>("important"));
  EXPECT_EQ((*r)[7].papel, std::nullopt);
}

TEST(Pastas, ListaAusenteRespostaAusenteEErro) {
  auto s = sessao_teste();
  {
    // A null list counts as no folders and succeeds, unlike a missing method response, which is an
    // error in the next block.
    Roteiro rt({metodos(json::array({json::array({"Mailbox/get", {{"list", nullptr}}, "m"})}))});
    auto r = rodar(pastas_jmap(s));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  {
    Roteiro rt({metodos(json::array())});
    auto r = rodar(pastas_jmap(s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erro(), erro_resposta_jmap());
  }
  {
    // A method-level error arrives inside a normal reply, and its type is copied into the message
    // shown to the user.
    Roteiro rt({metodos(json::array({json::array({"error", {{"type", "forbidden"}}, "m"})}))});
    auto r = rodar(pastas_jmap(s));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erro(), Erro::msg("O servidor recusou: forbidden"));
  }
}

TEST(Pastas, PorPapel) {
  auto s = sessao_teste();
  // Both inbox folders match, and the sorted order decides: "A" comes before "b" when case is
  // ignored, so a1 wins although b1 was sent first.
  auto lista = json::array({caixa("b1", "b", "inbox"), caixa("a1", "A", "inbox"), caixa("z", "Lixo", "Trash")});
  {
    Roteiro rt({caixas(lista)});
    auto r = rodar(pasta_jmap_por_papel(s, "inbox"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::optional<std::string>("a1"));
  }
  {
    Roteiro rt({caixas(lista)});
    // The role is compared exactly, so "Trash" does not answer for "trash". Finding no folder is a
    // success with an empty value, not an error.
    auto r = rodar(pasta_jmap_por_papel(s, "trash"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::nullopt);
  }
}

namespace {

// A null total leaves the key out altogether, which is how a server that does not count is
// imitated. The ids array stays empty even when emails are given, so the items a test sees can
// only come from the Email/get list.
RespostaRoteiro lista_resp(json total, json emails) {
  json q = {{"accountId", "A1"}, {"ids", json::array()}, {"position", 0}};
  if (!total.is_null()) q["total"] = std::move(total);
  return metodos(json::array({json::array({"Email/query", std::move(q), "q"}),
                              json::array({"Email/get", {{"accountId", "A1"}, {"list", std::move(emails)}}, "g"})}));
}

// Using at(0) makes a request that was never sent throw and fail the test, instead of reading past
// the end.
json pedido_lista() { return json::parse(servidor().pedidos().at(0).corpo); }

}  // namespace

TEST(Listas, PedidoDourado) {
  Roteiro rt({lista_resp(3, json::array({{{"id", "M2"}}, {{"id", "M1"}}}))});
  auto s = sessao_teste();
  // The blanks around the search text must be gone from the filter. In the expected body, "#ids"
  // points at the result of call "q", so the query and the fetch travel in a single request.
  auto r = rodar(listar_jmap(s, "  relatório  ", "caixa-1", 50, 50));
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  EXPECT_EQ(servidor().pedidos().at(0).corpo,
            R"({"methodCalls":[["Email/query",{"accountId":"A1","calculateTotal":true,"collapseThreads":true,)"
            R"("filter":{"inMailbox":"caixa-1","text":"relatório"},"limit":50,"position":50,)"
            R"("sort":[{"isAscending":false,"property":"receivedAt"}]},"q"],["Email/get",{"#ids":{"name":"Email/query",)"
            R"("path":"/ids","resultOf":"q"},"accountId":"A1","properties":["id","threadId","mailboxIds","keywords",)"
            R"("from","to","subject","receivedAt","preview","hasAttachment"]},"g"]],"using":["urn:ietf:params:jmap:core",)"
            R"("urn:ietf:params:jmap:mail","urn:ietf:params:jmap:submission"]})");
  EXPECT_EQ(r->total, 3u);
  ASSERT_EQ(r->itens.size(), 2u);
  EXPECT_EQ(r->itens[0].id, "M2");  // ordem do servidor
}

TEST(Listas, LimiteEFiltro) {
  auto s = sessao_teste();
  struct Caso {
    // The limit is clamped to 10 through 100: 0 and 5 become 10, 50 stays as it is, and 500
    // becomes 100.
    std::uint64_t pedido, limite;
  } limites[] = {{0, 10}, {5, 10}, {10, 10}, {50, 50}, {100, 100}, {500, 100}};
  for (const auto& c : limites) {
    Roteiro rt({lista_resp(0, json::array())});
    ASSERT_TRUE(rodar(listar_jmap(s, "", std::nullopt, 0, c.pedido)).ok());
    EXPECT_EQ(pedido_lista()["methodCalls"][0][1]["limit"], c.limite) << c.pedido;
  }
  {
    Roteiro rt({lista_resp(0, json::array())});
    // Trimming also covers the no-break space and the ideographic space. Once nothing is left, the
    // text key is dropped, so the filter is an empty object rather than a search for blanks.
    ASSERT_TRUE(rodar(listar_jmap(s, " \n\t\u00a0\u3000 \r\n", std::nullopt, 0, 50)).ok());
    EXPECT_EQ(pedido_lista()["methodCalls"][0][1]["filter"], json::object());
  }
  {
    std::string longo;
    // The cut counts characters, not bytes: 125 pairs are 250 characters, and the 200 that remain
    // are 100 pairs, or 300 bytes in UTF-8. No "é" is split.
    for (int i = 0; i < 125; ++i) longo += "aé";
    Roteiro rt({lista_resp(0, json::array())});
    ASSERT_TRUE(rodar(listar_jmap(s, longo, std::nullopt, 0, 50)).ok());
    std::string esperado;
    for (int i = 0; i < 100; ++i) esperado += "aé";
    EXPECT_EQ(pedido_lista()["methodCalls"][0][1]["filter"], json({{"text", esperado}}));
  }
  // An empty mailbox id is invalid, whereas nullopt means no mailbox filter. The check runs before
  // the network is used, so the server records no request.
  for (const char* ruim : {"a/b", "", "a b"}) {
    Roteiro rt({lista_resp(0, json::array())});
    auto r = rodar(listar_jmap(s, "", std::string(ruim), 0, 50));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erro(), Erro::msg("Identificador inválido."));
    EXPECT_TRUE(servidor().pedidos().empty());
  }
}

TEST(Listas, TotalERespostasAusentes) {
  auto s = sessao_teste();
  {
    Roteiro rt({lista_resp(nullptr, json::array({{{"id", "M1"}}}))});
    auto r = rodar(listar_jmap(s, "", std::nullopt, 0, 50));
    ASSERT_TRUE(r.ok());
    // A missing total reads as 0 and is not estimated from the items, even though one item was
    // returned.
    EXPECT_EQ(r->total, 0u);
    EXPECT_EQ(r->itens.size(), 1u);
  }
  {
    // Posição além do total: página vazia, total mantido.
    Roteiro rt({lista_resp(7, json::array())});
    auto r = rodar(listar_jmap(s, "", std::nullopt, 900, 50));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->total, 7u);
    EXPECT_TRUE(r->itens.empty());
  }
  {
    // The query answered but the fetch did not. The total alone is not enough for a page, so the
    // whole call fails.
    Roteiro rt({metodos(json::array({json::array({"Email/query", {{"total", 1}}, "q"})}))});
    auto r = rodar(listar_jmap(s, "", std::nullopt, 0, 50));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erro(), erro_resposta_jmap());
  }
  {
    // An error in the second call wins over the success of the first.
    Roteiro rt({metodos(json::array({json::array({"Email/query", {{"total", 1}}, "q"}),
                                     json::array({"error", {{"type", "invalidArguments"}}, "g"})}))});
    auto r = rodar(listar_jmap(s, "", std::nullopt, 0, 50));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erro(), Erro::msg("O servidor recusou: invalidArguments"));
  }
}
