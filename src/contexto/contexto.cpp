/*
 * Builds the application context from build settings and embedded JSON, and holds the one instance
 * the process shares. contexto_gerado does the assembly: it fills the page policy and updater
 * settings, turns the permission manifest into a catalogue, then resolves access references
 * against that catalogue into a table of grants by command key. montar_contexto_ou_sair runs this
 * on a thread with a large stack, waits for it and publishes the result; contexto_app builds it on
 * first read if nothing was published. Version and URL pattern parsing sit here because the
 * assembly depends on both.
 */
#include "contexto/contexto.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "contexto/gerado.hpp"
#include "contexto/url.hpp"
#include "qv/configuracao.hpp"

namespace qv {

// ---- versão semântica ----

std::string VersaoSemantica::texto() const {
  std::string s = std::to_string(maior) + "." + std::to_string(menor) + "." + std::to_string(correcao);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

namespace {
bool numero_sem_zero(std::string_view s, std::uint64_t& n) {
  // Up to 19 digits always fit in 64 bits, so the sum below can't overflow. "0" passes, "01" and
  // the empty text don't.
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
  n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}
bool identificadores(std::string_view s) {
  if (s.empty()) return false;
  std::size_t ini = 0;
  while (true) {
    auto fim = s.find('.', ini);
    std::string_view id = s.substr(ini, fim == std::string_view::npos ? std::string_view::npos : fim - ini);
    // Catches empty parts anywhere, as in "a..b" or "a."; after a final dot the loop runs once
    // more on an empty rest.
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (fim == std::string_view::npos) return true;
    ini = fim + 1;
  }
}
}  // namespace

Resultado<VersaoSemantica> ler_versao(std::string_view s) {
  VersaoSemantica v;
  // The build part is cut first because it may itself contain "-". "2.0.0-beta.1+abc" gives build
  // "abc", then pre "beta.1", then the core "2.0.0".
  auto mais = s.find('+');
  if (mais != std::string_view::npos) {
    v.build = std::string(s.substr(mais + 1));
    if (!identificadores(v.build)) return Erro::msg("Versão inválida.");
    s = s.substr(0, mais);
  }
  auto menos = s.find('-');
  if (menos != std::string_view::npos) {
    v.pre = std::string(s.substr(menos + 1));
    if (!identificadores(v.pre)) return Erro::msg("Versão inválida.");
    s = s.substr(0, menos);
  }
  auto p1 = s.find('.');
  auto p2 = p1 == std::string_view::npos ? p1 : s.find('.', p1 + 1);
  if (p2 == std::string_view::npos || s.find('.', p2 + 1) != std::string_view::npos) return Erro::msg("Versão inválida.");
  if (!numero_sem_zero(s.substr(0, p1), v.maior) || !numero_sem_zero(s.substr(p1 + 1, p2 - p1 - 1), v.menor) ||
      !numero_sem_zero(s.substr(p2 + 1), v.correcao)) {
    return Erro::msg("Versão inválida.");
  }
  return v;
}

// ---- padrão de URL ----

Resultado<PadraoUrl> compilar_padrao_url(std::string_view texto) {
  // Cadeia construtora: protocolo://maquina[:porta]/caminho; sem busca e sem fragmento.
  auto u = ler_url_simples(texto);
  // Wildcards are refused in the host, so a pattern always names one exact machine; only the path
  // may be open.
  if (!u || !u->busca.empty() || !u->fragmento.empty() || u->maquina.find('*') != std::string::npos) {
    return Erro::msg("Padrão de URL inválido.");
  }
  PadraoUrl p;
  p.texto = std::string(texto);
  p.protocolo = u->esquema;
  p.maquina = u->maquina;
  p.porta = u->porta;
  // A pattern with the bare path "/" stands for the whole site, not just its root page.
  p.caminho = u->caminho == "/" ? "*" : u->caminho;
  return p;
}

bool PadraoUrl::aceita(std::string_view url) const {
  auto u = ler_url_simples(url);
  if (!u || u->esquema != protocolo || u->maquina != maquina || u->porta != porta) return false;
  if (caminho == "*") return true;
  if (caminho.ends_with("*")) return u->caminho.starts_with(std::string_view(caminho).substr(0, caminho.size() - 1));
  return u->caminho == caminho;
}

Resultado<PadraoUrl> padrao_origem_webmail() { return compilar_padrao_url(std::string(cfg::MAIL_URL) + "*"); }

// ---- contexto ----

const char* arquitetura_atual() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "desconhecida";
#endif
}

std::string ContextoApp::csp_da_pagina(std::string_view chave) const {
  // Works on a copy, because the page's hashes must not leak into the policy of other pages or
  // into the shared context.
  auto mapa = csp;
  if (ativos) {
    // Each hash is appended to the script sources after a space; without them, a policy that
    // limits scripts would block the page's inline ones.
    for (const auto& h : ativos->fontes_hash(chave)) mapa["script-src"] += " " + h;
  }
  std::string s;
  for (const auto& [d, f] : mapa) {
    if (!s.empty()) s += "; ";
    s += d + " " + f;
  }
  return s;
}

std::string ContextoApp::url_atualizacao() const {
  std::string t = plugins.at("updater").at("endpoints").at(0).get<std::string>();
  auto trocar = [&t](std::string_view de, const std::string& para) {
    // The search resumes after the inserted text, so a value that contains the placeholder isn't
    // replaced again and can't loop forever.
    for (auto p = t.find(de); p != std::string::npos; p = t.find(de, p + para.size())) t.replace(p, de.size(), para);
  };
  trocar("{{target}}", ALVO_ATUALIZACAO);
  trocar("{{arch}}", arquitetura_atual());
  trocar("{{current_version}}", versao);
  return t;
}

std::string ContextoApp::chave_atualizacao() const { return plugins.at("updater").at("pubkey").get<std::string>(); }

namespace {

// Permission names use hyphens and commands underscores: "start-dragging" gives "start_dragging".
std::string comando_do_nome(std::string_view nome) {
  std::string c(nome);
  for (auto& ch : c) {
    if (ch == '-') ch = '_';
  }
  return c;
}

// Each listed name yields a pair, "allow-" and "deny-" plus the name, for the same command. A
// required key that is missing throws, and contexto_gerado turns that into an error.
CatalogoDePermissoes montar_catalogo(const nlohmann::json& j) {
  CatalogoDePermissoes cat;
  for (const auto& [chave, m] : j.items()) {
    Manifesto man;
    std::map<std::string, std::string> comandos;
    if (m.contains("comandos")) comandos = m.at("comandos").get<std::map<std::string, std::string>>();
    for (const auto& n : m.at("nomes")) {
      std::string nome = n.get<std::string>();
      // An explicit mapping in "comandos" wins over the name derived from the hyphens.
      std::string cmd = comandos.count(nome) ? comandos.at(nome) : comando_do_nome(nome);
      Permissao a, d;
      a.id = "allow-" + nome;
      a.permite = {cmd};
      d.id = "deny-" + nome;
      d.nega = {cmd};
      man.permissoes.emplace(a.id, std::move(a));
      man.permissoes.emplace(d.id, std::move(d));
    }
    if (m.contains("escopos")) {
      for (const auto& [nome, valores] : m.at("escopos").items()) {
        // A scope entry carries values but no command, so resolving a reference to it adds no key
        // to the access table.
        Permissao a;
        a.id = "allow-" + nome;
        a.escopo_permitido = valores.get<std::vector<nlohmann::json>>();
        man.permissoes.emplace(a.id, std::move(a));
      }
    }
    if (m.contains("padrao")) {
      ConjuntoPermissoes def;
      def.id = "default";
      for (const auto& n : m.at("padrao")) {
        std::string nome = n.get<std::string>();
        // Os membros do conjunto de "core" nomeiam os conjuntos padrão dos serviços.
        def.membros.push_back(chave == "core" ? nome : "allow-" + nome);
      }
      man.padrao = std::move(def);
    }
    cat.emplace(chave, std::move(man));
  }
  return cat;
}

// Chave de comando de uma permissão: o nome puro para o app, "plugin:serviço|comando" para o shell.
std::string chave_comando(const std::string& manifesto, const std::string& comando) {
  // The app's own commands have no prefix. Otherwise "core:window" and "start_dragging" give
  // "plugin:window|start_dragging", the form the access check looks up.
  if (manifesto == "__app-acl__") return comando;
  std::string servico = manifesto.starts_with("core:") ? manifesto.substr(5) : manifesto;
  return "plugin:" + servico + "|" + comando;
}

// Comandos que uma referência ("manifesto:permissao" ou "manifesto:default") permite.
void resolver(const CatalogoDePermissoes& cat, const std::string& ref, std::set<std::string>& saida) {
  // Splits at the last colon because manifest names can contain one:
  // "core:window:allow-start-dragging" is manifest "core:window" and permission
  // "allow-start-dragging".
  auto dp = ref.rfind(':');
  if (dp == std::string::npos) throw std::runtime_error("referência sem manifesto: " + ref);
  std::string man = ref.substr(0, dp), perm = ref.substr(dp + 1);
  const Manifesto& m = cat.at(man);
  if (perm == "default") {
    if (!m.padrao) throw std::runtime_error("manifesto sem conjunto padrão: " + man);
    // Default sets are expanded recursively. Members of "core" are already full references, while
    // other manifests list bare permission names that need their prefix back.
    for (const auto& membro : m.padrao->membros) resolver(cat, man == "core" ? membro : man + ":" + membro, saida);
    return;
  }
  // An unknown permission throws here, so a wrong name in the access list stops the context from
  // being built instead of being skipped.
  for (const auto& c : m.permissoes.at(perm).permite) saida.insert(chave_comando(man, c));
}

}  // namespace

Resultado<ContextoApp> contexto_gerado(const AtivosEmbutidos& ativos) {
  try {
    ContextoApp c;
    c.nome_produto = cfg::NOME_PRODUTO;
    c.versao = cfg::VERSAO;
    c.identificador = cfg::APP_ID;

    auto seg = nlohmann::json::parse(texto_embutido("seguranca.json"));
    for (const auto& [d, f] : seg.at("csp").items()) {
      std::string fontes = f.get<std::string>();
      const std::string marca = "{origem_webmail}";
      // The webmail origin is filled in from the build settings, so the policy and the access
      // pattern follow the same configuration.
      if (auto p = fontes.find(marca); p != std::string::npos) fontes.replace(p, marca.size(), cfg::ORIGEM_WEBMAIL);
      c.csp.emplace(d, fontes);
    }
    // A missing key counts as true: freezing the prototype has to be turned off explicitly.
    c.congelar_prototipo = seg.value("congelar_prototipo", true);
    c.api_global = true;
    c.tela_cheia_elementos = true;

    c.pasta_frontend = "../ui";
    c.icones_pacote = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                       "icons/icon.ico"};

    nlohmann::ordered_json atualizador;
    // The single string in braces becomes a one-element array, which url_atualizacao reads at
    // index 0. The double-brace placeholders stay in the text until then.
    atualizador["endpoints"] = {std::string(cfg::ORIGEM_WEBMAIL) +
                                "/app.php?acao=atualizacao&alvo={{target}}&arq={{arch}}&versao={{current_version}}"};
    atualizador["pubkey"] = cfg::CHAVE_ATUALIZACAO;
    atualizador["windows"] = {{"installMode", "passive"}};
    c.plugins = nlohmann::ordered_json::object();
    c.plugins["updater"] = std::move(atualizador);

    // Copies the table of entries but not the compressed bytes, which it only points to; those
    // must outlive the context.
    c.ativos = std::make_shared<const AtivosEmbutidos>(ativos);

    auto v = ler_versao(c.versao);
    if (!v.ok()) return v.erro();
    c.pacote = InfoPacote{.nome = cfg::NOME_PRODUTO, .versao = v.valor(), .autores = "Quorvel",
                          .descricao = "Quorvel Mail — o app de e-mail da Quorvel", .nome_pacote = "quorvel-mail"};

    c.catalogo = montar_catalogo(nlohmann::json::parse(texto_embutido("permissoes.json")));

    auto acesso = nlohmann::json::parse(texto_embutido("acesso.json"));
    std::string janela = acesso.at("janela").get<std::string>();
    std::set<std::string> local, webmail;
    for (const auto& r : acesso.at("local")) resolver(c.catalogo, r.get<std::string>(), local);
    for (const auto& r : acesso.at("webmail")) resolver(c.catalogo, r.get<std::string>(), webmail);
    // Walks the union of both lists, so each key gets one entry holding all its grants.
    std::set<std::string> todas = local;
    todas.insert(webmail.begin(), webmail.end());
    for (const auto& k : todas) {
      std::vector<Concessao> lista;
      Concessao loc;
      loc.janelas = {janela};
      if (local.count(k)) lista.push_back(loc);
      // A webmail command is granted to local pages too: a key listed only under "webmail" ends up
      // with a local grant and a remote one, both limited to the same window.
      if (webmail.count(k)) {
        lista.push_back(loc);
        auto p = padrao_origem_webmail();
        if (!p.ok()) return p.erro();
        Concessao rem = loc;
        rem.contexto = Concessao::Contexto::Remoto;
        rem.padrao = std::make_shared<const PadraoUrl>(std::move(p.valor()));
        lista.push_back(std::move(rem));
      }
      c.politica.emplace(k, std::move(lista));
    }
    c.julgar_comandos_app = c.catalogo.count("__app-acl__") > 0;

    c.icone = icone_padrao();
    return c;
  } catch (const std::exception& ex) {
    return Erro::msg(std::string("contexto gerado inválido: ") + ex.what());
  }
}

