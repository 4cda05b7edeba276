// Normalização da mensagem da página (rascunho e envio), janela do agendamento e Message-IDs.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include "comandos/envio_cmds.hpp"
#include "lib/ambiente.hpp"
#include "lib/base64.hpp"
#include "smtp/compor.hpp"

using namespace qv;

namespace {

// Checks how a message typed in the page is cleaned before it is saved as a draft or sent, along
// with the scheduling window, Message-ID creation and the two commands that use them. Most cases
// start from this valid message, change one aspect and pass it to normalizar_rascunho with a
// purpose. The purpose matters: a draft quietly drops bad addresses, while sending refuses them.
// Two tests go on to compor_mensagem and inspect the bytes it produces, and the last goes through
// the command dispatcher.
RascunhoUi base() {
  RascunhoUi r;
  r.para = {"bia@exemplo.com"};
  r.assunto = "Oi";
  r.html = "<p>oi</p>";
  r.texto = "oi";
  return r;
}

// An empty string means the message was accepted, which lets the tables hold the expected error as
// plain text.
std::string erro_de(const RascunhoUi& r, Finalidade f) {
  auto n = normalizar_rascunho(r, f);
  return n.ok() ? "" : n.erro().texto();
}

std::vector<std::string> enderecos(std::size_t n) {
  std::vector<std::string> r;
  for (std::size_t i = 0; i < n; ++i) r.push_back("p" + std::to_string(i) + "@exemplo.com");
  return r;
}

}  // namespace

TEST(Normalizar, Base64Estrito) {
  struct Caso {
    std::string b64;
    bool ok;
  } casos[] = {{"QQ==", true}, {"QUI=", true},    {"", true},          {"QR==", false}, {"QUJ=", false},
               {"QQ", false},  {"QQ==\n", false}, {"QQ\n==", false},   {"Q Q=", false}, {"QQ=A", false},
               {"====", false}, {"QQ-_", false},  {"QUJD\r\nQUJD", false}};
  // Unused bits before the padding must be zero. In QQ== the second Q is 010000 and its low four
  // bits are clear; in QR== the R is 010001, so it is refused. QUI= and QUJ= differ the same way
  // in the low two bits. Line breaks are refused as well, even between valid groups.
  for (const auto& c : casos) {
    RascunhoUi r = base();
    r.anexos = {{"a.txt", "text/plain", c.b64}};
    EXPECT_EQ(erro_de(r, Finalidade::Envio), c.ok ? "" : "Anexo inválido.") << c.b64;
  }
  EXPECT_EQ(de_base64_estrito("QUJD"), "ABC");
  EXPECT_EQ(de_base64_estrito("QQ=="), "A");
}

TEST(Normalizar, LimiteDosAnexos) {
  const std::string metade = para_base64(std::string(13'107'200, 'x'));
  RascunhoUi r = base();
  r.anexos = {{"a", "text/plain", metade}, {"b", "text/plain", metade}};
  auto n = normalizar_rascunho(r, Finalidade::Rascunho);
  ASSERT_TRUE(n.ok());
  // Twice 13,107,200 is 26,214,400 bytes, exactly 25 MiB, and passes. The limit applies to decoded
  // bytes, since the base64 text is about a third longer; one more byte, the QQ== below, exceeds
  // it.
  EXPECT_EQ(n->anexos[0].dados.size() + n->anexos[1].dados.size(), 26'214'400u);
  r.anexos.push_back({"c", "text/plain", "QQ=="});
  EXPECT_EQ(erro_de(r, Finalidade::Rascunho), "Os anexos passam de 25 MB.");
}

