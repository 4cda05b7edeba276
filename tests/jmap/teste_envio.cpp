// Envio JMAP: pastas, identidade, upload de blobs e o pedido de criação + submissão.
#include "falso.hpp"

using namespace qv;
using namespace qv::teste;

namespace {

// The wanted folders sit in the middle of the list, so taking the first or the last would fail the
// tests. The role decides, not name or position: drafts gives ras, where the message is created,
// and sent gives env, where it moves once submitted.
json caixas_padrao() {
  return json::array({{{"id", "lx"}, {"name", "Lixo"}, {"role", "trash"}},
                      {{"id", "env"}, {"name", "Enviados"}, {"role", "sent"}},
                      {{"id", "ras"}, {"name", "Rascunhos"}, {"role", "drafts"}},
                      {{"id", "ent"}, {"name", "Entrada"}, {"role", "inbox"}}});
}

// I1 and I2 both match the user's address once case is ignored, and I2 matches it exactly.
// PedidosDourados expects I1 and its name Ana Lima, so the first match in server order wins over a
// later exact one. I0 catches code that takes the first entry without looking at the address.
json identidades_padrao() {
  return json::array({{{"id", "I0"}, {"name", "Outra"}, {"email", "outra@quorvel.test"}},
                      {{"id", "I1"}, {"name", "Ana Lima"}, {"email", "ANA@Quorvel.test"}},
                      {{"id", "I2"}, {"name", "Segunda"}, {"email", "ana@quorvel.test"}}});
}

// Resposta do pedido de envio como o RFC 8621 manda: Email/set "c", EmailSubmission/set "s" e,
// depois dela, o Email/set implícito de onSuccessUpdateEmail sob o mesmo id "s" (também quando
// a submissão é recusada: então ele não atualiza nada).
json responder_envio(const json& chamadas, const std::optional<json>& recusa_envio) {
  // Each call is a triple of name, arguments and id, so the second at(1) picks the arguments. at()
  // throws if a call is missing, whereas the const operator[] used on set and sub below requires
  // the accountId key to exist.
  const json& set = chamadas.at(0).at(1);
  const json& sub = chamadas.at(1).at(1);
  json criado = {{"e", {{"id", "E1"}, {"blobId", "Bm1"}, {"threadId", "T1"}, {"size", 321}}}};
  json r0 = {{"accountId", set["accountId"]}, {"oldState", "1"}, {"newState", "2"}, {"created", criado},
             {"updated", nullptr}, {"destroyed", nullptr}, {"notCreated", nullptr}, {"notUpdated", nullptr},
             {"notDestroyed", nullptr}};
  json r1 = {{"accountId", sub["accountId"]}, {"oldState", "7"}, {"newState", "8"}, {"updated", nullptr},
             {"destroyed", nullptr}, {"notUpdated", nullptr}, {"notDestroyed", nullptr}};
  // The states form a chain: Email/set goes from 1 to 2 and the implicit one from 2 to 3. When the
  // submission is refused, newState goes back to 2, since nothing changed.
  json implicito = {{"accountId", set["accountId"]}, {"oldState", "2"}, {"newState", "3"}, {"created", nullptr},
                    {"destroyed", nullptr}, {"notCreated", nullptr}, {"notUpdated", nullptr}, {"notDestroyed", nullptr}};
  // created and notCreated are left out of r1 until here because they exclude each other: one
  // holds the entry for s and the other is null.
  if (recusa_envio) {
    r1["created"] = nullptr;
    r1["notCreated"] = {{"s", *recusa_envio}};
    implicito["newState"] = "2";
    implicito["updated"] = nullptr;
  } else {
    r1["created"] = {{"s", {{"id", "S1"}, {"undoStatus", "final"}, {"sendAt", "2030-03-02T08:05:09Z"}}}};
    r1["notCreated"] = nullptr;
    // The key must be the id given in criado above, E1, since the implicit update acts on the
    // email just created.
    implicito["updated"] = {{"E1", nullptr}};
  }
  return json::array({json::array({"Email/set", r0, "c"}), json::array({"EmailSubmission/set", r1, "s"}),
                      json::array({"Email/set", implicito, "s"})});
}

// Bcc em qualquer lugar do objeto Email que o servidor transmitiria: membro "bcc", propriedade
// "header:Bcc..." ou um "headers" com nome Bcc (no objeto ou numa parte).
bool tem_bcc(const json& j) {
  // Mail header names ignore case, so keys and names are lowered before comparing; the parameter
  // is a copy, which leaves the caller's text alone. The cast keeps std::tolower away from
  // negative char values, which UTF-8 bytes give where char is signed.
  auto minusc = [](std::string t) {
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  // Arrays and objects are walked to any depth, since a body part can carry headers of its own.
  // Any other value falls through to false.
  if (j.is_array()) {
    for (const auto& v : j)
      if (tem_bcc(v)) return true;
  } else if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      std::string kk = minusc(k);
      // rfind with position 0 is a starts-with test, so header:Bcc and header:Bcc:asAddresses both
      // count.
      if (kk == "bcc" || kk.rfind("header:bcc", 0) == 0) return true;
      // is_string() has to come before minusc(): converting a name of another type to std::string
      // would throw.
      if (kk == "headers" && v.is_array())
        for (const auto& h : v)
          if (h.is_object() && h.contains("name") && h["name"].is_string() && minusc(h["name"]) == "bcc") return true;
      if (tem_bcc(v)) return true;
    }
  }
  return false;
}

