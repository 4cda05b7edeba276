// Descoberta da sessão e chamadas de método contra o servidor JMAP falso.
#include "falso.hpp"

using namespace qv;
using namespace qv::teste;

namespace {

// Installs the route and runs one discovery with the fixed credentials. Clearing first lets a test
// count only the requests of its own discovery, and the first use of servidor() also points the
// environment at the fake server before the discovery starts. The route stays installed after the
// return.
Resultado<SessaoJmap> descobrir_com(std::function<RespostaRoteiro(const PedidoGravado&)> f) {
  servidor().limpar();
  servidor().rotear(std::move(f));
  return rodar(descobrir_sessao_jmap("ana@quorvel.test", TextoSecreto("s3nha")));
}

Resultado<SessaoJmap> descobrir_json(const json& j, unsigned status = 200) {
  // The capture is by value because the server keeps the route after this function has returned,
  // when a reference to j could dangle.
  return descobrir_com([=](const PedidoGravado&) { return resposta(j, status); });
}

}  // namespace

TEST(Descoberta, SessaoCompleta) {
  auto r = descobrir_json(sessao_json(base()));
  ASSERT_TRUE(r.ok()) << exibir_erro(r.erro());
  auto p = servidor().pedidos();
  // A whole discovery costs exactly one request; the URLs are taken from the session without being
  // visited.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].metodo, "GET");
  EXPECT_EQ(p[0].alvo, "/jmap/session");
  EXPECT_EQ(p[0].cabecalhos["authorization"], AUT_ANA);
  EXPECT_EQ(r->usuario, "ana@quorvel.test");
  EXPECT_EQ(r->senha.ver(), "s3nha");
  EXPECT_EQ(r->id_conta, "A1");
  EXPECT_EQ(r->api_url, base() + "/jmap/api");
  // The placeholders in braces must come through untouched, neither filled in nor percent-encoded,
  // since they are templates for later use.
  EXPECT_EQ(r->download_url, base() + "/jmap/download/{accountId}/{blobId}/{name}?accept={type}");
  EXPECT_EQ(r->upload_url, base() + "/jmap/upload/{accountId}/");
  EXPECT_EQ(r->event_source_url, base() + "/jmap/eventsource?types={types}&closeafter={closeafter}&ping={ping}");
  EXPECT_TRUE(r->cliente);
}

