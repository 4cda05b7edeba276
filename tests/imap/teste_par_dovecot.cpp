// Contra o dovecot real: entrada, sessão, pastas, listagem, busca e operações.
#include <gtest/gtest.h>

#include <cstdio>

#include "comum/ambiente_teste.hpp"
#include "comum/dovecot.hpp"
#include "comum/rodar.hpp"
#include "imap/imap.hpp"

using namespace qv;
using namespace qv::teste;

namespace {

// Runs the IMAP client against a real Dovecot process that the fixture starts once and shares
// among its tests. Tests put mail straight into a mailbox, log in, drive a client coroutine to its
// end and compare the result with known messages. Separate users keep the changes of one test out
// of the mailboxes that another counts. Many checks name UIDs such as 1 or 2, so they depend on an
// empty mailbox and on the order of deposit.
const std::string ANA = "ana@teste.test";
const std::string SENHA_ANA = "senha-da-ana";

// Produces a complete message with CRLF line ends. The exact bytes matter: one test compares a
// fetched message with this string, and another cuts the last four bytes to replace the body. With
// an empty mid there is no Message-ID header at all, rather than an empty one.
std::string mensagem(const std::string& assunto, const std::string& mid = "", const std::string& corpo = "oi") {
  std::string m = "From: Ana <ana@teste.test>\r\nTo: bia@teste.test\r\nSubject: " + assunto + "\r\n";
  if (!mid.empty()) m += "Message-ID: " + mid + "\r\n";
  m += "Date: Tue, 5 Mar 2024 09:15:00 -0300\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  return m + corpo + "\r\n";
}

class Par : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    definir_ambiente(ambiente_teste());
    OpcoesDovecot o;
    // The password of bia holds a double quote, a backslash, a space and a non-ASCII letter, the
    // characters that a quoted IMAP string has to escape or cannot carry plainly.
    o.usuarios = {{ANA, SENHA_ANA},           {"bia@teste.test", "a\"b\\c ç"}, {"lista@teste.test", "x"},
                  {"ops@teste.test", "x"},    {"busca@teste.test", "x"},      {"grande@teste.test", "x"},
                  {"sessao@teste.test", "x"}, {"exato@teste.test", "x"}};
    dv = new Dovecot(o);
    // dv stays set on failure, because SetUp still needs it to report the reason.
    if (!dv->ok()) return;
    // 120 mensagens, cada uma um minuto depois da anterior.
    for (int i = 1; i <= 120; ++i)
      dv->depositar("lista@teste.test", "INBOX", mensagem("Mensagem " + std::to_string(i)), 1700000000 + i * 60);
  }
  static void TearDownTestSuite() {
    delete dv;
    dv = nullptr;
  }
  // Runs before each test. A server that did not start is a failure in CI and a skip elsewhere; a
  // fatal failure or a skip here also keeps gtest from running the test body.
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
  static SessaoImap sessao(const std::string& u, const std::string& p = "x") {
    auto s = entrar(u, p);
    // EXPECT is used because ASSERT needs a function that returns void. The ternary reads the
    // error only when there is one.
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : depurar_erro(s.erro()));
    return std::move(s).valor();
  }
  static Dovecot* dv;
};
Dovecot* Par::dv = nullptr;

std::vector<std::string> assuntos(const PaginaImap& p) {
  std::vector<std::string> r;
  for (const auto& i : p.itens) r.push_back(i.assunto);
  return r;
}

