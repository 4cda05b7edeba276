// Dovecot de verdade para os testes: imaps em loopback numa porta alta, certificado da CA de
// teste, usuários em passwd-file, maildir. Sobe no construtor, para pelo pid no destrutor.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "lib/estado.hpp"

namespace qv::teste {

struct UsuarioDovecot {
  std::string nome;
  std::string senha;  // sem ':' (formato do passwd-file)
};

struct OpcoesDovecot {
  std::vector<UsuarioDovecot> usuarios = {{"ana@teste.test", "senha-da-ana"}};
  std::string host = "imap.teste.test";
  // Pastas Drafts, Sent, Trash, Junk e Archive criadas com seus atributos special-use.
  bool special_use = true;
  // Não vazio: passdb oauth2 (XOAUTH2/OAUTHBEARER) que consulta esta URL de introspecção (POST).
  std::string introspeccao_oauth2;
};

class Dovecot {
 public:
  explicit Dovecot(OpcoesDovecot o = {});
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // Subiu e aceita conexões? Senão, erro() traz o motivo e o fim do log.
  bool ok() const { return pid_ > 0; }
  const std::string& erro() const { return erro_; }
  std::uint16_t porta() const { return porta_; }
  const std::string& host() const { return op_.host; }
  const std::string& pasta() const { return pasta_; }

  // Para e sobe de novo na mesma porta: todas as sessões caem.
  bool reiniciar();
  void parar();

  // Maildir do usuário ("" = INBOX; senão a pasta, ex. "Sent" ou "Itens Exclu&AO0-dos").
  std::string maildir(const std::string& usuario, const std::string& pasta_imap = "") const;
  // Cria a pasta (vazia) direto na maildir.
  void criar_pasta(const std::string& usuario, const std::string& pasta_imap);
  // Deposita uma mensagem crua; a data de chegada (INTERNALDATE) é 'chegada'.
  void depositar(const std::string& usuario, const std::string& pasta_imap, const std::string& bruto,
                 std::time_t chegada = 0, const std::string& flags = "");

 private:
  bool iniciar();
  OpcoesDovecot op_;
  std::string pasta_;
  std::string erro_;
  std::uint16_t porta_ = 0;
  int pid_ = -1;
  unsigned contador_ = 0;
  unsigned uid_ = 65534, gid_ = 65534;
};

// Com CI=true um par ausente é falha; fora do CI o teste pode pular.
bool em_ci();

// Conta IMAP do app neste dovecot (provedor "outro"; saída em smtp.teste.test:465, que só os
// testes de envio atendem).
inline Conta conta_do_dovecot(const Dovecot& dv, std::string id, std::string email) {
  Conta c;
  c.id = std::move(id);
  c.email = std::move(email);
  c.provedor = "outro";
  c.imap_host = dv.host();
  c.imap_porta = dv.porta();
  c.smtp_host = "smtp.teste.test";
  c.smtp_porta = 465;
  c.usuario = c.email;
  return c;
}

}  // namespace qv::teste
