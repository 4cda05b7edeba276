// Enquadramento e análise das respostas do servidor.
#include <gtest/gtest.h>

#include "imap/protocolo.hpp"

using namespace qv::imap;

namespace {

// Parses one complete response with the default limits. A parse failure is recorded with the input
// and the reason, and a default Resposta comes back, so the calling test goes on to its own
// checks.
Resposta uma(const std::string& s) {
  std::string f;
  auto r = analisar_resposta(s, &f);
  EXPECT_TRUE(r.has_value()) << s << ": " << f;
  return r.value_or(Resposta{});
}

TEST(Protocolo, RespostasDeEstado) {
  auto r = uma("A7 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
  EXPECT_EQ(r.tipo, Resposta::Tipo::Marcada);
  EXPECT_EQ(r.tag, "A7");
  EXPECT_EQ(r.estado, "NO");
  EXPECT_EQ(r.codigo, "AUTHENTICATIONFAILED");
  EXPECT_EQ(r.texto, "Authentication failed.");

  // The state is matched without regard to case and comes back in capitals ("ok" gives "OK"),
  // while the code keeps its inner spaces and loses only the brackets.
  auto g = uma("* ok [CAPABILITY IMAP4rev1 LITERAL+] Pronto {5}\r\n");
  EXPECT_EQ(g.tipo, Resposta::Tipo::NaoMarcada);
  EXPECT_EQ(g.estado, "OK");
  EXPECT_EQ(g.codigo, "CAPABILITY IMAP4rev1 LITERAL+");
  // Texto de estado que termina em {5} não é literal.
  EXPECT_EQ(g.texto, "Pronto {5}");

  auto c = uma("+ dGVzdA==\r\n");
  EXPECT_EQ(c.tipo, Resposta::Tipo::Continuacao);
  EXPECT_EQ(c.texto, "dGVzdA==");
  // A bare "+" is still a valid continuation, with empty text.
  EXPECT_EQ(uma("+\r\n").texto, "");
}

TEST(Protocolo, FetchComLiteralAspasENil) {
  // {14} counts "Subject: x" (10 bytes) plus two CRLFs (4). Those CRLFs belong to the literal and
  // must not end the response, which goes on with X-Nada.
  std::string s =
      "* 12 FETCH (UID 4827 FLAGS (\\Seen $Rotulo) INTERNALDATE \" 5-Mar-2024 09:15:00 -0300\" "
      "BODY[HEADER.FIELDS (MESSAGE-ID)] {14}\r\nSubject: x\r\n\r\n X-Nada NIL)\r\n";
  auto r = uma(s);
  EXPECT_EQ(r.palavra(), "FETCH");
  EXPECT_EQ(r.numero(), 12u);
  ASSERT_EQ(r.dados.size(), 3u);
  const auto& l = r.dados[2].itens;
  // Five name and value pairs lie flat in the list, so names sit at even indexes and values at odd
  // ones.
  ASSERT_EQ(l.size(), 10u);
  EXPECT_EQ(l[1].numero(), 4827u);
  ASSERT_TRUE(l[3].e_lista());
  EXPECT_EQ(l[3].itens[0].s, "\\Seen");
  EXPECT_EQ(l[5].tipo, Valor::Tipo::Texto);
  EXPECT_EQ(l[5].s, " 5-Mar-2024 09:15:00 -0300");
  // Spaces and parentheses inside the brackets stay in one atom; a split there would shift the
  // later indexes.
  EXPECT_EQ(l[6].s, "BODY[HEADER.FIELDS (MESSAGE-ID)]");
  EXPECT_EQ(l[7].tipo, Valor::Tipo::Texto);
  EXPECT_EQ(l[7].s, "Subject: x\r\n\r\n");
  EXPECT_EQ(l[9].tipo, Valor::Tipo::Nil);
}

TEST(Protocolo, ListEStatus) {
  auto l = uma("* LIST (\\HasNoChildren \\Sent) \"/\" \"Itens \\\"x\\\"\"\r\n");
  EXPECT_EQ(l.palavra(), "LIST");
  ASSERT_EQ(l.dados.size(), 4u);
  EXPECT_EQ(l.dados[2].s, "/");
  EXPECT_EQ(l.dados[3].s, "Itens \"x\"");
  // The empty list still takes index 1, so the unquoted NIL is at index 2.
  auto n = uma("* LIST () NIL INBOX\r\n");
  EXPECT_EQ(n.dados[2].tipo, Valor::Tipo::Nil);
  auto st = uma("* STATUS {5}\r\nINBOX (MESSAGES 3 UNSEEN 1)\r\n");
  EXPECT_EQ(st.palavra(), "STATUS");
  EXPECT_EQ(st.dados[1].s, "INBOX");
  EXPECT_EQ(st.dados[2].itens[3].numero(), 1u);
}

TEST(Protocolo, MalformadasFalham) {
  // In order: open list, extra parenthesis, open quote, tagged line without a state, empty line,
  // open code bracket. Each must also give a reason.
  for (std::string s : {"* LIST (\\A \"/\" x\r\n", "* 1 FETCH (UID 1))\r\n", "* SEARCH \"aberto\r\n",
                        "A1 FETCH 1\r\n", "\r\n", "* OK [sem fim\r\n"}) {
    std::string f;
    EXPECT_FALSE(analisar_resposta(s, &f).has_value()) << s;
    EXPECT_FALSE(f.empty());
  }
  // Aninhamento profundo é recusado, sem estourar a pilha.
  std::string fundo = "* X " + std::string(100000, '(') + std::string(100000, ')') + "\r\n";
  EXPECT_FALSE(analisar_resposta(fundo).has_value());
}

TEST(Protocolo, LiteralAcimaDoTetoEPuladoEFluxoFicaEmPasso) {
  Limites l;
  l.literal = 10;
  Enquadrador e(l);
  std::string grande(50, 'x');
  std::string s = "* 1 FETCH (UID 9 BODY[] {50}\r\n" + grande + ")\r\nA1 OK feito\r\n";
  // Chega aos pedaços, byte a byte no meio do literal.
  Resposta r;
  std::string f;
  std::size_t i = 0;
  // The first 20 bytes stop inside the word BODY, so no line is complete yet.
  for (; i < 20; ++i) {
    e.alimentar(&s[i], 1);
    EXPECT_EQ(e.proxima(r, f), Enquadrador::Estado::Falta);
  }
  e.alimentar(s.data() + i, s.size() - i);
  ASSERT_EQ(e.proxima(r, f), Enquadrador::Estado::Pronta) << f;
  const auto& it = r.dados[2].itens;
  ASSERT_EQ(it.size(), 4u);
  // The skipped literal keeps its place and its announced size, but not its bytes.
  EXPECT_EQ(it[3].tipo, Valor::Tipo::Grande);
  EXPECT_EQ(it[3].tamanho, 50u);
  EXPECT_TRUE(it[3].s.empty());
  ASSERT_EQ(e.proxima(r, f), Enquadrador::Estado::Pronta);
  EXPECT_EQ(r.tag, "A1");
  EXPECT_EQ(e.proxima(r, f), Enquadrador::Estado::Falta);
}

TEST(Protocolo, LinhaLongaDemaisPerdeOFluxo) {
  Limites l;
  l.linha = 100;
  Enquadrador e(l);
  std::string s(200, 'a');
  e.alimentar(s.data(), s.size());
  Resposta r;
  std::string f;
  EXPECT_EQ(e.proxima(r, f), Enquadrador::Estado::Falha);
  // The failure sticks: without a line end there is no point from which to resume.
  EXPECT_EQ(e.proxima(r, f), Enquadrador::Estado::Falha);
}

TEST(Protocolo, TetoDaRespostaContaPedacosEValores) {
  // Pedaços vazios ({0}) e texto de linha contam; valores demais falham; no teto, passa.
  Limites l;
  l.resposta = 100 * CUSTO_PEDACO;
  l.valores = 1000;
  auto pedacos = [](int n) {
    std::string s = "* 1 FETCH (X";
    // Each turn adds an empty literal and carries on the same response.
    for (int i = 0; i < n; ++i) s += " {0}\r\n";
    return s + ")\r\n";
  };
  auto atomos = [](int n) {
    std::string s = "* SEARCH";
    for (int i = 0; i < n; ++i) s += " 1";
    return s + "\r\n";
  };
  struct Caso {
    std::string bruto;
    bool passa;
  } casos[] = {{pedacos(90), true}, {pedacos(200), false}, {atomos(900), true}, {atomos(5000), false}};
  // 90 pieces fit a budget of 100 and 200 do not; 900 atoms fit under 1000 values and 5000 do not.
  for (const auto& c : casos) {
    std::string f;
    EXPECT_EQ(analisar_resposta(c.bruto, &f, l).has_value(), c.passa) << c.bruto.size() << " " << f;
  }
}

TEST(Protocolo, CitacaoRecusaCrLfNul) {
  EXPECT_EQ(citar("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(citar(""), "\"\"");
  // The explicit length 3 keeps the NUL; without it the string would end at "a" and be valid.
  for (std::string s : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)})
    EXPECT_FALSE(citar(s).has_value());
}

TEST(Protocolo, Base64) {
  EXPECT_EQ(base64("user=a\x01"), "dXNlcj1hAQ==");
  EXPECT_EQ(de_base64("dXNlcj1hAQ=="), "user=a\x01");
  EXPECT_EQ(de_base64(""), "");
  // In order: wrong length, padding in the middle, too much padding, characters outside the
  // alphabet, missing padding.
  for (auto s : {"abc", "ab=c", "a===", "@@@@", "eyJzdGF0dXMiOiI0MDEifQ"}) EXPECT_FALSE(de_base64(s).has_value()) << s;
  EXPECT_TRUE(de_base64("eyJzdGF0dXMiOiI0MDEifQ==").has_value());
}

}  // namespace
