/*
 * Builds the environment the tests run under: the default one, with its URLs moved to test names
 * and the test CA as its only root. The name list feeds the resolver, so a new test host has to be
 * added there.
 */
#include "comum/ambiente_teste.hpp"

#include "comum/ca.hpp"

namespace qv::teste {

const std::vector<std::string>& nomes_de_teste() {
  static const std::vector<std::string> n = {
      "teste.quorvel.test", "webmail.quorvel.test", "mail.quorvel.test", "jmap.teste.test",
      "imap.teste.test",    "smtp.teste.test",      "oauth.teste.test",  "fotos.quorvel.test",
      "atualizar.quorvel.test", "estranho.teste.test", "outro.teste.test"};
  return n;
}

Ambiente ambiente_teste(Prazos prazos) {
  Ambiente a = ambiente_padrao();
  a.mail_url = "https://webmail.quorvel.test/";
  a.origem_webmail = "https://webmail.quorvel.test";
  a.servidor_jmap = "https://mail.quorvel.test";
  a.raizes_pem = ca_teste().ca_pem;
  // Entries of the default environment are dropped first, so the table holds only test names.
  a.resolver.clear();
  for (const auto& n : nomes_de_teste()) a.resolver[n] = "127.0.0.1";
  a.prazos = prazos;
  return a;
}

Prazos prazos_curtos(std::chrono::milliseconds p) {
  Prazos z;
  z.http_conexao = p;
  z.http_total = p;
  z.http_parado = p;
  z.imap_tcp = p;
  z.imap_tls = p;
  z.imap_entrada = p;
  z.imap_noop = p;
  z.imap_operacao = p;
  z.push_silencio = p;
  return z;
}

}  // namespace qv::teste