// Servidor de envio roteirizado: a API responde por método; o upload, por roteiro.
struct Envio {
  // Tests change these fields before enviar(); the route reads them through this as the requests
  // arrive, so no rebuilding is needed.
  json caixas = caixas_padrao();
  json identidades = identidades_padrao();
  std::optional<json> recusa_envio;   // notCreated de EmailSubmission/set
  // Takes precedence over recusa_envio: when set, it becomes the entire list of method responses.
  std::optional<json> resposta_envio;  // resposta fora do RFC, para faltas
  // Hands out B1, B2 and so on in upload order. The counter sits behind a shared_ptr because the
  // lambda is not mutable and std::function can be copied; copies then go on with the same count.
  // It restarts with a new Envio, not with a new enviar().
  std::function<RespostaRoteiro(const PedidoGravado&)> upload = [n = std::make_shared<int>(0)](const PedidoGravado&) {
    return resposta({{"accountId", "A1"}, {"blobId", "B" + std::to_string(++*n)}, {"type", "x"}, {"size", 1}});
  };

  // Clears the server, installs the route and runs one complete send. The route captures this, so
  // the Envio must stay in place while requests can still arrive. Answers are chosen by path, then
  // by the first method in the body: folders, identities, or else the combined creation and
  // submission.
  Vazio enviar(const Rascunho& r) {
    servidor().limpar();
    servidor().rotear([this](const PedidoGravado& p) {
      if (p.alvo.rfind("/jmap/upload/", 0) == 0) return upload(p);
      if (p.alvo != "/jmap/api") return texto(404, "");
      json c = json::parse(p.corpo)["methodCalls"];
      std::string metodo = c[0][0];
      if (metodo == "Mailbox/get") return metodos(json::array({json::array({"Mailbox/get", {{"list", caixas}}, "m"})}));
      if (metodo == "Identity/get")
        return metodos(json::array({json::array({"Identity/get", {{"list", identidades}}, "i"})}));
      return metodos(resposta_envio ? *resposta_envio : responder_envio(c, recusa_envio));
    });
    auto s = sessao_teste();
    return rodar(enviar_jmap(s, r));
  }

  // The record belongs to the shared server and not to this object, so it has to be read before
  // the next enviar() clears it.
  std::vector<PedidoGravado> pedidos() const { return servidor().pedidos(); }
  // Chamadas JMAP do último pedido à API.
  json ultimo() const {
    // Meant for use after a send whose last request went to the API: back() needs at least one
    // recorded request, and the body of an upload is file data, not a JMAP call.
    auto p = pedidos();
    return json::parse(p.back().corpo);
  }
  // O objeto Email e a EmailSubmission do último envio.
  json email() const { return ultimo()["methodCalls"][0][1]["create"]["e"]; }
  // The indexes follow the combined request: call 0 creates the email, call 1 submits it, and
  // element 1 of each holds the arguments.
  json submissao() const { return ultimo()["methodCalls"][1][1]["create"]["s"]; }
};

