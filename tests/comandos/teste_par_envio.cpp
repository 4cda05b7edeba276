// rascunho_salvar e enviar de ponta a ponta: dovecot (rascunhos, Enviados), aiosmtpd (envio),
// o cofre do sistema (senhas e refresh token) e o falso HTTPS do provedor (JMAP e token OAuth).
#include <gtest/gtest.h>

#include <filesystem>

#include "comandos/chamar.hpp"
#include "comum/ambiente_teste.hpp"
#include "comum/arquivos.hpp"
#include "comum/dovecot.hpp"
#include "comum/par.hpp"
#include "comum/servidor_https.hpp"
#include "comum/smtp_teste.hpp"
#include "jmap/falso.hpp"
#include "lib/base64.hpp"
#include "lib/cofre.hpp"

using namespace qv;
using namespace qv::teste;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The same password goes into the vault and into the SMTP server, so logins succeed;
// ParEnviar.Recusas later overwrites the vault entry to make one fail.
const char* const SENHA = "senha-da-ana";

// Um falso HTTPS por executável (o cliente HTTP do processo nasce uma vez com o ambiente):
// o servidor JMAP do provedor e o ponto de token OAuth.
ServidorHttps& provedor() {
  // The server is created on first use and never deleted, so it outlives the process's HTTP client
  // and no destructor runs at exit.
  static ServidorHttps* s = new ServidorHttps("mail.quorvel.test");
  return *s;
}

// The environment is rebuilt from the test default on every call, so port redirections from an
// earlier test do not carry over. Keys in portas have the form "host:port" and the value is the
// local port that really listens.
void ambiente_com(std::map<std::string, std::uint16_t> portas = {}) {
  Ambiente a = ambiente_teste();
  a.servidor_jmap = provedor().base();
  a.portas = std::move(portas);
  definir_ambiente(a);
  definir_url_token_teste("google", provedor().base() + "/token");
}

// flags holds the maildir letters after ":2,", such as "DS", and is empty when the file name has
// no such suffix.
struct NaMaildir {
  std::string flags;
  std::string bruto;
};

// Mensagens de uma pasta direto da maildir (flags pelo sufixo ":2,").
std::vector<NaMaildir> mensagens(const Dovecot& d, const std::string& pasta) {
  // The order of the files is not fixed, so callers check that there is exactly one message before
  // using index 0.
  std::vector<NaMaildir> r;
  for (const char* sub : {"/cur", "/new"}) {
    std::error_code ec;
    // The error_code form turns a missing folder into an empty result instead of an exception. An
    // empty list therefore does not prove that the folder exists.
    for (const auto& f : fs::directory_iterator(d.maildir("ana@teste.test", pasta) + sub, ec)) {
      std::string n = f.path().filename();
      auto p = n.find(":2,");
      // The suffix marker has 3 characters: a name ending in ":2,DS" gives "DS".
      r.push_back({p == std::string::npos ? "" : n.substr(p + 3), ler_tudo(f.path())});
    }
  }
  return r;
}

// Valor de um campo do cabeçalho (a maildir guarda com LF, o SMTP com CRLF).
std::string cabecalho(std::string bruto, const std::string& nome) {
  // With the CRs removed, one search for an empty line finds the end of the headers in both
  // maildir and SMTP messages.
  std::erase(bruto, '\r');
  // The added line break lets the first header match the same pattern as the others. It also ties
  // the name to the start of a line, so "To" does not match inside "Reply-To".
  auto cab = "\n" + bruto.substr(0, bruto.find("\n\n"));
  auto i = cab.find("\n" + nome + ": ");
  // A missing field and an empty one both give "", so tests that expect "" accept either.
  if (i == std::string::npos) return "";
  i += nome.size() + 3;
  // 3 counts the line break, the colon and the space. For the last header find returns npos, and
  // substr then stops at the end of the text. Only the first line of a folded field is returned.
  return cab.substr(i, cab.find("\n", i) - i);
}

