// Notificações do sistema (org.freedesktop.Notifications, chamadas assíncronas) e o contador
// no lançador (sinal Update de com.canonical.Unity.LauncherEntry, com o método Query).
// Só no thread principal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lib/erro.hpp"
#include "lib/shell.hpp"

namespace qv::plataforma {

// Pergunta as capacidades do servidor de notificações uma vez (no início, sem esperar).
void preparar_notificacoes();
// Manda a notificação sem esperar o servidor (antes de saber as capacidades, ela aguarda).
// O corpo é escapado quando o servidor entende marcação no corpo; com som, a dica sound-name
// "message-new-email". Sempre as dicas desktop-entry (o id do app) e category "email.arrived",
// e a ação padrão (o clique na notificação).
Vazio mostrar_notificacao(const Shell::Notificacao& n);
// O que o clique numa notificação nossa faz (a ação padrão); chamado no thread principal.
void ao_clicar_notificacao(std::function<void()> f);
// Publica o contador (nada = escondido) para o .desktop do app.
Vazio publicar_contador(std::optional<std::uint64_t> n);

}  // namespace qv::plataforma