Resultado<ContextoApp> criar_contexto(const AtivosEmbutidos& ativos) { return contexto_gerado(ativos); }

void criar_contexto_na_thread(InicioContexto inicio) {
  auto r = criar_contexto(*inicio.ativos);
  inicio.resultado->reset();
  // Writes into the slot shared with the waiting thread, then lets go of this side's reference.
  inicio.resultado->emplace(std::move(r));
  inicio.resultado.reset();
}

namespace {
// O nome do thread tem 32 caracteres; o sistema guarda só os 15 primeiros.
constexpr const char* NOME_THREAD = "qv-cria-o-contexto-gerado-do-app";
static_assert(std::char_traits<char>::length(NOME_THREAD) == 32);
constexpr std::size_t PILHA = 8 * 1024 * 1024;

void* corpo_thread(void* arg) {
  auto* inicio = static_cast<InicioContexto*>(arg);
  // Linux allows 16 bytes for a thread name, terminator included, and rejects longer ones. Copying
  // 15 characters into a zeroed array keeps the terminator.
  char curto[16] = {};
  std::char_traits<char>::copy(curto, NOME_THREAD, 15);
  pthread_setname_np(pthread_self(), curto);
  criar_contexto_na_thread(std::move(*inicio));
  return nullptr;
}
}  // namespace