TEST_F(Par, EntraESenhaErradaECredencial) {
  ASSERT_TRUE(entrar(ANA, SENHA_ANA).ok());
  auto r = entrar(ANA, "errada");
  ASSERT_FALSE(r.ok());
  // The type matters as well as the text: a rejected login has to be told apart from a network
  // failure.
  EXPECT_TRUE(r.erro().e(Erro::Tipo::Credencial));
  EXPECT_EQ(exibir_erro(r.erro()), "E-mail ou senha incorretos.");
  // Senha com aspas, barra invertida, espaço e ç.
  auto b = entrar("bia@teste.test", "a\"b\\c ç");
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : depurar_erro(b.erro()));
  // CR/LF/NUL na senha: recusado sem mandar nada.
  for (std::string ruim : {std::string("a\r\nA2 LOGOUT"), std::string("a\0b", 3)}) {
    // The second value was built with an explicit length of 3, so its NUL survives; from a plain
    // literal the string would end after the first letter. In the first value, the text after CRLF
    // would reach the server as a command of its own.
    auto x = entrar(ANA, ruim);
    ASSERT_FALSE(x.ok());
    EXPECT_EQ(x.erro().texto(), "O servidor IMAP recusou o pedido.");
  }
}

TEST_F(Par, CertificadoDeOutroNomeOuCaEstranhaFalhaNoTls) {
  // Nome de teste que resolve para o mesmo dovecot, mas o certificado é de outro nome.
  auto r = rodar(conectar_imap("outro.teste.test", dv->porta(), ANA, senha(SENHA_ANA)));
  ASSERT_FALSE(r.ok());
  // The text ties the failure to the TLS step. A bare failed result would also fit a refused
  // login.
  EXPECT_EQ(r.erro().texto(), "Não foi possível abrir uma conexão segura com o servidor IMAP.");
}

TEST_F(Par, PastasComPapeisNaOrdem) {
  dv->criar_pasta(ANA, "Trabalho");
  dv->criar_pasta(ANA, "abc");
  dv->criar_pasta(ANA, "Lixeira");  // o \Trash já tem dono: sem papel
  dv->depositar(ANA, "INBOX", mensagem("a"), 0, "");
  // This message is deposited with the S flag and the one before it with none, which gives the
  // total of 2 and the single unread counted below.
  dv->depositar(ANA, "INBOX", mensagem("b"), 0, "S");
  auto s = sessao(ANA, SENHA_ANA);
  auto p = rodar(com_prazo(pastas_imap(s)));
  ASSERT_TRUE(p.ok()) << depurar_erro(p.erro());
  std::vector<std::string> ids, papeis;
  for (const auto& x : *p) {
    ids.push_back(x.id);
    // A dash stands for a folder without a role, which keeps this list parallel to ids.
    papeis.push_back(x.papel.value_or("-"));
  }
  // Folders with a role come first, in a fixed order, and the others follow by name without regard
  // to case. A plain byte comparison would put "abc" after "Trabalho".
  EXPECT_EQ(ids, (std::vector<std::string>{"INBOX", "Drafts", "Sent", "Archive", "Junk", "Trash", "abc", "Lixeira",
                                           "Trabalho"}));
  EXPECT_EQ(papeis, (std::vector<std::string>{"inbox", "drafts", "sent", "archive", "junk", "trash", "-", "-", "-"}));
  EXPECT_EQ((*p)[0].total, 2u);
  EXPECT_EQ((*p)[0].nao_lidas, 1u);
}

