// Servidor SMTP de verdade para os testes: aiosmtpd (python3 do Debian) em loopback numa porta
// livre, certificado da CA de teste. Grava cada evento (EHLO, STARTTLS, AUTH, MAIL, RCPT, DATA)
// num arquivo de linhas JSON. Sobe no construtor, para pelo pid no destrutor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::teste {

struct OpcoesSmtp {
  // "implicito" (TLS desde o primeiro byte), "starttls" (STARTTLS exigido), "sem_starttls",
  // "injecao" (falso: manda bytes em claro colados no 220 do STARTTLS).
  std::string modo = "starttls";
  // Mecanismos anunciados (PLAIN, LOGIN, XOAUTH2); vazio = nenhuma linha AUTH.
  std::vector<std::string> mecanismos = {"PLAIN", "LOGIN"};
  std::string usuario = "ana@teste.test";
  std::string senha = "senha-smtp";
  std::string token = "token-de-acesso";
  std::string host = "smtp.teste.test";
};

class ServidorSmtp {
 public:
  explicit ServidorSmtp(OpcoesSmtp o = {});
  ~ServidorSmtp();
  ServidorSmtp(const ServidorSmtp&) = delete;
  ServidorSmtp& operator=(const ServidorSmtp&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& erro() const { return erro_; }
  std::uint16_t porta() const { return porta_; }
  const std::string& host() const { return op_.host; }
  // Eventos gravados até agora, na ordem: {"ev": "ehlo"|"starttls"|"auth"|"mail"|"rcpt"|"data", ...}.
  std::vector<nlohmann::json> eventos() const;
  // Só os eventos do tipo dado.
  std::vector<nlohmann::json> eventos(const std::string& ev) const;
  // Bytes de cada DATA recebido, já sem os pontos dobrados.
  std::vector<std::string> mensagens() const;

 private:
  OpcoesSmtp op_;
  std::string pasta_;
  std::string erro_;
  std::uint16_t porta_ = 0;
  int pid_ = -1;
};

}  // namespace qv::teste