// Has no copies, attachments, reply or schedule, so a successful send takes three requests:
// folders, identity and submission. Tests add what they examine.
Rascunho simples() {
  Rascunho r;
  r.para = {"bia@x.com", "caio@x.com"};
  r.assunto = "Oi";
  r.texto = "olá";
  r.html = "<p>olá</p>";
  return r;
}

}  // namespace

// Pins the traffic of a send with two attachments: folders, identity, two uploads, then one POST
// that creates and submits. The uploads go first because the Email refers to the blob ids they
// return.
TEST(EnvioJmap, PedidosDourados) {
  Envio e;
  Rascunho r = simples();
  r.cc = {"dani@x.com"};
  r.cco = {"eva@x.com"};
  r.em_resposta_a = "<a@x>";
  r.referencias = {"<z@x>", "<a@x>"};
  // The length 7 is given because the data has a NUL after \x89PNG. Built from the bare literal,
  // the string would stop after 4 bytes and a client that cuts at NUL would pass unnoticed.
  r.anexos = {{"nota.txt", "text/plain", "abc"}, {"foto.png", "image/png", std::string("\x89PNG\0\r\n", 7)}};
  auto res = e.enviar(r);
  ASSERT_TRUE(res.ok()) << depurar_erro(res.erro());
  auto p = e.pedidos();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[1].corpo, R"({"methodCalls":[["Identity/get",{"accountId":"A1"},"i"]],"using":["urn:ietf:params:jmap:core",)"
                        R"("urn:ietf:params:jmap:mail","urn:ietf:params:jmap:submission"]})");
  EXPECT_EQ(p[2].metodo, "POST");
  EXPECT_EQ(p[2].alvo, "/jmap/upload/A1/");
  EXPECT_EQ(p[2].cabecalhos["content-type"], "text/plain");
  EXPECT_EQ(p[2].cabecalhos["authorization"], AUT_ANA);
  EXPECT_EQ(p[2].corpo, "abc");
  EXPECT_EQ(p[3].cabecalhos["content-type"], "image/png");
  EXPECT_EQ(p[3].corpo, std::string("\x89PNG\0\r\n", 7));
  // B1 and B2 tie each attachment to its upload, and #e refers to the email created in the same
  // request. The hidden recipient eva is the last of four in rcptTo but is absent from the Email.
  // onSuccessUpdateEmail removes $draft and swaps folder ras for env, so the message leaves the
  // drafts after an accepted submission and otherwise stays there.
  EXPECT_EQ(
      p[4].corpo,
      R"({"methodCalls":[["Email/set",{"accountId":"A1","create":{"e":{"attachments":[)"
      R"({"blobId":"B1","disposition":"attachment","name":"nota.txt","type":"text/plain"},)"
      R"({"blobId":"B2","disposition":"attachment","name":"foto.png","type":"image/png"}],)"
      R"("bodyValues":{"h":{"value":"<p>olá</p>"},"t":{"value":"olá"}},)"
      R"("cc":[{"email":"dani@x.com"}],"from":[{"email":"ana@quorvel.test","name":"Ana Lima"}],)"
      R"("htmlBody":[{"partId":"h","type":"text/html"}],"inReplyTo":["a@x"],)"
      R"("keywords":{"$draft":true,"$seen":true},"mailboxIds":{"ras":true},"references":["z@x","a@x"],)"
      R"("subject":"Oi","textBody":[{"partId":"t","type":"text/plain"}],)"
      R"("to":[{"email":"bia@x.com"},{"email":"caio@x.com"}]}}},"c"],)"
      R"(["EmailSubmission/set",{"accountId":"A1","create":{"s":{"emailId":"#e",)"
      R"("envelope":{"mailFrom":{"email":"ana@quorvel.test","parameters":null},)"
      R"("rcptTo":[{"email":"bia@x.com"},{"email":"caio@x.com"},{"email":"dani@x.com"},{"email":"eva@x.com"}]},)"
      R"("identityId":"I1"}},)"
      R"("onSuccessUpdateEmail":{"#s":{"keywords/$draft":null,"mailboxIds/env":true,"mailboxIds/ras":null}}},"s"]],)"
      R"("using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail","urn:ietf:params:jmap:submission"]})");
  EXPECT_FALSE(tem_bcc(e.email()));
}

