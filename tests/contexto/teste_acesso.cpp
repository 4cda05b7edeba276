// Catálogo de permissões e tabela de acesso por origem da página.
#include <gtest/gtest.h>

#include <set>

#include "contexto/acesso.hpp"
#include "contexto/contexto.hpp"
#include "qv/configuracao.hpp"

using namespace qv;

namespace {

// The 28 app commands. The "__app-acl__" manifest is expected to hold 56 permissions, twice this
// number, which fits one allow- and one deny- for each; a new command therefore also changes the
// counts in the size tests.
const std::vector<std::string> COMANDOS_APP{
    "abrir_link", "adicionar_conta", "anexo_dados", "assinatura", "assinatura_salvar", "atualizacao_instalar",
    "atualizacao_verificar", "busca_unificada", "contatos", "definir_nome", "entrada_unificada", "entrar_quorvel",
    "enviar", "estado", "excluir", "foto", "foto_salvar", "lista", "marcar", "mensagem", "mover", "pasta_lidas",
    "pastas", "prefs_salvar", "rascunho_salvar", "remover_conta", "revelar", "salvar_anexo"};
// The subset of COMANDOS_APP that a local page may call and the webmail may not, which leaves 24
// open to both.
const std::set<std::string> SO_LOCAIS{"busca_unificada", "entrada_unificada", "foto", "foto_salvar"};

const std::string LOCAL = "quorvel://app/index.html";
// resto is glued on without a separator, so callers pass "caixa/entrada" with no slash in front
// and rely on MAIL_URL ending in one.
std::string webmail(const std::string& resto = "") { return std::string(cfg::MAIL_URL) + resto; }
std::string maquina_webmail() {
  std::string m = std::string(cfg::MAIL_URL).substr(8);
  return m.substr(0, m.find('/'));
}

bool pode(const std::string& janela, const std::string& uri, const std::string& chave) {
  return verificar_comando(janela, uri, chave).ok();
}

}  // namespace

// Pins the permission catalogue by totals and then by manifest, so an entry that moves from one
// manifest to another shows up even when the grand total stays the same. The loop gathers the sums
// and checks the form of each entry on the way.
TEST(Catalogo, Tamanho) {
  const auto& cat = contexto_app().catalogo;
  std::vector<std::string> chaves;
  std::size_t perms = 0, padroes = 0, membros = 0, escopos = 0;
  for (const auto& [k, m] : cat) {
    chaves.push_back(k);
    perms += m.permissoes.size();
    EXPECT_TRUE(m.conjuntos.empty());
    EXPECT_FALSE(m.esquema_escopo);
    if (m.padrao) {
      ++padroes;
      membros += m.padrao->membros.size();
      EXPECT_EQ(m.padrao->id, "default");
    }
    for (const auto& [id, p] : m.permissoes) {
      EXPECT_EQ(id, p.id);
      EXPECT_FALSE(p.descricao);
      // The four scope entries expected in total are the ones Bordas lists under
      // allow-default-urls in opener.
      if (p.escopo_permitido) escopos += p.escopo_permitido->size();
      if (id.starts_with("allow-")) {
        EXPECT_TRUE(p.nega.empty()) << k << " " << id;
      }
      if (id.starts_with("deny-")) {
        EXPECT_TRUE(p.permite.empty()) << k << " " << id;
      }
    }
  }
  // Vector equality checks order as well as content: the keys must come out in byte order, with
  // "_" (0x5F) before "c" (0x63) and "core" before the longer "core:app".
  EXPECT_EQ(chaves, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image",
                                              "core:menu", "core:path", "core:resources", "core:tray",
                                              "core:webview", "core:window", "dialog", "notification", "opener",
                                              "process", "updater", "window-state"}));
  // These are the column sums of the table below: 56 + 0 + 32 + 8 + 10 and so on give 455, and the
  // members 0 + 9 + 8 + 4 + 5 and so on give 133. A change to a row has to be carried up here.
  EXPECT_EQ(perms, 455u);
  EXPECT_EQ(padroes, 16u);
  EXPECT_EQ(membros, 133u);
  EXPECT_EQ(escopos, 4u);
  struct Qtd {
    const char* chave;
    std::size_t perms, membros;
  };
  for (Qtd q : {Qtd{"__app-acl__", 56, 0}, {"core", 0, 9}, {"core:app", 32, 8}, {"core:event", 8, 4},
                {"core:image", 10, 5}, {"core:menu", 44, 22}, {"core:path", 16, 8}, {"core:resources", 2, 1},
                {"core:tray", 24, 12}, {"core:webview", 36, 4}, {"core:window", 158, 28}, {"dialog", 10, 3},
                {"notification", 34, 17}, {"opener", 7, 3}, {"process", 4, 2}, {"updater", 8, 4},
                {"window-state", 6, 3}}) {
    const auto& m = cat.at(q.chave);
    EXPECT_EQ(m.permissoes.size(), q.perms) << q.chave;
    // A missing default set counts as 0, which is how "__app-acl__" passes with no set at all.
    EXPECT_EQ(m.padrao ? m.padrao->membros.size() : 0u, q.membros) << q.chave;
  }
}

