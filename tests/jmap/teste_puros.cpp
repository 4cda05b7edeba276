// Partes do cliente JMAP sem rede: ordem das pastas, resumos, ids, URLs do servidor, datas.
#include <gtest/gtest.h>

#include "jmap/jmap.hpp"
#include "lib/ambiente.hpp"

using namespace qv;
using nlohmann::json;

namespace {

std::vector<std::string> nomes(const std::vector<Pasta>& p) {
  std::vector<std::string> r;
  for (const auto& x : p) r.push_back(x.nome);
  return r;
}

Pasta pasta(std::string nome, std::optional<std::string> papel, std::string id = "") {
  Pasta p;
  // The name doubles as the id when none is given. It has to be read here, before the next line
  // moves it away.
  p.id = id.empty() ? nome : id;
  p.nome = std::move(nome);
  p.papel = std::move(papel);
  return p;
}

}  // namespace

TEST(OrdemDasPastas, PapeisDepoisNomes) {
  // Lower ranks come first. The match is exact, so "Inbox" gets 10, the same as a folder with no
  // role or with one that has no rank.
  EXPECT_EQ(ordem_do_papel("inbox"), 0u);
  EXPECT_EQ(ordem_do_papel("drafts"), 2u);
  EXPECT_EQ(ordem_do_papel("sent"), 3u);
  EXPECT_EQ(ordem_do_papel("archive"), 4u);
  EXPECT_EQ(ordem_do_papel("junk"), 5u);
  EXPECT_EQ(ordem_do_papel("trash"), 6u);
  EXPECT_EQ(ordem_do_papel(std::nullopt), 10u);
  EXPECT_EQ(ordem_do_papel("Inbox"), 10u);
  EXPECT_EQ(ordem_do_papel("important"), 10u);

  // Equal ranks are settled by the lowercased name, compared as UTF-8 bytes: "Zeta" precedes
  // "ábaco" because 0x7A is below 0xC3. In the sigma case, "ΟΔΟΣ" must lowercase to the final form
  // "οδος" and tie with the second folder; a plain mapping to "οδοσ" would push it behind.
  struct Caso {
    const char* nome;
    std::vector<Pasta> entrada;
    std::vector<std::string> saida;
  } casos[] = {
      {"papéis e sem papel",
       {pasta("Lixo", "trash"), pasta("Entrada", "inbox"), pasta("Projetos", std::nullopt), pasta("Enviados", "sent"),
        pasta("arquivo antigo", std::nullopt), pasta("Rascunhos", "drafts")},
       {"Entrada", "Rascunhos", "Enviados", "Lixo", "arquivo antigo", "Projetos"}},
      {"papel com maiúscula e papel desconhecido entre os sem papel",
       {pasta("Zz", "Inbox"), pasta("Entrada", "inbox"), pasta("Aa", "important")},
       {"Entrada", "Aa", "Zz"}},
      {"dois inbox: o nome decide", {pasta("b", "inbox"), pasta("A", "inbox")}, {"A", "b"}},
      {"só a caixa difere: ordem do servidor", {pasta("Notas", std::nullopt), pasta("notas", std::nullopt)},
       {"Notas", "notas"}},
      {"bytes UTF-8: acento depois do ASCII", {pasta("ábaco", std::nullopt), pasta("Zeta", std::nullopt)},
       {"Zeta", "ábaco"}},
      {"prefixo primeiro", {pasta("abc", std::nullopt), pasta("ab", std::nullopt)}, {"ab", "abc"}},
      {"sigma final", {pasta("ΟΔΟΣ", std::nullopt, "1"), pasta("οδος", std::nullopt, "2"), pasta("οδοσ", std::nullopt, "3")},
       {"ΟΔΟΣ", "οδος", "οδοσ"}},
  };
  // The reference is not const because the sort works in place on the table's own entry. It must
  // be stable, since "Notas" and "notas" compare equal and keep the server's order.
  for (auto& c : casos) {
    ordenar_pastas(c.entrada);
    EXPECT_EQ(nomes(c.entrada), c.saida) << c.nome;
  }
}