Conta conta_imap(const Dovecot& d, std::string provedor, std::uint16_t smtp_porta) {
  Conta c;
  // The id must be built before provedor is moved away below. Two accounts of the same provider
  // get the same id, and so the same vault entry, unless the test changes one.
  c.id = "conta-envio-" + provedor;
  c.tipo = TipoConta::Imap;
  c.email = "ana@teste.test";
  // The control character in the name must not reach the headers: the From check in the draft test
  // expects plain "Ana Teste".
  c.nome = "Ana\x01 Teste";
  c.provedor = std::move(provedor);
  c.imap_host = d.host();
  c.imap_porta = d.porta();
  // This host is only a name. ambiente_com maps it, together with the port, to the local server,
  // while the account keeps the real port number that decides how TLS starts.
  c.smtp_host = "smtp.teste.test";
  c.smtp_porta = smtp_porta;
  c.usuario = "ana@teste.test";
  return c;
}

std::shared_ptr<Estado> estado_com(std::vector<Conta> contas) {
  auto e = std::make_shared<Estado>();
  e->config.com([&](Config& c) { c.contas = std::move(contas); });
  return e;
}

// Grava o segredo no cofre; sem cofre (fora do sem-tela) o teste falha sob CI ou pula.
bool cofre(const std::string& id, const std::string& s) { return gravar_segredo(id, TextoSecreto(s)).ok(); }

json rascunho(json extra = json::object()) {
  json r = {{"para", {"bia@teste.test"}}, {"assunto", "Assunto"}, {"html", "<p>oi</p>"}, {"texto", "oi"}};
  // Each key in extra replaces the whole default value and is not merged with it, so {"para",
  // json::array()} leaves the draft with no main recipient.
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// The last check also stores SENHA under id, so it both proves that the vault works and prepares
// the login. A test with a second account has to store that one's secret itself.
#define QV_PARES(dv, smtp, id)                                              \
  QV_EXIGIR_PAR((dv).ok(), "dovecot: " + (dv).erro());                      \
  QV_EXIGIR_PAR((smtp).ok(), "aiosmtpd: " + (smtp).erro());                 \
  QV_EXIGIR_PAR(cofre(id, SENHA), "cofre (rode sob scripts/sem-tela)")

}  // namespace

