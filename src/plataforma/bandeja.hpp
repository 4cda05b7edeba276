// Ícone da bandeja: StatusNotifierItem sobre GDBus, menu por libdbusmenu-glib.
#pragma once

#include <functional>
#include <memory>

#include "contexto/contexto.hpp"

namespace qv::plataforma {

struct AcoesBandeja {
  std::function<void()> clique;  // clique esquerdo (Activate)
  std::function<void(const std::string& id)> menu;  // "abrir", "escrever", "sair"
};

class Bandeja {
 public:
  virtual ~Bandeja() = default;
  // Há um StatusNotifierWatcher no barramento (alguém mostra o ícone e o menu).
  virtual bool tem_observador() const = 0;
};

// Nada quando não há barramento de sessão ou o menu não pôde ser montado.
std::unique_ptr<Bandeja> criar_bandeja(const Icone& icone, AcoesBandeja acoes);

}  // namespace qv::plataforma
