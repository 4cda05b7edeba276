// Resumo de uma resposta FETCH (GMime) e a data de chegada.
#include <gtest/gtest.h>

#include "imap/imap.hpp"

using namespace qv;

namespace {

// Turns a FETCH answer into the message summary and checks the fields taken from the header block,
// the flags and the arrival date. This helper builds the input with UID 42 and leaves the flags
// and the date empty unless given. Tests then pass it to resumo_imap, or first remove a part to
// see that no summary comes out. The date conversion is also tested alone.
FetchImap fetch(std::string cab, std::vector<std::string> flags = {}, std::optional<std::string> data = {}) {
  FetchImap f;
  f.uid = 42;
  f.cabecalho = std::move(cab);
  f.flags = std::move(flags);
  f.data_interna = std::move(data);
  return f;
}

TEST(Resumo, DataDeChegada) {
  // The offset is subtracted: 09:15 at -0300 is 12:15 in UTC. The leading space pads a day of one
  // digit.
  EXPECT_EQ(data_imap_utc(" 5-Mar-2024 09:15:00 -0300"), "2024-03-05T12:15:00Z");
  // 23:30 plus two hours crosses midnight, so day, month and year must all roll over.
  EXPECT_EQ(data_imap_utc("31-Dec-2023 23:30:00 -0200"), "2024-01-01T01:30:00Z");
  EXPECT_EQ(data_imap_utc("17-Jul-1996 02:44:25 -0700"), "1996-07-17T09:44:25Z");
  EXPECT_EQ(data_imap_utc("01-Jan-2024 01:00:00 +0200"), "2023-12-31T23:00:00Z");
  // Bad input gives an empty string, not an error. The last case is well formed, but 2023 has no
  // 29 February.
  for (auto ruim : {"", "ontem", "32-Jan-2024 00:00:00 +0000", "5-Foo-2024 09:15:00 -0300",
                    "5-Mar-24 09:15:00 -0300", "5-Mar-2024 9:15:00 -0300", "5-Mar-2024 09:15:00", "29-Feb-2023 00:00:00 +0000"})
    EXPECT_EQ(data_imap_utc(ruim), "") << ruim;
}

TEST(Resumo, CamposDoCabecalho) {
  // The block has two Subject lines, the second encoded and folded over two lines, and a To
  // written as a named group.
  std::string cab =
      "Subject: primeiro\r\n"
      "From: Ana <ana@x.com>, bia@y.com\r\n"
      "To: Equipe: c@z.com, d@z.com;\r\n"
      "Subject: =?UTF-8?Q?Reuni=C3=A3o?= de\r\n hoje\r\n"
      "Content-Type: Multipart/MIXED; boundary=x\r\n\r\n";
  auto r = resumo_imap(fetch(cab, {"\\Seen", "\\Flagged"}, " 5-Mar-2024 09:15:00 -0300"), "INBOX");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "42");
  // The conversation takes the message's own UID, so each message stands as its own conversation.
  EXPECT_EQ(r->conversa, "42");
  EXPECT_EQ(r->assunto, "Reunião de hoje");
  ASSERT_EQ(r->de.size(), 2u);
  EXPECT_EQ(r->de[0].nome, "Ana");
  EXPECT_EQ(r->de[0].email, "ana@x.com");
  EXPECT_EQ(r->de[1].nome, "");
  EXPECT_EQ(r->de[1].email, "bia@y.com");
  // The group is flattened into its two members and its name is dropped.
  ASSERT_EQ(r->para.size(), 2u);
  EXPECT_EQ(r->para[0].email, "c@z.com");
  EXPECT_EQ(r->para[1].email, "d@z.com");
  EXPECT_TRUE(r->lida);
  EXPECT_TRUE(r->estrela);
  EXPECT_TRUE(r->anexo);
  EXPECT_EQ(r->previa, "");
  EXPECT_EQ(r->data, "2024-03-05T12:15:00Z");
  EXPECT_EQ(r->pastas, std::vector<std::string>{"INBOX"});
}

TEST(Resumo, AnexoFlagsEFaltas) {
  // Only multipart/mixed counts as having an attachment, in either case; a message that is itself
  // a PDF does not.
  struct C {
    const char* ct;
    bool anexo;
  } casos[] = {{"multipart/alternative; boundary=a", false}, {"application/pdf", false},
               {"multipart/related; boundary=a", false}, {"MULTIPART/Mixed; boundary=a", true}};
  for (const auto& c : casos) {
    // \Answered must turn on neither the read mark nor the star, and a missing date leaves the
    // field empty.
    auto r = resumo_imap(fetch(std::string("Subject: a\r\nContent-Type: ") + c.ct + "\r\n\r\n", {"\\Answered"}), "X");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->anexo, c.anexo) << c.ct;
    EXPECT_FALSE(r->lida);
    EXPECT_FALSE(r->estrela);
    EXPECT_EQ(r->data, "");
  }
  auto sem = resumo_imap(fetch("Subject: a\r\n\r\n"), "X");
  ASSERT_TRUE(sem);
  EXPECT_FALSE(sem->anexo);
  EXPECT_TRUE(sem->de.empty());
  // Sem UID, sem bloco ou bloco vazio: nada.
  FetchImap f = fetch("Subject: a\r\n\r\n");
  f.uid.reset();
  EXPECT_FALSE(resumo_imap(f, "X"));
  // An empty header block and an absent one are separate states of the optional; both must give no
  // summary.
  f = fetch("");
  EXPECT_FALSE(resumo_imap(f, "X"));
  f.cabecalho.reset();
  EXPECT_FALSE(resumo_imap(f, "X"));
}

TEST(Resumo, UltimoFromVenceMesmoQuandoNaoEEndereco) {
  auto r = resumo_imap(fetch("From: ana@x.com\r\nFrom: \r\n\r\n"), "X");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->de.empty());

  // O último vale também para To e Content-Type, nos dois sentidos.
  auto a = resumo_imap(fetch("To: a@x.com\r\nTo: b@x.com\r\nContent-Type: multipart/mixed; boundary=a\r\n"
                             "Content-Type: text/plain\r\n\r\n"),
                       "X");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->para.size(), 1u);
  EXPECT_EQ(a->para[0].email, "b@x.com");
  EXPECT_FALSE(a->anexo);
  // The same two types in reverse order flip the result, which shows that position decides and not
  // the mere presence of multipart/mixed.
  auto b = resumo_imap(fetch("Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=a\r\n\r\n"), "X");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->anexo);
}

}  // namespace
