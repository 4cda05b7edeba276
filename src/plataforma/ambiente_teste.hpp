// Gancho só de compilações de teste: o ambiente de rede do back end lido de um arquivo JSON.
#pragma once

namespace qv::plataforma {

// Com QV_TESTE_AMBIENTE=arquivo.json (só em builds de teste): servidor_jmap, ca_pem_arquivo
// (somada às raízes embutidas), resolver {máquina: IP} e portas {máquina: porta}. Sem efeito
// nas versões de produção. Chamar antes de qualquer uso da rede.
void ambiente_de_teste();

}  // namespace qv::plataforma