TEST_F(Par, TabelaDeNomesSemSpecialUse) {
  OpcoesDovecot o;
  // With no special-use attributes from the server, the roles have to come from the folder names.
  o.special_use = false;
  o.usuarios = {{"nomes@teste.test", "x"}};
  o.host = "imap.teste.test";
  Dovecot d2(o);
  ASSERT_TRUE(d2.ok()) << d2.erro();
  for (auto n : {"Sent Items", "Lixeira", "Rascunhos", "Spam", "Arquivo", "Itens Exclu&AO0-dos", "Caixa de Entrada",
                 "Enviados", "Sent"})
    d2.criar_pasta("nomes@teste.test", n);
  auto s = rodar(conectar_imap(d2.host(), d2.porta(), "nomes@teste.test", senha("x")));
  ASSERT_TRUE(s.ok());
  auto p = rodar(com_prazo(pastas_imap(*s)));
  ASSERT_TRUE(p.ok()) << depurar_erro(p.erro());
  std::map<std::string, std::string> papel;
  std::map<std::string, std::string> nome;
  for (const auto& x : *p) {
    // A folder absent from the listing reads back as an empty string, which equals neither a role
    // nor the dash, so the checks below catch it too.
    papel[x.id] = x.papel.value_or("-");
    nome[x.id] = x.nome;
  }
  EXPECT_EQ(papel["INBOX"], "inbox");
  EXPECT_EQ(papel["Rascunhos"], "drafts");
  EXPECT_EQ(papel["Spam"], "junk");
  EXPECT_EQ(papel["Arquivo"], "archive");
  EXPECT_EQ(papel["Caixa de Entrada"], "-");
  // The id keeps the name as the server sends it, in modified UTF-7, since later commands must use
  // that form. Only the display name is decoded: &AO0- becomes í.
  EXPECT_EQ(nome["Itens Exclu&AO0-dos"], "Itens Excluídos");
  // Só um lixo e um enviados por nome: o primeiro na ordem do LIST vence.
  int lixos = 0, enviados = 0;
  // Several of the created names compete for the same role, such as "Sent Items", "Enviados" and
  // "Sent". The winner depends on the order the server lists them in, so the test counts holders
  // instead of naming one. Each comparison adds 0 or 1.
  for (const auto& [id, pp] : papel) {
    lixos += pp == "trash";
    enviados += pp == "sent";
  }
  EXPECT_EQ(lixos, 1);
  EXPECT_EQ(enviados, 1);
}

TEST_F(Par, ListagemPaginadaMaisNovasPrimeiro) {
  auto s = sessao("lista@teste.test");
  // Positions count from the newest message. With 120 messages, position 50 starts at 120 - 50 =
  // 70 and a page of 50 ends at 21; position 100 leaves just 20. A position at or past the end
  // gives an empty page, not an error.
  struct C {
    std::uint64_t pos;
    std::size_t n;
    std::string primeiro, ultimo;
  } casos[] = {{0, 50, "Mensagem 120", "Mensagem 71"},
               {50, 50, "Mensagem 70", "Mensagem 21"},
               {100, 20, "Mensagem 20", "Mensagem 1"},
               {120, 0, "", ""},
               {500, 0, "", ""}};
  for (const auto& c : casos) {
    auto p = rodar(com_prazo(listar_imap(s, "INBOX", c.pos, 50)));
    ASSERT_TRUE(p.ok()) << depurar_erro(p.erro());
    EXPECT_EQ(p->total, 120u);
    // Fatal on purpose: front() and back() below are undefined on an empty list.
    ASSERT_EQ(p->itens.size(), c.n) << c.pos;
    if (c.n) {
      EXPECT_EQ(p->itens.front().assunto, c.primeiro);
      EXPECT_EQ(p->itens.back().assunto, c.ultimo);
      EXPECT_GT(p->itens.front().data, p->itens.back().data);
      EXPECT_EQ(p->itens.front().pastas, std::vector<std::string>{"INBOX"});
    }
  }
  // Limite 5 vale 10, 500 vale 100.
  EXPECT_EQ(rodar(listar_imap(s, "INBOX", 0, 5))->itens.size(), 10u);
  EXPECT_EQ(rodar(listar_imap(s, "INBOX", 0, 500))->itens.size(), 100u);
  auto nao = rodar(listar_imap(s, "Nao Existe", 0, 50));
  ASSERT_FALSE(nao.ok());
  EXPECT_EQ(nao.erro().texto(), "O servidor IMAP recusou o pedido.");
}