TEST(Descoberta, Falhas) {
  const std::string b = base();
  // Starts from a valid session and replaces a single field, so a case that fails can only fail
  // because of that field.
  auto com = [&](const char* k, json v) {
    json j = sessao_json(b);
    j[k] = std::move(v);
    return j;
  };
  // Mesmo host em maiúsculas, ou com a porta explícita: aceito.
  std::string host_maiusculo = b;
  // The cast to unsigned char is required: std::toupper has undefined behaviour for a negative
  // char.
  for (auto& c : host_maiusculo) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The loop also raised the scheme, so its five letters are put back and only the host stays in
  // capitals.
  host_maiusculo.replace(0, 5, "https");
  const std::string inesperado = "O servidor de e-mail respondeu com um endereço inesperado.";
  const std::string sem_caixa = "Esta conta não tem caixa de e-mail.";
  struct Caso {
    const char* nome;
    std::function<RespostaRoteiro(const PedidoGravado&)> rota;
    // Empty means that the discovery must succeed.
    std::optional<Erro> erro;
  } casos[] = {
      {"402", [](auto&) { return texto(402, "{}"); },
       Erro::msg("Esta conta usa verificação em duas etapas pelo administrador. Fale com o suporte da Quorvel.")},
      {"401", [](auto&) { return texto(401, "{}"); }, Erro::credencial()},
      {"500", [](auto&) { return texto(500, "{}"); }, Erro::servidor(500)},
      {"302 não é seguido", [](auto&) { return texto(302, ""); }, Erro::servidor(302)},
      {"corpo não JSON", [](auto&) { return texto(200, "<html>"); }, Erro::rede()},
      {"conexão derrubada",
       [](auto&) {
         RespostaRoteiro r;
         r.modo = RespostaRoteiro::Modo::Derrubar;
         return r;
       },
       Erro::rede()},
      {"corpo sem fim",
       [](auto&) {
         RespostaRoteiro r;
         r.cabecalhos["Content-Type"] = "application/json";
         // The body is far too large to be read to its end, so the case finishes only if the
         // client stops at its own ceiling and reports a network error.
         r.gerado = 1ull << 40;
         return r;
       },
       Erro::rede()},
      {"corpo não objeto", [](auto&) { return resposta(json::array()); }, Erro::msg(sem_caixa)},
      {"sem primaryAccounts", [&](auto&) { json j = sessao_json(b); j.erase("primaryAccounts"); return resposta(j); },
       Erro::msg(sem_caixa)},
      {"sem conta de mail",
       [&](auto&) { return resposta(com("primaryAccounts", {{"urn:ietf:params:jmap:submission", "A1"}})); },
       Erro::msg(sem_caixa)},
      {"conta numérica", [&](auto&) { return resposta(com("primaryAccounts", {{"urn:ietf:params:jmap:mail", 7}})); },
       Erro::msg(sem_caixa)},
      {"apiUrl http", [&](auto&) { return resposta(com("apiUrl", "http://mail.quorvel.test/jmap/api")); },
       Erro::msg(inesperado)},
      {"apiUrl noutro host", [&](auto&) { return resposta(com("apiUrl", "https://outro.teste.test/jmap/api")); },
       Erro::msg(inesperado)},
      {"apiUrl ausente", [&](auto&) { json j = sessao_json(b); j.erase("apiUrl"); return resposta(j); },
       Erro::msg(inesperado)},
      {"downloadUrl noutro host",
       [&](auto&) { return resposta(com("downloadUrl", "https://outro.teste.test/d/{accountId}/{blobId}")); },
       Erro::msg(inesperado)},
      {"uploadUrl não texto", [&](auto&) { return resposta(com("uploadUrl", 5)); }, Erro::msg(inesperado)},
      {"apiUrl com host em maiúsculas", [&](auto&) { return resposta(com("apiUrl", host_maiusculo + "/jmap/api")); },
       std::nullopt},
      {"apiUrl com porta 443 explícita",
       [&](auto&) { return resposta(com("apiUrl", "https://mail.quorvel.test:443/jmap/api")); }, std::nullopt},
  };
  for (const auto& c : casos) {
    auto r = descobrir_com(c.rota);
    if (c.erro) {
      // This has to be an ASSERT: the next line reads erro(), which has a meaning only in a failed
      // result.
      ASSERT_FALSE(r.ok()) << c.nome;
      EXPECT_EQ(r.erro(), *c.erro) << c.nome << ": " << depurar_erro(r.erro());
    } else {
      // The message is built only when the check fails, so erro() is not read from a successful
      // result.
      EXPECT_TRUE(r.ok()) << c.nome << ": " << depurar_erro(r.erro());
    }
  }
}

TEST(Descoberta, EventSourceNoutroHostFicaVazio) {
  json j = sessao_json(base());
  // Unlike the other three URLs, a foreign event address does not fail the discovery. It is
  // emptied and the rest of the session stays usable.
  j["eventSourceUrl"] = "https://outro.teste.test/jmap/eventsource";
  auto r = descobrir_json(j);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->event_source_url, "");
  EXPECT_EQ(r->api_url, base() + "/jmap/api");
}

