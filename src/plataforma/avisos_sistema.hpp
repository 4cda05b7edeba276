// Notificações do sistema (libnotify) e o contador no lançador (sinal Update de
// com.canonical.Unity.LauncherEntry, com o método Query). Só no thread principal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/erro.hpp"
#include "lib/shell.hpp"

namespace qv::plataforma {

// Mostra a notificação. O corpo é escapado quando o servidor entende marcação no corpo;
// com som, a dica sound-name "message-new-email".
Vazio mostrar_notificacao(const Shell::Notificacao& n);
// Publica o contador (nada = escondido) para o .desktop do app.
Vazio publicar_contador(std::optional<std::uint64_t> n);

}  // namespace qv::plataforma
