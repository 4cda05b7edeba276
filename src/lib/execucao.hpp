// Tempo de execução assíncrono: o io_context dos trabalhadores, o executor do laço GLib,
// o mutex assíncrono FIFO, o sinal de um só aviso e o prazo (op || timer).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "lib/erro.hpp"

// Cuidado com o g++ 12: um temporário de lambda com captura, ou de agregado feito com
// chaves, escrito direto numa expressão co_await é destruído duas vezes (dupla liberação).
// Dê nome antes:  auto f = [id] {...};  co_await bloqueante<T>(f);

namespace qv {

namespace asio = boost::asio;
template <class T>
using Tarefa = asio::awaitable<T>;

// Contexto de E/S dos trabalhadores (vários threads); criado no primeiro uso.
asio::io_context& contexto_trabalho();
// Inicia n threads que rodam contexto_trabalho() (idempotente).
void iniciar_trabalhadores(unsigned n = 0);
// Para e junta os threads (testes).
void parar_trabalhadores();

// Lança uma corrotina destacada nos trabalhadores.
template <class F>
void lancar(F&& fabrica) {
  asio::co_spawn(contexto_trabalho(), std::forward<F>(fabrica), asio::detached);
}

// Pedido de parada das tarefas que só leem (as de um documento que saiu da tela). Nada é
// cortado no meio de uma troca com o servidor: a tarefa pergunta tarefa_cancelada() nos pontos
// seguros (antes de começar, ao ganhar o slot IMAP) e desiste ali. Qualquer thread.
class Cancelamento {
 public:
  void cancelar();
  bool cancelado() const;
  // Lança a corrotina como lancar(), ligada a este pedido (também depois de cancelar: ela já
  // começa cancelada).
  template <class F>
  void lancar(F&& fabrica);

 private:
  // Cada tarefa roda num strand próprio, onde o sinal também é emitido (o sinal não é seguro
  // entre threads).
  struct Alvo {
    Alvo() : strand(asio::make_strand(contexto_trabalho())) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal sinal;
  };
  std::shared_ptr<Alvo> registrar();
  static void emitir(std::shared_ptr<Alvo> a);
  mutable std::mutex m_;
  bool cancelado_ = false;
  std::vector<std::weak_ptr<Alvo>> alvos_;
};
// Dentro de uma tarefa: o Cancelamento dela pediu a parada (ou o da tarefa mãe, 'mae', que um
// filho de co_spawn não herda; lido no mesmo strand).
Tarefa<bool> tarefa_cancelada(const asio::cancellation_state* mae = nullptr);
// Resposta de uma leitura que desistiu (ninguém mais a espera na tela).
inline constexpr const char* TEXTO_CANCELADA = "Pedido cancelado: a página foi trocada.";

// Executa f no laço principal (GLib) por uma fonte ociosa; nunca em linha.
void no_principal(std::function<void()> f);
// Aguarda, de uma corrotina, f() rodar no laço principal e devolve seu valor (ou relança,
// no executor de quem chamou, a exceção de f). Cancelar deixa de esperar; o valor tardio some.
template <class T>
Tarefa<T> no_principal_aguardar(std::function<T()> f);

// Pool de chamadas bloqueantes (libsecret, gravações grandes).
asio::thread_pool& pool_bloqueante();
// Roda f no pool bloqueante e volta ao executor de quem chamou, sempre, mesmo se f lança (a
// exceção é relançada lá) ou se um prazo vence no meio: a espera dura até f terminar.
template <class T>
Tarefa<T> bloqueante(std::function<T()> f);
// Roda f num thread próprio (chamadas que não se cancelam, como getaddrinfo). Cancelar (prazo)
// termina a espera na hora e descarta o valor tardio: f só pode usar o que é dela.
template <class T>
Tarefa<T> em_thread_proprio(std::function<T()> f);

// Mutex assíncrono FIFO (sobre concurrent_channel). A guarda libera ao sair do escopo.
class MutexAssincrono {
 public:
  MutexAssincrono();
  class Guarda {
   public:
    Guarda() = default;
    explicit Guarda(MutexAssincrono* m) : m_(m) {}
    Guarda(Guarda&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guarda& operator=(Guarda&& o) noexcept;
    ~Guarda() { liberar(); }
    void liberar();
    explicit operator bool() const { return m_ != nullptr; }

   private:
    MutexAssincrono* m_ = nullptr;
  };
  Tarefa<Guarda> travar();
  // Tenta sem esperar.
  std::optional<Guarda> tentar_travar();

 private:
  friend class Guarda;
  void destravar();
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Sinal com uma permissão guardada: sinalizar sem ninguém esperar faz a próxima espera
// terminar na hora; dois sinais seguidos contam como um. Uma espera cancelada (prazo que
// venceu) devolve a permissão que tenha recebido e termina com operation_aborted.
class AvisoUnico {
 public:
  AvisoUnico();
  void sinalizar();
  Tarefa<void> esperar();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Prazo: corre a operação contra um timer; vencido, a operação é cancelada. Esgotado -> Rede.
// Os dois correm num strand (o sinal de cancelamento não é seguro entre threads): o de quem
// chama, se já for um, senão um próprio.
// A operação precisa atender ao cancelamento (ops do asio atendem): o prazo só devolve
// quando o perdedor termina.
template <class T>
Tarefa<Resultado<T>> com_prazo(std::chrono::steady_clock::duration prazo, Tarefa<Resultado<T>> op);
// O mesmo, e 'ao_estourar' roda no strand do prazo quando ele vence, antes de a operação ser
// cancelada (fechar um socket, por exemplo); nunca roda se a operação terminou antes.
template <class T>
Tarefa<Resultado<T>> com_prazo(std::chrono::steady_clock::duration prazo, Tarefa<Resultado<T>> op,
                               std::function<void()> ao_estourar);

}  // namespace qv

#include "lib/execucao_impl.hpp"