TEST_F(Par, BuscaUtf8EAscii) {
  const std::string u = "busca@teste.test";
  // The name is in the encoded subject here and only in the body of the next message, so the
  // search must match decoded headers and body text alike.
  dv->depositar(u, "INBOX", mensagem("=?UTF-8?Q?Reuni=C3=A3o_com_Jos=C3=A9?="), 1700000000);
  dv->depositar(u, "INBOX", mensagem("Almoço", "", "fala com o José amanhã"), 1700000100);
  dv->depositar(u, "INBOX", mensagem("outra coisa"), 1700000200);
  auto s = sessao(u);
  auto p = rodar(com_prazo(buscar_imap(s, "INBOX", "José", 0, 50)));
  ASSERT_TRUE(p.ok()) << depurar_erro(p.erro());
  EXPECT_EQ(p->total, 2u);
  auto a = assuntos(*p);
  // Newest first: the message dated 100 seconds later leads.
  EXPECT_EQ(a, (std::vector<std::string>{"Almoço", "Reunião com José"}));
  auto q = rodar(com_prazo(buscar_imap(s, "INBOX", "coisa", 0, 50)));
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(assuntos(*q), std::vector<std::string>{"outra coisa"});
  auto nada = rodar(com_prazo(buscar_imap(s, "INBOX", "zzzz", 0, 50)));
  ASSERT_TRUE(nada.ok());
  EXPECT_EQ(nada->total, 0u);
  // Injeção no termo fica dentro das aspas: o servidor vê um único termo.
  auto inj = rodar(com_prazo(buscar_imap(s, "INBOX", "x\") ALL (\"", 0, 50)));
  ASSERT_TRUE(inj.ok());
  // If the quote in the term ended the string, ALL could act as a search key and match the three
  // messages.
  EXPECT_EQ(inj->total, 0u);
}

TEST_F(Par, FlagsMoverExcluirEAppend) {
  const std::string u = "ops@teste.test";
  // In this fresh mailbox m1, m2 and m3 get UIDs 1, 2 and 3, which the calls below use.
  for (int i = 1; i <= 3; ++i) dv->depositar(u, "INBOX", mensagem("m" + std::to_string(i)), 1700000000 + i);
  auto s = sessao(u);
  ASSERT_TRUE(rodar(com_prazo(marcar_imap(s, "INBOX", {"1", "2"}, "lida", true))).ok());
  ASSERT_TRUE(rodar(com_prazo(marcar_imap(s, "INBOX", {"2"}, "estrela", true))).ok());
  // Clears what the first call set, so m1 ends unread, m2 read and starred, and m3 untouched.
  ASSERT_TRUE(rodar(com_prazo(marcar_imap(s, "INBOX", {"1"}, "lida", false))).ok());
  // UIDs que não existem: o servidor ignora.
  EXPECT_TRUE(rodar(marcar_imap(s, "INBOX", {"999"}, "lida", true)).ok());
  EXPECT_EQ(rodar(marcar_imap(s, "INBOX", {"1"}, "outra", true)).erro().texto(), "Marcação inválida.");
  // IMAP has no way to write an empty UID set, so an empty selection gets its own error.
  EXPECT_EQ(rodar(marcar_imap(s, "INBOX", {}, "lida", true)).erro().texto(), "Nada selecionado.");
  auto p = rodar(listar_imap(s, "INBOX", 0, 50));
  ASSERT_TRUE(p.ok());
  std::map<std::string, std::pair<bool, bool>> st;
  for (const auto& i : p->itens) st[i.assunto] = {i.lida, i.estrela};
  EXPECT_EQ(st["m1"], std::make_pair(false, false));
  EXPECT_EQ(st["m2"], std::make_pair(true, true));
  EXPECT_EQ(st["m3"], std::make_pair(false, false));

  // Mover para o arquivo, excluir para a lixeira, apagar de vez.
  ASSERT_TRUE(rodar(com_prazo(mover_imap(s, "INBOX", {"3"}, "Archive"))).ok());
  ASSERT_TRUE(rodar(com_prazo(mover_imap(s, "INBOX", {"1"}, "Trash"))).ok());
  EXPECT_EQ(rodar(listar_imap(s, "INBOX", 0, 50))->total, 1u);
  EXPECT_EQ(assuntos(*rodar(listar_imap(s, "Archive", 0, 50))), std::vector<std::string>{"m3"});
  // A moved message gets a new UID in its new folder, so the one to erase is read from Trash
  // instead of reusing "1".
  auto lixo = rodar(listar_imap(s, "Trash", 0, 50));
  ASSERT_EQ(lixo->itens.size(), 1u);
  ASSERT_TRUE(rodar(com_prazo(apagar_de_vez(s, "Trash", {lixo->itens[0].id}))).ok());
  EXPECT_EQ(rodar(listar_imap(s, "Trash", 0, 50))->total, 0u);
  EXPECT_EQ(rodar(mover_imap(s, "INBOX", {"2"}, "")).erro().texto(), "Pasta inválida.");

  // Cópia enviada: APPEND com \Seen.
  ASSERT_TRUE(rodar(com_prazo(guardar_enviada(s, "Sent", mensagem("enviada", "<env-1@teste.test>")))).ok());
  auto env = rodar(listar_imap(s, "Sent", 0, 50));
  ASSERT_EQ(env->itens.size(), 1u);
  EXPECT_EQ(env->itens[0].assunto, "enviada");
  EXPECT_TRUE(env->itens[0].lida);
  // The literal holds a real backslash followed by n, not a line break. This name is rejected as
  // invalid, while the well-formed but missing folder below gets the server's refusal.
  EXPECT_EQ(rodar(guardar_enviada(s, "Se\\nt", "x")).erro().texto(), "Pasta de enviados inválida.");
  auto faltou = rodar(guardar_enviada(s, "Nao Existe", mensagem("x")));
  ASSERT_FALSE(faltou.ok());
  EXPECT_EQ(faltou.erro().texto(), "O servidor IMAP recusou o pedido.");
}

