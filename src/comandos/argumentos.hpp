// Leitura dos argumentos nomeados de um comando, com o texto "invalid args" na primeira falha.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/estado.hpp"
#include "lib/texto_secreto.hpp"

namespace qv {

struct AnexoUi {
  std::string nome;
  std::string tipo;
  std::string base64;
};

// A mensagem que a página compõe.
struct RascunhoUi {
  std::vector<std::string> para;
  std::vector<std::string> cc;
  std::vector<std::string> cco;
  std::string assunto;
  std::string html;
  std::string texto;
  std::optional<std::string> em_resposta_a;
  std::vector<std::string> referencias;
  std::vector<AnexoUi> anexos;
  std::optional<std::int64_t> enviar_em;
};

// O formulário de uma nova conta IMAP.
struct NovaImap {
  std::string provedor;
  std::string email;
  TextoSecreto senha;
  std::string imap_host;
  std::uint16_t imap_porta = 0;
  std::string smtp_host;
  std::uint16_t smtp_porta = 0;
  std::string usuario;
  std::string nome;
};

class LeitorArgs {
 public:
  LeitorArgs(const nlohmann::json& args, std::string comando) : args_(args), comando_(std::move(comando)) {}

  std::optional<std::string> texto(const char* chave);
  // Ausente ou null: sem valor (o optional de fora diz se a leitura deu certo).
  std::optional<std::optional<std::string>> texto_opcional(const char* chave);
  std::optional<bool> flag(const char* chave);
  std::optional<std::vector<std::string>> textos(const char* chave);
  std::optional<std::uint64_t> numero(const char* chave);
  std::optional<Prefs> prefs(const char* chave);
  std::optional<RascunhoUi> rascunho(const char* chave);
  std::optional<NovaImap> nova_imap(const char* chave);

  // Texto da primeira falha.
  const std::string& erro() const { return erro_; }

 private:
  const nlohmann::json* valor(const char* chave);
  void falhar(const char* chave, const std::string& motivo);

  const nlohmann::json& args_;
  std::string comando_;
  std::string erro_;
};

// Descrição do valor JSON para as mensagens ("string \"x\"", "integer `5`"...).
std::string descrever_json(const nlohmann::json& v);

}  // namespace qv