TEST(Catalogo, Bordas) {
  const auto& cat = contexto_app().catalogo;
  EXPECT_FALSE(cat.at("__app-acl__").padrao);
  // This list isn't sorted, and the comparison depends on its order.
  EXPECT_EQ(cat.at("core").padrao->membros,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  // Em cada manifesto, todos os allow- antes dos deny- (ordem de bytes).
  for (const auto& [k, m] : cat) {
    // Once a deny- id has been seen the flag stays up, so a later id with another prefix fails.
    bool viu_deny = false;
    for (const auto& [id, p] : m.permissoes) {
      if (id.starts_with("deny-")) viu_deny = true;
      if (viu_deny) {
        EXPECT_TRUE(id.starts_with("deny-")) << k << " " << id;
      }
    }
  }
  const auto& app = cat.at("__app-acl__").permissoes;
  EXPECT_EQ(app.begin()->first, "allow-abrir-link");
  EXPECT_EQ(app.at("allow-foto-salvar").permite, std::vector<std::string>{"foto_salvar"});
  EXPECT_EQ(app.at("deny-pasta-lidas").nega, std::vector<std::string>{"pasta_lidas"});
  const auto& menu = cat.at("core:menu").permissoes;
  // The two names first differ after "window", where "-" (0x2D) sorts before "s" (0x73).
  EXPECT_LT(std::distance(menu.begin(), menu.find("allow-set-as-window-menu")),
            std::distance(menu.begin(), menu.find("allow-set-as-windows-menu-for-nsapp")));
  const auto& dialog = cat.at("dialog").permissoes;
  // An id needn't name its command: ask, confirm and message all permit the single command
  // "message", so access has to be worked out from permite, not from the id.
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(dialog.at(id).permite, std::vector<std::string>{"message"}) << id;
  }
  EXPECT_EQ(dialog.at("deny-confirm").nega, std::vector<std::string>{"message"});
  const auto& op = cat.at("opener").permissoes;
  std::vector<std::string> ids;
  for (const auto& [id, p] : op) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"allow-default-urls", "allow-open-path", "allow-open-url",
                                           "allow-reveal-item-in-dir", "deny-open-path", "deny-open-url",
                                           "deny-reveal-item-in-dir"}));
  // This permission opens no command and blocks none; it only carries URL patterns.
  const auto& urls = op.at("allow-default-urls");
  EXPECT_TRUE(urls.permite.empty());
  EXPECT_TRUE(urls.nega.empty());
  ASSERT_TRUE(urls.escopo_permitido);
  EXPECT_EQ(*urls.escopo_permitido,
            (std::vector<nlohmann::json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
  EXPECT_EQ(cat.at("core:image").permissoes.at("allow-new").permite, std::vector<std::string>{"new"});
}

// Checks the resolved table, which maps a command key to its list of grants. Each grant must name
// just the "main" window, and each remote one must carry the webmail pattern.
TEST(TabelaDeAcesso, Tamanho) {
  const auto& ctx = contexto_app();
  std::size_t concessoes = 0, remotas = 0;
  std::shared_ptr<const PadraoUrl> padrao;
  for (const auto& [k, lista] : ctx.politica) {
    ASSERT_FALSE(lista.empty()) << k;
    concessoes += lista.size();
    for (const auto& c : lista) {
      EXPECT_EQ(c.janelas, std::vector<std::string>{"main"});
      EXPECT_TRUE(c.webviews.empty());
      EXPECT_FALSE(c.escopo);
      if (c.contexto == Concessao::Contexto::Remoto) {
        ++remotas;
        ASSERT_TRUE(c.padrao);
        EXPECT_EQ(c.padrao->texto, webmail("*"));
      }
    }
  }
  // If each key has one of the three forms below, the counts settle the groups. The 31 remote
  // grants mean 31 keys with an R, and the 208 - 149 = 59 extra grants split into 28 keys of LLR
  // and 3 of LR (28 * 2 + 3), leaving 118 of L. The 28 matches the 24 shared app commands plus the
  // 4 event services tested further down, and the 3 matches the shared window services.
  EXPECT_EQ(ctx.politica.size(), 149u);
  EXPECT_EQ(concessoes, 208u);
  EXPECT_EQ(remotas, 31u);
  EXPECT_TRUE(ctx.negados.empty());
  // Grupo 1: local, local, remota; grupo 2: local, remota; grupo 3: uma local.
  auto formas = [&](const std::string& k) {
    // Spells the grants in stored order, so "LLR" means two local ones and then a remote one;
    // another order fails the test.
    std::string s;
    for (const auto& c : ctx.politica.at(k)) s += c.contexto == Concessao::Contexto::Local ? 'L' : 'R';
    return s;
  };
  EXPECT_EQ(formas("lista"), "LLR");
  EXPECT_EQ(formas("plugin:event|listen"), "LLR");
  EXPECT_EQ(formas("plugin:window|start_dragging"), "LR");
  EXPECT_EQ(formas("foto"), "L");
  EXPECT_EQ(formas("plugin:window|internal_toggle_maximize"), "L");
  EXPECT_EQ(formas("plugin:dialog|open"), "L");
  EXPECT_EQ(formas("plugin:app|shell_version"), "L");
}

TEST(TabelaDeAcesso, ComandosDoAppNosDoisContextos) {
  for (const auto& c : COMANDOS_APP) {
    EXPECT_TRUE(pode("main", LOCAL, c)) << c;
    bool remoto = pode("main", webmail("caixa/entrada"), c);
    // count is 0 for a command outside SO_LOCAIS, so remote access is expected exactly then.
    EXPECT_EQ(remoto, !SO_LOCAIS.count(c)) << c;
    if (SO_LOCAIS.count(c)) {
      auto r = verificar_comando("main", webmail(), c);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.erro().texto(), "Command " + c + " not allowed by ACL");
    }
  }
}