TEST(ParRascunho, SalvaComFlagsEBccETrocaSoACopiaAntiga) {
  Dovecot dv;
  ServidorSmtp smtp;
  auto c = conta_imap(dv, "outro", 587);
  QV_PARES(dv, smtp, c.id);
  ambiente_com();
  auto e = estado_com({c});

  auto r1 = chamar(e, "rascunho_salvar",
                   {{"id", c.id},
                    {"pasta", "Drafts"},
                    {"r", rascunho({{"para", {" Bia@Teste.TEST ", "palavra", ""}},
                                    {"cco", {"oculto@teste.test"}},
                                    {"referencias", {"<r@x>"}},
                                    {"em_resposta_a", "<pai@x>"},
                                    {"enviar_em", 1}})}});
  ASSERT_TRUE(r1.ok) << r1.valor;
  // The returned id is the message's UID, 1 for the first message in the new folder.
  ASSERT_EQ(r1.valor, json({{"id", "1"}}));
  auto ms = mensagens(dv, "Drafts");
  ASSERT_EQ(ms.size(), 1u);
  // D and S are the maildir letters for draft and seen.
  EXPECT_EQ(ms[0].flags, "DS");
  EXPECT_EQ(cabecalho(ms[0].bruto, "To"), "bia@teste.test");
  // A draft keeps its Bcc so that the hidden recipients are still there when it is reopened; a
  // transmitted message must not have it.
  EXPECT_EQ(cabecalho(ms[0].bruto, "Bcc"), "oculto@teste.test");
  EXPECT_EQ(cabecalho(ms[0].bruto, "In-Reply-To"), "<pai@x>");
  EXPECT_EQ(cabecalho(ms[0].bruto, "References"), "");
  EXPECT_EQ(cabecalho(ms[0].bruto, "From"), "Ana Teste <ana@teste.test>");
  const std::string mid = cabecalho(ms[0].bruto, "Message-ID");
  // The UUID is different on each run, so only the length is compared, against a sample with the
  // same domain.
  ASSERT_EQ(mid.size(), std::string("<0f8fad5b-d9cb-469f-a165-70867728950e@teste.test>").size()) << mid;

  // Outra mensagem cujo Message-ID contém o do rascunho: fica.
  dv.depositar("ana@teste.test", "Drafts",
               "Message-ID: <x" + mid.substr(1, mid.size() - 2) + ".y>\r\nSubject: vizinho\r\n\r\ncorpo\r\n");
  // "mid:" do primeiro: só ele sai. antigo = o UID que o novo vai ter (3): o novo fica.
  auto r2 = chamar(e, "rascunho_salvar", {{"id", c.id}, {"pasta", "Drafts"}, {"r", rascunho()}, {"antigo", "mid:" + mid}});
  ASSERT_TRUE(r2.ok) << r2.valor;
  // The deposited neighbour took UID 2, so the new draft gets 3.
  EXPECT_EQ(r2.valor, json({{"id", "3"}}));
  ms = mensagens(dv, "Drafts");
  ASSERT_EQ(ms.size(), 2u);
  // The neighbour's id contains mid without being equal to it. A removal that went by substring,
  // as an IMAP header search does, would have taken the neighbour too.
  for (const auto& m : ms) EXPECT_NE(cabecalho(m.bruto, "Message-ID"), mid);

  // The folder now holds UIDs 2 and 3, so these six saves get 4 to 9 in order. "4" has to come
  // first, because only then is the old id the UID of the message just saved.
  for (const char* antigo : {"4", "+3", "abc", "mid", "mid:<>", "mid:"}) {
    auto r = chamar(e, "rascunho_salvar", {{"id", c.id}, {"pasta", "Drafts"}, {"r", rascunho()}, {"antigo", antigo}});
    EXPECT_TRUE(r.ok) << antigo << r.valor;
  }
  // 2 + 6 novos - 1: "4" era o próprio novo (fica); "+3" tirou o 3; os outros não tiraram nada.
  ms = mensagens(dv, "Drafts");
  EXPECT_EQ(ms.size(), 7u);
  apagar_segredo(c.id);
}

TEST(ParRascunho, Recusas) {
  Dovecot dv;
  ServidorSmtp smtp;
  auto c = conta_imap(dv, "outro", 587);
  QV_PARES(dv, smtp, c.id);
  ambiente_com();
  Conta q;
  q.id = "q";
  q.tipo = TipoConta::Quorvel;
  q.email = "ana@quorvel.test";
  auto e = estado_com({c, q});
  // A missing folder, a quote and a name of 301 characters count as having no drafts folder, while
  // a backslash and a NUL have their own texts. The NUL case gives its length, since a plain
  // literal would end at the NUL. "QQ" lacks the base64 padding that "QQ==" has. "NaoExiste" is
  // well formed, so its refusal comes from the IMAP server.
  struct Caso {
    std::string id, pasta;
    json r;
    std::string erro;
  } casos[] = {
      {"nada", "Drafts", rascunho(), "Conta não encontrada."},
      {"q", "Drafts", rascunho(), "Os rascunhos da caixa Quorvel ficam no webmail."},
      {c.id, "", rascunho(), "Esta conta não tem pasta de rascunhos."},
      {c.id, "Dra\"fts", rascunho(), "Esta conta não tem pasta de rascunhos."},
      {c.id, std::string(301, 'd'), rascunho(), "Esta conta não tem pasta de rascunhos."},
      {c.id, "Dra\\fts", rascunho(), "Pasta de rascunhos inválida."},
      {c.id, std::string("Dr\0a", 4), rascunho(), "Pasta inválida."},
      {c.id, "Drafts", rascunho({{"anexos", {{{"nome", "a"}, {"tipo", "x/y"}, {"base64", "QQ"}}}}}), "Anexo inválido."},
      {c.id, "NaoExiste", rascunho(), "O servidor IMAP recusou o pedido."},
  };
  for (const auto& k : casos) {
    auto r = chamar(e, "rascunho_salvar", {{"id", k.id}, {"pasta", k.pasta}, {"r", k.r}});
    EXPECT_FALSE(r.ok) << k.pasta;
    EXPECT_EQ(r.valor, json(k.erro)) << k.pasta;
  }
  EXPECT_TRUE(mensagens(dv, "Drafts").empty());
  apagar_segredo(c.id);
}

