// Servidor HTTPS falso, no próprio processo (Boost.Beast), para os pontos do provedor:
// grava os pedidos e responde o que o teste roteirizar, inclusive travar e derrubar.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
  enum class Modo { Normal, Travar, Derrubar, DerrubarNoTls } modo = Modo::Normal;
  // Corpo enviado aos pedaços, com pausa entre eles (fluxos de push, blobs lentos).
  std::vector<std::string> pedacos;
  unsigned pausa_ms = 0;
};

class ServidorHttps {
 public:
  // Escuta em 127.0.0.1 numa porta livre, com certificado da CA de teste para 'host'.
  explicit ServidorHttps(const std::string& host = "teste.quorvel.test");
  ~ServidorHttps();
  std::uint16_t porta() const;
  const std::string& host() const;
  // https://host:porta
  std::string base() const;
  // Rota: decide a resposta de cada pedido (na ordem de chegada); padrão: 404.
  void rotear(std::function<RespostaRoteiro(const PedidoGravado&)> f);
  std::vector<PedidoGravado> pedidos() const;
  void limpar();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::teste