TEST(TabelaDeAcesso, ServicosDoShell) {
  struct Caso {
    const char* chave;
    bool local, remoto;
  };
  // The columns give the expected answer for the local page and for the webmail. A permission in
  // the catalogue grants nothing by itself: allow-message permits "message", yet
  // plugin:dialog|message is refused to both. The last two rows show that keys match exactly, with
  // neither case folding nor trimming.
  const Caso casos[] = {
      {"plugin:event|listen", true, true},
      {"plugin:event|unlisten", true, true},
      {"plugin:event|emit", true, true},
      {"plugin:event|emit_to", true, true},
      {"plugin:window|start_dragging", true, true},
      {"plugin:window|toggle_maximize", true, true},
      {"plugin:window|set_theme", true, true},
      {"plugin:window|internal_toggle_maximize", true, false},
      {"plugin:window|theme", true, false},
      {"plugin:window|is_maximized", true, false},
      {"plugin:notification|notify", true, false},
      {"plugin:notification|request_permission", true, false},
      {"plugin:updater|check", true, false},
      {"plugin:window-state|save_window_state", true, false},
      {"plugin:app|version", true, false},
      {"plugin:app|shell_version", true, false},
      {"plugin:dialog|open", true, false},
      {"plugin:process|restart", true, false},
      {"plugin:process|exit", false, false},
      {"plugin:dialog|save", false, false},
      {"plugin:dialog|message", false, false},
      {"plugin:opener|open_url", false, false},
      {"plugin:opener|reveal_item_in_dir", false, false},
      {"plugin:window|close", false, false},
      {"plugin:window|maximize", false, false},
      {"plugin:app|exit", false, false},
      {"Lista", false, false},
      {"lista ", false, false},
  };
  for (const auto& k : casos) {
    EXPECT_EQ(verificar_permissao("main", LOCAL, k.chave).ok(), k.local) << k.chave;
    EXPECT_EQ(verificar_permissao("main", webmail(), k.chave).ok(), k.remoto) << k.chave;
  }
  EXPECT_EQ(chave_servico("window", "start_dragging"), "plugin:window|start_dragging");
}

