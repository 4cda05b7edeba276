// entrar_quorvel contra o servidor JMAP falso e o cofre real: limites antes de qualquer pedido,
// falhas da descoberta e da criação, a senha de app desfeita em toda falha depois de criada.
#include <gtest/gtest.h>

#include "cenario_contas.hpp"
#include "comandos/contas_cmds.hpp"
#include "comum/rodar.hpp"
#include "jmap/jmap.hpp"
#include "comum/jmap_contas_falso.hpp"

using namespace qv;
using namespace qv::teste;
using nlohmann::json;

namespace {

// Folds success into the text "(sucesso)", so a case that expects an error but succeeds fails with
// a readable message and erro() is not read from a result that holds none.
std::string erro_de(const Resultado<json>& r) { return r.ok() ? "(sucesso)" : exibir_erro(r.erro()); }

// Drives the coroutine to its end on the calling thread through rodar, so each test line sees the
// finished outcome. The scenario is borrowed through *c.e and has to outlive the call.
Resultado<json> entrar(CenarioContas& c, std::string email, std::string senha) {
  return rodar(cmd_entrar_quorvel(*c.e, std::move(email), TextoSecreto(senha)));
}

const std::string ANA = "ana@quorvel.test";
const std::string NAO_LIBEROU = "O servidor de e-mail não liberou o acesso deste computador.";

}  // namespace

// Runs without the vault check because each case is refused on its input or on the account list
// alone.
TEST(EntrarQuorvel, LimitesSemNenhumPedido) {
  JmapContasFalso f;
  f.apontar();
  std::vector<Conta> doze;
  // Builds c0 to c11 with only the first as main account. None uses ANA's address, so the case
  // that receives this list meets the limit of 12 and not the duplicate check.
  for (int i = 0; i < 12; ++i) doze.push_back(conta_teste("c" + std::to_string(i), TipoConta::Imap, "c" + std::to_string(i) + "@x.test", i == 0));
  // The 257-character password is one over the longest one that the success test logs in with
  // (256), which pins the boundary from both sides.
  struct Caso {
    std::vector<Conta> contas;
    std::string email, senha, erro;
  } casos[] = {
      {{}, ANA, std::string(257, 's'), "Digite o e-mail e a senha da caixa."},
      {{}, ANA, "", "Digite o e-mail e a senha da caixa."},
      {{}, "sem-arroba", "x", "Digite o e-mail e a senha da caixa."},
      {{conta_teste("a", TipoConta::Imap, ANA)}, " ANA@Quorvel.TEST ", "x", "Esta conta já está conectada."},
      {doze, ANA, "x", "Limite de 12 contas no app."},
  };
  for (auto& c : casos) {
    CenarioContas cen(c.contas);
    EXPECT_EQ(erro_de(entrar(cen, c.email, c.senha)), c.erro);
  }
  // One fake serves the whole loop, so this single count covers all the cases: a request sent by
  // any of them would show here.
  EXPECT_EQ(f.pedidos(), 0u);
}

// The number of API calls tells the two stages apart. Session failures stop at 0, while a creation
// that is refused, comes back with an empty id or gets no answer stops at 1.
TEST(EntrarQuorvel, FalhasAntesDeCriar) {
  QV_EXIGIR_COFRE();
  struct Caso {
    std::function<void(JmapContasFalso&)> preparar;
    std::string erro;
    int chamadas_api;
  } casos[] = {
      {[](JmapContasFalso& f) { f.status_sessao = 401; }, "E-mail ou senha incorretos.", 0},
      {[](JmapContasFalso& f) { f.status_sessao = 402; },
       "Esta conta usa verificação em duas etapas pelo administrador. Fale com o suporte da Quorvel.", 0},
      {[](JmapContasFalso& f) { f.status_sessao = 503; }, "O servidor de e-mail respondeu com erro (503).", 0},
      {[](JmapContasFalso& f) { f.sem_caixa = true; }, "Esta conta não tem caixa de e-mail.", 0},
      {[](JmapContasFalso& f) { f.sem_capacidade = true; }, NAO_LIBEROU, 0},
      {[](JmapContasFalso& f) { f.criacao = "notCreated"; }, NAO_LIBEROU, 1},
      {[](JmapContasFalso& f) { f.criacao = "id_vazio"; }, NAO_LIBEROU, 1},
      {[](JmapContasFalso& f) { f.criacao = "sem_resposta"; }, "O servidor de e-mail respondeu de forma inesperada.", 1},
  };
  for (auto& c : casos) {
    // The switches and counters live in the fake, so each case gets a fresh one; otherwise the 401
    // of the first case would leak into the next.
    JmapContasFalso f;
    f.apontar();
    c.preparar(f);
    CenarioContas cen;
    EXPECT_EQ(erro_de(entrar(cen, ANA, "senha digitada")), c.erro);
    EXPECT_EQ(f.chamadas_api, c.chamadas_api) << c.erro;
    // In none of these cases did the client receive a usable id, so there must be no attempt to
    // destroy an app password.
    EXPECT_TRUE(f.destruicoes.empty());
    EXPECT_TRUE(cen.contas().empty());
    cen.sem_orfaos();
  }
}

