// Leitura mínima de URLs absolutas com autoridade (esquema://usuario@maquina:porta/caminho?busca#frag).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct UrlSimples {
  std::string esquema;   // minúsculas
  std::string maquina;   // minúsculas
  std::string porta;     // "" quando ausente ou a padrão do esquema
  std::string caminho;   // começa com "/" (vazio vira "/")
  std::string busca;     // sem "?"
  std::string fragmento; // sem "#"
};

// Nada quando não é esquema://autoridade..., tem porta inválida ou máquina vazia.
std::optional<UrlSimples> ler_url_simples(std::string_view texto);

// Link mailto para um programa de fora: só os campos to, cc, bcc, subject, body e in-reply-to
// seguem (clientes de e-mail do Linux honram attach= e anexariam arquivos locais). O resto do
// link fica como está; um link que não é mailto volta igual.
std::string filtrar_mailto(const std::string& url);

}  // namespace qv
