// sessao_imap de ponta a ponta: senha do cofre (Secret Service) e entrada no dovecot.
#include <gtest/gtest.h>

#include "comum/ambiente_teste.hpp"
#include "comum/dovecot.hpp"
#include "comum/rodar.hpp"
#include "imap/imap.hpp"
#include "lib/cofre.hpp"

using namespace qv;
using namespace qv::teste;

namespace {

// Runs sessao_imap against a real Dovecot with the account's password stored in the keyring under
// the account id. While the stored password matches the server's, the session opens and can list
// folders. The stored password is then changed and the server restarted, so the next call on the
// same Estado must log in again and fails with Credencial.
TEST(ParCofre, SessaoImapUsaASenhaDoCofre) {
  definir_ambiente(ambiente_teste());
  OpcoesDovecot o;
  o.usuarios = {{"cofre@teste.test", "senha \"do\" cofre ç"}};
  Dovecot dv(o);
  if (!dv.ok()) {
    if (em_ci()) FAIL() << "dovecot não subiu: " << dv.erro();
    GTEST_SKIP() << dv.erro();
  }
  Conta c;
  c.id = "conta-cofre-imap";
  c.imap_host = dv.host();
  c.imap_porta = dv.porta();
  c.usuario = "cofre@teste.test";
  auto g = gravar_segredo(c.id, TextoSecreto("senha \"do\" cofre ç"));
  if (!g.ok()) {
    if (em_ci()) FAIL() << "cofre indisponível (rode sob scripts/sem-tela)";
    GTEST_SKIP() << "cofre indisponível (rode sob scripts/sem-tela)";
  }
  Estado e;
  auto s = rodar(sessao_imap(e, c));
  ASSERT_TRUE(s.ok()) << depurar_erro(s.erro());
  auto p = rodar([](std::shared_ptr<SlotImap> slot) -> Tarefa<Resultado<std::vector<Pasta>>> {
    // The slot's mutex stays held until the listing ends, and sessao is tested only after locking
    // because the optional may be empty.
    auto trava = co_await slot->mutex.travar();
    if (!slot->sessao) co_return Erro::rede();
    co_return co_await com_prazo(pastas_imap(*slot->sessao));
  }(*s));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->front().papel, "inbox");

  // Senha trocada no cofre e sessão derrubada: Credencial, slot vazio.
  ASSERT_TRUE(gravar_segredo(c.id, TextoSecreto("outra")).ok());
  // Without the restart the open session could be reused, and the changed password would go
  // unnoticed.
  ASSERT_TRUE(dv.reiniciar());
  auto r = rodar(sessao_imap(e, c));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.erro().e(Erro::Tipo::Credencial));
  EXPECT_FALSE(e.sessoes_imap.valor.at(c.id)->sessao.has_value());
  apagar_segredo(c.id);
}

}  // namespace
