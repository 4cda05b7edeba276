// Implementação dos modelos de execucao.hpp.
#pragma once

#include <type_traits>

namespace qv {

template <class T>
Tarefa<T> bloqueante(std::function<T()> f) {
  auto ex = co_await asio::this_coro::executor;
  // Um post ligado a outro executor muda a corrotina de thread; o segundo a traz de volta.
  auto ida = asio::bind_executor(pool_bloqueante(), asio::use_awaitable);
  auto volta = asio::bind_executor(ex, asio::use_awaitable);
  co_await asio::post(ida);
  if constexpr (std::is_void_v<T>) {
    f();
    co_await asio::post(volta);
  } else {
    T v = f();
    co_await asio::post(volta);
    co_return v;
  }
}

template <class T>
Tarefa<T> no_principal_aguardar(std::function<T()> f) {
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<T>) {
    using Canal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto canal = std::make_shared<Canal>(ex, 1);
    no_principal([canal, f = std::move(f)]() mutable {
      f();
      canal->try_send(boost::system::error_code{});
    });
    co_await canal->async_receive(asio::use_awaitable);
  } else {
    using Canal = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
    auto canal = std::make_shared<Canal>(ex, 1);
    no_principal([canal, f = std::move(f)]() mutable { canal->try_send(boost::system::error_code{}, f()); });
    co_return co_await canal->async_receive(asio::use_awaitable);
  }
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

// Uma operação que lança vira Rede (e conta como terminada, não espera o timer).
template <class T>
Tarefa<Resultado<T>> sem_excecao(Tarefa<Resultado<T>> op) {
  try {
    co_return co_await std::move(op);
  } catch (...) {
  }
  co_return Erro::rede();
}

// Devolve optional porque co_spawn exige um resultado construível por padrão.
template <class T>
Tarefa<std::optional<Resultado<T>>> corrida_com_prazo(std::chrono::steady_clock::duration prazo,
                                                      Tarefa<Resultado<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, prazo);
  auto r = co_await (sem_excecao<T>(std::move(op)) || t.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::optional<Resultado<T>>(std::move(std::get<0>(r)));
  co_return std::optional<Resultado<T>>(Erro::rede());
}

}  // namespace detalhe

template <class T>
Tarefa<Resultado<T>> com_prazo(std::chrono::steady_clock::duration prazo, Tarefa<Resultado<T>> op) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Resultado<T>> r;
  auto strand = asio::make_strand(ex);
  auto corrida = detalhe::corrida_com_prazo<T>(prazo, std::move(op));
  try {
    r = co_await asio::co_spawn(strand, std::move(corrida), asio::use_awaitable);
  } catch (...) {
    // Nenhuma exceção sai daqui: uma operação que lançou conta como falha de rede.
  }
  if (!r) co_return Erro::rede();
  co_return std::move(*r);
}

}  // namespace qv