TEST(OrdemDasPastas, Json) {
  Pasta p = pasta("Entrada", "inbox", "m1");
  p.nao_lidas = 3;
  // The largest 64-bit unsigned value shows that the count is written in full, neither turned
  // negative nor rounded through a floating-point number.
  p.total = 18446744073709551615ull;
  EXPECT_EQ(json_pasta(p).dump(),
            R"({"id":"m1","nao_lidas":3,"nome":"Entrada","papel":"inbox","total":18446744073709551615})");
  EXPECT_EQ(json_pasta(pasta("x", std::nullopt))["papel"], nullptr);
}

TEST(Resumos, CamposEPadroes) {
  json e = json::parse(R"({
    "id": "M1", "threadId": "T1", "mailboxIds": {"b": true, "a": false},
    "keywords": {"$flagged": true, "$seen": 1},
    "from": [{"name": null, "email": "ana@x.com"}], "to": [{"name": "Bia", "email": "bia@x.com"}, 7],
    "subject": "Oi", "preview": "prévia", "receivedAt": "2026-01-02T03:04:05Z", "hasAttachment": true})");
  auto r = resumo_jmap(e);
  EXPECT_EQ(r.id, "M1");
  EXPECT_EQ(r.conversa, "T1");
  // Only the keys of mailboxIds matter: "a" is listed although its value is false. The order is
  // alphabetical because the parsed JSON object keeps its keys sorted.
  EXPECT_EQ(r.pastas, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r.lida);  // só true conta
  EXPECT_TRUE(r.estrela);
  EXPECT_TRUE(r.anexo);
  ASSERT_EQ(r.de.size(), 1u);
  // A null name becomes an empty string, so the sender keeps its address.
  EXPECT_EQ(r.de[0].nome, "");
  EXPECT_EQ(r.de[0].email, "ana@x.com");
  // The stray 7 still takes a place in the list, as a contact with empty fields, so later
  // positions do not shift.
  ASSERT_EQ(r.para.size(), 2u);
  EXPECT_EQ(r.para[1].email, "");
  EXPECT_EQ(r.data, "2026-01-02T03:04:05Z");
  EXPECT_EQ(r.previa, "prévia");

  // Values that are not objects, and fields of the wrong type, fall back to empty defaults instead
  // of throwing, so one odd message cannot break a whole page.
  for (const char* v : {"[]", "null", "\"x\"", R"({"id": 5, "keywords": [], "mailboxIds": ["a"], "from": {}})"}) {
    auto z = resumo_jmap(json::parse(v));
    EXPECT_EQ(z.id, "") << v;
    EXPECT_TRUE(z.pastas.empty() && z.de.empty() && !z.lida && !z.estrela && !z.anexo) << v;
  }
  EXPECT_TRUE(contatos_jmap(json::parse(R"({"email":"a@x"})")).empty());
}

TEST(Ids, ValidacaoDaLista) {
  EXPECT_EQ(ids_jmap({}).valor(), std::vector<std::string>{});
  EXPECT_EQ(ids_jmap({"a-1", "B_2"}).valor(), (std::vector<std::string>{"a-1", "B_2"}));
  // One bad id rejects the whole list, even between good ones. Dots, slashes, spaces, accents and
  // empty strings are refused, and the length limit lies between 128 and 129 characters.
  for (std::vector<std::string> ruim : {std::vector<std::string>{"a", "", "c"}, {"a/b"}, {std::string(129, 'a')},
                                        {"é"}, {"a b"}, {"a.b"}}) {
    auto r = ids_jmap(ruim);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.erro(), Erro::msg("Identificador inválido."));
  }
  EXPECT_TRUE(ids_jmap({std::string(128, 'z')}).ok());
}