TEST(EnvioJmap, ListasVaziasSemRespostaEAgendamento) {
  Envio e;
  Rascunho r = simples();
  r.referencias = {"<z@x>"};  // sem em_resposta_a: nem inReplyTo nem references
  ASSERT_TRUE(e.enviar(r).ok());
  json email = e.email();
  EXPECT_FALSE(email.contains("cc"));
  EXPECT_FALSE(email.contains("bcc"));
  // Unlike cc and the reply fields, attachments is present even when empty.
  EXPECT_EQ(email["attachments"], json::array());
  EXPECT_FALSE(email.contains("inReplyTo"));
  EXPECT_FALSE(email.contains("references"));
  // Sem cópia oculta nem agendamento o servidor deriva o envelope da mensagem.
  EXPECT_FALSE(e.submissao().contains("envelope"));
  // Folders, identity and send: without attachments there is no upload.
  EXPECT_EQ(e.pedidos().size(), 3u);

  // The second send turns the reply case round: an id to answer but no references, so inReplyTo
  // must appear without references.
  r.referencias.clear();
  r.em_resposta_a = "a@x";
  r.para.clear();
  r.cc = {"bia@x.com"};
  r.cco = {"eva@x.com"};
  r.enviar_em = 1898669109;  // 2030-03-02 08:05:09 UTC
  ASSERT_TRUE(e.enviar(r).ok());
  email = e.email();
  EXPECT_EQ(email["inReplyTo"], json({"a@x"}));
  EXPECT_FALSE(email.contains("references"));
  EXPECT_FALSE(email.contains("to"));
  EXPECT_FALSE(tem_bcc(email));
  // The schedule travels as HOLDUNTIL in mailFrom, where the unscheduled send of PedidosDourados
  // has null parameters. rcptTo joins cc and cco even though para is empty.
  EXPECT_EQ(e.submissao()["envelope"],
            json::parse(R"({"mailFrom":{"email":"ana@quorvel.test","parameters":{"HOLDUNTIL":"2030-03-02T08:05:09Z"}},)"
                        R"("rcptTo":[{"email":"bia@x.com"},{"email":"eva@x.com"}]})"));
}

// One pair of angle brackets is removed, and only if both ends have it: <<a@x>> keeps its inner
// pair and <a@x stays whole. <> becomes an empty id, which is still sent. The same rule applies to
// em_resposta_a and to the references.
TEST(EnvioJmap, IdsDeRespostaSemColchetes) {
  struct Caso {
    std::string dado, enviado;
  } casos[] = {{"<a@x>", "a@x"}, {"a@x", "a@x"}, {"<<a@x>>", "<a@x>"}, {"<a@x", "<a@x"}, {"<>", ""}};
  for (const auto& c : casos) {
    Envio e;
    Rascunho r = simples();
    r.em_resposta_a = c.dado;
    r.referencias = {"<z@x>", c.dado};
    ASSERT_TRUE(e.enviar(r).ok()) << c.dado;
    EXPECT_EQ(e.email()["inReplyTo"], json({c.enviado})) << c.dado;
    EXPECT_EQ(e.email()["references"], json({"z@x", c.enviado})) << c.dado;
  }
}

TEST(EnvioJmap, Identidade) {
  Rascunho r = simples();
  {
    Envio e;
    // With no name in the identity, from carries an empty one. The numeric id must go back
    // unconverted, as 42 and not as text.
    e.identidades = json::array({{{"id", 42}, {"email", "ana@quorvel.test"}}});
    ASSERT_TRUE(e.enviar(r).ok());
    auto c = e.ultimo()["methodCalls"];
    EXPECT_EQ(c[0][1]["create"]["e"]["from"], json::parse(R"([{"email":"ana@quorvel.test","name":""}])"));
    EXPECT_EQ(c[1][1]["create"]["s"]["identityId"], 42);  // como o servidor deu
  }
  {
    Envio e;
    // An identity is chosen by its address, so one without an id is still used and identityId goes
    // out as null. The numeric name must not stop the send either.
    e.identidades = json::array({{{"email", "ana@quorvel.test"}, {"name", 3}}});
    ASSERT_TRUE(e.enviar(r).ok());
    EXPECT_EQ(e.ultimo()["methodCalls"][1][1]["create"]["s"]["identityId"], nullptr);
  }
}

