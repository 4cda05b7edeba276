/*
 * Answers the page's requests about app state, preferences, signatures, links and downloaded
 * files. Commands that touch the configuration lock it first and reach it through sem_trava, and
 * the ones that change it write the file before letting go. Links and file paths are first brought
 * into a normal form and checked, and it is that checked form which goes to the Shell. Failures
 * come back as an Erro with a message for the user.
 */
#include "comandos/estado_cmds.hpp"

#include <glib.h>
#include <stdlib.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "comandos/provedores.hpp"
#include "contexto/url.hpp"
#include "lib/registros.hpp"
#include "lib/shell.hpp"
#include "lib/unicode.hpp"
#include "lib/validacao.hpp"
#include "qv/configuracao.hpp"
#include "sanitizar/sanitizar.hpp"


namespace qv {

namespace {

constexpr std::size_t MAX_ASSINATURA = 20000;

nlohmann::json json_prefs(const Prefs& p) {
  return {{"tema", p.tema},
          {"imagens", p.imagens},
          {"notificacoes", p.notificacoes},
          {"atualizar_sozinho", p.atualizar_sozinho},
          {"segundo_plano", p.segundo_plano},
          {"som", p.som}};
}

// A summary for the page: signature, user name and server settings stay out, and the signature is
// fetched by cmd_assinatura. Starting from array() makes an empty account list come out as [] and
// not null.
nlohmann::json json_resumos_contas(const std::vector<Conta>& contas) {
  auto lista = nlohmann::json::array();
  for (const auto& c : contas) {
    lista.push_back({{"id", c.id},
                     {"tipo", c.tipo == TipoConta::Quorvel ? "quorvel" : "imap"},
                     {"email", c.email},
                     {"nome", c.nome},
                     {"principal", c.principal},
                     {"provedor", c.provedor}});
  }
  return lista;
}

// Caminho canônico (links, "." e ".." resolvidos; precisa existir).
std::optional<std::string> canonico(const std::string& p) {
  // A NUL inside the string would make realpath, which reads a C string, check a shorter path than
  // the one given.
  if (p.empty() || p.find('\0') != std::string::npos) return std::nullopt;
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// O caminho está dentro da pasta (ou é ela), comparando componente a componente.
bool dentro_de(const std::string& caminho, const std::string& pasta) {
  std::filesystem::path c(caminho), d(pasta);
  auto ic = c.begin();
  for (auto id = d.begin(); id != d.end(); ++id, ++ic) {
    if (id->empty()) continue;  // barra final
    if (ic == c.end() || *ic != *id) return false;
  }
  return true;
}

std::string sem_quebras(std::string s) {
  std::string r;
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') r += c;
  }
  return r;
}

bool tem_controle(std::string_view s) {
  for (char c : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as below 0x20;
    // the cast prevents that.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

Resultado<nlohmann::json> cmd_estado(Estado& e) {
  // Held to the end, so accounts and preferences come from the same moment. The reference from
  // sem_trava may be used just while this lock lives.
  auto trava = e.config.travar();
  const Config& cfg_ = e.config.sem_trava();
  nlohmann::json j;
  j["versao"] = cfg::VERSAO;
  j["contas"] = json_resumos_contas(cfg_.contas);
  j["prefs"] = json_prefs(cfg_.prefs);
  j["provedores"] = json_provedores();
  j["oauth"] = {{"google", oauth_disponivel("google")}, {"microsoft", oauth_disponivel("microsoft")}};
  j["so"] = cfg::NOME_SO;
  // The explicit return type is needed because one branch gives null and the other the version
  // text.
  j["atualizacao"] = e.atualizacao_pendente.com([](const std::optional<AtualizacaoBaixada>& a) -> nlohmann::json {
    if (!a) return nullptr;
    return a->versao;
  });
  return j;
}

Resultado<nlohmann::json> cmd_prefs_salvar(Estado& e, const Prefs& p) {
  auto trava = e.config.travar();
  bool tema_ok = p.tema == "auto" || p.tema == "claro" || p.tema == "escuro";
  bool imagens_ok = p.imagens == "perguntar" || p.imagens == "sempre";
  // Refused before anything is assigned, so an unknown theme or image choice leaves both memory
  // and file as they were.
  if (!tema_ok || !imagens_ok) return Erro::msg("Preferência inválida.");
  Config& c = e.config.sem_trava();
  c.prefs = p;
  auto gravado = salvar_config(c, e.caminho_config);
  if (!gravado.ok()) return gravado.erro();
  return nlohmann::json(nullptr);
}

Resultado<nlohmann::json> cmd_assinatura(Estado& e, const std::string& id) {
  auto c = conta_por_id(e, id);
  if (!c.ok()) return c.erro();
  return nlohmann::json(c->assinatura);
}

Resultado<nlohmann::json> cmd_assinatura_salvar(Estado& e, const std::string& id, const std::string& html) {
  // Sanitiza, corta em 20000 caracteres e sanitiza de novo: o corte não deixa marcação partida.
  std::string limpo = sanitizar_html(html, true).html;
  limpo = sanitizar_html(cortar_escalares(limpo, MAX_ASSINATURA), true).html;
  auto trava = e.config.travar();
  Config& c = e.config.sem_trava();
  // Conta desconhecida: nada muda e o arquivo não é regravado.
  auto conta = buscar_conta(c.contas, id);
  if (!conta.ok()) return conta.erro();
  // conta points into the locked configuration, so this changes the stored account itself and must
  // happen while trava is held.
  conta.valor()->assinatura = std::move(limpo);
  auto gravado = salvar_config(c, e.caminho_config);
  if (!gravado.ok()) return gravado.erro();
  return nlohmann::json(nullptr);
}

// Returns the address rebuilt from its parsed form, not the text received. Accepted schemes are
// http, https and mailto; the web ones also need a host.
Resultado<std::string> link_para_abrir(const std::string& url) {
  // Breaks and tabs go first, so the scheme is judged on the joined text: "java\nscript:x" becomes
  // "javascript:x" and is refused below. Control characters that remain make the link invalid.
  std::string t = sem_quebras(std::string(aparar(url)));
  if (t.empty() || tem_controle(t)) return Erro::msg("Link inválido.");
  GError* err = nullptr;
  GUri* u = g_uri_parse(t.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), &err);
  if (!u) {
    g_clear_error(&err);
    return Erro::msg("Link inválido.");
  }
  // Copied into a string because it is still needed after u is released. host stays a pointer
  // owned by u, so it must be tested before g_uri_unref.
  std::string esquema = minusculas_ascii(g_uri_get_scheme(u));
  const char* host = g_uri_get_host(u);
  bool web = esquema == "http" || esquema == "https";
  if (!web && esquema != "mailto") {
    g_uri_unref(u);
    return Erro::msg("Este tipo de link não é aberto pelo app.");
  }
  if (web && (!host || !*host)) {
    g_uri_unref(u);
    return Erro::msg("Link inválido.");
  }
  gchar* s = g_uri_to_string(u);
  std::string normal = s ? s : "";
  g_free(s);
  g_uri_unref(u);
  if (normal.empty()) return Erro::msg("Link inválido.");
  if (esquema == "mailto") normal = filtrar_mailto(normal);
  return normal;
}

Resultado<nlohmann::json> cmd_abrir_link(const std::string& url) {
  auto link = link_para_abrir(url);
  if (!link.ok()) return link.erro();
  Shell* s = shell();
  // A missing Shell and a failed opening give the same message.
  if (!s || !s->abrir_fora(link.valor()).ok()) return Erro::msg("Não foi possível abrir o navegador.");
  return nlohmann::json(nullptr);
}

// Relative paths are not accepted from either source; with no absolute one the result is empty,
// which cmd_revelar reports as a missing folder.
std::string pasta_downloads_usuario() {
  // A mesma pasta em que a plataforma grava os downloads.
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); d && d[0] == '/') return d;
  const char* home = g_get_home_dir();
  if (home && home[0] == '/') return std::string(home) + "/Downloads";
  return {};
}

Resultado<nlohmann::json> cmd_revelar(const std::string& caminho) {
  std::string pasta = pasta_downloads_usuario();
  if (pasta.empty()) return Erro::msg("Pasta Downloads não encontrada.");
  auto arquivo = canonico(caminho);
  if (!arquivo) return Erro::msg("Arquivo não encontrado.");
  auto downloads = canonico(pasta);
  if (!downloads) return Erro::msg("Pasta Downloads não encontrada.");
  // Both sides have their links resolved by now, so a link inside Downloads that leads to
  // /etc/hosts is compared as /etc/hosts and refused. The Downloads folder itself passes.
  if (!dentro_de(*arquivo, *downloads)) return Erro::msg("Só arquivos da pasta Downloads.");
  // Revela exatamente o caminho verificado.
  Shell* s = shell();
  if (!s || !s->revelar(*arquivo).ok()) return Erro::msg("Não foi possível mostrar o arquivo.");
  return nlohmann::json(nullptr);
}

}  // namespace qv