TEST(MesmoServidor, Tabela) {
  Ambiente a = ambiente_padrao();
  // mesmo_servidor takes only the URL, so the server it compares with has to be set in the
  // environment before the table runs.
  a.servidor_jmap = "https://mail.quorvel.com.br";
  definir_ambiente(a);
  struct Caso {
    const char* url;
    bool ok;
  } casos[] = {
      {"https://mail.quorvel.com.br/jmap/api", true},
      {"https://MAIL.Quorvel.COM.br/jmap/api", true},
      {"HTTPS://mail.quorvel.com.br/", true},
      {"https://mail.quorvel.com.br:8443/jmap/api", true},
      {"https://u:p@mail.quorvel.com.br/x?y#z", true},
      {"http://mail.quorvel.com.br/jmap/api", false},
      {"https://outro.com.br/jmap/api", false},
      {"https://mail.quorvel.com.br.evil.com/", false},
      {"https://evil.com/?https://mail.quorvel.com.br", false},
      {"https://evil.com\\@mail.quorvel.com.br/", false},
      {"https://evil.com#@mail.quorvel.com.br/", false},
      {"https://mail.quorvel.com.br@evil.com/", false},
      {"https://mail.quorvel.com.br /x", false},
      {"https://mail.quorvel.com.br\t/x", false},
      {"//mail.quorvel.com.br/x", false},
      {"mail.quorvel.com.br/x", false},
      {"/jmap/api", false},
      {"", false},
      {"https://mail.quorvel.com.br./", false},
      {"https://m%61il.quorvel.com.br/", true},  // o WHATWG também decodifica o host
      {"https://mail.quorvel.com.br:99999/", false},
  };
  for (const auto& c : casos) EXPECT_EQ(mesmo_servidor(c.url), c.ok) << c.url;
  // A URL usada no pedido é a que o analisador entendeu.
  EXPECT_EQ(url_do_servidor("https://MAIL.quorvel.com.br:8443/a/../b?c=d").value_or(""),
            "https://MAIL.quorvel.com.br:8443/b?c=d");
  // "%61" is the letter a, so the returned URL carries the decoded host.
  EXPECT_EQ(url_do_servidor("https://m%61il.quorvel.com.br/x").value_or(""), "https://mail.quorvel.com.br/x");
}

TEST(Envio, DataHoldUntil) {
  EXPECT_EQ(data_holduntil(1898669109).value_or(""), "2030-03-02T08:05:09Z");
  EXPECT_EQ(data_holduntil(0).value_or(""), "1970-01-01T00:00:00Z");
  // This is the last second of year 9999, the final one that fits a four-digit year. One second
  // more gives no value, as do both ends of the 64-bit range.
  EXPECT_EQ(data_holduntil(253402300799LL).value_or(""), "9999-12-31T23:59:59Z");
  EXPECT_FALSE(data_holduntil(253402300800LL));
  EXPECT_FALSE(data_holduntil(INT64_MAX));
  EXPECT_FALSE(data_holduntil(INT64_MIN));
}

TEST(Recusas, SoNotFoundPassa) {
  // A notFound refusal counts as success, as do a missing or null refusal map.
  EXPECT_TRUE(verificar_recusas(json::parse(R"({"notUpdated": {"a": {"type": "notFound"}}})"), "notUpdated").ok());
  EXPECT_TRUE(verificar_recusas(json::parse(R"({"updated": {"a": null}})"), "notUpdated").ok());
  EXPECT_TRUE(verificar_recusas(json::parse(R"({"notUpdated": null})"), "notUpdated").ok());
  // The tolerated refusal of "a" must not hide the one of "b", whose type ends up in the message.
  auto r = verificar_recusas(json::parse(R"({"notUpdated": {"a": {"type": "notFound"}, "b": {"type": "forbidden"}}})"),
                             "notUpdated");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro(), Erro::msg("O servidor recusou: forbidden"));
  // A refusal without a type still fails, with "erro" standing in for the missing name.
  auto s = verificar_recusas(json::parse(R"({"notDestroyed": {"a": {}}})"), "notDestroyed");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.erro(), Erro::msg("O servidor recusou: erro"));
}
