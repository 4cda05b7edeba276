/*
 * Checks the sender warnings by building small JSON readings, passing them with the account
 * address to alertas_remetente and comparing the returned sentences in full. The helpers r1 to r4
 * hold the text of the four rules, so a change of wording in the product must be repeated there. A
 * table covers the rules and their exceptions, a second test fixes the limit of three warnings,
 * and the last one tests the domain helpers directly.
 */
#include "sanitizar/alertas.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using qv::alertas_remetente;

namespace {

// Builds a reading with at most one sender and one reply address. A null argument, the default for
// resp, leaves its array present but empty, which differs from the sem_de row, where the de key is
// absent.
json leitura(json de, json resp = json()) {
  json r = {{"m", {{"de", json::array()}}}, {"responderPara", json::array()}};
  if (!de.is_null()) r["m"]["de"].push_back(de);
  if (!resp.is_null()) r["responderPara"].push_back(resp);
  return r;
}

json contato(const std::string& email, const std::string& nome = "") {
  return {{"email", email}, {"nome", nome}};
}

std::string r1(const std::string& w, const std::string& e) {
  return "O nome mostra \u201C" + w + "\u201D, mas a mensagem veio de " + e + ".";
}
std::string r2(const std::string& e) {
  return "O endere\u00E7o " + e +
         " usa letras de outro alfabeto que imitam letras comuns. Confira antes de clicar ou responder.";
}
std::string r3(const std::string& e, const std::string& conta = "empresa.com.br") {
  return "O endere\u00E7o " + e + " \u00E9 parecido com o da sua conta (" + conta +
         "), mas n\u00E3o \u00E9 igual.";
}
std::string r4(const std::string& e) {
  return "Se voc\u00EA responder, a resposta vai para " + e + ", um endere\u00E7o diferente de quem enviou.";
}

// One table row. esperado lists every warning in order, so an empty list demands silence.
struct Caso {
  const char* nome;
  json leitura;
  const char* conta;
  std::vector<std::string> esperado;
};

// Neighbouring rows mark the limits of the similarity rule: empresas is one letter away from
// empresa and warns, empresass is two away and does not. A short label such as abc warns for a-bc,
// equal once the hyphen is dropped, but not for abc under another suffix.
TEST(Alertas, Tabela) {
  const Caso casos[] = {
      {"sem_endereco", leitura(contato("", "ceo@empresa.com.br")), "eu@empresa.com.br", {}},
      {"sem_de", json{{"m", json::object()}, {"responderPara", {contato("x@gmail.com")}}},
       "eu@empresa.com.br", {}},
      {"valores_nao_texto", leitura(json{{"email", 42}, {"nome", true}}), "eu@empresa.com.br", {}},
      {"nome_com_o_proprio_endereco", leitura(contato("Ana@Loja.com", "Ana <ANA@loja.COM>")),
       "eu@empresa.com.br", {}},
      {"nome_com_outro_endereco", leitura(contato("x@golpe.ru", "Banco <atendimento@banco.com.br>")),
       "eu@empresa.com.br", {r1("atendimento@banco.com.br", "x@golpe.ru")}},
      {"so_a_primeira_palavra", leitura(contato("x@golpe.ru", "(a@b.com), c@d.com")),
       "eu@empresa.com.br", {r1("a@b.com", "x@golpe.ru")}},
      {"arroba_sem_ponto", leitura(contato("x@golpe.ru", "fulano@empresa")), "eu@empresa.com.br", {}},
      {"endereco_aparado_e_minusculo", leitura(contato("  X@Golpe.RU ", "y@b.com")),
       "eu@empresa.com.br", {r1("y@b.com", "x@golpe.ru")}},
      {"espaco_unicode_separa", leitura(contato("x@golpe.ru", "Banco\u00A0a@b.com")),
       "eu@empresa.com.br", {r1("a@b.com", "x@golpe.ru")}},
      {"punycode", leitura(contato("a@xn--pple-43d.com")), "eu@empresa.com.br",
       {r2("a@xn--pple-43d.com")}},
      {"acento", leitura(contato("a@caf\u00E9.com")), "eu@empresa.com.br", {r2("a@caf\u00E9.com")}},
      {"rn_por_m", leitura(contato("a@ernpresa.com.br")), "eu@empresa.com.br",
       {r3("a@ernpresa.com.br")}},
      {"mesmo_rotulo_outro_sufixo", leitura(contato("a@empresa.net")), "eu@empresa.com.br",
       {r3("a@empresa.net")}},
      {"letra_a_mais", leitura(contato("a@empresas.org")), "eu@empresa.com.br",
       {r3("a@empresas.org")}},
      {"distancia_dois_nao", leitura(contato("a@empresass.org")), "eu@empresa.com.br", {}},
      {"subdominio_nao", leitura(contato("a@mail.empresa.com.br")), "eu@empresa.com.br", {}},
      {"mesmo_dominio_nao", leitura(contato("a@empresa.com.br")), "eu@EMPRESA.com.br", {}},
      {"conta_publica_nunca", leitura(contato("a@grnail.com")), "eu@gmail.com", {}},
      {"rotulo_curto_so_forma_normal", leitura(contato("a@a-bc.com")), "eu@abc.com",
       {r3("a@a-bc.com", "abc.com")}},
      {"rotulo_curto_outro_sufixo_nao", leitura(contato("a@abc.net")), "eu@abc.com", {}},
      {"conta_sem_dominio", leitura(contato("a@empresa.net")), "eu", {}},
      {"reply_to_publico", leitura(contato("a@loja.com.br"), contato("Golpe@Gmail.com")),
       "eu@empresa.com.br", {r4("golpe@gmail.com")}},
      {"reply_to_publico_de_publico_nao", leitura(contato("a@hotmail.com"), contato("b@gmail.com")),
       "eu@empresa.com.br", {}},
      {"reply_to_mesmo_dominio_nao", leitura(contato("a@gmail.com"), contato("b@gmail.com")),
       "eu@empresa.com.br", {}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(alertas_remetente(c.leitura, c.conta), c.esperado);
  }
}

TEST(Alertas, QuatroRegrasDaoAsTresPrimeiras) {
  // "empresa" com uma letra trocada por "é": alfabeto, distância 1 e Reply-To público.
  const auto r = alertas_remetente(
      leitura(contato("a@empr\u00E9sa.com.br", "suporte@empresa.com.br"), contato("z@yahoo.com")),
      "eu@empresa.com.br");
  // Must be fatal: with fewer than three warnings the indexing below would read past the end. The
  // fourth rule also applies to this input, and its sentence is the one left out.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], r1("suporte@empresa.com.br", "a@empr\u00E9sa.com.br"));
  EXPECT_EQ(r[1], r2("a@empr\u00E9sa.com.br"));
  EXPECT_EQ(r[2], r3("a@empr\u00E9sa.com.br"));
}

TEST(Alertas, DominioPublicoENormalizar) {
  EXPECT_TRUE(qv::dominio_publico("gmail.com"));
  EXPECT_TRUE(qv::dominio_publico("uol.com.br"));
  EXPECT_FALSE(qv::dominio_publico("gmail"));
  // The lookup is case-sensitive, so a caller has to pass the domain in lower case.
  EXPECT_FALSE(qv::dominio_publico("GMAIL.com"));
  EXPECT_FALSE(qv::dominio_publico("mail2.com"));
  // Traced: rn gives m, i gives l, each 0 gives o, and the other letters stay, hence mlcrosoft.
  EXPECT_EQ(qv::normalizar_parecidos("rnicr0s0ft"), "mlcrosoft");
  EXPECT_EQ(qv::normalizar_parecidos("vvclrnn"), "wdmn");
  // The hyphen and underscore vanish, 1 and i become l, 3 becomes e, 5 becomes s. The c followed
  // by the new l is not merged into d, so pairs are matched on the original text, not on the
  // result.
  EXPECT_EQ(qv::normalizar_parecidos("a-b_c1i35"), "abclles");
  EXPECT_EQ(qv::normalizar_parecidos("rrn"), "rm");
}

}  // namespace
