// Servidor HTTPS falso, no próprio processo (Boost.Beast), para os pontos do provedor:
// grava os pedidos e responde o que o teste roteirizar, inclusive travar e derrubar.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::teste {

struct PedidoGravado {
  std::string metodo;
  std::string alvo;  // caminho e consulta
  std::map<std::string, std::string> cabecalhos;  // nomes em minúsculas
  std::string corpo;
};

struct RespostaRoteiro {
  unsigned status = 200;
  std::map<std::string, std::string> cabecalhos;
  std::string corpo;
  // Travar: lê o pedido e nunca responde (até o servidor ser destruído).
  // Derrubar: lê o pedido e fecha a conexão sem resposta.
  // DerrubarNoTls: fecha a conexão TCP sem encerrar o TLS (sem close_notify), sem resposta.
  enum class Modo { Normal, Travar, Derrubar, DerrubarNoTls } modo = Modo::Normal;
  // Corpo enviado aos pedaços (chunked), com pausa entre eles (fluxos de push, blobs lentos).
  std::vector<std::string> pedacos;
  unsigned pausa_ms = 0;
  // Corpo gerado aos pedaços de 64 KiB (bytes 'x'), sem ficar na memória: 'gerado' bytes,
  // com Content-Length = tamanho_anunciado quando dado, senão chunked. travar_depois segura a
  // conexão aberta depois do último byte (transferência parada).
  std::uint64_t gerado = 0;
  std::optional<std::uint64_t> tamanho_anunciado;
  bool travar_depois = false;
};

// Roteiro de um site de uma página: `pagina` (HTML) em "/", "ok" (texto) no resto.
inline std::function<RespostaRoteiro(const PedidoGravado&)> roteiro_de_uma_pagina(std::string pagina) {
  return [pagina = std::move(pagina)](const PedidoGravado& p) {
    RespostaRoteiro r;
    r.cabecalhos["Content-Type"] = p.alvo == "/" ? "text/html; charset=utf-8" : "text/plain";
    r.corpo = p.alvo == "/" ? pagina : "ok";
    return r;
  };
}

class ServidorHttps {
 public:
  // Escuta em 127.0.0.1 numa porta livre, com certificado para 'host' da CA dada
  // (padrão: a CA de teste; ca_estranha() para um certificado fora das raízes).
  explicit ServidorHttps(const std::string& host = "teste.quorvel.test", bool ca_estranha = false);
  ~ServidorHttps();
  ServidorHttps(const ServidorHttps&) = delete;
  ServidorHttps& operator=(const ServidorHttps&) = delete;

  std::uint16_t porta() const;
  const std::string& host() const;
  // https://host:porta
  std::string base() const;
  // Rota: decide a resposta de cada pedido (na ordem de chegada); padrão: 404.
  void rotear(std::function<RespostaRoteiro(const PedidoGravado&)> f);
  // O que fazer com cada conexão nova antes do aperto de mão TLS:
  // Normal; Travar (aceita o TCP e nunca faz o TLS); Derrubar/DerrubarNoTls (fecha na hora).
  void antes_do_tls(RespostaRoteiro::Modo m);
  std::vector<PedidoGravado> pedidos() const;
  // Nomes SNI recebidos nos apertos de mão TLS (vazio = cliente não mandou SNI).
  std::vector<std::string> sni() const;
  // Conexões TCP aceitas até agora (inclusive as que não chegaram a mandar pedido).
  unsigned conexoes() const;
  void limpar();

 struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::teste