// Só Cco: a mensagem transmitida não tem To, Cc nem Bcc; o envelope leva os ocultos; a cópia
// em Enviados ("outro") tem o Bcc e vem marcada como lida, com o mesmo Message-ID.
TEST(ParEnviar, StarttlsCopiaEmEnviadosEBccSoNoEnvelope) {
  Dovecot dv;
  ServidorSmtp smtp({.senha = SENHA});
  auto c = conta_imap(dv, "outro", 587);
  QV_PARES(dv, smtp, c.id);
  // The client still sees port 587, and so uses STARTTLS, while the connection goes to the local
  // port.
  ambiente_com({{"smtp.teste.test:587", smtp.porta()}});
  auto e = estado_com({c});
  // The attachment has a line that starts with a dot and a run of 3000 bytes without a break, far
  // over the 998 characters allowed in a mail line, so it only survives if it is encoded. The
  // literal is exactly 15 bytes long.
  const std::string anexo = std::string("linha\r\n.ponto\r\n", 15) + std::string(3000, '\x7f');
  auto r = chamar(e, "enviar",
                  {{"id", c.id},
                   {"r", rascunho({{"para", json::array()},
                                   {"cco", {"Oculto@Teste.test", "outro@teste.test"}},
                                   {"texto", ".começa com ponto\n..dois\n."},
                                   {"anexos", {{{"nome", "a.bin"}, {"tipo", "application/x"}, {"base64", para_base64(anexo)}}}}})}});
  ASSERT_TRUE(r.ok) << r.valor;
  EXPECT_EQ(r.valor, json(nullptr));
  auto rcpt = smtp.eventos("rcpt");
  ASSERT_EQ(rcpt.size(), 2u);
  EXPECT_EQ(rcpt[0]["para"], "oculto@teste.test");
  EXPECT_EQ(smtp.eventos("mail").at(0)["de"], "ana@teste.test");
  ASSERT_EQ(smtp.mensagens().size(), 1u);
  const std::string enviada = smtp.mensagens()[0];
  for (const char* h : {"To", "Cc", "Bcc"}) EXPECT_EQ(cabecalho(enviada, h), "") << h;
  // SMTP doubles a leading dot and the receiver removes one, so the text must arrive with a single
  // dot. The search stops before "ç" and so does not depend on how that letter is encoded.
  EXPECT_NE(enviada.find("\r\n.come"), std::string::npos) << enviada.substr(0, 1200);
  const std::string mid = cabecalho(enviada, "Message-ID");
  EXPECT_EQ(mid.substr(mid.size() - 12), "@teste.test>");

  auto copia = mensagens(dv, "Sent");
  ASSERT_EQ(copia.size(), 1u);
  // The copy is marked as seen and, unlike a draft, has no D.
  EXPECT_EQ(copia[0].flags, "S");
  EXPECT_EQ(cabecalho(copia[0].bruto, "Bcc"), "oculto@teste.test, outro@teste.test");
  // Both have to be the same message: with another Message-ID, replies would not be matched to the
  // copy in Sent.
  EXPECT_EQ(cabecalho(copia[0].bruto, "Message-ID"), mid);
  apagar_segredo(c.id);
}

