// Mover, marcar e destruir senha de app contra o servidor JMAP falso.
#include "falso.hpp"

using namespace qv;
using namespace qv::teste;

namespace {

// Runs the calls that move messages, mark them and destroy an app password against a scripted JMAP
// server. A Roteiro supplies the answer, the operation runs to its end, and then either the
// recorded request body or the returned error is compared. The first test fixes the request
// bodies, the second the refusals that must come before any request, and the third the reading of
// the server's answer. This helper builds the successful Email/set answer, whose call id "s"
// matches the one the requests carry.
RespostaRoteiro set_ok(const char* id = "s", json extra = json::object()) {
  json a = {{"accountId", "A1"}, {"newState", "2"}};
  a.update(extra);
  return metodos(json::array({json::array({"Email/set", std::move(a), id})}));
}

// Creating a Roteiro clears the recorded requests, so index 0 is the first request of the current
// block. If nothing was sent, at() throws.
std::string corpo() { return servidor().pedidos().at(0).corpo; }

// This tail closes the body of the Email/set requests. Bodies are compared as text, so a change in
// key order or in this list breaks the tests even when the JSON means the same.
const char* USO = R"("using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail","urn:ietf:params:jmap:submission"]})";

}  // namespace

TEST(Atualizacoes, CorposDourados) {
  auto s = sessao_teste();
  {
    Roteiro rt({set_ok()});
    // M1 is given twice but appears once, because ids are keys of the update object. The
    // mailboxIds value replaces the whole set, so the message leaves its earlier folders.
    ASSERT_TRUE(rodar(mover_jmap(s, {"M1", "M2", "M1"}, "cx-9")).ok());
    EXPECT_EQ(corpo(), std::string(R"({"methodCalls":[["Email/set",{"accountId":"A1","update":{)"
                                   R"("M1":{"mailboxIds":{"cx-9":true}},"M2":{"mailboxIds":{"cx-9":true}}}},"s"]],)") +
                           USO);
  }
  {
    Roteiro rt({set_ok()});
    // The path "keywords/$seen" changes one keyword and leaves the others as they are, unlike the
    // whole-set replacement used for moving.
    ASSERT_TRUE(rodar(marcar_jmap(s, {"M1"}, "lida", true)).ok());
    EXPECT_EQ(corpo(), std::string(R"({"methodCalls":[["Email/set",{"accountId":"A1","update":{)"
                                   R"("M1":{"keywords/$seen":true}}},"s"]],)") +
                           USO);
  }
  {
    Roteiro rt({set_ok()});
    // Removing a mark sends null, which deletes the key in a JMAP patch; the value false is not
    // used.
    ASSERT_TRUE(rodar(marcar_jmap(s, {"M1", "M2"}, "estrela", false)).ok());
    EXPECT_EQ(corpo(), std::string(R"({"methodCalls":[["Email/set",{"accountId":"A1","update":{)"
                                   R"("M1":{"keywords/$flagged":null},"M2":{"keywords/$flagged":null}}},"s"]],)") +
                           USO);
  }
  {
    // This call has its own method, the call id "d" and a different "using" list, so the shared
    // tail does not fit.
    Roteiro rt({metodos(json::array({json::array({"x:AppPassword/set", {{"destroyed", {"P1"}}}, "d"})}))});
    ASSERT_TRUE(rodar(destruir_senha_de_app(s, "P1")).ok());
    EXPECT_EQ(corpo(), R"({"methodCalls":[["x:AppPassword/set",{"accountId":"A1","destroy":["P1"]},"d"]],)"
                       R"("using":["urn:ietf:params:jmap:core","urn:stalwart:jmap"]})");
  }
  {
    // Lista vazia: um pedido com update vazio, sem olhar o destino.
    Roteiro rt({set_ok()});
    // "a/b" is refused as a destination when there are messages to move, but with an empty list it
    // passes and a request is still sent.
    ASSERT_TRUE(rodar(mover_jmap(s, {}, "a/b")).ok());
    EXPECT_EQ(corpo(), std::string(R"({"methodCalls":[["Email/set",{"accountId":"A1","update":{}},"s"]],)") + USO);
  }
}

