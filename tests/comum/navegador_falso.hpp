// "Navegador" dos testes: um manipulador de http/https registrado por mimeapps.list em pastas XDG
// próprias do processo; o abridor do GIO o lança e ele só anota a URL recebida. O teste lê a URL
// e fala com o ouvinte local por conexões TCP cruas.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::teste {

// Pastas XDG novas para este processo; chame antes de qualquer uso do GIO (ele guarda o valor).
void xdg_proprio();

class NavegadorFalso {
 public:
  NavegadorFalso();
  // Próxima URL aberta (espera até o limite).
  std::optional<std::string> proxima_url(std::chrono::milliseconds limite = std::chrono::seconds(10));

 private:
  std::string arquivo_;
  std::size_t lidas_ = 0;
};

// Conexão TCP crua com 127.0.0.1:porta (-1 em falha).
int conectar_local(std::uint16_t porta);
// Manda os bytes e lê até o outro lado fechar; devolve o que chegou (vazio se fechou calado).
std::string trocar(int fd, const std::string& bytes);
// Conecta, manda, lê até fechar, fecha.
std::string pedir_local(std::uint16_t porta, const std::string& bytes);
// A porta aceita conexões?
bool aceita_local(std::uint16_t porta);

}  // namespace qv::teste