// Resposta a uma original cujos ids têm tab, DEL, NUL ou CR/LF: a mensagem sai, as linhas do
// cabeçalho são válidas e os ids inseguros não aparecem.
TEST(ParEnviar, RespostaAIdsHostisSaiSemEles) {
  Dovecot dv;
  ServidorSmtp smtp({.senha = SENHA});
  auto c = conta_imap(dv, "gmail", 587);
  QV_PARES(dv, smtp, c.id);
  ambiente_com({{"smtp.teste.test:587", smtp.porta()}});
  auto e = estado_com({c});
  // Only "<r1@x>" and "<r2@x>" can go into a header. The NUL entry states its length of 6, since
  // otherwise the string would end at the NUL.
  const json hostis = {"<r1@x>", "<r\t1@x>", "<r\x7f@x>", std::string("<r\0@x>", 6), "<r\r\n@x>", "<r2@x>"};
  // Um em_resposta_a com CR ou LF some já na normalização, e sem ele não há References.
  const struct {
    std::string pai;
    std::string in_reply_to;
    std::string references;
  } casos[] = {{"<pai\t@x>", "", "<r1@x> <r2@x>"},
               {"<pai\x7f@x>", "", "<r1@x> <r2@x>"},
               {std::string("<pai\0@x>", 8), "", "<r1@x> <r2@x>"},
               {"<pai@x>\r\nBcc: z@x.test", "", ""},
               {"<pai@x>", "<pai@x>", "<r1@x> <r2@x>"}};
  for (const auto& k : casos) {
    auto r = chamar(e, "enviar",
                    {{"id", c.id}, {"r", rascunho({{"em_resposta_a", k.pai}, {"referencias", hostis}})}});
    ASSERT_TRUE(r.ok) << r.valor;
    const std::string enviada = smtp.mensagens().back();
    // The +2 keeps the CRLF of the last header, so the loop below checks that line as well.
    const std::string cab = enviada.substr(0, enviada.find("\r\n\r\n") + 2);
    std::size_t ini = 0;
    for (std::size_t i = 0; i < cab.size(); ++i) {
      unsigned char u = static_cast<unsigned char>(cab[i]);
      if (u == '\n') {
        ASSERT_EQ(cab[i - 1], '\r');
        // i is the line feed and i - 1 the CR, so the difference is the line length without its
        // ending. "A: b" starting at 0 has its line feed at 5 and gives 4.
        ASSERT_LE(i - 1 - ini, 998u);
        // The next line starts after the line feed; the tab check below needs this to tell a
        // folded line from a tab inside a value.
        ini = i + 1;
      } else if (u != '\r') {
        // Só ASCII visível, espaço e o tab de uma linha dobrada.
        ASSERT_TRUE((u >= 0x20 && u < 0x7f) || (u == '\t' && i == ini)) << int(u) << " em " << cab;
      }
    }
    EXPECT_EQ(cabecalho(enviada, "In-Reply-To"), k.in_reply_to);
    EXPECT_EQ(cabecalho(enviada, "References"), k.references);
    EXPECT_EQ(cabecalho(enviada, "Bcc"), "");
  }
  // None of the bad ids blocked sending: each case produced one message.
  EXPECT_EQ(smtp.mensagens().size(), std::size(casos));
  apagar_segredo(c.id);
}

TEST(ParEnviar, Tls465SemCopiaNoGmailESemEnviadosNoOutro) {
  OpcoesDovecot od;
  // Without special-use no folder is announced with the "sent" role, which the second half of the
  // test depends on.
  od.special_use = false;
  Dovecot dv(od);
  ServidorSmtp smtp({.modo = "implicito", .senha = SENHA});
  auto gmail = conta_imap(dv, "gmail", 465);
  auto outro = conta_imap(dv, "outro", 465);
  QV_PARES(dv, smtp, gmail.id);
  // QV_PARES stored a secret for the gmail account only.
  ASSERT_TRUE(cofre(outro.id, SENHA));
  // mensagens() also returns nothing for a missing folder, so Sent has to exist for the empty
  // check below to prove that no copy was made.
  dv.criar_pasta("ana@teste.test", "Sent");
  ambiente_com({{"smtp.teste.test:465", smtp.porta()}});
  auto e = estado_com({gmail, outro});
  auto r = chamar(e, "enviar", {{"id", gmail.id}, {"r", rascunho()}});
  ASSERT_TRUE(r.ok) << r.valor;
  EXPECT_TRUE(mensagens(dv, "Sent").empty());
  // On port 465 TLS begins with the connection, so the STARTTLS command must not appear.
  EXPECT_TRUE(smtp.eventos("starttls").empty());
  // "outro" sem pasta de papel "sent": envia igual, sem cópia.
  fs::remove_all(dv.maildir("ana@teste.test", "Sent"));
  r = chamar(e, "enviar", {{"id", outro.id}, {"r", rascunho()}});
  ASSERT_TRUE(r.ok) << r.valor;
  EXPECT_EQ(smtp.mensagens().size(), 2u);
  apagar_segredo(gmail.id);
  apagar_segredo(outro.id);
}

