/*
 * Turns an Erro value into the forms its callers need: the sentence shown to the user, a debug
 * rendering for logs, a JSON string for a command failure and a boxed exception. The JSON and
 * boxed forms both take their text from exibir_erro, so wording changes there reach them too. The
 * remaining functions build Erro values from fixed messages or from an HTTP status.
 */
#include "lib/erro.hpp"

namespace qv {

std::string exibir_erro(const Erro& e) {
  switch (e.tipo()) {
    case Erro::Tipo::Msg:
      return e.texto();
    case Erro::Tipo::Rede:
      return "Sem conexão com o servidor de e-mail. Confira a internet.";
    case Erro::Tipo::Servidor:
      return "O servidor de e-mail respondeu com erro (" + std::to_string(e.status()) + ").";
    case Erro::Tipo::Credencial:
      return "E-mail ou senha incorretos.";
  }
  return {};
}

namespace {
// Texto entre aspas com escapes, como na forma de depuração.
std::string citado(const std::string& s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          r += "\\u{";
          if (c >= 0x10) r += hex[c >> 4];
          r += hex[c & 15];
          r += "}";
        } else {
          r += static_cast<char>(c);
        }
    }
  }
  return r + "\"";
}
}  // namespace

std::string depurar_erro(const Erro& e, bool alternada) {
  auto com = [&](const char* nome, const std::string& carga) {
    if (alternada) return std::string(nome) + "(\n    " + carga + ",\n)";
    return std::string(nome) + "(" + carga + ")";
  };
  switch (e.tipo()) {
    case Erro::Tipo::Msg:
      return com("Msg", citado(e.texto()));
    case Erro::Tipo::Rede:
      return "Rede";
    case Erro::Tipo::Servidor:
      return com("Servidor", std::to_string(e.status()));
    case Erro::Tipo::Credencial:
      return "Credencial";
  }
  return {};
}

nlohmann::json erro_para_ipc(const Erro& e) { return nlohmann::json(exibir_erro(e)); }

Erro erro_io() { return Erro::msg("Falha de leitura ou gravação no computador."); }
Erro erro_cofre() { return Erro::msg("Não foi possível usar o cofre de senhas do sistema."); }
Erro erro_cache() { return Erro::msg("Falha no armazenamento local do app."); }

Erro erro_http(std::optional<std::uint16_t> status) {
  if (!status) return Erro::rede();
  if (*status == 401) return Erro::credencial();
  return Erro::servidor(*status);
}

// The text is built from erro_, not from the moved-from parameter. This relies on erro_ being
// declared before exibido_, since members initialize in declaration order.
ErroEmCaixa::ErroEmCaixa(Erro e) : erro_(std::move(e)), exibido_(exibir_erro(erro_)) {}
std::unique_ptr<ErroEmCaixa> erro_em_caixa(Erro e) { return std::make_unique<ErroEmCaixa>(std::move(e)); }

}  // namespace qv
