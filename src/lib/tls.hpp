// TLS compartilhado para IMAP e SMTP (asio::ssl sobre OpenSSL 3): só as raízes do Ambiente,
// verificação da cadeia e do nome, SNI sempre.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>

#include "lib/ambiente.hpp"
#include "lib/erro.hpp"
#include "lib/execucao.hpp"

namespace qv {

using FluxoTls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Contexto de cliente TLS 1.2+ com as raízes do ambiente (nunca o repositório do sistema).
// Um por conjunto de raízes no processo; quem chama durante a montagem espera por ela.
Resultado<std::shared_ptr<boost::asio::ssl::context>> contexto_tls_cliente(const Ambiente& amb);

// Monta esse contexto num thread à parte, antes do primeiro uso (analisar as raízes embutidas
// custa dezenas de ms): a primeira conexão o acha pronto ou espera o que falta.
void preparar_contexto_tls(const Ambiente& amb);

// Prepara o fluxo para falar com 'host': SNI e verificação do nome no certificado.
Vazio preparar_tls(FluxoTls& fluxo, const std::string& host);

// Resolve host:porta respeitando Ambiente::resolver (testes) e conecta o socket TCP.
// Sem prazo próprio: quem chama usa com_prazo, que termina também a resolução do nome.
// Falha ou cancelamento -> Rede.
Tarefa<Vazio> conectar_tcp(boost::asio::ip::tcp::socket& s, const Ambiente& amb, const std::string& host,
                           std::uint16_t porta);

}  // namespace qv