// Recusas: todas antes da rede mostram o texto delas e o servidor não vê nada; as da troca
// SMTP viram um texto só.
TEST(ParEnviar, Recusas) {
  Dovecot dv;
  ServidorSmtp smtp({.senha = SENHA});
  ServidorSmtp sem_tls({.modo = "sem_starttls", .senha = SENHA});
  auto c = conta_imap(dv, "outro", 587);
  auto c25 = conta_imap(dv, "outro", 25);
  // Both accounts are of provider "outro" and would share one id. With a separate id each has its
  // own vault entry and can be chosen by the command.
  c25.id = "conta-25";
  QV_PARES(dv, smtp, c.id);
  ASSERT_TRUE(cofre(c25.id, SENHA));
  ambiente_com({{"smtp.teste.test:587", smtp.porta()}, {"smtp.teste.test:25", sem_tls.porta()}});
  auto e = estado_com({c, c25});
  std::vector<std::string> cc201;
  for (int i = 0; i < 201; ++i) cc201.push_back("p" + std::to_string(i) + "@teste.test");
  const std::int64_t agora = std::time(nullptr);
  // The scheduling case also has no recipients, yet expects the text about scheduling, so that
  // check comes before the one for recipients. The invalid address is reported whole and in lower
  // case.
  struct Caso {
    std::string id;
    json r;
    std::string erro;
  } casos[] = {
      {c.id, rascunho({{"cc", cc201}}), "Destinatários demais numa mensagem só."},
      {c.id, rascunho({{"para", {"  "}}}), "Coloque pelo menos um destinatário."},
      {c.id, rascunho({{"para", json::array()}, {"enviar_em", agora + 3600}}),
       "O envio agendado é da caixa Quorvel. Nas outras contas, envie na hora."},
      {c.id, rascunho({{"para", {"Fulano DE Tal@X.com"}}}), "Endereço inválido: fulano de tal@x.com"},
      {c25.id, rascunho(), "O servidor de envio recusou a mensagem."},
  };
  for (const auto& k : casos) {
    auto r = chamar(e, "enviar", {{"id", k.id}, {"r", k.r}});
    EXPECT_FALSE(r.ok) << k.erro;
    EXPECT_EQ(r.valor, json(k.erro));
  }
  // All the cases on this account fail before a connection is opened, so there is not even a
  // greeting.
  EXPECT_TRUE(smtp.eventos().empty());
  EXPECT_TRUE(sem_tls.eventos("mail").empty());
  // The client greeted once, was not offered STARTTLS and gave up before MAIL, so no message went
  // out unencrypted.
  EXPECT_EQ(sem_tls.eventos("ehlo").size(), 1u);
  ASSERT_TRUE(cofre(c.id, "senha errada"));
  auto r = chamar(e, "enviar", {{"id", c.id}, {"r", rascunho()}});
  EXPECT_EQ(r.valor, json("O servidor de envio recusou a mensagem."));
  // Only "mail" is checked here, because this attempt does connect and fails at the login.
  EXPECT_TRUE(smtp.eventos("mail").empty());
  apagar_segredo(c.id);
  apagar_segredo(c25.id);
}

