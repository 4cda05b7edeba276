// Entrada OAuth 2 (código de autorização + PKCE S256) pelo navegador padrão, com o retorno
// recebido num ouvinte de 127.0.0.1.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "lib/cofre.hpp"
#include "lib/erro.hpp"
#include "lib/execucao.hpp"
#include "lib/texto_secreto.hpp"

namespace qv {

struct ResultadoOAuth {
  TextoSecreto token_acesso;
  TextoSecreto token_renovacao;
  std::string email;
  std::uint64_t validade = 3600;  // segundos
};

// 32 bytes aleatórios em base64url sem preenchimento (43 caracteres).
std::string gerar_codigo_aleatorio();
// base64url sem preenchimento do SHA-256 do verificador.
std::string desafio_pkce(std::string_view verificador);
// Endereço do payload do id_token (email, senão preferred_username), em minúsculas.
// A assinatura não é verificada: o token vem direto do endpoint de token por TLS.
std::optional<std::string> email_do_id_token(std::string_view token);
// Pares de formulário ("+" = espaço, escapes %XX); nome repetido: vale o último.
std::map<std::string, std::string> ler_formulario(std::string_view consulta);
// url_autorizacao com os dez pares, na ordem, depois da consulta que ela já tiver.
// URL inválida -> "URL de login inválida.".
Resultado<std::string> url_de_autorizacao(const ProvedorOAuth& p, const std::string& redirect,
                                          const std::string& desafio, const std::string& state,
                                          const std::string& email);

// Espera o retorno do navegador no ouvinte (criado no executor de quem chama, que deve ser um
// strand) até o prazo total; cada conexão tem o seu prazo curto. Devolve o código, ou
// "Retorno inválido." / "A entrada foi cancelada." / erro_io; prazo total esgotado -> Rede.
Tarefa<Resultado<TextoSecreto>> esperar_retorno(boost::asio::ip::tcp::acceptor& ouvinte, std::string state);

// O fluxo inteiro; provedor "google" ou "microsoft", email já aparado e em minúsculas.
Tarefa<Resultado<ResultadoOAuth>> entrar_com_oauth(std::string provedor, std::string email);

}  // namespace qv