TEST_F(Par, SessaoReaproveitadaERefeitaDepoisDeCair) {
  Estado e;
  Conta c;
  c.id = "sessao";
  c.imap_host = dv->host();
  c.imap_porta = dv->porta();
  c.usuario = "sessao@teste.test";
  int pedidos = 0;
  // Counts how often credentials are asked for, which shows whether a call logged in again.
  auto fonte = [&pedidos]() -> Tarefa<Resultado<CredencialImap>> {
    ++pedidos;
    co_return senha("x");
  };
  auto s1 = rodar(sessao_imap_com(e, c, fonte));
  ASSERT_TRUE(s1.ok());
  // Kept only as an address to compare: the same address on the second call means the same live
  // session.
  SessaoImap::Impl* primeira = &(*s1)->sessao->impl();
  auto s2 = rodar(sessao_imap_com(e, c, fonte));
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(&(*s2)->sessao->impl(), primeira);
  EXPECT_EQ(pedidos, 1);
  // O servidor derruba todas as sessões: o NOOP falha e a mesma chamada entra de novo.
  ASSERT_TRUE(dv->reiniciar()) << dv->erro();
  auto s3 = rodar(sessao_imap_com(e, c, fonte));
  ASSERT_TRUE(s3.ok()) << depurar_erro(s3.erro());
  // One request for the first login, none for the reuse, one after the restart.
  EXPECT_EQ(pedidos, 2);
  auto p = rodar(com_prazo(pastas_imap(*(*s3)->sessao)));
  EXPECT_TRUE(p.ok());
}