TEST(Descoberta, UrlsRelativasResolvidasContraASessao) {
  json j = sessao_json(base());
  j["apiUrl"] = "/jmap/api";
  j["downloadUrl"] = "/jmap/download/{accountId}/{blobId}/{name}?accept={type}";
  j["uploadUrl"] = "upload/{accountId}/";  // relativa ao caminho de /jmap/session
  // From /jmap/session the base directory is /jmap/, so ".." climbs to the root and the result is
  // /jmap/eventsource.
  j["eventSourceUrl"] = "../jmap/eventsource?types={types}";
  auto r = descobrir_json(j);
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  EXPECT_EQ(r->api_url, base() + "/jmap/api");
  EXPECT_EQ(r->download_url, base() + "/jmap/download/{accountId}/{blobId}/{name}?accept={type}");
  EXPECT_EQ(r->upload_url, base() + "/jmap/upload/{accountId}/");
  EXPECT_EQ(r->event_source_url, base() + "/jmap/eventsource?types={types}");
  // A sessão resolvida funciona: o pedido vai à API do servidor.
  Roteiro rt({metodos(json::array({json::array({"Core/echo", json::object(), "a"})}))});
  // The Roteiro built just above cleared the recorded requests, so the request at index 0 below is
  // this API call and not the discovery's GET.
  auto c = rodar(chamar_jmap(*r, json::array(), USO_JMAP));
  ASSERT_TRUE(c.ok()) << depurar_erro(c.erro());
  EXPECT_EQ(servidor().pedidos().at(0).alvo, "/jmap/api");

  // Relativa que aponta para outro host continua recusada (ou, no eventSourceUrl, esvaziada).
  const Erro inesperado = Erro::msg("O servidor de e-mail respondeu com um endereço inesperado.");
  for (const char* k : {"apiUrl", "downloadUrl", "uploadUrl"}) {
    json o = sessao_json(base());
    // It begins with a slash like a local path, but "//" brings its own host. The host can
    // therefore be judged only after the address is resolved, not by whether the text looks
    // relative.
    o[k] = "//outro.teste.test/jmap/x";
    // This installs its own route over that of rt, which is still alive and goes away only at the
    // end of the test.
    auto f = descobrir_json(o);
    ASSERT_FALSE(f.ok()) << k;
    EXPECT_EQ(f.erro(), inesperado) << k;
  }
  json o = sessao_json(base());
  // The raw space makes the address invalid; the test asks only for a failure, not for a given
  // error.
  o["apiUrl"] = "/jmap/a pi";
  EXPECT_FALSE(descobrir_json(o).ok());
  o = sessao_json(base());
  o["eventSourceUrl"] = "//outro.teste.test/ev";
  auto e = descobrir_json(o);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->event_source_url, "");
}

namespace {

// As respostas como lista [nome, argumentos, id], para comparar.
json como_json(const RespostasJmap& rs) {
  // Starting from an explicit array makes an empty result print as "[]"; a default json would
  // print "null" and break the comparisons.
  json l = json::array();
  for (const auto& r : rs) l.push_back(json::array({r.nome, r.argumentos, r.id}));
  return l;
}

// Sends the calls to an API that has a single scripted answer. A second request would get the 500
// that ends the script, so a retry would show up as a different result. The script lives until
// rodar has finished, and its destructor then leaves a route that answers 404.
Resultado<RespostasJmap> chamar_com(RespostaRoteiro resp, json chamadas = json::array({json::array({"Core/echo", json::object(), "a"})})) {
  Roteiro rt({std::move(resp)});
  auto s = sessao_teste();
  return rodar(chamar_jmap(s, std::move(chamadas), USO_JMAP));
}

}  // namespace

