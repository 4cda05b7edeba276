// Registros que vão à página: ResumoMensagem, Contato, ContaResumo.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/estado.hpp"

namespace qv {

struct Contato {
  std::string nome;
  std::string email;
};

struct ResumoMensagem {
  std::string id;
  std::string conversa;
  std::vector<Contato> de;
  std::vector<Contato> para;
  std::string assunto;
  std::string previa;
  std::string data;  // RFC 3339 UTC com Z, ou vazio
  bool lida = false;
  bool estrela = false;
  bool anexo = false;
  std::vector<std::string> pastas;
};

struct ContaResumo {
  std::string id;
  TipoConta tipo = TipoConta::Imap;
  std::string email;
  std::string nome;
  bool principal = false;
  std::string provedor;
};

// Valores JSON (chaves em ordem crescente).
nlohmann::json json_resumo_mensagem(const ResumoMensagem& r);
nlohmann::json json_contatos(const std::vector<Contato>& c);
ContaResumo resumo_conta(const Conta& c);
// Texto JSON compacto na ordem de declaração.
std::string json_conta_resumo(const ContaResumo& c);

}  // namespace qv