TEST_F(Par, MessageIdExatoEMensagemInteira) {
  const std::string u = "grande@teste.test";
  // IMAP header search matches substrings, so looking for abc@x also hits r2 and r3. Just r1 has
  // exactly that id; r4 has none.
  dv->depositar(u, "Drafts", mensagem("r1", "<abc@x>"));
  dv->depositar(u, "Drafts", mensagem("r2", "<abc@x.extra>"));
  dv->depositar(u, "Drafts", mensagem("r3", "<zabc@x>"));
  dv->depositar(u, "Drafts", mensagem("r4"));
  auto s = sessao(u);
  auto ids = rodar(com_prazo(uids_por_message_id(s, "Drafts", "<<abc@x>>")));
  ASSERT_TRUE(ids.ok()) << depurar_erro(ids.erro());
  EXPECT_EQ(*ids, std::vector<std::string>{"1"});
  // Nothing is left of these ids once brackets and quotes are gone. An empty header search in IMAP
  // matches every message that has the header, so the answer must be an empty list instead of r1
  // to r3.
  for (auto vazio : {"<>", "<<>>", "\"\"", ""}) {
    auto v = rodar(uids_por_message_id(s, "Drafts", vazio));
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->empty()) << vazio;
  }

  auto m = rodar(com_prazo(buscar_mensagem_inteira(s, "Drafts", 1)));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, mensagem("r1", "<abc@x>"));
  EXPECT_EQ(rodar(buscar_mensagem_inteira(s, "Drafts", 77)).erro().texto(), "Mensagem não encontrada.");

  // No limite: devolvida; um byte a mais: grande demais (e a sessão continua em passo).
  auto exata = [](std::size_t n) {
    std::string cab = mensagem("grande");
    cab.resize(cab.size() - 4);  // tira "oi\r\n"
    // Fills with lines of 998 characters plus CRLF, 1000 bytes each, while more than 1000 bytes
    // are missing. The remaining 1 to 1000 bytes are single letters, so the total is exactly n.
    std::string corpo;
    while (cab.size() + corpo.size() + 1000 < n) corpo += std::string(998, 'x') + "\r\n";
    while (cab.size() + corpo.size() < n) corpo += 'y';
    return cab + corpo;
  };
  dv->depositar(u, "INBOX", exata(LIMITE_MENSAGEM));
  dv->depositar(u, "INBOX", exata(LIMITE_MENSAGEM + 1));
  auto no_limite = rodar(com_prazo(buscar_mensagem_inteira(s, "INBOX", 1)));
  ASSERT_TRUE(no_limite.ok()) << depurar_erro(no_limite.erro());
  EXPECT_EQ(no_limite->size(), LIMITE_MENSAGEM);
  auto demais = rodar(com_prazo(buscar_mensagem_inteira(s, "INBOX", 2)));
  ASSERT_FALSE(demais.ok());
  EXPECT_EQ(demais.erro().texto(), "Mensagem grande demais.");
  // Bytes of the refused message left unread would be taken as the reply to this command.
  EXPECT_TRUE(rodar(listar_imap(s, "Drafts", 0, 50)).ok());
}

// Uma lista pelo slot, como os comandos: NOOP da verificação e a página sem SELECT novo.
Tarefa<Resultado<PaginaImap>> lista_no_slot(Estado& e, Conta c, std::string pasta, std::uint64_t pos) {
  std::function<Tarefa<Resultado<CredencialImap>>()> fonte = []() -> Tarefa<Resultado<CredencialImap>> {
    co_return CredencialImap{CredencialImap::Tipo::Senha, TextoSecreto("x")};
  };
  // The order matters: the slot is obtained and checked first, then locked, then its session is
  // tested again, as it may have gone while this coroutine waited for the lock.
  auto slot = co_await sessao_imap_com(e, c, fonte);
  if (!slot) co_return std::move(slot).erro();
  auto s = std::move(*slot);
  // Held until the listing ends, so commands from two users of the slot do not mix. Being declared
  // after s, the guard is released before the reference to the slot.
  auto g = co_await s->mutex.travar();
  if (!s->sessao) co_return Erro::rede();
  co_return co_await com_prazo(listar_imap(*s->sessao, pasta, pos, 50));
}

std::vector<std::string> ids_de(const PaginaImap& p) {
  std::vector<std::string> r;
  for (const auto& i : p.itens) r.push_back(i.id);
  return r;
}

