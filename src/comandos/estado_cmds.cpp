#include "comandos/estado_cmds.hpp"

#include <glib.h>
#include <stdlib.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "comandos/provedores.hpp"
#include "lib/registros.hpp"
#include "lib/shell.hpp"
#include "lib/unicode.hpp"
#include "qv/configuracao.hpp"

#if __has_include("sanitizar/sanitizar.hpp") && defined(QV_COM_SANITIZAR)
#include "sanitizar/sanitizar.hpp"
#define QV_TEM_SANITIZAR 1
#endif

namespace qv {

namespace {

constexpr std::size_t MAX_ASSINATURA = 20000;

bool oauth_com_cliente(std::string_view nome) {
  if (nome == "google") return std::string_view(cfg::GOOGLE_CLIENT_ID).size() > 0;
  if (nome == "microsoft") return std::string_view(cfg::MICROSOFT_CLIENT_ID).size() > 0;
  return false;
}

nlohmann::json json_prefs(const Prefs& p) {
  return {{"tema", p.tema},
          {"imagens", p.imagens},
          {"notificacoes", p.notificacoes},
          {"atualizar_sozinho", p.atualizar_sozinho},
          {"segundo_plano", p.segundo_plano},
          {"som", p.som}};
}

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
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

Resultado<nlohmann::json> cmd_estado(Estado& e) {
  auto trava = e.config.travar();
  const Config& cfg_ = e.config.sem_trava();
  nlohmann::json j;
  j["versao"] = cfg::VERSAO;
  j["contas"] = json_resumos_contas(cfg_.contas);
  j["prefs"] = json_prefs(cfg_.prefs);
  j["provedores"] = json_provedores();
  j["oauth"] = {{"google", oauth_com_cliente("google")}, {"microsoft", oauth_com_cliente("microsoft")}};
  j["so"] = cfg::NOME_SO;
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
#ifdef QV_TEM_SANITIZAR
  // Sanitiza, corta em 20000 caracteres e sanitiza de novo: o corte não deixa marcação partida.
  std::string limpo = sanitizar_html(html, true);
  limpo = sanitizar_html(cortar_escalares(limpo, MAX_ASSINATURA), true);
  auto trava = e.config.travar();
  Config& c = e.config.sem_trava();
  auto conta = buscar_conta(c.contas, id);
  if (!conta.ok()) return conta.erro();
  conta.valor()->assinatura = std::move(limpo);
  auto gravado = salvar_config(c, e.caminho_config);
  if (!gravado.ok()) return gravado.erro();
  return nlohmann::json(nullptr);
#else
  (void)e;
  (void)id;
  (void)html;
  (void)MAX_ASSINATURA;
  return Erro::msg("Este recurso ainda não está disponível neste app.");
#endif
}

std::string filtrar_mailto(const std::string& url) {
  auto q = url.find('?');
  if (q == std::string::npos) return url;
  std::string base = url.substr(0, q);
  std::string busca = url.substr(q + 1);
  if (auto f = busca.find('#'); f != std::string::npos) busca.erase(f);
  std::string saida;
  std::size_t ini = 0;
  while (ini <= busca.size()) {
    auto fim = busca.find('&', ini);
    std::string par = busca.substr(ini, fim == std::string::npos ? std::string::npos : fim - ini);
    std::string nome = par.substr(0, par.find('='));
    gchar* dec = g_uri_unescape_string(nome.c_str(), nullptr);
    std::string n = dec ? minusculas_ascii(dec) : std::string();
    g_free(dec);
    if (n == "to" || n == "cc" || n == "bcc" || n == "subject" || n == "body" || n == "in-reply-to") {
      saida += (saida.empty() ? "" : "&") + par;
    }
    if (fim == std::string::npos) break;
    ini = fim + 1;
  }
  return saida.empty() ? base : base + "?" + saida;
}

Resultado<std::string> link_para_abrir(const std::string& url) {
  std::string t = sem_quebras(std::string(aparar(url)));
  if (t.empty() || tem_controle(t)) return Erro::msg("Link inválido.");
  GError* err = nullptr;
  GUri* u = g_uri_parse(t.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), &err);
  if (!u) {
    g_clear_error(&err);
    return Erro::msg("Link inválido.");
  }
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
  if (!s || !s->abrir_fora(link.valor()).ok()) return Erro::msg("Não foi possível abrir o navegador.");
  return nlohmann::json(nullptr);
}

std::string pasta_downloads_usuario() {
  if (const char* x = std::getenv("XDG_DOWNLOAD_DIR"); x && x[0] == '/') return x;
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
  if (!dentro_de(*arquivo, *downloads)) return Erro::msg("Só arquivos da pasta Downloads.");
  // Revela exatamente o caminho verificado.
  Shell* s = shell();
  if (!s || !s->revelar(*arquivo).ok()) return Erro::msg("Não foi possível mostrar o arquivo.");
  return nlohmann::json(nullptr);
}

}  // namespace qv