TEST(Chamadas, CorpoDoPedidoEMapa) {
  // The script mixes normal replies with a repeated name and id, a numeric id and an element that
  // is not a list, to show that odd elements are kept in place and do not fail the call.
  Roteiro rt({metodos(json::parse(R"([["Mailbox/get", {"list": []}, "m"], ["Email/get", {"x": 1}, "g"], ["Email/get", {"x": 2}, "g"], ["Sem/id", {}, 7], "lixo"])"))});
  auto s = sessao_teste();
  json chamadas = json::array({json::array({"Mailbox/get", {{"accountId", "A1"}, {"b", 1}}, "m"}),
                               json::array({"Email/get", {{"accountId", "A1"}}, "g"})});
  auto r = rodar(chamar_jmap(s, chamadas, USO_JMAP));
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  auto p = servidor().pedidos();
  // Both method calls travel in one POST.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].metodo, "POST");
  EXPECT_EQ(p[0].alvo, "/jmap/api");
  EXPECT_EQ(p[0].cabecalhos["content-type"], "application/json");
  EXPECT_EQ(p[0].cabecalhos["authorization"], AUT_ANA);
  // The exact text can be compared because json objects keep their keys sorted: "methodCalls"
  // comes before "using", and "accountId" before "b".
  EXPECT_EQ(p[0].corpo,
            R"({"methodCalls":[["Mailbox/get",{"accountId":"A1","b":1},"m"],["Email/get",{"accountId":"A1"},"g"]],)"
            R"("using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail","urn:ietf:params:jmap:submission"]})");
  // Todas as respostas, em ordem; id que não é texto vira ""; elemento não lista: sem nome, null, "".
  EXPECT_EQ(como_json(*r).dump(),
            R"([["Mailbox/get",{"list":[]},"m"],["Email/get",{"x":1},"g"],["Email/get",{"x":2},"g"],)"
            R"(["Sem/id",{},""],["",null,""]])");
  // Busca por nome e id; com repetição, a última.
  EXPECT_EQ(resposta_jmap(*r, "Email/get", "g").valor(), json({{"x", 2}}));
  EXPECT_EQ(resposta_jmap(*r, "Mailbox/get", "m").valor(), json({{"list", json::array()}}));
  // Name and id must both match: the id "g" exists, but only under Email/get.
  EXPECT_FALSE(resposta_jmap(*r, "Mailbox/get", "g").ok());
}

TEST(Chamadas, RespostaImplicitaSobOMesmoId) {
  // Como manda o RFC 8621: o Email/set implícito vem depois, sob o id de EmailSubmission/set.
  Roteiro rt({metodos(json::parse(R"([["Email/set",{"created":{"e":{"id":"E1"}}},"c"],)"
                                  R"(["EmailSubmission/set",{"notCreated":{"s":{"type":"invalidRecipients"}}},"s"],)"
                                  R"(["Email/set",{"updated":null},"s"]])"))});
  auto s = sessao_teste();
  // The list of calls can be empty because the scripted answer does not depend on the request.
  auto r = rodar(chamar_jmap(s, json::array(), USO_JMAP));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  // A notCreated entry is data for the caller to examine; the call as a whole still succeeds.
  EXPECT_EQ(resposta_jmap(*r, "EmailSubmission/set", "s").valor()["notCreated"]["s"]["type"], "invalidRecipients");
  // Two replies are named Email/set, and only the id tells them apart: "s" gives the implicit one
  // and "c" the explicit one.
  EXPECT_EQ(resposta_jmap(*r, "Email/set", "s").valor(), json({{"updated", nullptr}}));
  EXPECT_EQ(resposta_jmap(*r, "Email/set", "c").valor()["created"]["e"]["id"], "E1");
}

TEST(Chamadas, Falhas) {
  // Puts a good reply before the error, so the cases show that a single "error" element fails the
  // whole call and the good reply is not handed over.
  const auto erro_metodo = [](json args) {
    return metodos(json::array({json::array({"Mailbox/get", {{"list", json::array()}}, "m"}),
                                json::array({"error", std::move(args), "g"})}));
  };
  struct Caso {
    const char* nome;
    RespostaRoteiro resp;
    std::optional<Erro> erro;
    // The expected replies as text, compared only when erro is empty.
    std::string lista;
  } casos[] = {
      {"erro de método", erro_metodo({{"type", "unknownMethod"}}), Erro::msg("O servidor recusou: unknownMethod"), ""},
      {"erro sem tipo", erro_metodo(json::object()), Erro::msg("O servidor recusou: erro"), ""},
      {"erro com tipo não texto", erro_metodo({{"type", 3}}), Erro::msg("O servidor recusou: erro"), ""},
      {"401", texto(401, "{}"), Erro::credencial(), ""},
      {"503", texto(503, "{}"), Erro::servidor(503), ""},
      {"corpo não JSON", texto(200, "{"), Erro::rede(), ""},
      {"sem methodResponses", resposta({{"sessionState", "x"}}), std::nullopt, "[]"},
      {"methodResponses não lista", resposta({{"methodResponses", {{"a", 1}}}}), std::nullopt, "[]"},
      {"corpo lista", resposta(json::array({1})), std::nullopt, "[]"},
  };
  for (auto& c : casos) {
    auto r = chamar_com(c.resp);
    if (c.erro) {
      ASSERT_FALSE(r.ok()) << c.nome;
      EXPECT_EQ(r.erro(), *c.erro) << c.nome;
    } else {
      ASSERT_TRUE(r.ok()) << c.nome;
      // A valid JSON body without a usable method list counts as success with zero replies; the
      // lack is noticed later, when the caller looks for its own reply.
      EXPECT_EQ(como_json(*r).dump(), c.lista) << c.nome;
    }
  }
  // O chamador que não acha sua resposta falha com o nosso texto (não Rede).
  auto vazio = chamar_com(resposta({{"sessionState", "x"}}));
  auto falta = resposta_jmap(vazio.valor(), "Mailbox/get", "m");
  ASSERT_FALSE(falta.ok());
  EXPECT_EQ(falta.erro(), erro_resposta_jmap());
  EXPECT_TRUE(falta.erro().e(Erro::Tipo::Msg));
}