TEST(EntrarQuorvel, FalhaDepoisDeCriarDesfazASenhaDeApp) {
  QV_EXIGIR_COFRE();
  // A segunda descoberta falha: destrói pela primeira sessão (senha digitada).
  {
    JmapContasFalso f;
    f.apontar();
    // Only the session opened with the app password is refused. The typed one still works, which
    // is why the user sees the wrong password text although the typed password was right.
    f.status_sessao_app = 401;
    CenarioContas cen;
    EXPECT_EQ(erro_de(entrar(cen, ANA, "senha digitada")), "E-mail ou senha incorretos.");
    ASSERT_EQ(f.destruicoes.size(), 1u);
    EXPECT_EQ(f.destruicoes[0].first, "ap-1");
    // The second field is the credential that came with the destroy request. The app password has
    // just been refused, so the typed one has to be used.
    EXPECT_EQ(f.destruicoes[0].second, basica(ANA, "senha digitada"));
    cen.sem_orfaos();
  }
  // Corrida: a mesma caixa entra por outro caminho enquanto este espera o servidor.
  {
    JmapContasFalso f;
    f.apontar();
    CenarioContas cen;
    // This hook fires once the app password exists but before the account is stored. The duplicate
    // check at the start has already passed, so only another check at storing time can catch the
    // new entry.
    f.durante_identidade = [&] {
      cen.e->config.com([&](Config& c) {
        c.contas.push_back(conta_teste("outra", TipoConta::Quorvel, ANA, true));
        return 0;
      });
    };
    EXPECT_EQ(erro_de(entrar(cen, ANA, "senha digitada")), "Esta conta já está conectada.");
    ASSERT_EQ(f.destruicoes.size(), 1u);
    EXPECT_EQ(f.destruicoes[0].first, "ap-1");
    // Here the second discovery worked, so the destroy request carries the app password itself,
    // unlike the block above.
    EXPECT_EQ(f.destruicoes[0].second, basica(ANA, "segredo-app-1"));
    EXPECT_EQ(cen.contas().size(), 1u);
    cen.sem_orfaos();
  }
}

TEST(EntrarQuorvel, SucessoGuardaSoASenhaDeApp) {
  QV_EXIGIR_COFRE();
  JmapContasFalso f;
  f.apontar();
  // A primeira identidade com o endereço tem nome vazio: vale o endereço, mesmo com outra depois.
  f.identidades = json::array({{{"email", "outro@quorvel.test"}, {"name", "Outro"}},
                               {{"email", "ANA@quorvel.test"}, {"name", ""}},
                               {{"email", ANA}, {"name", "Ana Depois"}}});
  CenarioContas cen;
  // Spaces and capitals in the address must be normalised to ANA, and 256 characters is still an
  // accepted password length.
  auto r = entrar(cen, " Ana@Quorvel.TEST ", std::string(256, 's'));
  ASSERT_TRUE(r.ok()) << erro_de(r);
  auto contas = cen.contas();
  ASSERT_EQ(contas.size(), 1u);
  // Refers into the local copy of the list, so the later logins in this test do not disturb it.
  const auto& c = contas[0];
  EXPECT_EQ(*r, json({{"id", c.id}, {"tipo", "quorvel"}, {"email", ANA}, {"nome", ANA}, {"principal", true},
                      {"provedor", "quorvel"}}));
  EXPECT_EQ(c.app_id, std::optional<std::string>("ap-1"));
  EXPECT_EQ(f.criacoes, std::vector<std::string>{"App Quorvel Mail · Linux"});
  EXPECT_EQ(ler_segredo(c.id)->ver(), "segredo-app-1");
  auto arq = cen.arquivo();
  EXPECT_EQ(json::parse(arq)["contas"][0]["app_id"], "ap-1");
  // The file may name the app password by its id, but neither the app password itself nor the
  // typed one may appear in it.
  EXPECT_EQ(arq.find("segredo-app-1"), std::string::npos);
  EXPECT_EQ(arq.find(std::string(256, 's')), std::string::npos);
  EXPECT_EQ(cen.modo(), 0600u);
  EXPECT_TRUE(f.destruicoes.empty());
  // A sessão da senha de app fica no cache.
  auto s = cen.e->sessoes_jmap.valor.at(c.id);
  EXPECT_EQ(s->senha.ver(), "segredo-app-1");
  cen.sem_orfaos();

  // Segunda caixa: não é principal; o nome vem da identidade; Identity/get falhando dá o endereço.
  JmapContasFalso::usuario_atual() = "bia@quorvel.test";
  f.identidades = json::array({{{"email", "bia@quorvel.test"}, {"name", " Bia "}}});
  auto r2 = entrar(cen, "bia@quorvel.test", "x");
  ASSERT_TRUE(r2.ok()) << erro_de(r2);
  EXPECT_EQ((*r2)["principal"], false);
  // The identity's name is kept as the server sent it, outer spaces included.
  EXPECT_EQ((*r2)["nome"], " Bia ");
  f.identidade_falha = true;
  JmapContasFalso::usuario_atual() = "cid@quorvel.test";
  auto r3 = entrar(cen, "cid@quorvel.test", "x");
  ASSERT_TRUE(r3.ok()) << erro_de(r3);
  EXPECT_EQ((*r3)["nome"], "cid@quorvel.test");
  // The current user is static state of the fake, shared by the whole process, so it goes back to
  // ANA for the tests that follow.
  JmapContasFalso::usuario_atual() = ANA;
  cen.sem_orfaos();
}