// Conta google: o refresh token do cofre vira token de acesso no ponto de token, e o SMTP
// entra por XOAUTH2 com ele.
TEST(ParEnviar, XOAuth2ComTokenDoPontoDeToken) {
  Dovecot dv;
  // The server accepts only "acesso-novo", a value that exists nowhere but in the token endpoint's
  // answer. A login that succeeds therefore proves that the refresh took place.
  ServidorSmtp smtp({.mecanismos = {"PLAIN", "LOGIN", "XOAUTH2"}, .token = "acesso-novo"});
  auto c = conta_imap(dv, "gmail", 587);
  c.autenticacao = Autenticacao::Google;
  QV_PARES(dv, smtp, c.id);
  // This replaces the password that QV_PARES stored under the same id, so it has to come after it.
  ASSERT_TRUE(cofre(c.id, "refresh-1"));
  ambiente_com({{"smtp.teste.test:587", smtp.porta()}});
  provedor().limpar();
  provedor().rotear([](const PedidoGravado& p) {
    RespostaRoteiro r;
    r.cabecalhos["Content-Type"] = "application/json";
    r.corpo = p.alvo == "/token" && p.corpo.find("refresh_token=refresh-1") != std::string::npos
                  ? R"({"access_token":"acesso-novo","expires_in":3600,"token_type":"Bearer"})"
                  : R"({"error":"invalid_grant"})";
    return r;
  });
  auto e = estado_com({c});
  auto r = chamar(e, "enviar", {{"id", c.id}, {"r", rascunho()}});
  ASSERT_TRUE(r.ok) << r.valor;
  auto auth = smtp.eventos("auth");
  // PLAIN and LOGIN are offered too, but there must be a single attempt, directly by XOAUTH2.
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["mecanismo"], "XOAUTH2");
  EXPECT_TRUE(auth[0]["ok"].get<bool>());
  apagar_segredo(c.id);
}