TEST(Chamadas, ApiUrlForaDoServidorNaoRecebePedido) {
  // Besides preparing an answer, this clears the recorded requests, so the final check that none
  // arrived speaks only of this call.
  Roteiro rt({metodos(json::array())});
  auto s = sessao_teste();
  s.api_url = "https://outro.teste.test/jmap/api";
  auto r = rodar(chamar_jmap(s, json::array(), USO_JMAP));
  ASSERT_FALSE(r.ok());
  // The message separates a refused address from a failed connection, which would give
  // Erro::rede().
  EXPECT_EQ(r.erro(), Erro::msg("O servidor de e-mail respondeu com um endereço inesperado."));
  EXPECT_TRUE(servidor().pedidos().empty());
}

// O teto da resposta segue o pedido: a leitura de uma mensagem com dois valores de corpo de
// 5 MB (o dobro depois do escape do JSON) passa; a mesma resposta a um pedido sem valores de
// corpo, e um corpo sem fim, são corpo ilegível.
TEST(Chamadas, TetoDaRespostaSegueOPedido) {
  // Each quote is written in JSON as a backslash and a quote, so 5,000,000 characters take
  // 10,000,000 bytes, and the two values together about 20 MB.
  const std::string aspas(5'000'000, '"');
  json email = {{"id", "E1"}, {"bodyValues", {{"1", {{"value", aspas}}}, {"2", {{"value", aspas}}}}}};
  auto grande = metodos(json::array({json::array({"Email/get", {{"list", json::array({email})}}, "g"})}));
  // This request asks for both kinds of body value and states their maximum size, which is what
  // has to raise the ceiling for its answer.
  json leitura = json::array({json::array({"Email/get",
                                           {{"accountId", "A1"},
                                            {"ids", {"E1"}},
                                            {"fetchHTMLBodyValues", true},
                                            {"fetchTextBodyValues", true},
                                            {"maxBodyValueBytes", 5000000}},
                                           "g"})});
  // Asks for no body values, so the ordinary ceiling applies.
  json pastas = json::array({json::array({"Mailbox/get", {{"accountId", "A1"}, {"ids", nullptr}}, "m"})});

  auto r = chamar_com(grande, leitura);
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  // Comparing the second value in full shows that the answer was neither cut nor altered on the
  // way.
  EXPECT_EQ(resposta_jmap(*r, "Email/get", "g").valor()["list"][0]["bodyValues"]["2"]["value"], aspas);
  // The very same bytes are now refused, so the difference comes from the request and not from the
  // answer.
  auto r2 = chamar_com(grande, pastas);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.erro(), Erro::rede());

  RespostaRoteiro sem_fim;
  sem_fim.cabecalhos["Content-Type"] = "application/json";
  sem_fim.gerado = 1ull << 40;
  // Even the raised ceiling is finite: the large reading does not make the client follow a body
  // without end.
  auto r3 = chamar_com(sem_fim, leitura);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.erro(), Erro::rede());
}
