// Regras puras: servidor, nome TLS, UIDs, pastas, termos, erros, UTF-7 e papéis.
#include <gtest/gtest.h>

#include "imap/imap.hpp"

using namespace qv;

namespace {

// Checks the rules that need no connection: host names, UID sets, folder and search quoting, error
// sorting, folder-name decoding and folder roles. The tests mostly run tables of inputs against an
// expected value or a fixed error text, which this helper reads out of an Erro. Those texts are
// compared in full, so changing a message in the code means changing it here as well.
std::string txt(const Erro& e) { return e.texto(); }

TEST(Regras, ValidarServidor) {
  // A dot goes in wherever the length modulo 50 is 49, giving labels of 49 letters. The result has
  // exactly 253 characters, the longest accepted length; one more letter is refused.
  std::string l253;
  while (l253.size() < 253) l253 += l253.size() % 50 == 49 ? '.' : 'a';
  struct C {
    std::string host;
    bool ok;
  } casos[] = {{"imap.exemplo.com", true}, {"localhost", false}, {"LocalHost", false},
               {"localhost.example", true}, {"x.localhost", true}, {"192.168.0.1", false},
               {"1.2.3", true},  {"", false}, {l253, true}, {l253 + "a", false},
               {"imáp.com", false}, {"a b", false}, {"a:993", false}, {"a_b.com", false},
               {"a..b", true}, {"-a.com", true}};
  // Only the whole name "localhost" is refused, in either case, while "x.localhost" passes. Empty
  // labels and a leading hyphen also pass here; nome_tls is the one that refuses them.
  for (const auto& c : casos) {
    auto r = validar_servidor(c.host);
    EXPECT_EQ(r.ok(), c.ok) << c.host;
    if (!r.ok()) {
      EXPECT_EQ(txt(r.erro()), "Servidor IMAP inválido.");
    }
  }
}

TEST(Regras, NomeTlsAntesDoTcp) {
  // nome_tls looks at the labels one by one: 63 characters fit and 64 do not, and a hyphen may
  // stand inside a label but not at its edge. A last label that reads as a number, decimal or
  // hexadecimal, is refused, so "1.2.3" fails although validar_servidor takes it. "a.1com" passes
  // because its last label is not a number.
  std::string r63(63, 'a'), r64(64, 'a');
  struct C {
    std::string host;
    bool ok;
  } casos[] = {{"imap.exemplo.com", true}, {"a..b", false}, {".a", false}, {"a.", false},
               {"-a.com", false}, {"a-.com", false}, {"a.b-c.com", true}, {"2130706433", false},
               {"0x7f.1", false}, {"1.2.3", false}, {"a.0x10", false}, {"a.0X10", false},
               {r63 + ".com", true}, {r64 + ".com", false}, {"a.1com", true}};
  for (const auto& c : casos) {
    auto r = nome_tls(c.host);
    EXPECT_EQ(r.ok(), c.ok) << c.host;
    if (!r.ok()) {
      EXPECT_EQ(txt(r.erro()), "Servidor IMAP inválido.");
    }
  }
}

TEST(Regras, ConjuntoUids) {
  EXPECT_EQ(conjunto_uids({"+5", "007"}).valor(), "5,7");
  // Order and duplicates are kept; the function normalises the numbers but does not sort or merge
  // them.
  EXPECT_EQ(conjunto_uids({"7", "3", "7"}).valor(), "7,3,7");
  // 4294967295 is the largest value of 32 bits; the next number is in the list of refusals below.
  EXPECT_EQ(conjunto_uids({"4294967295"}).valor(), "4294967295");
  EXPECT_EQ(conjunto_uids({"0"}).valor(), "0");
  // A valid "1" comes first, so one bad entry must sink the whole set instead of being skipped.
  for (std::string ruim : {"4294967296", "-1", "", " 5", "5 ", "+", "++5", "1e3", "99999999999999999999"})
    EXPECT_EQ(txt(conjunto_uids({"1", ruim}).erro()), "Identificador inválido.") << ruim;
  EXPECT_EQ(txt(conjunto_uids({}).erro()), "Nada selecionado.");
}

TEST(Regras, CitarPasta) {
  EXPECT_EQ(citar_pasta("a\"b\\c").valor(), "\"a\\\"b\\\\c\"");
  // The limit is 300 characters before quoting; 301 is refused, not cut.
  EXPECT_TRUE(citar_pasta(std::string(300, 'x')).ok());
  for (std::string ruim : {std::string(301, 'x'), std::string(), std::string("a\rb"), std::string("a\nb"),
                           std::string("a\0b", 3)})
    EXPECT_EQ(txt(citar_pasta(ruim).erro()), "Pasta inválida.");
}

TEST(Regras, SemAngulares) {
  EXPECT_EQ(sem_angulares("<<abc@x>>"), "abc@x");
  // Both kinds of bracket are stripped from both ends until another character appears, so the "<"
  // between a and b survives.
  EXPECT_EQ(sem_angulares("><a<b>><"), "a<b");
  EXPECT_EQ(sem_angulares("<>"), "");
}

TEST(Regras, CitarTermoEDobra) {
  EXPECT_EQ(citar_termo("a\"b\\c").valor(), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(citar_termo("  x  ").valor(), "\"  x  \"");
  // Unlike a folder name, a search term that is too long is cut to 200 characters and still
  // accepted.
  EXPECT_EQ(citar_termo(std::string(300, 'z')).valor(), "\"" + std::string(200, 'z') + "\"");
  // Controles saem antes da contagem: 200 caracteres mantidos.
  EXPECT_EQ(citar_termo("\x01" + std::string(250, 'z')).valor(), "\"" + std::string(200, 'z') + "\"");
  // The literal is split before "c" because c is a hexadecimal digit and would otherwise be read
  // as part of the \x85 escape. C2 85 is the control U+0085 in UTF-8, removed like CR and LF.
  EXPECT_EQ(citar_termo("a\r\nb\xC2\x85" "c").valor(), "\"abc\"");
  // A term of nothing but controls or blanks counts as empty; the last case is the ideographic
  // space U+3000. Blanks around real text are kept, as "  x  " shows.
  for (std::string vazio : {"", "\x01\x02\x7f", "   ", "\xE3\x80\x80"})
    EXPECT_EQ(txt(citar_termo(vazio).erro()), "Digite o que procurar.");
  EXPECT_EQ(dobrar_acentos("José Ação ÑÜ"), "Jose Acao NU");
  // A character with no plain form here becomes one space, so four characters give four spaces.
  EXPECT_EQ(dobrar_acentos("Åß日本"), "    ");
  EXPECT_EQ(dobrar_acentos("àáâãä ÀÁÂÃÄ èéêë ìíîï òóôõö ùúûü"), "aaaaa AAAAA eeee iiii ooooo uuuu");
}

TEST(Regras, ErroImap) {
  using T = Erro::Tipo;
  struct C {
    FalhaImap f;
    T tipo;
  } casos[] = {
      {FalhaImap::io(), T::Rede},
      {FalhaImap::de_texto("NO [AUTHENTICATIONFAILED] Authentication failed."), T::Credencial},
      {FalhaImap::de_texto("NO LOGIN failed"), T::Credencial},
      {FalhaImap::de_texto("NO [authenticationfailed] nope"), T::Msg},
      {FalhaImap::de_texto("NO [UNAVAILABLE] tente depois"), T::Msg},
      {FalhaImap::de_texto("BAD erro de sintaxe"), T::Msg},
      {FalhaImap::de_texto("NO Invalid Credentials (Failure)"), T::Credencial},
      {FalhaImap::de_texto("NO AUTHENTICATE FAILED"), T::Credencial},
  };
  // The bracketed code counts in capitals only: the lower-case version falls through to the
  // general message. Credencial matters because the session code retries OAuth logins on it.
  for (auto& c : casos) {
    auto e = erro_imap(c.f);
    EXPECT_EQ(e.tipo(), c.tipo) << c.f.texto;
    if (c.tipo == T::Msg) {
      EXPECT_EQ(e.texto(), "O servidor IMAP recusou o pedido.");
    }
  }
}

TEST(Regras, Utf7Imap) {
  struct C {
    const char* in;
    const char* out;
  } casos[] = {{"Itens Exclu&AO0-dos", "Itens Excluídos"}, {"&-", "&"},      {"a&-b&-", "a&b&"},
               {"&AGE", "&AGE"},                          {"&AA-", "&AA-"}, {"&A-", "&A-"},
               {"&ZeVnLIqe-", "日本語"},                   {"&2D3eAQ-", "😁"},  {"&2D0-x", "\xEF\xBF\xBDx"},
               {"sem nada", "sem nada"}, {"&AOk,-", "&AOk,-"}};
  // "AO0" carries 18 bits, whose first 16 are 00ED, the letter í. "&2D3eAQ-" holds the surrogate
  // pair D83D DE01 and joins into one emoji, while D83D alone becomes the replacement character. A
  // sequence that is unclosed, too short for 16 bits or left with 8 bits over, as in "&AOk,-",
  // stays as written.
  for (const auto& c : casos) EXPECT_EQ(decodificar_utf7_imap(c.in), c.out) << c.in;
}

TEST(Regras, PapelPorAtributo) {
  using V = std::vector<std::string>;
  EXPECT_EQ(papel_por_atributo("X", {"\\HasNoChildren", "\\Sent"}), "sent");
  EXPECT_EQ(papel_por_atributo("X", {"\\all", "\\Archive"}), "all");
  EXPECT_EQ(papel_por_atributo("X", {"\\TRASH"}), "trash");
  EXPECT_EQ(papel_por_atributo("X", {"\\Flagged"}), std::nullopt);
  EXPECT_EQ(papel_por_atributo("inbox", V{}), "inbox");
  EXPECT_EQ(papel_por_atributo("INBOX/Sent", V{}), std::nullopt);
  // The attribute wins over the name: INBOX marked \Drafts is drafts. Without an attribute, only
  // the full name INBOX gives a role, in either case.
  EXPECT_EQ(papel_por_atributo("INBOX", {"\\Drafts"}), "drafts");
}

}  // namespace
