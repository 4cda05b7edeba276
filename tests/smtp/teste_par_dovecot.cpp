// A mensagem composta vai ao dovecot por APPEND (imaplib do python3 do Debian) e volta idêntica byte a byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "comum/ca.hpp"
#include "comum/dovecot.hpp"
#include "smtp/compor.hpp"

using namespace qv;
using namespace qv::teste;

TEST(ComporDovecot, AppendDevolveOsMesmosBytes) {
  Dovecot d;
  // On CI a server that does not start is a failure, so the check cannot vanish unnoticed;
  // elsewhere the test is skipped.
  if (!d.ok()) {
    if (em_ci()) FAIL() << "dovecot não subiu: " << d.erro();
    GTEST_SKIP() << "dovecot não subiu: " << d.erro();
  }
  Rascunho r;
  r.para = {"bia@exemplo.com"};
  r.cco = {"oculto@exemplo.com"};
  r.assunto = "Relatório — março";
  // The 1500-character line is over the 998-byte limit, so the text has to be encoded to be stored
  // unchanged.
  r.texto = "Olá,\nsegue.\n" + std::string(1500, 'x');
  r.html = "<p>Olá</p>";
  std::string binario;
  // 31 is odd, so the attachment runs through all 256 byte values.
  for (int i = 0; i < 5000; ++i) binario += static_cast<char>((i * 31) & 0xff);
  r.anexos = {{"relatório.pdf", "application/pdf", binario}};
  // The last argument keeps the Bcc field, which a stored draft needs if its hidden recipients are
  // to be recovered later.
  auto m = compor_mensagem("Ana Sílva", "ana@teste.test", r, "<rascunho-1@teste.test>", true);
  ASSERT_TRUE(m.ok());

  std::string base = d.pasta() + "/append";
  // Binary mode stops any newline translation, and the temporary stream closes the file before the
  // script reads it.
  std::ofstream(base + ".eml", std::ios::binary) << m->bytes;
  // The socket goes to the loopback address while the certificate is still checked against the
  // host name, so no DNS entry is needed. PEEK fetches the message without marking it as seen.
  std::ofstream(base + ".py") << R"PY(
import imaplib, socket, ssl, sys
porta, ca, arq = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
class C(imaplib.IMAP4_SSL):
    def _create_socket(self, timeout):
        s = socket.create_connection(('127.0.0.1', porta), timeout)
        return self.ssl_context.wrap_socket(s, server_hostname='imap.teste.test')
c = C('imap.teste.test', porta, ssl_context=ctx)
c.login('ana@teste.test', 'senha-da-ana')
bruto = open(arq, 'rb').read()
t, _ = c.append('Drafts', '(\\Draft)', None, bruto)
assert t == 'OK', t
c.select('Drafts')
t, dados = c.fetch('1', '(BODY.PEEK[])')
volta = dados[0][1]
sys.stdout.write('igual' if volta == bruto else 'diferente %d %d' % (len(volta), len(bruto)))
c.logout()
)PY";
  std::ofstream(base + ".ca") << ca_teste().ca_pem;
  // Standard error is merged into the output, so a Python traceback appears in the failure text.
  std::string cmd = "/usr/bin/python3 " + base + ".py " + std::to_string(d.porta()) + " " + base + ".ca " +
                    base + ".eml 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string saida;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) saida.append(buf, n);
  int st = pclose(p);
  EXPECT_EQ(st, 0) << saida;
  EXPECT_EQ(saida, "igual");
}
