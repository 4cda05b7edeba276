// Julgamento de uma chamada da ponte: rótulo da janela + URI do frame que chamou.
#pragma once

#include <string>
#include <string_view>

namespace qv::plataforma {

struct Julgamento {
  enum class Tipo { Servico, Comando, Recusa };
  Tipo tipo = Tipo::Recusa;
  std::string texto;  // texto da recusa
};

// "plugin:..." é serviço do shell (tabela de acesso); um dos 28 comandos passa pela tabela;
// qualquer outro nome segue ao despachante, que responde com o texto de não encontrado.
Julgamento julgar_chamada(std::string_view janela, std::string_view uri_do_frame, std::string_view comando);

}  // namespace qv::plataforma