TEST(TabelaDeAcesso, JanelasEOrigens) {
  // Só a janela "main", exatamente.
  for (const char* janela : {"Main", "MAIN", "main2", "", "secundaria", "main "}) {
    EXPECT_FALSE(pode(janela, LOCAL, "lista")) << janela;
    EXPECT_FALSE(pode(janela, webmail(), "estado")) << janela;
  }
  const std::string m = maquina_webmail();
  struct Caso {
    std::string uri;
    bool aceita;
  };
  // The origin is judged on the parts of the URL, not by searching its text. Port 443, a user part
  // and an upper-case scheme still name the same origin. Several refused rows put the webmail host
  // where it isn't the host: at the start or end of a longer name, in the query, in the path, or
  // before "@", where the real host is outro.com.
  const Caso casos[] = {
      {webmail(), true},
      {webmail("a/b/c?x=1#frag"), true},
      {"https://" + m + ":443/caixa", true},
      {"https://usuario:senha@" + m + "/", true},
      {"HTTPS://" + m + "/", true},
      {"http://" + m + "/", false},
      {"https://" + m + ":8443/", false},
      {"https://" + m + ".outro.com/", false},
      {"https://x" + m + "/", false},
      {"https://outro.com/?" + m, false},
      {"https://outro.com/" + m + "/", false},
      {"https://" + m + "@outro.com/", false},
      {"quorvel://outra/index.html", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& k : casos) {
    EXPECT_EQ(pode("main", k.uri, "lista"), k.aceita) << k.uri;
    // foto is local-only, so even the accepted webmail forms are refused it.
    EXPECT_FALSE(pode("main", k.uri, "foto")) << k.uri;
  }
  // Páginas locais em qualquer caminho.
  for (const char* uri : {"quorvel://app/", "quorvel://app/index.html?x#y", "quorvel://app/outra.html"}) {
    EXPECT_TRUE(e_pagina_local(uri)) << uri;
    EXPECT_TRUE(pode("main", uri, "foto")) << uri;
  }
  // The local origin takes no port and no user part, unlike the webmail rows above.
  EXPECT_FALSE(e_pagina_local("quorvel://app:80/"));
  EXPECT_FALSE(e_pagina_local("quorvel://x@app/"));
}

TEST(TabelaDeAcesso, IframeDeOutraOrigemNoWebmail) {
  // A chamada vale pelo frame que chama: um iframe de outra origem dentro do webmail é recusado,
  // e um iframe do webmail dentro da página local é julgado como remoto.
  EXPECT_FALSE(pode("main", "https://anuncios.exemplo.com/quadro.html", "estado"));
  EXPECT_FALSE(pode("main", "https://anuncios.exemplo.com/quadro.html", "plugin:event|listen"));
  // The origin here is the webmail's own, so the refusal comes from entrada_unificada being
  // local-only.
  EXPECT_FALSE(pode("main", webmail("quadro"), "entrada_unificada"));
}

TEST(PadraoUrl, Compilacao) {
  auto p = padrao_origem_webmail();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->protocolo, "https");
  EXPECT_EQ(p->maquina, maquina_webmail());
  // An empty porta means the pattern names none; the origin table above accepts :443 and refuses
  // :8443.
  EXPECT_EQ(p->porta, "");
  EXPECT_EQ(p->caminho, "/*");
  // Two malformed patterns: one with no scheme, one with an empty host.
  EXPECT_FALSE(compilar_padrao_url("nada").ok());
  EXPECT_FALSE(compilar_padrao_url("https:///x").ok());
}