// The type becomes an HTTP header value, so a malformed one falls back to
// application/octet-stream. A CR or LF would end the header line and start another, here
// X-Injetado. A well formed type keeps its parameters, such as charset.
TEST(EnvioJmap, TiposDoUpload) {
  struct Caso {
    std::string tipo, cabecalho;
  } casos[] = {
      {"image/png", "image/png"},
      {"text/plain; charset=utf-8", "text/plain; charset=utf-8"},
      {"imagem", "application/octet-stream"},
      {"text/plain\r\nX-Injetado: 1", "application/octet-stream"},
      {"text/plain\nX-Injetado: 1", "application/octet-stream"},
      {"image/png\x01", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : casos) {
    Envio e;
    Rascunho r = simples();
    r.anexos = {{"a.bin", c.tipo, "dados"}};
    ASSERT_TRUE(e.enviar(r).ok()) << c.tipo;
    auto p = e.pedidos();
    // Requests 0 and 1 are the folder and identity lookups, which puts the upload at 2.
    EXPECT_EQ(p[2].cabecalhos["content-type"], c.cabecalho) << c.tipo;
    EXPECT_EQ(p[2].cabecalhos.count("x-injetado"), 0u);
    // No objeto JSON o tipo vai como veio (o JSON o escapa).
    EXPECT_EQ(e.ultimo()["methodCalls"][0][1]["create"]["e"]["attachments"][0]["type"], c.tipo);
  }
}

TEST(EnvioJmap, Falhas) {
  // Filters the default folders by role, so exactly one required folder is missing and the error
  // must name that one.
  auto sem_papel = [](const char* papel) {
    json l = json::array();
    for (auto& c : caixas_padrao())
      if (c["role"] != papel) l.push_back(c);
    return l;
  };
  // pedidos pins how far the send got: 1 stops after the folders, 2 after the identity, 3 after
  // the upload or the final request. This catches code that reports the right error but goes on
  // sending.
  struct Caso {
    const char* nome;
    std::function<void(Envio&, Rascunho&)> preparar;
    Erro erro;
    std::size_t pedidos;
  } casos[] = {
      {"sem rascunhos", [&](Envio& e, Rascunho&) { e.caixas = sem_papel("drafts"); },
       Erro::msg("Esta caixa não tem Rascunhos."), 1},
      {"sem enviados", [&](Envio& e, Rascunho&) { e.caixas = sem_papel("sent"); },
       Erro::msg("Esta caixa não tem Enviados."), 1},
      {"sem identidade", [](Envio& e, Rascunho&) { e.identidades = json::array({{{"id", "I9"}, {"email", "x@y"}}}); },
       Erro::msg("Esta caixa não tem identidade de envio."), 2},
      {"upload sem blobId",
       [](Envio& e, Rascunho& r) {
         // The attachment makes the upload the third request. The count stays at 3, so no email is
         // created once an upload has failed; the other upload rows rely on the same count.
         r.anexos = {{"a", "text/plain", "x"}};
         e.upload = [](auto&) { return resposta({{"accountId", "A1"}}); };
       },
       Erro::msg("O servidor não aceitou o anexo."), 3},
      {"upload 401",
       [](Envio& e, Rascunho& r) {
         r.anexos = {{"a", "text/plain", "x"}};
         e.upload = [](auto&) { return texto(401, ""); };
       },
       Erro::credencial(), 3},
      {"upload 413",
       [](Envio& e, Rascunho& r) {
         r.anexos = {{"a", "text/plain", "x"}};
         e.upload = [](auto&) { return texto(413, ""); };
       },
       Erro::servidor(413), 3},
      {"upload não JSON",
       [](Envio& e, Rascunho& r) {
         r.anexos = {{"a", "text/plain", "x"}};
         e.upload = [](auto&) { return texto(200, "ok"); };
       },
       Erro::rede(), 3},
      {"data impossível", [](Envio&, Rascunho& r) { r.enviar_em = INT64_MAX; }, Erro::msg("Data de envio inválida."), 2},
      {"mensagem recusada sem descrição",
       [](Envio& e, Rascunho&) {
         // The refusal has a type but no description, so the message ends in the general hint. The
         // submission entry is present and empty, which leaves Email/set as the source of the
         // error.
         e.resposta_envio = json::array({json::array({"Email/set", {{"notCreated", {{"e", {{"type", "invalidProperties"}}}}}}, "c"}),
                                         json::array({"EmailSubmission/set", json::object(), "s"})});
       },
       Erro::msg("Mensagem recusada: verifique os destinatários"), 3},
      // Recusas da submissão com o Email/set implícito depois, sob o mesmo id.
      {"envio recusado: forbiddenToSend",
       [](Envio& e, Rascunho&) { e.recusa_envio = json{{"type", "forbiddenToSend"}, {"description", "Recipient rejected"}}; },
       Erro::msg("Envio recusado: Recipient rejected"), 3},
      {"envio recusado: invalidRecipients sem descrição",
       [](Envio& e, Rascunho&) {
         e.recusa_envio = json{{"type", "invalidRecipients"}, {"invalidRecipients", {"bia@x.com"}}};
       },
       Erro::msg("Envio recusado: verifique os destinatários"), 3},
      {"resposta sem EmailSubmission/set, só o Email/set implícito",
       [](Envio& e, Rascunho&) {
         // The entry under s is an Email/set. A lookup by id alone would take it for the
         // submission's answer and report success.
         e.resposta_envio = json::array({json::array({"Email/set", {{"created", {{"e", {{"id", "E1"}}}}}}, "c"}),
                                         json::array({"Email/set", {{"updated", {{"E1", nullptr}}}}, "s"})});
       },
       erro_resposta_jmap(), 3},
      {"erro de método no envio",
       [](Envio& e, Rascunho&) {
         // The Email/set under c comes back without an error, yet the error entry under s must
         // still fail the send.
         e.resposta_envio = json::array({json::array({"Email/set", json::object(), "c"}),
                                         json::array({"error", {{"type", "forbidden"}}, "s"})});
       },
       Erro::msg("O servidor recusou: forbidden"), 3},
      {"resposta sem c", [](Envio& e, Rascunho&) { e.resposta_envio = json::array({json::array({"EmailSubmission/set", json::object(), "s"})}); },
       erro_resposta_jmap(), 3},
  };
  for (auto& c : casos) {
    Envio e;
    Rascunho r = simples();
    // Has to run before enviar(), because it edits both the server's answers and the draft. The
    // new Envio and Rascunho in each round keep one row's changes out of the next.
    c.preparar(e, r);
    auto res = e.enviar(r);
    ASSERT_FALSE(res.ok()) << c.nome;
    EXPECT_EQ(res.erro(), c.erro) << c.nome << ": " << depurar_erro(res.erro());
    EXPECT_EQ(e.pedidos().size(), c.pedidos) << c.nome;
  }
}

// Envio::enviar() builds its own session, so this test sets up the route by hand to send with a
// changed upload_url; e just supplies the folders and identities.
TEST(EnvioJmap, UploadForaDoServidor) {
  Envio e;
  Rascunho r = simples();
  r.anexos = {{"a", "text/plain", "x"}};
  servidor().limpar();
  auto s = sessao_teste();
  s.upload_url = "https://outro.teste.test/jmap/upload/{accountId}/";
  servidor().rotear([&](const PedidoGravado& p) {
    json c = json::parse(p.corpo)["methodCalls"];
    if (c[0][0] == "Mailbox/get") return metodos(json::array({json::array({"Mailbox/get", {{"list", e.caixas}}, "m"})}));
    return metodos(json::array({json::array({"Identity/get", {{"list", e.identidades}}, "i"})}));
  });
  auto res = rodar(enviar_jmap(s, r));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.erro(), Erro::msg("Endereço de envio inesperado."));
  // Both lookups ran, and the upload was refused before a request for it was made.
  EXPECT_EQ(servidor().pedidos().size(), 2u);
}
