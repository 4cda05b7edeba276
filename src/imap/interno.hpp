// Interno do módulo imap: o transporte da sessão e a troca de um comando.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "imap/imap.hpp"
#include "imap/protocolo.hpp"
#include "lib/tls.hpp"

namespace qv {

namespace imap {

// Respostas de um comando: as não marcadas que ele pediu, e a marcada que o encerrou.
struct Troca {
  std::vector<Resposta> dados;
  Resposta final;
};
// Quais respostas não marcadas o comando quer; as outras são descartadas.
using Filtro = std::function<bool(const Resposta&)>;
// Resposta a uma continuação ("+"): a linha a mandar (sem CRLF), ou falha.
using AoContinuar = std::function<Resultado<std::string>(const Resposta&)>;

bool quer_palavra(const Resposta& r, std::string_view palavra);

}  // namespace imap

struct SessaoImap::Impl {
  Impl(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> c);
  std::shared_ptr<asio::ssl::context> ctx;
  FluxoTls fluxo;
  imap::Enquadrador enq;
  std::uint64_t tags = 0;
  bool aberto = true;
  std::vector<char> buf;

  // Fecha o socket: o que estiver pendente falha e a sessão não serve mais.
  void fechar();
  Tarefa<Resultado<imap::Resposta>> ler();
  Tarefa<Vazio> escrever(std::string_view bytes);
  // "TAG cmd" e leitura até a resposta marcada. NO/BAD -> erro_imap com o código e o texto.
  // Exceção ou cancelamento no meio (prazo vencido) fecha o transporte e dá Rede: as respostas
  // que ficariam sem ler não passam para o próximo comando.
  Tarefa<Resultado<imap::Troca>> comando(std::string cmd, imap::Filtro quer = {}, imap::AoContinuar cont = {},
                                         bool sensivel = false,
                                         std::uint64_t limite_literal = 0);
  // APPEND: manda o comando com {n}, espera a continuação, manda os bytes.
  Tarefa<Resultado<imap::Troca>> anexar(std::string cmd_sem_literal, const std::string& bytes);
  // SELECT da pasta (citada); EXISTS na saída.
  Tarefa<Resultado<std::uint64_t>> selecionar(std::string_view pasta);

 private:
  Tarefa<Resultado<imap::Troca>> trocar(std::string cmd, imap::Filtro quer, imap::AoContinuar cont, bool sensivel,
                                        std::uint64_t limite_literal);
  Tarefa<Resultado<imap::Troca>> anexar_literal(std::string cmd_sem_literal, const std::string& bytes);
  Tarefa<Resultado<imap::Troca>> fechando_se_lancar(Tarefa<Resultado<imap::Troca>> t);
  Tarefa<Resultado<imap::Troca>> ler_ate(const std::string& tag, imap::Filtro quer, imap::AoContinuar cont);
};

namespace imap {

// Prazo de um passo da sessão: quando estoura, fecha o transporte (o que estiver pendente
// termina na hora, mesmo uma operação que não atende ao cancelamento), cancela o passo e dá
// Rede. Passo que termina antes do prazo nunca é fechado depois: o fechamento só roda no
// strand do prazo enquanto o passo ainda corre (e a sessão, portanto, ainda existe).
template <class T>
Tarefa<Resultado<T>> prazo_fechando(std::chrono::steady_clock::duration d, SessaoImap::Impl& im,
                                    Tarefa<Resultado<T>> op) {
  std::function<void()> fechar = [&im] { im.fechar(); };
  return qv::com_prazo<T>(d, std::move(op), std::move(fechar));
}

}  // namespace imap

}  // namespace qv
