// Regras de navegação da visão web, sem GTK: origem do webmail, guarda e cargas de eventos.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::plataforma {

// Esquema em minúsculas ("" quando o texto não tem esquema).
std::string esquema_de(std::string_view url);

// Mesma origem (esquema, máquina, porta efetiva) que a URL do webmail.
bool mesma_origem(std::string_view url, std::string_view url_webmail);
bool mesma_origem(std::string_view url);

enum class Navegacao { Permitir, AbrirFora, Cancelar };
// blob, about e as páginas locais carregam; a origem do webmail carrega; http, https e mailto
// vão ao abridor; o resto é cancelado sem abrir nada.
Navegacao decidir_navegacao(std::string_view url);

// Ação de navegação de qualquer frame. O processo de UI não distingue o frame principal dos
// internos: com gesto do usuário (link seguido), endereço de fora vai ao abridor; sem gesto, a
// carga segue (Adiar) e se decide na resposta ou na falha, quando já se sabe se é o principal.
enum class AcaoNavegacao { Permitir, AbrirFora, Cancelar, Adiar };
AcaoNavegacao decidir_acao(std::string_view url, bool gesto);

// Resposta ou falha de uma carga adiada: só o frame principal manda o endereço ao abridor.
// Nulo quando a URL é permitida (a carga segue normalmente).
std::optional<Navegacao> decidir_fim_de_carga(std::string_view url, bool quadro_principal);

// Só http, https e mailto podem sair para o programa padrão.
bool pode_abrir_fora(std::string_view url);

// "window.__QV_MAIL__ = " + URL em JSON + ";"
std::string script_inicial(std::string_view url_webmail);

// Carga de "baixado": {"caminho", "nome", "ok"} (chaves em ordem crescente).
nlohmann::json carga_baixado(bool ok, const std::string& caminho);

// Nome sugerido de um destino proposto: o último componente, ou "arquivo".
std::string nome_sugerido(std::string_view destino);

}  // namespace qv::plataforma