TEST(Normalizar, NomeETipoDoAnexo) {
  RascunhoUi r = base();
  // Removing slashes, the backslash and control characters leaves this name empty, so it becomes
  // anexo. The type has no slash and gets the generic one.
  r.anexos = {{"//\x01\\\x7f/", "nada disso", "QQ=="},
              {"a\"; filename=\"x.exe", "text/plain; charset=utf-8", "QQ=="},
              {"b.bin", "application/" + std::string(200, 'z'), "QQ=="}};
  auto n = normalizar_rascunho(r, Finalidade::Envio);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->anexos[0].nome, "anexo");
  EXPECT_EQ(n->anexos[0].tipo, "application/octet-stream");
  EXPECT_EQ(n->anexos[1].tipo, "text/plain; charset=utf-8");
  EXPECT_EQ(n->anexos[2].tipo.size(), 100u);

  // O nome hostil vira um só parâmetro filename, lido de volta igual.
  auto m = compor_mensagem("Ana", "ana@exemplo.com", *n, "<m@exemplo.com>", false);
  ASSERT_TRUE(m.ok());
  g_mime_init();
  GMimeStream* st = g_mime_stream_mem_new_with_buffer(m->bytes.data(), m->bytes.size());
  GMimeParser* p = g_mime_parser_new_with_stream(st);
  GMimeMessage* msg = g_mime_parser_construct_message(p, nullptr);
  ASSERT_NE(msg, nullptr);
  GMimeMultipart* mix = GMIME_MULTIPART(g_mime_message_get_mime_part(msg));
  // Part 0 is the message body, so index 2 is the second attachment.
  GMimeObject* parte = g_mime_multipart_get_part(mix, 2);
  EXPECT_STREQ(g_mime_part_get_filename(GMIME_PART(parte)), "a\"; filename=\"x.exe");
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(parte);
  // One parameter means the quote inside the name did not close the value and start a second
  // filename.
  EXPECT_EQ(g_mime_param_list_length(g_mime_content_disposition_get_parameters(d)), 1);
  // mix, parte and d belong to the message and must not be used after this.
  g_object_unref(msg);
  g_object_unref(p);
  g_object_unref(st);
}

TEST(Normalizar, DestinatariosDoRascunho) {
  RascunhoUi r = base();
  r.para = {"  Bia@Exemplo.COM ", "palavra", ""};
  r.cc = enderecos(250);
  r.cco = {"Oculto@Exemplo.com"};
  auto n = normalizar_rascunho(r, Finalidade::Rascunho);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->para, std::vector<std::string>{"bia@exemplo.com"});
  // The cap of 200 applies to each field, not the sum: para and cco still hold one address each. A
  // draft is cut to the cap without an error.
  ASSERT_EQ(n->cc.size(), 200u);
  EXPECT_EQ(n->cc.back(), "p199@exemplo.com");
  EXPECT_EQ(n->cco, std::vector<std::string>{"oculto@exemplo.com"});
}

TEST(Normalizar, DestinatariosDoEnvio) {
  struct Caso {
    const char* nome;
    std::vector<std::string> cc;
    std::string erro;
  } casos[] = {
      {"201 válidos", enderecos(201), "Destinatários demais numa mensagem só."},
      {"contagem antes da validade", [] { auto v = enderecos(200); v.push_back("ruim"); v.push_back("x"); return v; }(),
       "Destinatários demais numa mensagem só."},
      {"200 com brancos", [] { auto v = enderecos(200); v.push_back("  "); return v; }(), ""},
      {"inválido em minúsculas", {"ok@exemplo.com", " Fulano DE Tal@X.com "}, "Endereço inválido: fulano de tal@x.com"},
  };
  // Blanks are dropped before counting, so 200 addresses plus a blank pass. Counting comes before
  // validation: with 202 entries, two of them invalid, the error is about the number.
  for (const auto& c : casos) {
    RascunhoUi r = base();
    r.cc = c.cc;
    EXPECT_EQ(erro_de(r, Finalidade::Envio), c.erro) << c.nome;
  }
  auto v = destinatarios_validos({" A@X.com", "", "a@x.com"});
  ASSERT_TRUE(v.ok());
  // Duplicates stay, even when they become equal in lower case.
  EXPECT_EQ(*v, (std::vector<std::string>{"a@x.com", "a@x.com"}));
}

