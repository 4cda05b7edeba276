// Implementação dos modelos de execucao.hpp.
#pragma once

#include <exception>
#include <thread>
#include <type_traits>

namespace qv {

namespace detalhe {

// Entrega de um valor calculado fora (pool, thread próprio, laço principal) a quem espera:
// sempre por post ao executor de quem espera, com a exceção de f quando houve. Cancelável:
// cancelar entrega operation_aborted na hora e o valor que chegar depois é descartado.
// A verificação de cancelamento do co_await é só na entrada: a volta não lança por ela.
template <class T>
using Valor = std::conditional_t<std::is_void_v<T>, Vazio, T>;
template <class T>
using Entregar = std::function<void(std::exception_ptr, std::optional<Valor<T>>)>;

template <class T>
asio::awaitable<std::optional<Valor<T>>> esperar_entrega(bool cancelavel, std::function<void(Entregar<T>)> iniciar) {
  using U = Valor<T>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<U>)>(
      [](auto h, bool cancelavel, std::function<void(Entregar<T>)> iniciar) {
        using H = decltype(h);
        struct Pendente {
          std::mutex m;
          std::optional<H> h;
          asio::cancellation_slot slot;
          asio::any_io_executor ex;
        };
        auto p = std::make_shared<Pendente>();
        p->ex = asio::prefer(asio::get_associated_executor(h, contexto_trabalho().get_executor()),
                             asio::execution::outstanding_work.tracked);
        if (cancelavel) p->slot = asio::get_associated_cancellation_slot(h);
        p->h.emplace(std::move(h));
        Entregar<T> entregar = [p](std::exception_ptr e, std::optional<U> v) {
          std::optional<H> h;
          {
            std::lock_guard<std::mutex> g(p->m);
            if (!p->h) return;  // já entregue (ou cancelado): o valor tardio é descartado
            h.emplace(std::move(*p->h));
            p->h.reset();
          }
          asio::post(p->ex, [p, h = std::move(*h), e, v = std::move(v)]() mutable {
            // No executor de quem espera, antes de ele seguir: o slot volta a ser dele.
            if (p->slot.is_connected()) p->slot.clear();
            std::move(h)(e, std::move(v));
          });
        };
        if (p->slot.is_connected()) {
          p->slot.assign([entregar](asio::cancellation_type) {
            entregar(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                     std::nullopt);
          });
        }
        iniciar(std::move(entregar));
      },
      asio::use_awaitable, cancelavel, std::move(iniciar));
}

// Roda f e entrega o valor ou a exceção.
template <class T>
void rodar_e_entregar(const std::function<T()>& f, const Entregar<T>& entregar) {
  std::exception_ptr e;
  std::optional<Valor<T>> v;
  try {
    if constexpr (std::is_void_v<T>) {
      f();
      v.emplace();
    } else {
      v.emplace(f());
    }
  } catch (...) {
    e = std::current_exception();
  }
  entregar(e, std::move(v));
}

template <class T>
Tarefa<T> desembrulhar(asio::awaitable<std::optional<Valor<T>>> espera) {
  auto v = co_await std::move(espera);
  if constexpr (!std::is_void_v<T>) co_return std::move(*v);
}

}  // namespace detalhe

template <class T>
Tarefa<T> bloqueante(std::function<T()> f) {
  // Não cancelável: f pode usar o que é de quem chamou, então a espera dura até ela terminar.
  std::function<void(detalhe::Entregar<T>)> iniciar = [f = std::move(f)](detalhe::Entregar<T> entregar) mutable {
    asio::post(pool_bloqueante(), [f = std::move(f), entregar = std::move(entregar)] {
      detalhe::rodar_e_entregar<T>(f, entregar);
    });
  };
  return detalhe::desembrulhar<T>(detalhe::esperar_entrega<T>(false, std::move(iniciar)));
}

template <class T>
Tarefa<T> em_thread_proprio(std::function<T()> f) {
  std::function<void(detalhe::Entregar<T>)> iniciar = [f = std::move(f)](detalhe::Entregar<T> entregar) mutable {
    try {
      std::thread([f = std::move(f), entregar] { detalhe::rodar_e_entregar<T>(f, entregar); }).detach();
    } catch (...) {
      entregar(std::current_exception(), std::nullopt);
    }
  };
  return detalhe::desembrulhar<T>(detalhe::esperar_entrega<T>(true, std::move(iniciar)));
}

template <class T>
Tarefa<T> no_principal_aguardar(std::function<T()> f) {
  std::function<void(detalhe::Entregar<T>)> iniciar = [f = std::move(f)](detalhe::Entregar<T> entregar) mutable {
    no_principal([f = std::move(f), entregar = std::move(entregar)] { detalhe::rodar_e_entregar<T>(f, entregar); });
  };
  return detalhe::desembrulhar<T>(detalhe::esperar_entrega<T>(true, std::move(iniciar)));
}

