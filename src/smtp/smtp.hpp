// Cliente SMTP sobre o transporte TLS compartilhado: TLS implícito na porta 465, STARTTLS
// obrigatório nas outras, AUTH PLAIN / LOGIN / XOAUTH2, envelope e DATA com pontos dobrados.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cofre.hpp"
#include "lib/erro.hpp"
#include "lib/execucao.hpp"
#include "smtp/compor.hpp"

namespace qv {

// Prazo de cada passo da troca (conexão, TLS, cada comando e cada pedaço do DATA).
inline constexpr std::chrono::milliseconds PRAZO_SMTP{60'000};

struct ConfigSmtp {
  std::string host;
  std::uint16_t porta = 0;
  std::string usuario;
  // Senha: PLAIN quando oferecido, senão LOGIN. Token OAuth: só XOAUTH2.
  SegredoLogin segredo;
  // Nome do EHLO; vazio = nome da máquina, ou [127.0.0.1] quando não dá para usá-lo.
  std::string saudacao;
  std::chrono::milliseconds prazo = PRAZO_SMTP;
};

// Uma troca inteira, numa conexão só. A falha traz um Msg de depuração (nunca o segredo);
// quem mostra ao usuário passa por erro_envio_smtp. Estourar o prazo fecha o transporte.
// Sem nenhum mecanismo AUTH anunciado a troca falha antes do MAIL; nunca envia sem entrar.
Tarefa<Vazio> enviar_smtp(ConfigSmtp cfg, Envelope envelope, const std::string& mensagem);

// Qualquer falha do cliente SMTP -> "O servidor de envio recusou a mensagem.".
Erro erro_envio_smtp(const Erro& falha);

// Partes puras, expostas para teste.
// Nome do EHLO a partir do nome da máquina (letras, dígitos, "-" e "."); senão [127.0.0.1].
std::string nome_saudacao(std::string_view maquina);
// Mecanismos do EHLO ("AUTH PLAIN LOGIN" ou "AUTH=..."), em maiúsculas.
std::vector<std::string> mecanismos_auth(const std::vector<std::string>& linhas_ehlo);
// Mecanismo a usar, ou vazio quando nenhum serve.
std::string escolher_mecanismo(const std::vector<std::string>& oferecidos, SegredoLogin::Tipo tipo);
// Texto do DATA: "." no começo de linha vira "..", CRLF final garantido e ".\r\n" no fim.
std::string com_pontos(std::string_view mensagem);

}  // namespace qv