TEST(Normalizar, TextosEReferencias) {
  RascunhoUi r = base();
  // The literal is split before d because a hex escape takes every hex digit after it. Without the
  // six control characters, abcd plus 496 letters makes the 500 kept.
  r.assunto = std::string("a\r\nb\x01\tc\x7f") + "d" + std::string(600, 'e');
  r.html = "<p onclick=\"x()\">oi</p><script>mal()</script>";
  r.em_resposta_a = "<pai@x>";
  for (int i = 0; i < 60; ++i) r.referencias.push_back("<r" + std::to_string(i) + "@x>");
  r.referencias.insert(r.referencias.begin(), std::string(1000, 'l'));
  r.referencias.insert(r.referencias.begin() + 1, "<com\nquebra@x>");
  r.referencias.insert(r.referencias.begin() + 2, "");
  r.enviar_em = 123;

  auto envio = normalizar_rascunho(r, Finalidade::Envio);
  ASSERT_TRUE(envio.ok());
  EXPECT_EQ(envio->assunto, "abcd" + std::string(496, 'e'));
  EXPECT_EQ(envio->html.find("script"), std::string::npos);
  EXPECT_EQ(envio->html.find("onclick"), std::string::npos);
  // Filtering comes before the cut to 50. The 1000-byte entry and the one with a line break go,
  // the empty one stays at index 0, and r0 to r48 fill the rest.
  ASSERT_EQ(envio->referencias.size(), 50u);
  EXPECT_EQ(envio->referencias[0], "");
  EXPECT_EQ(envio->referencias[49], "<r48@x>");
  EXPECT_FALSE(envio->enviar_em.has_value());

  auto rasc = normalizar_rascunho(r, Finalidade::Rascunho);
  ASSERT_TRUE(rasc.ok());
  // A draft loses its references but keeps em_resposta_a.
  EXPECT_TRUE(rasc->referencias.empty());
  EXPECT_FALSE(rasc->enviar_em.has_value());
  EXPECT_EQ(rasc->em_resposta_a, "<pai@x>");

  r.em_resposta_a = std::string(1000, 'i');
  EXPECT_FALSE(normalizar_rascunho(r, Finalidade::Envio)->em_resposta_a.has_value());
}

// References longas são dobradas: nenhuma linha do cabeçalho passa de 998 bytes.
TEST(Normalizar, ReferenciasDobradas) {
  Rascunho r;
  r.para = {"bia@exemplo.com"};
  r.em_resposta_a = "<pai@x>";
  for (int i = 0; i < 50; ++i) r.referencias.push_back("<" + std::string(900, char('a' + i % 26)) + "@x>");
  // The other references take 904 bytes, so two cannot share a line. Here the space that begins a
  // folded line would make 999, so the entry is left out whole.
  r.referencias.push_back("<" + std::string(996, 'z') + ">");  // 998 bytes: não cabe numa linha dobrada
  auto m = compor_mensagem("Ana", "ana@exemplo.com", r, "<m@x>", false);
  ASSERT_TRUE(m.ok()) << m.erro().texto();
  std::string cab = m->bytes.substr(0, m->bytes.find("\r\n\r\n"));
  std::size_t ini = 0, linhas = 0;
  while (ini < cab.size()) {
    auto f = cab.find("\r\n", ini);
    // The last header line has lost its CRLF in the substr above, so it ends where the text does.
    if (f == std::string::npos) f = cab.size();
    EXPECT_LE(f - ini, 998u);
    ini = f + 2;
    ++linhas;
  }
  EXPECT_GT(linhas, 50u);
  EXPECT_NE(cab.find(r.referencias[49]), std::string::npos);
  EXPECT_EQ(cab.find(std::string(996, 'z')), std::string::npos);
}

