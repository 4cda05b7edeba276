// Tarefas de fundo do app: começam no gancho de inicialização e param na saída.
#pragma once

#include <memory>

#include "lib/estado.hpp"

namespace qv::plataforma {

// Verificador de e-mails novos e supervisor de push, nesta ordem.
void iniciar_fundo(std::shared_ptr<Estado> e);
// Na saída: cancela as esperas; nada novo começa.
void parar_fundo();
// Só em builds de teste: QV_TESTE_AMBIENTE=arquivo.json troca servidor JMAP, origem do webmail
// e prazos do ambiente. Nas de produção não faz nada.
void ambiente_de_teste();

}  // namespace qv::plataforma
