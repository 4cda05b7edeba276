// Implementação dos modelos de execucao.hpp.
#pragma once

namespace qv {

template <class T>
Tarefa<T> bloqueante(std::function<T()> f) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(pool_bloqueante(), asio::use_awaitable));
  T v = f();
  co_await asio::post(asio::bind_executor(ex, asio::use_awaitable));
  co_return v;
}

template <class T>
Tarefa<T> no_principal_aguardar(std::function<T()> f) {
  auto ex = co_await asio::this_coro::executor;
  using Canal = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  auto canal = std::make_shared<Canal>(ex, 1);
  no_principal([canal, f = std::move(f)]() mutable { canal->try_send(boost::system::error_code{}, f()); });
  co_return co_await canal->async_receive(asio::use_awaitable);
}

}  // namespace qv