namespace detalhe {

// Manipulador de conclusão guardado sem o tipo (só mover e chamar uma vez). Não usa o
// any_completion_handler do Boost 1.81: a atribuição por movimento dele entra em recursão
// infinita e ele pendura um estado de cancelamento próprio no slot de quem espera.
class ManipuladorMovel {
 public:
  ManipuladorMovel() = default;
  template <class H>
  explicit ManipuladorMovel(H&& h) : p_(std::make_unique<Modelo<std::decay_t<H>>>(std::forward<H>(h))) {}
  void operator()(boost::system::error_code ec) {
    auto p = std::move(p_);
    if (p) p->chamar(ec);
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void chamar(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct Modelo final : Base {
    explicit Modelo(H&& h) : h(std::move(h)) {}
    void chamar(boost::system::error_code ec) override { std::move(h)(ec); }
    H h;
  };
  std::unique_ptr<Base> p_;
};

// Estado de um prazo: o timer, o sinal que cancela a operação e as marcas; tudo só é tocado
// no strand do prazo.
struct EstadoPrazo {
  EstadoPrazo(asio::any_io_executor ex, std::function<void()> f) : timer(std::move(ex)), ao_estourar(std::move(f)) {}
  asio::steady_timer timer;
  asio::cancellation_signal sinal;
  std::function<void()> ao_estourar;
  bool terminou = false;
  bool venceu = false;
};

// A operação, marcando o fim ainda no strand: a volta do co_spawn pode passar por um post, e o
// timer vencido que estiver na fila não age depois disso.
template <class T>
Tarefa<std::optional<Resultado<T>>> marcando_fim(std::shared_ptr<EstadoPrazo> st, Tarefa<Resultado<T>> op) {
  std::optional<Resultado<T>> r;
  try {
    r.emplace(co_await std::move(op));
  } catch (...) {
  }
  st->terminou = true;
  st->timer.cancel();
  co_return r;
}

// Roda no strand do prazo: arma o timer, corre a operação e, ao fim, desarma. 'ao_estourar' só
// roda se o timer vencer com a operação ainda correndo (a marca 'terminou' é vista no strand).
// O cancelamento de quem chama chega aqui também no strand e segue para a operação.
// Uma operação que lança vira Rede. Devolve optional porque co_spawn exige um resultado
// construível por padrão.
template <class T>
Tarefa<std::optional<Resultado<T>>> correr_com_timer(std::chrono::steady_clock::duration prazo,
                                                     Tarefa<Resultado<T>> op, std::function<void()> ao_estourar) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<EstadoPrazo>(ex, std::move(ao_estourar));
  st->timer.expires_after(prazo);
  st->timer.async_wait(asio::bind_executor(ex, [st](boost::system::error_code ec) {
    if (ec || st->terminou) return;
    st->venceu = true;
    if (st->ao_estourar) st->ao_estourar();
    st->sinal.emit(asio::cancellation_type::all);
  }));
  auto cs = co_await asio::this_coro::cancellation_state;
  auto externo = cs.slot();
  if (externo.is_connected()) {
    externo.assign([st](asio::cancellation_type t) {
      if (!st->terminou) st->sinal.emit(t);
    });
  }
  std::optional<Resultado<T>> r;
  try {
    r = co_await asio::co_spawn(ex, marcando_fim<T>(st, std::move(op)),
                                asio::bind_cancellation_slot(st->sinal.slot(), asio::use_awaitable));
  } catch (...) {
  }
  st->terminou = true;
  if (externo.is_connected()) externo.clear();
  if (!r || st->venceu) r.emplace(Erro::rede());
  co_return r;
}

}  // namespace detalhe

template <class T>
Tarefa<Resultado<T>> com_prazo(std::chrono::steady_clock::duration prazo, Tarefa<Resultado<T>> op,
                               std::function<void()> ao_estourar) {
  // Já num strand (um prazo dentro de outro): a operação corre nele, sem strand novo.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::any_io_executor strand = ex;
  if (!ex.target<asio::strand<asio::any_io_executor>>()) strand = asio::make_strand(ex);
  std::optional<Resultado<T>> r;
  auto corrida = detalhe::correr_com_timer<T>(prazo, std::move(op), std::move(ao_estourar));
  try {
    r = co_await asio::co_spawn(strand, std::move(corrida), asio::use_awaitable);
  } catch (...) {
    // Nenhuma exceção sai daqui: uma operação que lançou conta como falha de rede.
  }
  if (!r) co_return Erro::rede();
  co_return std::move(*r);
}

template <class T>
Tarefa<Resultado<T>> com_prazo(std::chrono::steady_clock::duration prazo, Tarefa<Resultado<T>> op) {
  return com_prazo<T>(prazo, std::move(op), std::function<void()>{});
}

// O pedido só marca o estado da tarefa (filtro de saída vazio): nenhuma operação em curso é
// cancelada, e um co_await não lança por ele.
template <class F>
void Cancelamento::lancar(F&& fabrica) {
  auto alvo = registrar();
  auto corpo = [alvo, f = std::forward<F>(fabrica)]() mutable -> Tarefa<void> {
    auto nada = [](asio::cancellation_type) { return asio::cancellation_type::none; };
    co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation(), nada);
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await f();
  };
  asio::co_spawn(alvo->strand, std::move(corpo), asio::bind_cancellation_slot(alvo->sinal.slot(), asio::detached));
  if (cancelado()) emitir(alvo);
}

}  // namespace qv
