/*
 * Decides whether a window, showing a given frame address, may use a command or shell service. The
 * two public checks share one judgement, which reads the process context: denied keys first, then
 * the grants listed for the key. A grant applies when both the page's origin and the window label
 * fit it, and one fitting grant is enough. Whatever isn't granted is refused.
 */
#include "contexto/acesso.hpp"

#include "contexto/contexto.hpp"
#include "contexto/url.hpp"

namespace qv {

namespace {

// Curinga do shell: "*" casa qualquer sequência, "?" um caractere.
bool casa(std::string_view p, std::string_view s) {
  // Recursive match over the whole text. For "ma*" and "main", "m" and "a" are consumed, then the
  // star tries each tail of "in" until the empty one matches the empty pattern.
  if (p.empty()) return s.empty();
  if (p.front() == '*') {
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (casa(p.substr(1), s.substr(i))) return true;
    }
    return false;
  }
  if (s.empty()) return false;
  if (p.front() != '?' && p.front() != s.front()) return false;
  return casa(p.substr(1), s.substr(1));
}

bool casa_algum(const std::vector<std::string>& padroes, std::string_view rotulo) {
  for (const auto& p : padroes) {
    if (casa(p, rotulo)) return true;
  }
  return false;
}

Vazio julgar(std::string_view janela, std::string_view uri, std::string_view chave) {
  const ContextoApp& ctx = contexto_app();
  Erro recusa = Erro::msg("Command " + std::string(chave) + " not allowed by ACL");
  // A denied key is refused before the grants are looked at, so no grant can override it.
  if (ctx.negados.count(std::string(chave))) return recusa;
  auto it = ctx.politica.find(std::string(chave));
  if (it == ctx.politica.end()) return recusa;
  bool local = e_pagina_local(uri);
  for (const Concessao& c : it->second) {
    // Local and remote grants exclude each other: a local page never passes through a remote
    // grant, and a remote grant without a pattern matches nothing.
    bool contexto_ok = c.contexto == Concessao::Contexto::Local ? local : (!local && c.padrao && c.padrao->aceita(uri));
    if (!contexto_ok) continue;
    // O rótulo da visão é o da janela (uma visão por janela).
    if (casa_algum(c.webviews, janela) || casa_algum(c.janelas, janela)) return {};
  }
  return recusa;
}

}  // namespace

bool e_pagina_local(std::string_view uri) {
  auto u = ler_url_simples(uri);
  if (!u || u->esquema != ESQUEMA_LOCAL || u->maquina != MAQUINA_LOCAL || !u->porta.empty()) return false;
  // Sem usuário na autoridade.
  auto aut = uri.substr(uri.find("//") + 2);
  aut = aut.substr(0, aut.find_first_of("/?#"));
  return aut.find('@') == std::string_view::npos;
}

Vazio verificar_comando(std::string_view janela, std::string_view uri_do_frame, std::string_view comando) {
  return julgar(janela, uri_do_frame, comando);
}

Vazio verificar_permissao(std::string_view janela, std::string_view uri_do_frame, std::string_view permissao) {
  return julgar(janela, uri_do_frame, permissao);
}

// Must build the same form as chave_comando in the context code, because the result is looked up
// as a key of that table.
std::string chave_servico(std::string_view servico, std::string_view comando) {
  return "plugin:" + std::string(servico) + "|" + std::string(comando);
}

}  // namespace qv