std::shared_ptr<const ContextoApp> montar_contexto_ou_sair(const AtivosEmbutidos& ativos) {
  auto slot = std::make_shared<std::optional<Resultado<ContextoApp>>>();
  // This struct lives on the caller's stack and the thread gets its address, so the join below
  // must come before this function returns.
  InicioContexto inicio{&ativos, slot};
  pthread_attr_t at;
  pthread_t t;
  bool criado = pthread_attr_init(&at) == 0 && pthread_attr_setstacksize(&at, PILHA) == 0 &&
                pthread_create(&t, &at, corpo_thread, &inicio) == 0;
  pthread_attr_destroy(&at);
  if (!criado) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_join(t, nullptr);
  // The join has finished, so the slot can be read without a lock. An empty slot and a failed
  // build both end the process.
  if (!slot->has_value() || !slot->value().ok()) {
    std::string motivo = slot->has_value() ? exibir_erro(slot->value().erro()) : "sem resultado";
    std::fprintf(stderr, "o contexto gerado falhou durante a sua criação: %s\n", motivo.c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  auto ctx = std::make_shared<const ContextoApp>(std::move(slot->value().valor()));
  // Published before returning, so later calls to contexto_app find this context and don't build a
  // second one.
  definir_contexto_app(ctx);
  return ctx;
}

namespace {
std::mutex g_m;
std::shared_ptr<const ContextoApp> g_ctx;
}  // namespace

// The first read builds the context while holding the mutex, which isn't recursive, so nothing
// called during the build may call contexto_app or definir_contexto_app. The returned reference is
// used after the lock is released and lasts only while the instance stays alive.
const ContextoApp& contexto_app() {
  std::lock_guard<std::mutex> g(g_m);
  if (!g_ctx) {
    auto r = contexto_gerado(ativos_embutidos());
    if (!r.ok()) {
      std::fprintf(stderr, "o contexto gerado falhou durante a sua criação: %s\n", exibir_erro(r.erro()).c_str());
      std::exit(101);
    }
    g_ctx = std::make_shared<const ContextoApp>(std::move(r.valor()));
  }
  return *g_ctx;
}

// Replacing the context destroys the old one unless someone else still owns it, so call this
// before other code holds references from contexto_app.
void definir_contexto_app(std::shared_ptr<const ContextoApp> c) {
  std::lock_guard<std::mutex> g(g_m);
  g_ctx = std::move(c);
}

}  // namespace qv
