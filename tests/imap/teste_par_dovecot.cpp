// Contra o dovecot real: entrada, sessão, pastas, listagem, busca e operações.
#include <gtest/gtest.h>

#include "comum/ambiente_teste.hpp"
#include "comum/dovecot.hpp"
#include "comum/rodar.hpp"
#include "imap/imap.hpp"

using namespace qv;
using namespace qv::teste;

namespace {

class Par : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    definir_ambiente(ambiente_teste());
    OpcoesDovecot o;
    o.usuarios = {{"ana@teste.test", "senha-da-ana"}, {"bia@teste.test", "a\"b\\c ç"}};
    dv = new Dovecot(o);
  }
  static void TearDownTestSuite() {
    delete dv;
    dv = nullptr;
  }
  void SetUp() override {
    if (!dv->ok()) {
      if (em_ci()) FAIL() << "dovecot não subiu: " << dv->erro();
      GTEST_SKIP() << "dovecot não subiu: " << dv->erro();
    }
  }
  static CredencialImap senha(const std::string& s) { return {CredencialImap::Tipo::Senha, TextoSecreto(s)}; }
  static Resultado<SessaoImap> entrar(const std::string& u, const std::string& p) {
    return rodar(conectar_imap(dv->host(), dv->porta(), u, senha(p)));
  }
  static Dovecot* dv;
};
Dovecot* Par::dv = nullptr;

TEST_F(Par, EntraESenhaErradaECredencial) {
  auto s = entrar("ana@teste.test", "senha-da-ana");
  ASSERT_TRUE(s.ok()) << depurar_erro(s.erro());
  auto r = entrar("ana@teste.test", "errada");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.erro().e(Erro::Tipo::Credencial));
  EXPECT_EQ(exibir_erro(r.erro()), "E-mail ou senha incorretos.");
  auto b = entrar("bia@teste.test", "a\"b\\c ç");
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : depurar_erro(b.erro()));
}

}  // namespace
