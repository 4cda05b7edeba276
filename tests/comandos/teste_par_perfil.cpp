// definir_nome, foto e foto_salvar pelo despachante, contra o servidor falso do provedor
// (JMAP e /app.php) e o cofre real.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "comandos/chamar.hpp"
#include "comandos/perfil_cmds.hpp"
#include "comum/arquivos.hpp"
#include "comum/par.hpp"
#include "jmap/falso.hpp"
#include "lib/base64.hpp"
#include "lib/cofre.hpp"

using namespace qv;
using namespace qv::teste;
namespace fs = std::filesystem;

namespace {

// Both functions run on each row, but nome_de_identidade receives the expected stored name rather
// than entrada, so a fault in one does not hide in the other. Controls go before the cut to 120,
// and the cut counts characters, not bytes: 119 letters, two controls and "ção" leave 119 letters
// plus "ç", which is 120 characters in 121 bytes.
TEST(NomeGuardado, Tabela) {
  struct Caso {
    std::string entrada, guardado, identidade;
  } casos[] = {
      {" \t\n Ana Lima \r\n", "Ana Lima", "Ana Lima"},
      {"Ab\u0007c", "Abc", "Abc"},
      {"Ana \u0001", "Ana ", "Ana "},  // apara antes de tirar os controles
      {"\u0085Ana\u009f", "Ana", "Ana"},  // U+0085 é espaço (apara); U+009F é controle
      {"Ana <a@b> \"x\"", "Ana <a@b> \"x\"", "Ana a@b x"},
      {"<<\">>", "<<\">>", ""},
      {" \u0007 \t", "", ""},
      {"", "", ""},
      {std::string(130, 'a'), std::string(120, 'a'), std::string(120, 'a')},
      {std::string(119, 'b') + "\u0003\u0004ção", std::string(119, 'b') + "ç", std::string(119, 'b') + "ç"},
  };
  // An identity name can end up empty while the stored one does not: the row made only of quotes
  // and angle brackets keeps its text locally and gives "" for the identity.
  for (const auto& c : casos) {
    EXPECT_EQ(nome_para_guardar(c.entrada), c.guardado) << c.entrada;
    EXPECT_EQ(nome_de_identidade(c.guardado), c.identidade) << c.entrada;
  }
}

// An empty text decodes to an empty value, which differs from nullopt, the sign of refusal.
// Leftover bits explain the near pairs: in "YQ==" the Q is 010000 and its last four bits are zero,
// while in "YR==" the R is 010001 and leaves a 1 behind. "YWI=" and "YWJ=" differ the same way in
// the last two bits.
TEST(Base64Estrito, Tabela) {
  struct Caso {
    const char* texto;
    std::optional<std::string> bytes;
  } casos[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"+/8=", std::string("\xfb\xff")},
      {"YQ", std::nullopt},          // sem "="
      {"YR==", std::nullopt},        // bits que sobram não zerados
      {"YWJ=", std::nullopt},
      {"YQ=\n", std::nullopt},
      {"YW Jj", std::nullopt},
      {"-_8=", std::nullopt},        // alfabeto URL
      {"data:image/jpeg;base64,YQ==", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ==YQ==", std::nullopt},    // "=" no meio
  };
  for (const auto& c : casos) EXPECT_EQ(de_base64_estrito(c.texto), c.bytes) << c.texto;
  for (std::string s : {"", "a", "ab", "abc", "\x00\xff\x10\x80"}) EXPECT_EQ(de_base64_estrito(para_base64(s)), s);
}

// Fixture with a new folder and a new Estado for each test, holding one Quorvel account and one
// IMAP account. A test first calls rotear to choose the server's replies, then runs a command
// through chamar, and last reads the recorded requests and the account list.
class Perfil : public ::testing::Test {
 protected:
  void SetUp() override {
    servidor();
    Ambiente a = ambiente();
    // The commands build their URLs from the environment, so the origin has to point at the fake
    // server before the first one runs.
    a.origem_webmail = base();
    definir_ambiente(a);
    char modelo[] = "/tmp/qv-perfil-XXXXXX";
    // mkdtemp writes the final name over the XXXXXX in place, which is why modelo is a writable
    // array and not a pointer to a literal.
    pasta = mkdtemp(modelo);
    e = std::make_shared<Estado>();
    e->caminho_config = (pasta / "contas.json").string();
    Conta q, i;
    q.id = "q-perfil";
    q.tipo = TipoConta::Quorvel;
    q.email = "ana@quorvel.test";
    q.nome = "Antigo";
    q.principal = true;
    i.id = "i-perfil";
    i.tipo = TipoConta::Imap;
    i.email = "ana@gmail.com";
    // The order matters: the tests read contas[0] as the Quorvel account and contas[1] as the IMAP
    // one.
    e->config.sem_trava().contas = {q, i};
    QV_EXIGIR_PAR(gravar_segredo(q.id, TextoSecreto("s3nha")).ok(), "Secret Service (rode sob scripts/sem-tela)");
  }
  void TearDown() override {
    // The vault is the real one and outlives the process, so the secret is deleted by its fixed
    // id; removing the folder would not touch it.
    apagar_segredo("q-perfil");
    fs::remove_all(pasta);
  }
  // Rota: sessão, API JMAP (Identity/get e /set) e /app.php.
  void rotear(json lista_identidades, RespostaRoteiro foto = texto(404, "")) {
    // Clearing here makes the request log start again with each route, so indexes such as api[1]
    // count from the latest rotear.
    servidor().limpar();
    // The handler runs after rotear has returned, so it captures the identity list and the photo
    // reply by copy; references would dangle.
    servidor().rotear([=](const PedidoGravado& p) {
      if (p.alvo == "/jmap/session") return resposta(sessao_json(base()));
      if (p.alvo == "/jmap/api") {
        // Only the first method call of the batch is examined. Whatever is not Identity/get
        // receives the Identity/set reply below.
        auto m = json::parse(p.corpo)["methodCalls"][0];
        if (m[0] == "Identity/get") {
          // A JSON string in place of the list is the signal for a reply with no method responses
          // at all.
          if (lista_identidades.is_string()) return metodos(json::array());  // sem a resposta "i"
          return metodos(json::array({json::array(
              {"Identity/get", {{"accountId", "A1"}, {"state", "i1"}, {"list", lista_identidades}, {"notFound", json::array()}}, "i"})}));
        }
        // This reply reports a refusal whatever was asked, so each definir_nome that succeeds on
        // the Quorvel account also shows that notUpdated is tolerated.
        return metodos(json::array({json::array(
            {"Identity/set", {{"accountId", "A1"}, {"oldState", "i1"}, {"newState", "i2"}, {"notUpdated", {{"x", {{"type", "forbidden"}}}}}}, "s"})}));
      }
      if (p.alvo.starts_with("/app.php")) return foto;
      return texto(404, "");
    });
  }
  std::vector<json> pedidos_api() {
    std::vector<json> r;
    for (const auto& p : servidor().pedidos())
      if (p.alvo == "/jmap/api") r.push_back(json::parse(p.corpo)["methodCalls"][0]);
    return r;
  }
  fs::path pasta;
  std::shared_ptr<Estado> e;
};

// The three stages share one account, so the stored name carries over: "Ana <Lima>", then "Bia",
// and still "Bia" after the failed third stage.
TEST_F(Perfil, DefinirNomeAtualizaOuCriaIdentidade) {
  // E-mail igual sem caixa ASCII: atualiza; a recusa no Identity/set não falha o comando.
  rotear(json::array({{{"id", "id-outra"}, {"email", "outra@quorvel.test"}}, {{"id", "id-ana"}, {"email", "ANA@Quorvel.TEST"}}}));
  // One input gives two names: trimming stores "Ana <Lima>", and the identity then loses the angle
  // brackets and becomes "Ana Lima".
  auto r = chamar(e, "definir_nome", {{"id", "q-perfil"}, {"nome", "  Ana <Lima> "}});
  ASSERT_TRUE(r.ok) << r.valor;
  EXPECT_TRUE(r.valor.is_null());
  auto api = pedidos_api();
  ASSERT_EQ(api.size(), 2u);
  // Comparing the whole dump also pins the account id, the call id and the absence of extra
  // arguments, which a check of single fields would let through.
  EXPECT_EQ(api[0].dump(), R"(["Identity/get",{"accountId":"A1"},"i"])");
  EXPECT_EQ(api[1].dump(), R"(["Identity/set",{"accountId":"A1","update":{"id-ana":{"name":"Ana Lima"}}},"s"])");
  EXPECT_EQ(e->config.sem_trava().contas[0].nome, "Ana <Lima>");
  // Reading the file back shows that the name reached the disk and not only the Estado in memory.
  // The search text has a space after the colon, so it also depends on the file being written in
  // indented form.
  EXPECT_NE(ler_tudo(e->caminho_config).find("\"nome\": \"Ana <Lima>\""), std::string::npos);

  // Diferença fora do ASCII não casa: cria.
  rotear(json::array({{{"id", "x"}, {"email", "ánA@quorvel.test"}}}));
  ASSERT_TRUE(chamar(e, "definir_nome", {{"id", "q-perfil"}, {"nome", "Bia"}}).ok);
  api = pedidos_api();
  // The new identity takes its address from the account, not from the near match the server
  // listed.
  EXPECT_EQ(api[1].dump(), R"(["Identity/set",{"accountId":"A1","create":{"n":{"email":"ana@quorvel.test","name":"Bia"}}},"s"])");

  // Sem a resposta "i": falha e nada muda.
  rotear("sem-i");
  r = chamar(e, "definir_nome", {{"id", "q-perfil"}, {"nome", "Caio"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, "Resposta inesperada do servidor.");
  EXPECT_EQ(e->config.sem_trava().contas[0].nome, "Bia");
}

// The first row has both an unknown id and an empty name, and expects the account error, so the
// lookup comes before the name check. In the second, trimming leaves only the control character
// and removing that leaves nothing.
TEST_F(Perfil, DefinirNomeFalhasEContaImap) {
  rotear(json::array());
  struct Caso {
    const char* id;
    const char* nome;
    const char* erro;
  } casos[] = {{"nenhuma", "", "Conta não encontrada."}, {"q-perfil", " \u0007 ", "Digite um nome."}, {"i-perfil", "", "Digite um nome."}};
  for (const auto& c : casos) {
    auto r = chamar(e, "definir_nome", {{"id", c.id}, {"nome", c.nome}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.valor, c.erro);
  }
  // IMAP: só o nome local, sem rede.
  servidor().limpar();
  ASSERT_TRUE(chamar(e, "definir_nome", {{"id", "i-perfil"}, {"nome", "Ana"}}).ok);
  EXPECT_EQ(e->config.sem_trava().contas[1].nome, "Ana");
  EXPECT_TRUE(servidor().pedidos().empty());
  // contas.json que não pode ser gravado (arquivo no lugar da pasta).
  { std::ofstream(pasta / "arquivo") << "x"; }
  // The parent of this path is a regular file, so opening the target fails even for a user whom
  // permission bits would not stop.
  e->caminho_config = (pasta / "arquivo" / "contas.json").string();
  auto r = chamar(e, "definir_nome", {{"id", "i-perfil"}, {"nome", "Outro"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, "Falha de leitura ou gravação no computador.");
}

// A missing tipo leaves the header out, while an empty string sets it to an empty value. The photo
// table needs the difference: no header is taken as image/webp, an empty one gives null.
RespostaRoteiro imagem(unsigned status, std::optional<std::string> tipo, std::string corpo) {
  RespostaRoteiro r;
  r.status = status;
  if (tipo) r.cabecalhos["Content-Type"] = *tipo;
  r.corpo = std::move(corpo);
  return r;
}

TEST_F(Perfil, FotoTiposTamanhosEStatus) {
  // 2 × 1024 × 1024 = 2,097,152 bytes, the largest photo still returned; the row with one more
  // byte expects null rather than an error.
  const std::string grande(2'097'152, 'x');
  struct Caso {
    RespostaRoteiro resp;
    json esperado;  // string com o prefixo esperado, null, ou {"erro": texto}
  } casos[] = {
      {imagem(200, "image/jpeg", "abc"), "data:image/jpeg;base64,YWJj"},
      {imagem(200, std::nullopt, "abc"), "data:image/webp;base64,YWJj"},
      {imagem(200, "image/webp", ""), "data:image/webp;base64,"},
      {imagem(200, "image/jpeg; q=1", "abc"), nullptr},
      {imagem(200, "IMAGE/JPEG", "abc"), nullptr},
      {imagem(200, "image/png", "abc"), nullptr},
      {imagem(200, "", "abc"), nullptr},
      {imagem(200, "image/jpeg", grande), "data:image/jpeg;base64," + para_base64(grande)},
      {imagem(200, "image/jpeg", grande + "y"), nullptr},
      {[] {
         auto r = imagem(302, "image/jpeg", "abc");
         r.cabecalhos["Location"] = "/outra";
         return r;
       }(),
       nullptr},  // o corpo de um 3xx não é a imagem
      {imagem(404, "image/jpeg", "abc"), nullptr},
      {[] {
         auto r = imagem(401, "text/plain", "");
         r.cabecalhos["WWW-Authenticate"] = "Basic realm=\"app\"";
         return r;
       }(),
       {{"erro", "E-mail ou senha incorretos."}}},
      {imagem(500, "image/jpeg", "abc"), {{"erro", "O servidor de e-mail respondeu com erro (500)."}}},
  };
  // An object in esperado means that the command must fail with that text; any other value must
  // equal the result of a successful call. So 404, a redirect, a wrong type or an oversized body
  // count as "no photo", while 401 and 500 are reported.
  for (const auto& c : casos) {
    rotear(json::array(), c.resp);
    auto r = chamar(e, "foto", {{"id", "q-perfil"}});
    if (c.esperado.is_object()) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.valor, c.esperado["erro"]);
    } else {
      EXPECT_TRUE(r.ok) << r.valor;
      EXPECT_EQ(r.valor, c.esperado) << c.resp.status;
    }
  }
  // Each rotear empties the log, so these are the requests of the last row alone.
  auto ps = servidor().pedidos();
  EXPECT_EQ(ps.back().metodo, "GET");
  EXPECT_EQ(ps.back().alvo, "/app.php?acao=foto");
  EXPECT_EQ(ps.back().cabecalhos["authorization"], AUT_ANA);
  // IMAP: null sem pedido.
  servidor().limpar();
  auto r = chamar(e, "foto", {{"id", "i-perfil"}});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.valor.is_null());
  EXPECT_TRUE(servidor().pedidos().empty());
}

// The first route answers 200 to saving and removing alike, so until the route changes at the end,
// only the recorded target tells which of the two was requested.
TEST_F(Perfil, FotoSalvarEnviaRemoveERecusa) {
  rotear(json::array(), texto(200, "ok"));
  ASSERT_TRUE(chamar(e, "foto_salvar", {{"id", "q-perfil"}, {"base64", "YWJj"}}).ok);
  auto ps = servidor().pedidos();
  EXPECT_EQ(ps.back().metodo, "POST");
  EXPECT_EQ(ps.back().alvo, "/app.php?acao=foto-salvar");
  EXPECT_EQ(ps.back().cabecalhos["content-type"], "image/jpeg");
  EXPECT_EQ(ps.back().corpo, "abc");

  // Texto vazio: envia corpo vazio (não é remoção). Ausente ou null: remove.
  ASSERT_TRUE(chamar(e, "foto_salvar", {{"id", "q-perfil"}, {"base64", ""}}).ok);
  EXPECT_EQ(servidor().pedidos().back().alvo, "/app.php?acao=foto-salvar");
  EXPECT_EQ(servidor().pedidos().back().corpo, "");
  for (json args : {json{{"id", "q-perfil"}}, json{{"id", "q-perfil"}, {"base64", nullptr}}}) {
    // limpar empties the log but keeps the route: the command right after it still needs its 200.
    servidor().limpar();
    ASSERT_TRUE(chamar(e, "foto_salvar", args).ok);
    EXPECT_EQ(servidor().pedidos().back().alvo, "/app.php?acao=foto-remover");
    EXPECT_EQ(servidor().pedidos().back().corpo, "");
  }

  // 8 MiB exatos passam; um byte a mais falha sem pedido ao endpoint.
  const std::string oito(8'388'608, '\0');
  servidor().limpar();
  ASSERT_TRUE(chamar(e, "foto_salvar", {{"id", "q-perfil"}, {"base64", para_base64(oito)}}).ok);
  EXPECT_EQ(servidor().pedidos().back().corpo.size(), oito.size());
  servidor().limpar();
  auto r = chamar(e, "foto_salvar", {{"id", "q-perfil"}, {"base64", para_base64(oito + "x")}});
  EXPECT_EQ(r.valor, "A imagem passou de 8 MB.");
  // Other requests, such as the session, are allowed here; only the photo endpoint must stay
  // untouched.
  for (const auto& p : servidor().pedidos()) EXPECT_FALSE(p.alvo.starts_with("/app.php"));

  // The IMAP rows carry a valid image and a null, so the account type is refused for saving and
  // for removing, whatever the data.
  struct Caso {
    const char* id;
    json b64;
    const char* erro;
  } casos[] = {
      {"q-perfil", "data:image/jpeg;base64,YWJj", "Imagem inválida."},
      {"q-perfil", "YQ", "Imagem inválida."},
      {"q-perfil", "YWJj\n", "Imagem inválida."},
      {"i-perfil", "YWJj", "Foto de perfil só nas caixas do Quorvel Mail."},
      {"i-perfil", nullptr, "Foto de perfil só nas caixas do Quorvel Mail."},
      {"nada", "YWJj", "Conta não encontrada."},
  };
  for (const auto& c : casos) {
    auto r = chamar(e, "foto_salvar", {{"id", c.id}, {"base64", c.b64}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.valor, c.erro);
  }
  // Remoção respondida 404: Servidor.
  rotear(json::array(), texto(404, ""));
  // A 404 means "no photo" when reading, but here it is an error like any other status.
  r = chamar(e, "foto_salvar", {{"id", "q-perfil"}});
  EXPECT_EQ(r.valor, "O servidor de e-mail respondeu com erro (404).");
}

}  // namespace