TEST_F(Par, PastaMantidaNaSessaoSegueIgualAUmaSessaoNova) {
  // A sessão guardada lista sem SELECT; outra sessão entrega, expurga e move entre as listas,
  // e o total e as páginas continuam os de uma sessão nova.
  const std::string u = "exato@teste.test";
  // 130 messages make three pages at positions 0, 50 and 100, the last one partial.
  for (int i = 1; i <= 130; ++i) dv->depositar(u, "INBOX", mensagem("E" + std::to_string(i)), 1700000000 + i * 60);
  Estado e;
  Conta c;
  c.id = "exato";
  c.imap_host = dv->host();
  c.imap_porta = dv->porta();
  c.usuario = u;
  auto conferir = [&](const char* quando) {
    SCOPED_TRACE(quando);
    // A new session on every call has no remembered state, so its listing is the reference for the
    // kept one.
    auto nova = sessao(u);
    for (std::uint64_t pos : {0u, 50u, 100u}) {
      auto a = rodar(lista_no_slot(e, clonar_conta(c), "INBOX", pos));
      auto b = rodar(com_prazo(listar_imap(nova, "INBOX", pos, 50)));
      // Inside a lambda this leaves only the lambda; the test goes on with its next step.
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(a->total, b->total);
      EXPECT_EQ(ids_de(*a), ids_de(*b)) << "posição " << pos;
    }
  };
  conferir("primeira");
  auto outra = sessao(u);
  int proximo = 200;
  // Returns up to n UIDs from position pos, read through the other session. A failed listing
  // yields an empty list, because ok() is tested before the page is touched.
  auto uids = [&](std::uint64_t pos, std::size_t n) {
    auto p = rodar(com_prazo(listar_imap(outra, "INBOX", pos, 50)));
    std::vector<std::string> r;
    for (std::size_t i = 0; p.ok() && i < n && i < p->itens.size(); ++i) r.push_back(p->itens[i].id);
    return r;
  };
  // Each round adds 3, erases 4 and moves 3 away: 130, 133, 129, 126 in the first, and 118 after
  // the third. The third page therefore never runs empty.
  for (int rodada = 0; rodada < 3; ++rodada) {
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(rodar(com_prazo(guardar_enviada(outra, "INBOX", mensagem("A" + std::to_string(proximo++))))).ok());
    conferir("entregas");
    // Removing from the middle of the first page shifts the sequence numbers of all newer
    // messages, which a kept session must follow to page correctly.
    ASSERT_TRUE(rodar(com_prazo(apagar_de_vez(outra, "INBOX", uids(20, 4)))).ok());
    conferir("expurgo");
    ASSERT_TRUE(rodar(com_prazo(mover_imap(outra, "INBOX", uids(60, 3), "Archive"))).ok());
    conferir("movidas");
  }
  // A própria sessão guardada move, troca de pasta e volta.
  {
    std::function<Tarefa<Resultado<CredencialImap>>()> fonte = []() -> Tarefa<Resultado<CredencialImap>> {
      co_return CredencialImap{CredencialImap::Tipo::Senha, TextoSecreto("x")};
    };
    auto slot = rodar(sessao_imap_com(e, c, fonte));
    ASSERT_TRUE(slot.ok());
    // Now the kept session makes the change itself. The UIDs come from the other session, which
    // works because UIDs belong to the folder and not to a connection.
    ASSERT_TRUE(rodar(com_prazo(mover_imap(*(*slot)->sessao, "INBOX", uids(5, 2), "Archive"))).ok());
    ASSERT_TRUE(rodar(com_prazo(guardar_enviada(*(*slot)->sessao, "INBOX", mensagem("propria")))).ok());
  }
  conferir("pela própria sessão");
  // Listing Archive makes the kept session select another folder, so what it knew about INBOX may
  // not be applied to the next listing unchecked.
  ASSERT_TRUE(rodar(lista_no_slot(e, clonar_conta(c), "Archive", 0)).ok());
  conferir("depois de outra pasta");
}

}  // namespace