TEST(Atualizacoes, RecusasAntesDaRede) {
  auto s = sessao_teste();
  struct Caso {
    const char* nome;
    // The operation is stored as a function so that it starts inside the loop, after the script
    // for its case is in place.
    std::function<Tarefa<Vazio>()> op;
    std::string erro;
  } casos[] = {
      {"Lida maiúscula com lista vazia", [&] { return marcar_jmap(s, {}, "Lida", true); }, "Marcação inválida."},
      {"campo vazio", [&] { return marcar_jmap(s, {"M1"}, "", true); }, "Marcação inválida."},
      {"campo antes dos ids", [&] { return marcar_jmap(s, {"a/b"}, "x", true); }, "Marcação inválida."},
      {"id ruim ao marcar", [&] { return marcar_jmap(s, {"M1", "a b"}, "lida", true); }, "Identificador inválido."},
      {"destino com barra", [&] { return mover_jmap(s, {"M1"}, "a/b"); }, "Identificador inválido."},
      {"id ruim ao mover", [&] { return mover_jmap(s, {""}, "cx"); }, "Identificador inválido."},
      {"senha de app ruim", [&] { return destruir_senha_de_app(s, "../x"); }, "Identificador inválido."},
  };
  for (const auto& c : casos) {
    // A good answer is ready on purpose: if a check let the input through, the call would succeed
    // and the test would show it.
    Roteiro rt({set_ok()});
    auto r = rodar(c.op());
    ASSERT_FALSE(r.ok()) << c.nome;
    // The case with id "a/b" and field "x" is wrong in both, and the field's message must win, so
    // the field is checked before the ids.
    EXPECT_EQ(r.erro(), Erro::msg(c.erro)) << c.nome;
    // An error alone would not prove the order; the empty log shows that nothing was sent.
    EXPECT_TRUE(servidor().pedidos().empty()) << c.nome;
  }
}

TEST(Atualizacoes, RespostasPorId) {
  auto s = sessao_teste();
  // Builds an answer that refuses X1 under the given member. The description "não" must not appear
  // in the final error, which carries the type alone.
  auto recusa = [](const char* membro, const char* tipo, const char* metodo = "Email/set", const char* id = "s") {
    json a = {{"accountId", "A1"}};
    a[membro] = {{"X1", {{"type", tipo}, {"description", "não"}}}};
    return metodos(json::array({json::array({metodo, std::move(a), id})}));
  };
  struct Caso {
    const char* nome;
    RespostaRoteiro resp;
    std::function<Tarefa<Vazio>()> op;
    // No value here means that the call must succeed despite the refusal in the answer. That holds
    // for notFound: a message that is gone cannot be moved, and a password that is gone is already
    // destroyed.
    std::optional<std::string> erro;
  } casos[] = {
      {"mover recusado", recusa("notUpdated", "forbidden"), [&] { return mover_jmap(s, {"X1"}, "cx"); },
       "O servidor recusou: forbidden"},
      {"marcar recusado", recusa("notUpdated", "overQuota"), [&] { return marcar_jmap(s, {"X1"}, "lida", true); },
       "O servidor recusou: overQuota"},
      {"mover de id desconhecido", recusa("notUpdated", "notFound"), [&] { return mover_jmap(s, {"X1"}, "cx"); },
       std::nullopt},
      {"senha já destruída", recusa("notDestroyed", "notFound", "x:AppPassword/set", "d"),
       [&] { return destruir_senha_de_app(s, "X1"); }, std::nullopt},
      {"senha recusada", recusa("notDestroyed", "forbidden", "x:AppPassword/set", "d"),
       [&] { return destruir_senha_de_app(s, "X1"); }, "O servidor recusou: forbidden"},
      {"resposta sem a chamada", metodos(json::array()), [&] { return mover_jmap(s, {"X1"}, "cx"); },
       erro_resposta_jmap().texto()},
      {"erro de método", metodos(json::array({json::array({"error", {{"type", "stateMismatch"}}, "s"})})),
       [&] { return marcar_jmap(s, {"X1"}, "estrela", true); }, "O servidor recusou: stateMismatch"},
  };
  // An answer without the expected call counts as an error too, so silence from the server is
  // never read as success. A method-level "error" is reported by its type, like a refusal of one
  // id.
  for (auto& c : casos) {
    Roteiro rt({c.resp});
    auto r = rodar(c.op());
    if (c.erro) {
      ASSERT_FALSE(r.ok()) << c.nome;
      EXPECT_EQ(r.erro(), Erro::msg(*c.erro)) << c.nome;
    } else {
      // The text after << is built only when the check fails, so r.erro() is not read from a
      // successful result.
      EXPECT_TRUE(r.ok()) << c.nome << ": " << depurar_erro(r.erro());
    }
  }
}