// Conta do provedor: JMAP com HOLDUNTIL e rcptTo em To, Cc, Bcc; a janela com o relógio do ambiente.
TEST(ParEnviar, QuorvelAgendadoPeloJmap) {
  Conta q;
  q.id = "conta-envio-quorvel";
  q.tipo = TipoConta::Quorvel;
  q.email = "ana@quorvel.test";
  q.usuario = "ana@quorvel.test";
  QV_EXIGIR_PAR(cofre(q.id, "s3nha"), "cofre (rode sob scripts/sem-tela)");
  ambiente_com();
  // Starting from the current environment keeps the JMAP address set by ambiente_com; only the
  // clock changes.
  Ambiente a = ambiente();
  const std::int64_t agora = 1'900'000'000;
  // The fixed clock makes the limits of the scheduling window and the HOLDUNTIL text exact.
  a.relogio = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'900'000'000)); };
  definir_ambiente(a);
  const std::string b = provedor().base();
  provedor().limpar();
  provedor().rotear([b](const PedidoGravado& p) {
    RespostaRoteiro r;
    r.cabecalhos["Content-Type"] = "application/json";
    json corpo;
    if (p.alvo == "/jmap/session") {
      corpo = sessao_json(b);
    } else if (p.alvo.rfind("/jmap/upload/", 0) == 0) {
      corpo = {{"accountId", "A1"}, {"blobId", "B1"}, {"type", "text/plain"}, {"size", 1}};
    } else {
      json pedido = json::parse(p.corpo, nullptr, false);
      json respostas = json::array();
      // Each answer repeats the call id of its request, m[2], so that the client can match them.
      for (const auto& m : pedido["methodCalls"]) {
        std::string nome = m[0];
        json arg = json::object();
        if (nome == "Mailbox/get")
          arg = {{"list", {{{"id", "M1"}, {"name", "Rascunhos"}, {"role", "drafts"}},
                           {{"id", "M2"}, {"name", "Enviados"}, {"role", "sent"}}}}};
        if (nome == "Identity/get") arg = {{"list", {{{"id", "I1"}, {"email", "ana@quorvel.test"}, {"name", "Ana"}}}}};
        if (nome == "Email/set") arg = {{"created", {{"e", {{"id", "E1"}}}}}};
        if (nome == "EmailSubmission/set") {
          arg = {{"created", {{"s", {{"id", "S1"}}}}}};
          respostas.push_back({"Email/set", {{"updated", {{"E1", nullptr}}}}, m[2]});
        }
        respostas.push_back({nome, arg, m[2]});
      }
      corpo = {{"methodResponses", respostas}, {"sessionState", "s1"}};
    }
    r.corpo = corpo.dump();
    return r;
  });
  auto e = estado_com({q});
  // Each entry is one second outside the window: 59 s is short of a minute, and 31,536,001 s is
  // 365 days plus one second.
  auto tabela = {std::make_pair(agora + 59, std::string("Escolha um horário pelo menos 1 minuto à frente.")),
                 std::make_pair(agora + 31'536'001, std::string("Dá para agendar até 1 ano à frente."))};
  for (const auto& [quando, erro] : tabela) {
    auto r = chamar(e, "enviar", {{"id", q.id}, {"r", rascunho({{"enviar_em", quando}})}});
    EXPECT_EQ(r.valor, json(erro));
  }
  // The window is checked before any request, even before the session is fetched.
  EXPECT_TRUE(provedor().pedidos().empty());
  // agora + 60 is the earliest time accepted. "QQ==" decodes to one byte, which agrees with the
  // size 1 in the upload answer.
  auto r = chamar(e, "enviar",
                  {{"id", q.id},
                   {"r", rascunho({{"cc", {"caio@teste.test"}},
                                   {"cco", {"oculto@teste.test"}},
                                   {"enviar_em", agora + 60},
                                   {"anexos", {{{"nome", "a.txt"}, {"tipo", "text/plain"}, {"base64", "QQ=="}}}}})}});
  ASSERT_TRUE(r.ok) << r.valor;
  json envio;
  for (const auto& p : provedor().pedidos())
    if (p.corpo.find("EmailSubmission/set") != std::string::npos) envio = json::parse(p.corpo);
  ASSERT_FALSE(envio.is_null());
  // The first call of the request creates the message and the second creates its submission; index
  // 1 inside a call holds the arguments.
  const json& sub = envio["methodCalls"][1][1]["create"]["s"];
  // The clock's 1,900,000,000 s is 17:46:40 UTC on that day, and 60 s later is 17:47:40.
  EXPECT_EQ(sub["envelope"]["mailFrom"]["parameters"]["HOLDUNTIL"], "2030-03-17T17:47:40Z");
  EXPECT_EQ(sub["envelope"]["rcptTo"], json::parse(R"([{"email":"bia@teste.test"},{"email":"caio@teste.test"},
                                                        {"email":"oculto@teste.test"}])"));
  // The hidden recipient appears in rcptTo only; a bcc field in the created message would show it
  // to the others.
  EXPECT_FALSE(envio["methodCalls"][0][1]["create"]["e"].contains("bcc"));

  // Resposta a uma original de ids hostis: sai, sem os ids que não cabem num cabeçalho.
  provedor().limpar();
  r = chamar(e, "enviar",
             {{"id", q.id},
              {"r", rascunho({{"em_resposta_a", "<pai\t@x>"},
                              {"referencias", {"<r1@x>", "<r\x7f@x>", std::string("<r\0@x>", 6), "<r2@x>"}}})}});
  ASSERT_TRUE(r.ok) << r.valor;
  json criado;
  for (const auto& p : provedor().pedidos())
    if (p.corpo.find("Email/set") != std::string::npos) criado = json::parse(p.corpo)["methodCalls"][0][1]["create"]["e"];
  EXPECT_FALSE(criado.contains("inReplyTo"));
  // JMAP ids go without angle brackets, unlike the References header checked over SMTP, and the
  // two with DEL or NUL are dropped.
  EXPECT_EQ(criado["references"], json::array({"r1@x", "r2@x"}));
  // The environment belongs to the whole process, so the fixed clock has to be removed before
  // other tests run.
  definir_ambiente(ambiente_teste());
  apagar_segredo(q.id);
}