TEST(Agendamento, Janela) {
  const std::int64_t agora = 1'900'000'000;
  struct Caso {
    std::int64_t delta;
    std::string erro;
  } casos[] = {
      {60, ""},
      {59, "Escolha um horário pelo menos 1 minuto à frente."},
      {-5, "Escolha um horário pelo menos 1 minuto à frente."},
      {31'536'000, ""},
      {31'536'001, "Dá para agendar até 1 ano à frente."},
  };
  // Both ends are inclusive: 60 seconds and 31,536,000, which is 365 days. The INT64_MIN check
  // below matters because subtracting agora from it does not fit in 64 bits.
  for (const auto& c : casos) {
    auto v = conferir_agendamento(agora + c.delta, agora);
    EXPECT_EQ(v.ok() ? "" : v.erro().texto(), c.erro) << c.delta;
  }
  EXPECT_FALSE(conferir_agendamento(INT64_MIN, agora).ok());
  EXPECT_FALSE(conferir_agendamento(INT64_MAX, agora).ok());
}

TEST(MessageId, RegrasDoRascunhoEDoEnvio) {
  Ambiente a = ambiente_padrao();
  // A fixed uuid makes the whole identifier predictable. The environment is global, so the default
  // is restored afterwards, which the uniqueness check also needs.
  a.uuid = [] { return std::string("0f8fad5b-d9cb-469f-a165-70867728950e"); };
  definir_ambiente(a);
  const std::string u = "<0f8fad5b-d9cb-469f-a165-70867728950e@";
  struct Caso {
    std::string email;
    Finalidade f;
    std::string dominio;
  } casos[] = {
      {"ana@exemplo.com", Finalidade::Rascunho, "exemplo.com"},
      {"ana@meu_dominio.com", Finalidade::Rascunho, "meu_dominio.com"},
      {"ana@meu_dominio.com", Finalidade::Envio, "quorvel.com.br"},
      {"a@b@c", Finalidade::Rascunho, "b"},
      {"a@b@c", Finalidade::Envio, "c"},
      {"ana@", Finalidade::Rascunho, ""},
      {"ana@", Finalidade::Envio, "quorvel.com.br"},
      {"ana", Finalidade::Rascunho, "quorvel.com.br"},
      {"exemplo.com", Finalidade::Envio, "exemplo.com"},
  };
  // For a@b@c a draft takes the piece after the first @, sending the one after the last. Sending
  // replaces an empty domain or one with an underscore by the default, and accepts a bare
  // exemplo.com; a draft uses the default when there is no @.
  for (const auto& c : casos) EXPECT_EQ(message_id_para(c.email, c.f), u + c.dominio + ">") << c.email;
  definir_ambiente(ambiente_padrao());
  auto x = message_id_para("ana@exemplo.com", Finalidade::Envio), y = message_id_para("ana@exemplo.com", Finalidade::Envio);
  EXPECT_NE(x, y);
  EXPECT_EQ(x.size(), std::string("<0f8fad5b-d9cb-469f-a165-70867728950e@exemplo.com>").size());
}

#include "comandos/chamar.hpp"

// As duas rotas são tarefas: respondem depois, no thread principal, também na forma em lista.
TEST(EnvioCmds, RotasComoTarefas) {
  using nlohmann::json;
  const json rasc = {{"para", {"a@b.c"}}, {"assunto", "oi"}, {"html", ""}, {"texto", ""}};
  // The cases cover antigo absent, antigo null, and r as a list whose fields go by position.
  const std::pair<const char*, json> casos[] = {
      {"rascunho_salvar", {{"id", "c"}, {"pasta", "Drafts"}, {"r", rasc}}},
      {"rascunho_salvar", {{"id", "c"}, {"pasta", "Drafts"}, {"r", rasc}, {"antigo", nullptr}}},
      {"enviar", {{"id", "c"}, {"r", json::array({{"a@b.c"}, json::array(), json::array(), "s", "", ""})}}},
  };
  for (const auto& [nome, args] : casos) {
    // The new Estado has no accounts, so reaching "Conta não encontrada." shows that the arguments
    // were decoded first.
    auto r = teste::chamar(std::make_shared<Estado>(), nome, args);
    EXPECT_EQ(r.vezes, 1) << nome;
    EXPECT_FALSE(r.sincrona) << nome;
    EXPECT_TRUE(r.no_principal) << nome;
    EXPECT_FALSE(r.ok) << nome;
    EXPECT_EQ(r.valor, json("Conta não encontrada.")) << nome;
  }
}
