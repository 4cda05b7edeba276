// Tipo de erro do back end e Resultado<T>: falhas são valores.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace qv {

class Erro {
 public:
  enum class Tipo { Msg, Rede, Servidor, Credencial };

  static Erro msg(std::string texto) { return Erro(Tipo::Msg, std::move(texto), 0); }
  static Erro rede() { return Erro(Tipo::Rede, {}, 0); }
  static Erro servidor(std::uint16_t status) { return Erro(Tipo::Servidor, {}, status); }
  static Erro credencial() { return Erro(Tipo::Credencial, {}, 0); }

  Tipo tipo() const { return tipo_; }
  bool e(Tipo t) const { return tipo_ == t; }
  // Texto de Msg (vazio nos outros tipos).
  const std::string& texto() const { return texto_; }
  // Status de Servidor (0 nos outros tipos).
  std::uint16_t status() const { return status_; }

  bool operator==(const Erro&) const = default;

 private:
  Erro(Tipo t, std::string s, std::uint16_t st) : tipo_(t), texto_(std::move(s)), status_(st) {}
  Tipo tipo_;
  std::string texto_;
  std::uint16_t status_;
};

// Texto que o usuário vê.
std::string exibir_erro(const Erro& e);
// Forma de depuração (logs); alternada = payload em linha própria, indentado.
std::string depurar_erro(const Erro& e, bool alternada = false);
// Valor de falha de um comando: string JSON com o texto exibido.
nlohmann::json erro_para_ipc(const Erro& e);

// Conversões fixas das bordas.
Erro erro_io();
Erro erro_cofre();
Erro erro_cache();
// Falha HTTP: 401 -> Credencial, outro status -> Servidor, sem status -> Rede.
Erro erro_http(std::optional<std::uint16_t> status);

// Erro genérico em caixa (para a falha do gancho de inicialização).
class ErroEmCaixa : public std::exception {
 public:
  explicit ErroEmCaixa(Erro e);
  const char* what() const noexcept override { return exibido_.c_str(); }
  const Erro& erro() const { return erro_; }
  std::string depuracao() const { return depurar_erro(erro_); }

 private:
  Erro erro_;
  std::string exibido_;
};
std::unique_ptr<ErroEmCaixa> erro_em_caixa(Erro e);

// Resultado<T>: o valor ou um Erro.
template <class T>
class [[nodiscard]] Resultado {
 public:
  Resultado(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Resultado(Erro e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& valor() & { return std::get<0>(v_); }
  const T& valor() const& { return std::get<0>(v_); }
  T&& valor() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Erro& erro() const& { return std::get<1>(v_); }
  Erro&& erro() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Erro> v_;
};

template <>
class [[nodiscard]] Resultado<void> {
 public:
  Resultado() = default;
  Resultado(Erro e) : e_(std::move(e)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Erro& erro() const& { return *e_; }
  Erro&& erro() && { return std::move(*e_); }

 private:
  std::optional<Erro> e_;
};

using Vazio = Resultado<void>;

}  // namespace qv

// Propaga o erro de uma expressão Resultado (uso em funções comuns).
#define QV_TENTAR(var, expr)                        \
  auto var##_r = (expr);                            \
  if (!var##_r.ok()) return std::move(var##_r).erro(); \
  auto var = std::move(var##_r).valor()
