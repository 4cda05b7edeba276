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
  // Há um StatusNotifierWatcher com um hospedeiro registrado (alguém mostra o ícone e o menu).
  virtual bool tem_observador() const = 0;
};

// Nada quando não há barramento de sessão ou o menu não pôde ser montado. O item leva o id do
// app como Id e IconName (o ícone instalado), e o pixmap para quem não acha o ícone no tema.
std::unique_ptr<Bandeja> criar_bandeja(const Icone& icone, AcoesBandeja acoes);

}  // namespace qv::plataforma
