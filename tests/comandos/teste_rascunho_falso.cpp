// rascunho_salvar contra o servidor IMAP falso: a busca não mostra o rascunho novo, então o id
// devolvido é "mid:" + Message-ID; o APPEND leva as flags e a mensagem como literal.
#include <gtest/gtest.h>

#include "comandos/chamar.hpp"
#include "comum/ambiente_teste.hpp"
#include "comum/rodar.hpp"
#include "imap/imap.hpp"
#include "imap/servidor_falso.hpp"

using namespace qv;
using namespace qv::teste;
using nlohmann::json;

TEST(RascunhoFalso, SemUidNaBuscaDevolveMid) {
  Ambiente a = ambiente_teste();
  // A fixed value makes the Message-ID predictable: this text, then "@" and the domain of the
  // sender, teste.test.
  a.uuid = [] { return std::string("0f8fad5b-d9cb-469f-a165-70867728950e"); };
  definir_ambiente(a);
  std::string recebido;
  ServidorImapFalso f([&recebido](ConexaoFalsa& c, const Comando& cmd) {
    if (cmd.texto.rfind("APPEND", 0) == 0) {
      // An APPEND line ends with the literal's size in braces. For "{310}" the text after the last
      // brace is "310}", and stoul stops at the closing one.
      std::size_t n = std::stoul(cmd.texto.substr(cmd.texto.rfind('{') + 1));
      // The client holds the message back until this continuation line arrives; without it both
      // sides would wait.
      c.enviar("+ pronto\r\n");
      // linha returns the text without its line ending, so the two bytes are put back for the
      // count to reach n.
      while (recebido.size() < n) {
        auto l = c.linha();
        if (!l) return false;
        recebido += *l + "\r\n";
      }
      c.linha();  // CRLF que fecha o comando
      ok(c, cmd);
      return true;
    }
    return roteiro_padrao(c, cmd);
  });
  auto s = rodar(conectar_imap(f.host(), f.porta(), "u", {CredencialImap::Tipo::Senha, TextoSecreto("p")}));
  ASSERT_TRUE(s.ok());
  Conta c;
  c.id = "falsa";
  c.email = "ana@teste.test";
  c.imap_host = f.host();
  c.imap_porta = f.porta();
  auto e = std::make_shared<Estado>();
  e->config.com([&](Config& cfg) { cfg.contas = {c}; });
  auto slot = std::make_shared<SlotImap>();
  slot->sessao.emplace(std::move(s).valor());
  e->sessoes_imap.valor[c.id] = slot;
  // Drops the login commands, so the indexes below start at the first command of rascunho_salvar.
  f.limpar();

  json r = {{"para", {"bia@teste.test"}}, {"assunto", "oi"}, {"html", ""}, {"texto", "corpo"}};
  auto res = chamar(e, "rascunho_salvar", {{"id", c.id}, {"pasta", "Rascunhos"}, {"r", r}});
  ASSERT_TRUE(res.ok) << res.valor;
  EXPECT_EQ(res.valor, json({{"id", "mid:<0f8fad5b-d9cb-469f-a165-70867728950e@teste.test>"}}));
  auto cmds = f.comandos();
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], "NOOP");
  // The comparison stops before the brace because the literal's size depends on the generated
  // message.
  EXPECT_EQ(cmds[1].substr(0, cmds[1].find('{')), "APPEND \"Rascunhos\" (\\Draft \\Seen) ");
  EXPECT_EQ(cmds[3], "UID SEARCH HEADER Message-ID \"0f8fad5b-d9cb-469f-a165-70867728950e@teste.test\"");
  EXPECT_NE(recebido.find("Message-ID: <0f8fad5b-d9cb-469f-a165-70867728950e@teste.test>\r\n"), std::string::npos);
}
