// Roda uma corrotina nos trabalhadores e espera o resultado (o teste bloqueia no future).
#pragma once

#include <optional>
#include <type_traits>

#include "lib/execucao.hpp"

namespace qv::teste {

// Funciona também com Resultado<T>, que não tem construtor padrão (co_spawn o exige).
template <class T>
T rodar(Tarefa<T> t) {
  iniciar_trabalhadores();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(contexto_trabalho(), std::move(t), asio::use_future).get();
  } else {
    auto embrulho = [](Tarefa<T> t) -> Tarefa<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*asio::co_spawn(contexto_trabalho(), embrulho(std::move(t)), asio::use_future).get());
  }
}

}  // namespace qv::teste
