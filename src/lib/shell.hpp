// O que o núcleo pede da área de trabalho; src/plataforma implementa.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/erro.hpp"

namespace qv {

class Shell {
 public:
  virtual ~Shell() = default;
  // Evento para todos os ouvintes da página da janela "main" (só no thread principal).
  virtual void emitir(const std::string& evento, const nlohmann::json& carga) = 0;
  // Abre uma URL no programa padrão do sistema (nunca por um shell).
  virtual Vazio abrir_fora(const std::string& url) = 0;
  // Mostra o arquivo no gerenciador de arquivos.
  virtual Vazio revelar(const std::string& caminho) = 0;
  // A janela "main" está visível e com foco.
  virtual bool janela_visivel_e_focada() = 0;
  // Notificação do sistema (de qualquer thread; a plataforma mostra no principal).
  struct Notificacao {
    std::string titulo;
    std::string corpo;
    bool som = false;
  };
  virtual Vazio notificar(const Notificacao&) { return Erro::msg("notificações indisponíveis"); }
  // Contador no lançador pela janela "main" (nada = tira). Sem a janela: falha e nada muda.
  virtual Vazio definir_contador(std::optional<std::uint64_t>) { return Erro::msg("contador indisponível"); }
  // Reinicia o app com o lançador dado (de qualquer thread). No app real só volta em falha.
  virtual Vazio reiniciar(const std::string& lancador) {
    (void)lancador;
    return Erro::msg("Reinício indisponível.");
  }
};

// A área de trabalho do processo (nula até a plataforma definir; nula nos testes do núcleo).
Shell* shell();
void definir_shell(Shell* s);

}  // namespace qv
