// O binário real sob Xvfb: tela offline, ida ao webmail, ponte e tabela de acesso, navegação,
// novas janelas, downloads, instância única, fechar para a bandeja e o menu da bandeja.
//
// O webmail de teste é um ServidorHttps com certificado da CA de teste para a máquina de MAIL_URL;
// a visão chega nele por um proxy CONNECT deste teste (ganchos QV_TESTE_PROXY e QV_TESTE_CERTS,
// só em builds de teste). O abridor é um manipulador falso registrado por mimeapps.list.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "atualizar/apoio.hpp"
#include "cache/cache.hpp"
#include "comum/ca.hpp"
#include "comum/cofre_teste.hpp"
#include "comum/dovecot.hpp"
#include "comum/jmap_contas_falso.hpp"
#include "comum/par.hpp"
#include "comum/proxy_connect.hpp"
#include "comum/servidor_https.hpp"
#include "comum/smtp_teste.hpp"
#include "lib/cofre.hpp"
#include "contexto/url.hpp"
#include "lib/estado.hpp"
#include "qv/configuracao.hpp"

// Xlib por último: as macros dele (None, Bool, Status) brigam com o gtest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// ---- utilidades ----

bool esperar(const std::function<bool()>& f, std::chrono::milliseconds limite = 30s) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

std::string ler(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string maquina_webmail() { return qv::ler_url_simples(qv::cfg::MAIL_URL)->maquina; }

// ---- proxy CONNECT: máquina -> porta local (0 = fora do ar) ----

using Proxy = qv::teste::ProxyConnect;

// ---- StatusNotifierWatcher falso ----

constexpr const char* XML_OBSERVADOR = R"X(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  </interface>
</node>)X";

class ObservadorFalso {
 public:
  // hospedeiro: IsStatusNotifierHostRegistered (sem hospedeiro, ninguém mostra o ícone).
  explicit ObservadorFalso(bool hospedeiro = true) : hospedeiro_(hospedeiro) {
    thread_ = std::thread([this] { rodar(); });
    esperar([this] { return pronto_.load(); }, 10s);
  }
  ~ObservadorFalso() {
    if (laco_) g_main_loop_quit(laco_);
    if (thread_.joinable()) thread_.join();
  }
  std::string servico() {
    std::lock_guard<std::mutex> g(m_);
    return servico_;
  }
  void esquecer() {
    std::lock_guard<std::mutex> g(m_);
    servico_.clear();
  }

 private:
  void rodar() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    gchar* end = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* c = end ? g_dbus_connection_new_for_address_sync(
                                   end, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                   nullptr, nullptr, nullptr)
                             : nullptr;
    g_free(end);
    laco_ = g_main_loop_new(ctx, FALSE);
    if (c) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML_OBSERVADOR, nullptr);
      static const GDBusInterfaceVTable vt = {metodo, propriedade, nullptr, {}};
      g_dbus_connection_register_object(c, "/StatusNotifierWatcher", info->interfaces[0], &vt, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    pronto_ = true;
    g_main_loop_run(laco_);
    if (c) g_object_unref(c);
    g_main_loop_unref(laco_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }
  static void metodo(GDBusConnection*, const gchar* remetente, const gchar*, const gchar*, const gchar* nome,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer dados) {
    auto* o = static_cast<ObservadorFalso*>(dados);
    if (g_strcmp0(nome, "RegisterStatusNotifierItem") == 0) {
      const char* s = nullptr;
      g_variant_get(params, "(&s)", &s);
      std::lock_guard<std::mutex> g(o->m_);
      o->servico_ = (s && s[0] == '/') ? remetente : s;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* propriedade(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* p, GError**,
                               gpointer dados) {
    if (g_strcmp0(p, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(static_cast<ObservadorFalso*>(dados)->hospedeiro_);
    if (g_strcmp0(p, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  bool hospedeiro_;
  std::thread thread_;
  GMainLoop* laco_ = nullptr;
  std::atomic<bool> pronto_{false};
  std::mutex m_;
  std::string servico_;
};

// Chamadas de teste à bandeja do app.
struct ClienteBandeja {
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ~ClienteBandeja() {
    if (c) g_object_unref(c);
  }
  bool chamar(const std::string& servico, const char* caminho, const char* interface, const char* metodo,
              GVariant* params, GVariant** saida = nullptr) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(c, servico.c_str(), caminho, interface, metodo, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
      ADD_FAILURE() << metodo << ": " << (err ? err->message : "?");
      if (err) g_error_free(err);
      return false;
    }
    if (saida) *saida = r;
    else g_variant_unref(r);
    return true;
  }
  // Rótulo -> id das entradas do menu.
  std::map<std::string, int> menu(const std::string& servico) {
    std::map<std::string, int> itens;
    GVariant* v = nullptr;
    if (!chamar(servico, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), &v))
      return itens;
    GVariant* dentro = nullptr;
    g_variant_get(v, "(v)", &dentro);
    std::string caminho = g_variant_get_string(dentro, nullptr);
    g_variant_unref(dentro);
    g_variant_unref(v);
    GVariant* lay = nullptr;
    const gchar* nenhuma[] = {nullptr};
    if (!chamar(servico, caminho.c_str(), "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii^as)", 0, -1, nenhuma), &lay))
      return itens;
    guint rev = 0;
    GVariant* raiz = nullptr;
    g_variant_get(lay, "(u@(ia{sv}av))", &rev, &raiz);
    GVariant* filhos = g_variant_get_child_value(raiz, 2);
    for (gsize i = 0; i < g_variant_n_children(filhos); ++i) {
      GVariant* fv = g_variant_get_child_value(filhos, i);
      GVariant* f = g_variant_get_variant(fv);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(f, 0, "i", &id);
      props = g_variant_get_child_value(f, 1);
      const char* rotulo = nullptr;
      if (g_variant_lookup(props, "label", "&s", &rotulo)) itens[rotulo] = id;
      g_variant_unref(props);
      g_variant_unref(f);
      g_variant_unref(fv);
    }
    g_variant_unref(filhos);
    g_variant_unref(raiz);
    g_variant_unref(lay);
    return itens;
  }
  bool clicar_menu(const std::string& servico, int id) {
    return chamar(servico, "/MenuBar", "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }
};

// ---- X11 ----

// Janelas somem enquanto o teste as percorre (BadWindow): o tratador padrão do Xlib sairia do
// processo no meio do teste, deixando o app órfão.
int ignorar_erro_x(Display*, XErrorEvent*) { return 0; }

struct Tela {
  Display* d = [] {
    XSetErrorHandler(ignorar_erro_x);
    return XOpenDisplay(nullptr);
  }();
  ~Tela() {
    if (d) XCloseDisplay(d);
  }
  Window achar(Window w, const char* nome) {
    char* n = nullptr;
    if (XFetchName(d, w, &n) && n) {
      bool igual = std::string(n) == nome;
      XFree(n);
      if (igual) return w;
    }
    Window raiz, pai, *filhos = nullptr;
    unsigned int k = 0;
    Window achada = 0;
    if (XQueryTree(d, w, &raiz, &pai, &filhos, &k)) {
      for (unsigned i = 0; i < k && !achada; ++i) achada = achar(filhos[i], nome);
      if (filhos) XFree(filhos);
    }
    return achada;
  }
  Window janela() {
    XSync(d, False);
    return achar(DefaultRootWindow(d), "Quorvel Mail");
  }
  bool visivel(Window w) {
    XWindowAttributes a;
    return w && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
  }
  bool focada(Window w) {
    Window f = 0;
    int rev = 0;
    XGetInputFocus(d, &f, &rev);
    while (f && f != PointerRoot) {
      if (f == w) return true;
      Window raiz, pai, *filhos = nullptr;
      unsigned int k = 0;
      if (!XQueryTree(d, f, &raiz, &pai, &filhos, &k)) return false;
      if (filhos) XFree(filhos);
      if (pai == raiz) return false;
      f = pai;
    }
    return false;
  }
  void pedir_fechar(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
  }
};

// Clique e teclas de verdade (com gesto do usuário), pelo xdotool.
void clicar(Window w, int x, int y) {
  std::string cmd = "xdotool mousemove --window " + std::to_string(w) + " " + std::to_string(x) + " " +
                    std::to_string(y) + " click 1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
void teclar(Window w, const std::string& teclas) {
  std::string cmd = "xdotool windowfocus --sync " + std::to_string(w) + " key " + teclas;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// ---- o processo do app ----

struct Processo {
  pid_t pid = -1;
  std::optional<int> status;
  Processo(const std::string& exe, const std::vector<std::string>& env_extra) {
    pid = fork();
    if (pid == 0) {
      // Se o teste morrer, o app vai junto (senão segura a saída do CTest até o prazo).
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (const auto& e : env_extra) putenv(strdup(e.c_str()));
      execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Processo() {
    if (!terminou()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  bool terminou() {
    if (status) return true;
    int s = 0;
    if (waitpid(pid, &s, WNOHANG) == pid) status = s;
    return status.has_value();
  }
  // Código de saída (ou -1 se terminou por sinal).
  int codigo() const { return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1; }
};

int rodar_e_esperar(const std::string& exe, const std::vector<std::string>& env_extra) {
  Processo p(exe, env_extra);
  if (!esperar([&] { return p.terminou(); }, 60s)) return -2;
  return p.codigo();
}

// Brilho médio (0..1) de uma região da tela, pela captura do ImageMagick.
double brilho(int x, int y, int l, int a) {
  auto arq = fs::temp_directory_path() / ("qv-tela-" + std::to_string(getpid()) + ".png");
  std::string cmd = "import -window root " + arq.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return -1;
  std::string med = "convert " + arq.string() + " -crop " + std::to_string(l) + "x" + std::to_string(a) + "+" +
                    std::to_string(x) + "+" + std::to_string(y) + " -colorspace Gray -format '%[fx:mean]' info:";
  FILE* f = popen(med.c_str(), "r");
  char b[64] = {0};
  if (f) {
    if (!fgets(b, sizeof b, f)) b[0] = 0;
    pclose(f);
  }
  return b[0] ? std::atof(b) : -1;
}

constexpr const char* PAGINA_WEBMAIL = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Webmail de teste</title></head>
<body style="background:#fff">
<iframe id="f" sandbox="allow-scripts" srcdoc="<script>var r={};r.api=typeof window.quorvel;r.mail=typeof window.__QV_MAIL__;try{parent.quorvel.invoke('estado',{});r.pai='chamou'}catch(e){r.pai='bloqueado'}parent.postMessage(JSON.stringify(r),'*');</script>"></iframe>
<script>
function enviar(nome, obj) { return fetch('/r/' + nome, { method: 'POST', body: JSON.stringify(obj) }); }
function pegar(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, v: e }; }); }
fetch('/r/carregou', { method: 'POST', body: '{}' });
var quadro = new Promise(function (res) {
  window.addEventListener('message', function (ev) { res(JSON.parse(ev.data)); });
  setTimeout(function () { res('sem-mensagem'); }, 5000);
});
(async function () {
  var r = {};
  r.mail = window.__QV_MAIL__;
  r.historico = history.length;
  r.api = typeof window.quorvel;
  if (!window.quorvel) { await enviar('relatorio', r); return; }
  r.estado = await pegar(quorvel.invoke('estado', {}));
  r.foto = await pegar(quorvel.invoke('foto', { id: 'x' }));
  r.args = await pegar(quorvel.invoke('pastas', { id: 5 }));
  r.desconhecido = await pegar(quorvel.invoke('nao_existe', {}));
  r.servico = await pegar(quorvel.invoke('plugin:window|set_theme', {}));
  r.recusado = await pegar(quorvel.invoke('plugin:window|close', {}));
  r.iframe = await quadro;
  r.local = await new Promise(function (res) {
    var i = new Image();
    i.onload = function () { res('carregou'); };
    i.onerror = function () { res('bloqueado'); };
    i.src = 'quorvel://app/icone.svg';
  });
  await quorvel.eventos.ouvir('abrir-interno', function (ev) { enviar('abrir-interno', ev.carga); });
  await quorvel.eventos.ouvir('escrever', function (ev) { enviar('escrever', ev.carga); });
  await quorvel.eventos.ouvir('baixado', function (ev) { enviar('baixado', ev.carga); });
  await enviar('relatorio', r);
  window.open('/nova?x=1');
  window.open('https://outro.exemplo.test/janela');
  // Navegação por script para fora: começa como num navegador (os pedidos em curso da página
  // cairiam), por isso vem depois do relato de "abrir-interno".
  setTimeout(function () { location.href = 'https://outro.exemplo.test/fora'; }, 700);
  setTimeout(function () {
    location.href = 'mailto:fulano@exemplo.test';
    setTimeout(function () {
      var a = document.createElement('a');
      a.href = '/baixar';
      a.download = 'relatório.pdf';
      document.body.appendChild(a);
      a.click();
      setTimeout(function () { enviar('ainda-aqui', { url: location.href }); history.back(); }, 1500);
    }, 700);
  }, 1400);
})();
</script></body></html>)HTML";

class AppGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "sem Xvfb/D-Bus: rode sob ./scripts/sem-tela";
      GTEST_SKIP() << "sem Xvfb/D-Bus: rode sob ./scripts/sem-tela";
    }
    const char* b = std::getenv("QV_BUILD");
    ASSERT_NE(b, nullptr);
    exe_ = std::string(b) + "/quorvel-mail";
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    config_ = fs::path(g_get_user_config_dir()) / qv::cfg::APP_ID;
    fs::remove_all(config_);
    fs::remove_all(fs::path(g_get_user_data_dir()) / qv::cfg::APP_ID);
    downloads_ = fs::path(g_get_home_dir()) / "Downloads";
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    instalar_abridor_falso();
  }

  // Manipulador falso de http, https e mailto: grava cada URL numa linha.
  void instalar_abridor_falso() {
    abertos_ = fs::path(g_get_user_data_dir()) / "abertos.txt";
    fs::remove(abertos_);
    auto apps = fs::path(g_get_user_data_dir()) / "applications";
    fs::create_directories(apps);
    auto script = fs::path(g_get_user_data_dir()) / "abridor-falso.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << abertos_.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(apps / "qv-abridor-falso.desktop")
        << "[Desktop Entry]\nType=Application\nName=Abridor falso\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n";
    std::ofstream(fs::path(g_get_user_config_dir()) / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=qv-abridor-falso.desktop\n"
           "x-scheme-handler/https=qv-abridor-falso.desktop\nx-scheme-handler/mailto=qv-abridor-falso.desktop\n";
  }

  // Outras máquinas (além da do webmail) com certificado da CA de teste aceito pela visão.
  std::vector<std::string> ambiente_app(const Proxy& proxy, const std::vector<std::string>& outras = {}) {
    std::string certs;
    for (const auto& m : outras) certs += m + "=" + qv::teste::ca_teste().servidor(m).cert_pem_arquivo + ";";
    certs += maquina_webmail() + "=" + qv::teste::ca_teste().servidor(maquina_webmail()).cert_pem_arquivo;
    return {"QV_TESTE_PROXY=http://127.0.0.1:" + std::to_string(proxy.porta()), "QV_TESTE_CERTS=" + certs};
  }

  std::vector<std::string> alvos(const qv::teste::ServidorHttps& s) {
    std::vector<std::string> r;
    for (const auto& p : s.pedidos()) r.push_back(p.alvo);
    return r;
  }
  std::optional<json> relato(const qv::teste::ServidorHttps& s, const std::string& nome) {
    for (const auto& p : s.pedidos()) {
      if (p.metodo == "POST" && p.alvo == "/r/" + nome) return json::parse(p.corpo, nullptr, false);
    }
    return std::nullopt;
  }
  std::vector<json> relatos(const qv::teste::ServidorHttps& s, const std::string& nome) {
    std::vector<json> r;
    for (const auto& p : s.pedidos()) {
      if (p.metodo == "POST" && p.alvo == "/r/" + nome) r.push_back(json::parse(p.corpo, nullptr, false));
    }
    return r;
  }
  int contar(const qv::teste::ServidorHttps& s, const std::string& alvo) {
    int n = 0;
    for (const auto& p : s.pedidos()) n += p.alvo == alvo;
    return n;
  }

  std::string exe_;
  fs::path config_, downloads_, abertos_;
};

TEST_F(AppGui, WebmailPonteNavegacaoBandejaEInstanciaUnica) {
  qv::teste::ServidorHttps webmail(maquina_webmail());
  webmail.rotear([](const qv::teste::PedidoGravado& p) {
    qv::teste::RespostaRoteiro r;
    if (p.alvo == "/" || p.alvo.rfind("/?", 0) == 0) {
      r.cabecalhos["Content-Type"] = "text/html; charset=utf-8";
      r.corpo = PAGINA_WEBMAIL;
    } else if (p.alvo == "/baixar") {
      r.cabecalhos["Content-Type"] = "application/pdf";
      r.cabecalhos["Content-Disposition"] = "attachment; filename*=UTF-8''relat%C3%B3rio.pdf";
      r.corpo = "%PDF-1.4 novo";
    } else {
      r.cabecalhos["Content-Type"] = "text/plain";
      r.corpo = "ok";
    }
    return r;
  });
  std::ofstream(downloads_ / "relatório.pdf") << "o de antes";

  ObservadorFalso observador;
  Proxy proxy;  // sem rota: o webmail está fora do ar
  Processo app(exe_, ambiente_app(proxy));
  Tela tela;
  ASSERT_NE(tela.d, nullptr);

  // Sem servidor: a tela offline (o botão branco "Tentar agora" no centro da janela).
  Window w = 0;
  ASSERT_TRUE(esperar([&] { return (w = tela.janela()) != 0 && tela.visivel(w); })) << "janela não apareceu";
  EXPECT_TRUE(esperar([&] { return brilho(600, 636, 80, 14) > 0.7; }, 20s)) << "tela offline não apareceu";
  EXPECT_EQ(contar(webmail, "/"), 0);
  // A luz de cima à esquerda (desenhada pelo app sob a página transparente) clareia o canto:
  // sem o fundo do app ou com a visão opaca ali só haveria o palco escuro.
  double luz = brilho(110, 40, 60, 40), longe = brilho(300, 760, 60, 20);
  std::printf("brilho da luz %.3f, longe dela %.3f\n", luz, longe);
  EXPECT_GT(luz, 0.12);  // palco sem luz ali: ~0.06
  EXPECT_LT(longe, 0.08);

  // O servidor sobe: a página de entrada tenta de novo e vai ao webmail.
  proxy.rota(maquina_webmail(), webmail.porta());
  ASSERT_TRUE(esperar([&] { return relato(webmail, "relatorio").has_value(); }, 90s)) << "webmail não abriu";
  json r = *relato(webmail, "relatorio");
  EXPECT_EQ(r["mail"], qv::cfg::MAIL_URL);
  EXPECT_EQ(r["historico"], 1) << "a página de entrada ficou no histórico";
  EXPECT_EQ(r["api"], "object");
  EXPECT_EQ(r["estado"]["ok"], true) << r["estado"].dump();
  // O JSON exato, como a ponte o entrega com a configuração vazia.
  const json provedores = json::parse(R"J([
    {"id":"gmail","nome":"Gmail / Google Workspace","imap":["imap.gmail.com",993],"smtp":["smtp.gmail.com",465],
     "oauth":"google","dica":"Use uma senha de app criada em myaccount.google.com › Segurança › Senhas de app (com a verificação em duas etapas ligada)."},
    {"id":"outlook","nome":"Outlook / Microsoft 365","imap":["outlook.office365.com",993],
     "smtp":["smtp.office365.com",587],"oauth":"microsoft","dica":"Você entra pela página da Microsoft; o app nunca vê a sua senha."},
    {"id":"icloud","nome":"iCloud Mail","imap":["imap.mail.me.com",993],"smtp":["smtp.mail.me.com",587],"oauth":"",
     "dica":"Use uma senha de app criada em account.apple.com › Login e segurança."},
    {"id":"yahoo","nome":"Yahoo Mail","imap":["imap.mail.yahoo.com",993],"smtp":["smtp.mail.yahoo.com",465],"oauth":"",
     "dica":"Use uma senha de app criada na Segurança da conta Yahoo."},
    {"id":"outro","nome":"Outro (IMAP)","imap":["",993],"smtp":["",465],"oauth":"",
     "dica":"Servidores e portas que o seu provedor informa. Só conexões com TLS."}])J");
  EXPECT_EQ(r["estado"]["v"],
            (json{{"atualizacao", nullptr},
                  {"contas", json::array()},
                  {"oauth", {{"google", false}, {"microsoft", false}}},
                  {"prefs", {{"tema", "auto"}, {"imagens", "perguntar"}, {"notificacoes", true},
                             {"atualizar_sozinho", true}, {"segundo_plano", true}, {"som", true}}},
                  {"provedores", provedores},
                  {"so", "linux"},
                  {"versao", qv::cfg::VERSAO}}))
      << r["estado"].dump();
  EXPECT_EQ(r["foto"], (json{{"ok", false}, {"v", "Command foto not allowed by ACL"}}));
  EXPECT_EQ(r["args"]["ok"], false);
  EXPECT_EQ(r["args"]["v"], "invalid args `id` for command `pastas`: invalid type: integer `5`, expected a string")
      << r["args"].dump();
  EXPECT_EQ(r["desconhecido"]["ok"], false);
  EXPECT_EQ(r["desconhecido"]["v"], "command nao_existe not found") << r["desconhecido"].dump();
  EXPECT_EQ(r["servico"]["ok"], false);
  EXPECT_NE(r["servico"]["v"].get<std::string>().find("não está disponível"), std::string::npos);
  EXPECT_EQ(r["recusado"]["v"], "Command plugin:window|close not allowed by ACL");
  // O iframe (origem opaca) não tem ponte, nem a global, nem alcança a do pai.
  EXPECT_EQ(r["iframe"], (json{{"api", "undefined"}, {"mail", "undefined"}, {"pai", "bloqueado"}}));
  // Páginas remotas não carregam as páginas locais.
  EXPECT_EQ(r["local"], "bloqueado");

  // Nova janela da mesma origem: "abrir-interno"; outras origens e mailto: o abridor.
  ASSERT_TRUE(esperar([&] { return relato(webmail, "abrir-interno").has_value(); }));
  EXPECT_EQ(*relato(webmail, "abrir-interno"), (json{{"url", std::string(qv::cfg::MAIL_URL) + "nova?x=1"}}));
  ASSERT_TRUE(esperar([&] { return relato(webmail, "ainda-aqui").has_value(); }));
  EXPECT_EQ((*relato(webmail, "ainda-aqui"))["url"], qv::cfg::MAIL_URL);
  EXPECT_TRUE(esperar([&] {
    auto t = ler(abertos_);
    return t.find("https://outro.exemplo.test/janela") != std::string::npos &&
           t.find("https://outro.exemplo.test/fora") != std::string::npos &&
           t.find("mailto:fulano@exemplo.test") != std::string::npos;
  })) << ler(abertos_);

  // Download: nome livre reservado em Downloads, o arquivo que existia fica intacto.
  ASSERT_TRUE(esperar([&] { return relato(webmail, "baixado").has_value(); }));
  auto novo = (downloads_ / "relatório (2).pdf").string();
  EXPECT_EQ(*relato(webmail, "baixado"), (json{{"caminho", novo}, {"nome", "relatório (2).pdf"}, {"ok", true}}));
  EXPECT_EQ(ler(novo), "%PDF-1.4 novo");
  EXPECT_EQ(ler(downloads_ / "relatório.pdf"), "o de antes");

  // Voltar não traz a página de entrada de volta.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(contar(webmail, "/r/carregou"), 1);
  EXPECT_EQ(contar(webmail, "/r/baixado"), 1);

  // segundo_plano (padrão ligado): fechar esconde, o app continua.
  tela.pedir_fechar(w);
  EXPECT_TRUE(esperar([&] { return !tela.visivel(w); }, 10s));
  EXPECT_FALSE(app.terminou());

  // Segunda execução: mostra e dá foco à primeira, e sai com 0.
  EXPECT_EQ(rodar_e_esperar(exe_, ambiente_app(proxy)), 0);
  EXPECT_TRUE(esperar([&] { return tela.visivel(w) && tela.focada(w); }, 10s));
  EXPECT_FALSE(app.terminou());

  // Bandeja: clique esquerdo mostra; "Nova mensagem" mostra e manda "escrever"; "Sair" sai com 0.
  ASSERT_TRUE(esperar([&] { return !observador.servico().empty(); }, 10s)) << "bandeja não se registrou";
  ClienteBandeja bandeja;
  auto svc = observador.servico();
  tela.pedir_fechar(w);
  ASSERT_TRUE(esperar([&] { return !tela.visivel(w); }, 10s));
  bandeja.chamar(svc, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  EXPECT_TRUE(esperar([&] { return tela.visivel(w); }, 10s));

  auto itens = bandeja.menu(svc);
  ASSERT_EQ(itens.count("Abrir o Quorvel Mail"), 1u);
  ASSERT_EQ(itens.count("Nova mensagem"), 1u);
  ASSERT_EQ(itens.count("Sair do Quorvel Mail"), 1u);
  tela.pedir_fechar(w);
  ASSERT_TRUE(esperar([&] { return !tela.visivel(w); }, 10s));
  bandeja.clicar_menu(svc, itens["Nova mensagem"]);
  EXPECT_TRUE(esperar([&] { return relato(webmail, "escrever").has_value(); }));
  EXPECT_EQ(*relato(webmail, "escrever"), json::object());
  EXPECT_TRUE(tela.visivel(w));

  bandeja.clicar_menu(svc, itens["Sair do Quorvel Mail"]);
  ASSERT_TRUE(esperar([&] { return app.terminou(); }, 20s));
  EXPECT_EQ(app.codigo(), 0);
}

// Fechar termina com 0 quando segundo_plano está desligado (mesmo com bandeja) ou quando não há
// bandeja: nenhum StatusNotifierWatcher no barramento, ou um sem hospedeiro registrado (ninguém
// mostraria o ícone). O estado da janela é gravado ao fechar.
TEST_F(AppGui, FecharTerminaSemSegundoPlanoOuSemBandeja) {
  struct Caso {
    const char* nome;
    bool segundo_plano, observador, hospedeiro;
  };
  for (const Caso& caso : {Caso{"segundo_plano desligado, com bandeja", false, true, true},
                           Caso{"segundo_plano ligado, sem observador", true, false, false},
                           Caso{"segundo_plano ligado, observador sem hospedeiro", true, true, false}}) {
    SCOPED_TRACE(caso.nome);
    fs::create_directories(config_);
    std::ofstream(config_ / "contas.json")
        << json{{"contas", json::array()},
                {"prefs", {{"tema", "auto"}, {"imagens", "perguntar"}, {"notificacoes", true},
                           {"atualizar_sozinho", true}, {"segundo_plano", caso.segundo_plano}, {"som", true}}}}
               .dump();
    fs::remove(config_ / ".window-state.json");
    std::optional<ObservadorFalso> observador;
    if (caso.observador) observador.emplace(caso.hospedeiro);
    Proxy proxy;
    Processo app(exe_, ambiente_app(proxy));
    Tela tela;
    ASSERT_NE(tela.d, nullptr);
    Window w = 0;
    ASSERT_TRUE(esperar([&] { return (w = tela.janela()) != 0 && tela.visivel(w); }));
    if (observador) {
      ASSERT_TRUE(esperar([&] { return !observador->servico().empty(); }, 10s));
      // A pergunta pela propriedade vem logo depois do registro.
      std::this_thread::sleep_for(300ms);
    }
    tela.pedir_fechar(w);
    ASSERT_TRUE(esperar([&] { return app.terminou(); }, 20s));
    EXPECT_EQ(app.codigo(), 0);
    EXPECT_TRUE(fs::exists(config_ / ".window-state.json"));
  }
}

// No início o app apaga os segredos do cofre que não têm conta em contas.json, mas só quando o
// arquivo foi lido: inválido ou ilegível, nada sai.
TEST_F(AppGui, InicioApagaSegredosOrfaosSoComContasLidas) {
  qv::Conta k;
  k.id = "gui-com-conta";
  k.tipo = qv::TipoConta::Imap;
  k.email = "ana@teste.test";
  k.provedor = "outro";
  k.usuario = k.email;
  ASSERT_TRUE(qv::gravar_segredo(k.id, qv::TextoSecreto("s")).ok()) << "cofre indisponível";
  ASSERT_TRUE(qv::gravar_segredo("gui-orfao", qv::TextoSecreto("s")).ok());
  const struct {
    const char* nome;
    std::function<void()> preparar;
  } sem_lista[] = {
      {"inválido", [&] { std::ofstream(config_ / "contas.json") << "{\"contas\": ["; }},
      {"pasta no lugar", [&] { fs::create_directories(config_ / "contas.json"); }},
  };
  for (const auto& c : sem_lista) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(config_);
    fs::create_directories(config_);
    c.preparar();
    Proxy proxy;
    Processo app(exe_, ambiente_app(proxy));
    Tela tela;
    ASSERT_NE(tela.d, nullptr);
    Window w = 0;
    ASSERT_TRUE(esperar([&] { return (w = tela.janela()) != 0 && tela.visivel(w); }));
    // A varredura correria logo depois da janela: dá-lhe tempo de sobra e confere que não houve.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(qv::ler_segredo("gui-orfao").ok());
    EXPECT_TRUE(qv::ler_segredo(k.id).ok());
  }
  fs::remove_all(config_);
  fs::create_directories(config_);
  qv::Config cfg;
  cfg.contas = {k};
  ASSERT_TRUE(qv::salvar_config(cfg, (config_ / "contas.json").string()).ok());
  Proxy proxy;
  Processo app(exe_, ambiente_app(proxy));
  EXPECT_TRUE(esperar([] { return !qv::ler_segredo("gui-orfao").ok(); }));
  EXPECT_TRUE(qv::ler_segredo(k.id).ok());
  qv::apagar_segredo(k.id);
  qv::apagar_segredo("gui-orfao");
}

TEST_F(AppGui, SemBarramentoDeSessaoUmArquivoDeTravaFazAInstanciaUnica) {
  Proxy proxy;
  auto env = ambiente_app(proxy);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nao-existe/qv-barramento");
  env.push_back("NO_AT_BRIDGE=1");
  Processo app(exe_, env);
  Tela tela;
  ASSERT_NE(tela.d, nullptr);
  Window w = 0;
  ASSERT_TRUE(esperar([&] { return (w = tela.janela()) != 0 && tela.visivel(w); }));
  // A segunda não abre outro app: sai com 0 e a primeira segue.
  EXPECT_EQ(rodar_e_esperar(exe_, env), 0);
  EXPECT_FALSE(app.terminou());
  std::this_thread::sleep_for(1s);
  XSync(tela.d, False);
  Window raiz, pai, *filhos = nullptr;
  unsigned int k = 0, janelas = 0;
  XQueryTree(tela.d, DefaultRootWindow(tela.d), &raiz, &pai, &filhos, &k);
  for (unsigned i = 0; i < k; ++i) {
    char* n = nullptr;
    if (XFetchName(tela.d, filhos[i], &n) && n) {
      janelas += std::string(n) == "Quorvel Mail" && tela.visivel(filhos[i]);
      XFree(n);
    }
  }
  if (filhos) XFree(filhos);
  EXPECT_EQ(janelas, 1u);
}

constexpr const char* PAGINA_DOWNLOAD = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Download</title></head><body>
<script>
quorvel.eventos.ouvir('baixado', function (ev) {
  fetch('/r/baixado', { method: 'POST', body: JSON.stringify(ev.carga) });
}).then(function () {
  var a = document.createElement('a');
  a.href = '/baixar-lento';
  a.download = 'relatório.pdf';
  document.body.appendChild(a);
  a.click();
});
</script></body></html>)HTML";

TEST_F(AppGui, DownloadQueFalhaRemoveSoOArquivoReservado) {
  qv::teste::ServidorHttps webmail(maquina_webmail());
  webmail.rotear([](const qv::teste::PedidoGravado& p) {
    qv::teste::RespostaRoteiro r;
    if (p.alvo == "/") {
      r.cabecalhos["Content-Type"] = "text/html; charset=utf-8";
      r.corpo = PAGINA_DOWNLOAD;
    } else if (p.alvo == "/baixar-lento") {
      r.cabecalhos["Content-Type"] = "application/pdf";
      r.cabecalhos["Content-Disposition"] = "attachment; filename*=UTF-8''relat%C3%B3rio.pdf";
      r.pedacos = {std::string(70000, 'a'), std::string(70000, 'b')};
      r.pausa_ms = 8000;
    } else {
      r.corpo = "ok";
    }
    return r;
  });
  std::ofstream(downloads_ / "relatório.pdf") << "o de antes";
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  Processo app(exe_, ambiente_app(proxy));

  // O nome livre já está reservado enquanto a transferência corre.
  auto reservado = downloads_ / "relatório (2).pdf";
  ASSERT_TRUE(esperar([&] { return fs::exists(reservado); }, 40s))
      << "download não começou; pedidos: " << json(alvos(webmail)).dump();
  std::this_thread::sleep_for(1s);
  proxy.cortar();

  ASSERT_TRUE(esperar([&] { return !relatos(webmail, "baixado").empty(); }));
  std::this_thread::sleep_for(1500ms);
  auto r = relatos(webmail, "baixado");
  ASSERT_EQ(r.size(), 1u) << "baixado deve chegar uma vez";
  EXPECT_EQ(r[0], (json{{"caminho", ""}, {"nome", ""}, {"ok", false}}));
  EXPECT_TRUE(esperar([&] { return !fs::exists(reservado); }, 5s)) << [&] {
    std::string l;
    for (const auto& e : fs::directory_iterator(downloads_)) l += e.path().filename().string() + " ";
    return l;
  }();
  EXPECT_EQ(ler(downloads_ / "relatório.pdf"), "o de antes");
}

constexpr const char* PAGINA_CONTAS = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Contas</title></head><body><script>
function pegar(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, v: e }; }); }
function contas(r) { return r.ok ? r.v.contas.map(function (c) { return c.email; }) : r; }
function nova(smtp) { return { n: { provedor: 'outro', email: 'Ana@Teste.test', senha: 'senha-da-ana',
  imap_host: 'imap.teste.test', imap_porta: 993, smtp_host: smtp, smtp_porta: 465, usuario: '', nome: 'Ana' } }; }
(async function () {
  var r = {};
  r.antes = contas(await pegar(quorvel.invoke('estado', {})));
  r.antes_da_principal = await pegar(quorvel.invoke('adicionar_conta', nova('smtp.teste.test')));
  r.senha_longa = await pegar(quorvel.invoke('entrar_quorvel', { email: 'ana@quorvel.test', senha: 'x'.repeat(257) }));
  r.entrar = await pegar(quorvel.invoke('entrar_quorvel', { email: 'ana@quorvel.test', senha: 'senha da caixa' }));
  r.smtp_ruim = await pegar(quorvel.invoke('adicionar_conta', nova('127.0.0.1')));
  r.adicionar = await pegar(quorvel.invoke('adicionar_conta', nova('smtp.teste.test')));
  r.meio = contas(await pegar(quorvel.invoke('estado', {})));
  r.remover_imap = await pegar(quorvel.invoke('remover_conta', { id: r.adicionar.v.id }));
  r.so_principal = contas(await pegar(quorvel.invoke('estado', {})));
  r.remover_principal = await pegar(quorvel.invoke('remover_conta', { id: r.entrar.v.id }));
  r.depois = contas(await pegar(quorvel.invoke('estado', {})));
  r.de_novo = await pegar(quorvel.invoke('remover_conta', { id: r.entrar.v.id }));
  await fetch('/r/contas', { method: 'POST', body: JSON.stringify(r) });
})();
</script></body></html>)HTML";

// Entrar na caixa, adicionar uma conta IMAP (dovecot), listar e remover, tudo pela ponte; o back
// end fala com o JMAP falso e o dovecot pelos ganchos de teste do ambiente.
TEST_F(AppGui, ContasPelaPonte) {
  qv::teste::OpcoesDovecot od;
  od.usuarios = {{"ana@teste.test", "senha-da-ana"}};
  qv::teste::Dovecot dv(od);
  QV_EXIGIR_PAR(dv.ok(), "dovecot: " + dv.erro());
  qv::teste::JmapContasFalso jmap;
  qv::teste::ServidorHttps webmail(maquina_webmail());
  webmail.rotear(qv::teste::roteiro_de_uma_pagina(PAGINA_CONTAS));
  auto amb = fs::path(g_get_user_data_dir()) / "ambiente-teste.json";
  std::ofstream(amb) << json{{"servidor_jmap", jmap.srv().base()}, {"portas", {{"imap.teste.test:993", dv.porta()}}}}.dump();
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  auto env = ambiente_app(proxy);
  env.push_back("QV_TESTE_AMBIENTE=" + amb.string());
  env.push_back("QV_TESTE_RAIZES=" + qv::teste::ca_teste().ca_pem_arquivo);
  env.push_back("QV_TESTE_RESOLVER=mail.quorvel.test=127.0.0.1;imap.teste.test=127.0.0.1");
  Processo app(exe_, env);
  ASSERT_TRUE(esperar([&] { return relato(webmail, "contas").has_value(); }, 60s))
      << "página não relatou; pedidos: " << json(alvos(webmail)).dump();
  json r = *relato(webmail, "contas");
  EXPECT_EQ(r["antes"], json::array());
  EXPECT_EQ(r["antes_da_principal"],
            (json{{"ok", false}, {"v", "Conecte primeiro a sua caixa do Quorvel Mail. As outras contas entram depois."}}));
  EXPECT_EQ(r["senha_longa"], (json{{"ok", false}, {"v", "Digite o e-mail e a senha da caixa."}}));
  ASSERT_EQ(r["entrar"]["ok"], true) << r["entrar"].dump();
  EXPECT_EQ(r["entrar"]["v"]["principal"], true);
  EXPECT_EQ(r["smtp_ruim"], (json{{"ok", false}, {"v", "Servidor de saída (SMTP) inválido."}}));
  ASSERT_EQ(r["adicionar"]["ok"], true) << r["adicionar"].dump();
  EXPECT_EQ(r["adicionar"]["v"]["nome"], "Ana");
  EXPECT_EQ(r["meio"], json({"ana@quorvel.test", "ana@teste.test"}));
  EXPECT_EQ(r["remover_imap"], (json{{"ok", true}, {"v", nullptr}}));
  EXPECT_EQ(r["so_principal"], json({"ana@quorvel.test"}));
  EXPECT_EQ(r["remover_principal"], (json{{"ok", true}, {"v", nullptr}}));
  EXPECT_EQ(r["depois"], json::array());
  EXPECT_EQ(r["de_novo"], (json{{"ok", false}, {"v", "Conta não encontrada."}}));
  EXPECT_EQ(json::parse(ler(config_ / "contas.json"))["contas"], json::array());
  // A senha de app criada na entrada foi destruída na remoção, pela sessão da senha de app.
  std::lock_guard<std::mutex> g(jmap.m);
  ASSERT_EQ(jmap.destruicoes.size(), 1u);
  EXPECT_EQ(jmap.destruicoes[0].second, qv::teste::basica("ana@quorvel.test", "segredo-app-1"));
  auto cofre = qv::teste::contas_no_cofre();
  EXPECT_FALSE(cofre.count(r["entrar"]["v"]["id"].get<std::string>()));
  EXPECT_FALSE(cofre.count(r["adicionar"]["v"]["id"].get<std::string>()));
}

// O cookie persistente do webmail volta no primeiro pedido depois de reiniciar; Ctrl+Q sai.
TEST_F(AppGui, CookieDoWebmailSobreviveAoReinicio) {
  qv::teste::ServidorHttps webmail(maquina_webmail());
  webmail.rotear([](const qv::teste::PedidoGravado& p) {
    qv::teste::RespostaRoteiro r;
    if (p.alvo == "/") {
      r.cabecalhos["Content-Type"] = "text/html; charset=utf-8";
      if (!p.cabecalhos.count("cookie")) r.cabecalhos["Set-Cookie"] = "sessao=abc123; Max-Age=86400; Secure; Path=/";
      r.corpo = "<!doctype html><title>w</title><script>fetch('/r/carregou',{method:'POST',body:'{}'})</script>";
    } else {
      r.corpo = "ok";
    }
    return r;
  });
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  Tela tela;
  ASSERT_NE(tela.d, nullptr);
  auto primeiro_pedido = [&](std::size_t desde) -> std::optional<qv::teste::PedidoGravado> {
    auto ps = webmail.pedidos();
    for (std::size_t i = desde; i < ps.size(); ++i)
      if (ps[i].alvo == "/") return ps[i];
    return std::nullopt;
  };
  for (int rodada = 0; rodada < 2; ++rodada) {
    auto antes = webmail.pedidos().size();
    Processo app(exe_, ambiente_app(proxy));
    ASSERT_TRUE(esperar([&] { return contar(webmail, "/r/carregou") == rodada + 1; }, 40s)) << "webmail não abriu";
    auto p = primeiro_pedido(antes);
    ASSERT_TRUE(p);
    if (rodada == 0) EXPECT_EQ(p->cabecalhos.count("cookie"), 0u);
    else EXPECT_EQ(p->cabecalhos.count("cookie") ? p->cabecalhos.at("cookie") : "", "sessao=abc123");
    // Ctrl+Q sai com 0 mesmo com segundo_plano ligado.
    Window w = tela.janela();
    ASSERT_NE(w, 0u);
    teclar(w, "ctrl+q");
    ASSERT_TRUE(esperar([&] { return app.terminou(); }, 20s)) << "Ctrl+Q não saiu";
    EXPECT_EQ(app.codigo(), 0);
  }
  // Os dados da visão ficam nas pastas do id do app, não numa pasta com o nome do programa.
  EXPECT_TRUE(fs::exists(fs::path(g_get_user_data_dir()) / qv::cfg::APP_ID / "cookies.sqlite"));
  EXPECT_FALSE(fs::exists(fs::path(g_get_user_data_dir()) / "quorvel-mail"));
  EXPECT_FALSE(fs::exists(fs::path(g_get_user_cache_dir()) / "quorvel-mail"));
  EXPECT_TRUE(fs::exists(fs::path(g_get_user_cache_dir()) / qv::cfg::APP_ID));
}

constexpr const char* PAGINA_QUADRO = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Quadro</title></head>
<body style="margin:0;background:#fff">
<a id="l" href="https://outro.exemplo.test/clicado" style="display:block;width:600px;height:300px;background:#00f">link</a>
<iframe src="https://quadro.exemplo.test/captcha" width="300" height="100"></iframe>
<script>
fetch('/r/carregou', { method: 'POST', body: '{}' });
setTimeout(function () { fetch('/r/pronto', { method: 'POST', body: JSON.stringify({ url: location.href }) }); }, 2500);
</script></body></html>)HTML";

// Um frame de outra origem carrega sozinho: cancelado, sem abrir o navegador; o link que o
// usuário segue ainda vai ao abridor e a página fica.
TEST_F(AppGui, QuadroDeOutraOrigemNaoVaiAoAbridorMasOLinkSim) {
  qv::teste::ServidorHttps webmail(maquina_webmail());
  webmail.rotear(qv::teste::roteiro_de_uma_pagina(PAGINA_QUADRO));
  qv::teste::ServidorHttps quadro("quadro.exemplo.test");
  quadro.rotear([](const qv::teste::PedidoGravado&) {
    qv::teste::RespostaRoteiro r;
    r.cabecalhos["Content-Type"] = "text/html; charset=utf-8";
    r.corpo = "<!doctype html><p>captcha</p>";
    return r;
  });
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  proxy.rota("quadro.exemplo.test", quadro.porta());
  Processo app(exe_, ambiente_app(proxy, {"quadro.exemplo.test"}));
  Tela tela;
  ASSERT_NE(tela.d, nullptr);
  ASSERT_TRUE(esperar([&] { return relato(webmail, "pronto").has_value(); }, 40s)) << "webmail não abriu";
  // O quadro chegou ao servidor dele (a resposta existia) e nada foi ao abridor.
  EXPECT_TRUE(esperar([&] { return contar(quadro, "/captcha") > 0; }, 5s));
  EXPECT_EQ((*relato(webmail, "pronto"))["url"], qv::cfg::MAIL_URL);
  EXPECT_EQ(ler(abertos_), "");

  Window w = tela.janela();
  ASSERT_NE(w, 0u);
  clicar(w, 100, 100);
  EXPECT_TRUE(esperar([&] { return ler(abertos_).find("https://outro.exemplo.test/clicado") != std::string::npos; }))
      << ler(abertos_);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ler(abertos_), "https://outro.exemplo.test/clicado\n");
  EXPECT_EQ(contar(webmail, "/r/carregou"), 1) << "a página foi recarregada";
}

// Atualização de verdade: o app roda de uma instalação por usuário numa pasta temporária
// (scripts/instalar-usuario), a página do webmail pede verificar e instalar pela ponte, o
// pacote (o mesmo build, anunciado como 9.0.0 e assinado com a chave de teste) entra, current
// troca e o processo vira o binário da versão nova, que pega a instância única e abre de novo.
constexpr const char* PAGINA_ATUALIZAR = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Webmail de teste</title></head><body><script>
function enviar(nome, obj) { return fetch('/r/' + nome, { method: 'POST', body: JSON.stringify(obj) }); }
function pegar(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, v: e }; }); }
(async function () {
  await quorvel.eventos.ouvir('atualizacao-pronta', function (ev) { enviar('pronta', ev.carga); });
  var v = await pegar(quorvel.invoke('atualizacao_verificar', {}));
  await enviar('verificou', v);
  var e = await pegar(quorvel.invoke('estado', {}));
  await enviar('estado', e);
  var i = await pegar(quorvel.invoke('atualizacao_instalar', {}));
  await enviar('instalou', i);
})();
</script></body></html>)HTML";

TEST_F(AppGui, AtualizaEReiniciaNaVersaoNova) {
  const char* fontes = std::getenv("QV_FONTES");
  ASSERT_NE(fontes, nullptr);
  fs::path prefixo = fs::path(g_get_home_dir()) / ("usuario-" + std::to_string(getpid()));
  fs::remove_all(prefixo);
  fs::create_directories(prefixo);
  fs::path arquivo_pacote = prefixo / "pacote.tar.gz";
  std::string cmd = std::string(fontes) + "/scripts/instalar-usuario --build " + std::getenv("QV_BUILD") +
                    " --prefixo " + prefixo.string() + " --pacote " + arquivo_pacote.string() + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  fs::path raiz = prefixo / "lib" / "quorvel-mail";
  ASSERT_EQ(fs::read_symlink(raiz / "current"), qv::cfg::VERSAO);
  EXPECT_TRUE(fs::exists(prefixo / "share" / "applications" / (std::string(qv::cfg::APP_ID) + ".desktop")));

  // O pacote leva a versão que anuncia (arquivo versao, nos bytes assinados): o do script,
  // com a versão trocada para a do manifesto, como sairia de um build dela.
  fs::path pasta_pacote = prefixo / "pacote-9";
  fs::create_directories(pasta_pacote);
  fs::path pacote_9 = prefixo / "pacote-9.tar.gz";
  cmd = "tar -xzf " + arquivo_pacote.string() + " -C " + pasta_pacote.string() + " && printf '9.0.0\\n' > " +
        (pasta_pacote / "versao").string() + " && tar -C " + pasta_pacote.string() +
        " --owner=0 --group=0 --numeric-owner -czf " + pacote_9.string() + " .";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string pacote = ler(pacote_9);
  ASSERT_GT(pacote.size(), 1000u);
  auto chave = qv::teste::ChaveTeste::da_build();
  const std::string assinatura = chave.assinatura(pacote);
  qv::teste::ServidorHttps atualizacoes("localhost");
  atualizacoes.rotear([&](const qv::teste::PedidoGravado& p) {
    qv::teste::RespostaRoteiro r;
    if (p.alvo.rfind("/app.php?", 0) == 0) {
      r.cabecalhos["Content-Type"] = "application/json";
      r.corpo = json{{"version", "9.0.0"}, {"notes", "Nova"}, {"url", atualizacoes.base() + "/p.tar.gz"},
                     {"signature", assinatura}}.dump();
    } else if (p.alvo == "/p.tar.gz") {
      r.corpo = pacote;
    } else {
      r.status = 404;
    }
    return r;
  });
  qv::teste::ServidorHttps webmail(maquina_webmail());
  webmail.rotear(qv::teste::roteiro_de_uma_pagina(PAGINA_ATUALIZAR));
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  auto env = ambiente_app(proxy);
  env.push_back("QV_TESTE_URL_ATUALIZACAO=" + atualizacoes.base() + "/app.php?acao=atualizacao&alvo=linux");
  env.push_back("QV_TESTE_CA_ATUALIZACAO=" + qv::teste::ca_teste().ca_pem_arquivo);
  Processo app((prefixo / "bin" / "quorvel-mail").string(), env);
  auto exe_do_app = [&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(app.pid) + "/exe", ec).string();
  };

  ASSERT_TRUE(esperar([&] { return relato(webmail, "verificou").has_value(); }, 40s)) << "a página não verificou";
  EXPECT_EQ(exe_do_app(), (raiz / qv::cfg::VERSAO / "quorvel-mail").string());
  const json anuncio = {{"nota", "Nova"}, {"versao", "9.0.0"}};
  EXPECT_EQ(*relato(webmail, "verificou"), (json{{"ok", true}, {"v", anuncio}}));
  ASSERT_TRUE(esperar([&] { return relato(webmail, "pronta").has_value(); }));
  EXPECT_EQ(*relato(webmail, "pronta"), anuncio);
  ASSERT_TRUE(esperar([&] { return relato(webmail, "estado").has_value(); }));
  EXPECT_EQ((*relato(webmail, "estado"))["v"]["atualizacao"], "9.0.0");

  // Instalar não responde: o mesmo processo vira o binário da versão nova, por current.
  ASSERT_TRUE(esperar([&] { return exe_do_app() == (raiz / "9.0.0" / "quorvel-mail").string(); }, 30s))
      << "a versão nova não rodou: " << exe_do_app();
  EXPECT_EQ(fs::read_symlink(raiz / "current"), "9.0.0");
  EXPECT_TRUE(fs::exists(raiz / qv::cfg::VERSAO / "quorvel-mail")) << "a versão antiga fica";
  // A versão nova pegou a instância única e abriu a página de novo; ela mesma não se reinstala
  // por cima de si (a resposta que chega é a da segunda execução).
  ASSERT_TRUE(esperar([&] { return relatos(webmail, "instalou").size() == 1; }, 40s)) << "a versão nova não abriu";
  EXPECT_EQ(relatos(webmail, "verificou").size(), 2u);
  EXPECT_EQ(relatos(webmail, "instalou")[0],
            (json{{"ok", false}, {"v", "A atualização não pôde ser instalada (assinatura ou pacote inválido)."}}));
  EXPECT_FALSE(app.terminou());
  EXPECT_EQ(fs::read_symlink(raiz / "current"), "9.0.0");
  fs::remove_all(prefixo);
}

// Roda nas páginas locais: as duas unificadas pela ponte, e o relato vai ao webmail de teste.
constexpr const char* SCRIPT_LOCAL = R"JS((function () {
  if (location.protocol !== 'quorvel:') return;
  function pegar(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, v: e }; }); }
  (async function () {
    var r = {};
    r.busca = await pegar(quorvel.invoke('busca_unificada', { busca: 'ab' }));
    r.entrada = await pegar(quorvel.invoke('entrada_unificada', {}));
    fetch(window.__QV_MAIL__ + 'r/local', { method: 'POST', mode: 'no-cors', body: JSON.stringify(r) });
  })();
})();)JS";

constexpr const char* PAGINA_CAIXA = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Webmail de teste</title></head><body><script>
function pegar(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, v: e }; }); }
(async function () {
  var r = {};
  r.lista = await pegar(quorvel.invoke('lista', { id: 'c1', pasta: 'INBOX', posicao: 0, busca: '' }));
  r.pagina2 = await pegar(quorvel.invoke('lista', { id: 'c1', pasta: 'INBOX', posicao: 50, busca: '' }));
  r.busca = await pegar(quorvel.invoke('busca_unificada', { busca: 'ab' }));
  r.entrada = await pegar(quorvel.invoke('entrada_unificada', {}));
  r.muitos = await pegar(quorvel.invoke('excluir', { id: 'c1', pasta: 'INBOX', ids: Array(501).fill('1'), naLixeira: true, lixeira: '' }));
  r.contatos = await pegar(quorvel.invoke('contatos', { busca: 'bia' }));
  fetch('/r/caixa', { method: 'POST', body: JSON.stringify(r) });
})();
</script></body></html>)HTML";

TEST_F(AppGui, CaixaPelaPonteListaOfflineEUnificadasSoNaPaginaLocal) {
  // Conta IMAP cujo servidor não resolve: a lista responde do cache gravado antes.
  qv::Conta k;
  k.id = "c1";
  k.tipo = qv::TipoConta::Imap;
  k.email = "ana@teste.test";
  k.provedor = "outro";
  k.imap_host = "imap.teste.test";
  k.imap_porta = 993;
  k.smtp_host = "smtp.teste.test";
  k.smtp_porta = 465;
  k.usuario = "ana@teste.test";
  qv::Config cfg;
  cfg.contas = {k};
  fs::create_directories(config_);
  ASSERT_TRUE(qv::salvar_config(cfg, (config_ / "contas.json").string()).ok());
  ASSERT_TRUE(qv::gravar_segredo("c1", qv::TextoSecreto("x")).ok());
  const json resumo = {{"anexo", false}, {"assunto", "Guardada"}, {"conversa", "7"}, {"data", "2024-05-01T10:00:00Z"},
                       {"de", {{{"email", "bia@teste.test"}, {"nome", "Bia"}}}}, {"estrela", false}, {"id", "7"},
                       {"lida", true}, {"para", json::array()}, {"pastas", {"INBOX"}}, {"previa", ""}};
  {
    auto dados = fs::path(g_get_user_data_dir()) / qv::cfg::APP_ID;
    auto c = qv::abrir_cache((dados / "cache.sqlite").string());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(qv::cache_gravar(*c, "c1", "INBOX", {resumo}).ok());
  }
  std::atomic<bool> fora{true};
  qv::teste::ServidorHttps webmail(maquina_webmail());
  webmail.rotear([&](const qv::teste::PedidoGravado& p) {
    qv::teste::RespostaRoteiro r;
    // Enquanto "fora", a sonda da página de entrada falha e ela fica local.
    if (p.alvo.rfind("/manifest.webmanifest", 0) == 0 && fora) {
      r.modo = qv::teste::RespostaRoteiro::Modo::Derrubar;
    } else if (p.alvo == "/" || p.alvo.rfind("/?", 0) == 0) {
      r.cabecalhos["Content-Type"] = "text/html; charset=utf-8";
      r.corpo = PAGINA_CAIXA;
    } else {
      r.corpo = "ok";
    }
    return r;
  });
  auto script = fs::path(g_get_user_data_dir()) / "teste-local.js";
  std::ofstream(script) << SCRIPT_LOCAL;
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  auto env = ambiente_app(proxy);
  env.push_back("QV_TESTE_SCRIPT=" + script.string());
  Processo app(exe_, env);

  // Página local: as unificadas passam (a conta falha e conta em falhas).
  ASSERT_TRUE(esperar([&] { return relato(webmail, "local").has_value(); }, 40s)) << json(alvos(webmail)).dump();
  json l = *relato(webmail, "local");
  EXPECT_EQ(l["busca"], (json{{"ok", true}, {"v", {{"falhas", 1}, {"itens", json::array()}}}})) << l.dump();
  EXPECT_EQ(l["entrada"], (json{{"ok", true}, {"v", {{"itens", json::array()}}}})) << l.dump();

  // Webmail: lista do cache, unificadas recusadas pela tabela de acesso.
  fora = false;
  ASSERT_TRUE(esperar([&] { return relato(webmail, "caixa").has_value(); }, 40s)) << json(alvos(webmail)).dump();
  json r = *relato(webmail, "caixa");
  EXPECT_EQ(r["lista"], (json{{"ok", true}, {"v", {{"itens", {resumo}}, {"offline", true}, {"total", 1}}}})) << r.dump();
  EXPECT_EQ(r["pagina2"], (json{{"ok", false}, {"v", "Sem conexão com o servidor de e-mail. Confira a internet."}}));
  EXPECT_EQ(r["busca"], (json{{"ok", false}, {"v", "Command busca_unificada not allowed by ACL"}}));
  EXPECT_EQ(r["entrada"], (json{{"ok", false}, {"v", "Command entrada_unificada not allowed by ACL"}}));
  EXPECT_EQ(r["muitos"], (json{{"ok", false}, {"v", "Seleção grande demais."}}));
  EXPECT_EQ(r["contatos"], (json{{"ok", true}, {"v", {{{"email", "bia@teste.test"}, {"nome", "Bia"}}}}}));
  qv::apagar_segredo("c1");
}

// Foto do perfil pela ponte, da página local: foto_salvar envia ao /app.php do provedor e foto
// traz de volta a imagem gravada.
constexpr const char* SCRIPT_FOTO = R"JS((function () {
  if (location.protocol !== 'quorvel:') return;
  function pegar(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, v: e }; }); }
  (async function () {
    var r = {};
    r.antes = await pegar(quorvel.invoke('foto', { id: 'q-gui' }));
    r.salvar = await pegar(quorvel.invoke('foto_salvar', { id: 'q-gui', base64: '/9j/4AB4/w==' }));
    r.invalida = await pegar(quorvel.invoke('foto_salvar', { id: 'q-gui', base64: 'YR==' }));
    r.depois = await pegar(quorvel.invoke('foto', { id: 'q-gui' }));
    fetch(window.__QV_MAIL__ + 'r/foto', { method: 'POST', mode: 'no-cors', body: JSON.stringify(r) });
  })();
})();)JS";

TEST_F(AppGui, FotoDoPerfilPelaPonteNaPaginaLocal) {
  ASSERT_TRUE(qv::gravar_segredo("q-gui", qv::TextoSecreto("s3nha")).ok()) << "cofre indisponível";
  qv::Conta k;
  k.id = "q-gui";
  k.tipo = qv::TipoConta::Quorvel;
  k.email = "ana@quorvel.test";
  k.principal = true;
  qv::Config cfg;
  cfg.contas = {k};
  fs::create_directories(config_);
  ASSERT_TRUE(qv::salvar_config(cfg, (config_ / "contas.json").string()).ok());

  // Um só servidor: webmail (a sonda da página de entrada falha, ela fica local), sessão JMAP e
  // o endpoint de fotos, que guarda o que recebe.
  qv::teste::ServidorHttps webmail(maquina_webmail());
  std::mutex m;
  std::optional<std::string> guardada;
  webmail.rotear([&](const qv::teste::PedidoGravado& p) {
    qv::teste::RespostaRoteiro r;
    if (p.alvo.rfind("/manifest.webmanifest", 0) == 0) {
      r.modo = qv::teste::RespostaRoteiro::Modo::Derrubar;
    } else if (p.alvo == "/jmap/session") {
      r.cabecalhos["Content-Type"] = "application/json";
      r.corpo = json{{"capabilities", json::object()},
                     {"accounts", {{"A1", {{"name", "ana@quorvel.test"}}}}},
                     {"primaryAccounts", {{"urn:ietf:params:jmap:mail", "A1"}}},
                     {"username", "ana@quorvel.test"},
                     {"apiUrl", webmail.base() + "/jmap/api"},
                     {"downloadUrl", webmail.base() + "/jmap/download/{accountId}/{blobId}/{name}?accept={type}"},
                     {"uploadUrl", webmail.base() + "/jmap/upload/{accountId}/"},
                     {"eventSourceUrl", webmail.base() + "/jmap/eventsource?types={types}&closeafter={closeafter}&ping={ping}"},
                     {"state", "s1"}}
                    .dump();
    } else if (p.alvo == "/app.php?acao=foto-salvar" && p.metodo == "POST") {
      std::lock_guard<std::mutex> g(m);
      guardada = p.corpo;
      r.corpo = "ok";
    } else if (p.alvo == "/app.php?acao=foto" && p.metodo == "GET") {
      std::lock_guard<std::mutex> g(m);
      if (guardada) {
        r.cabecalhos["Content-Type"] = "image/jpeg";
        r.corpo = *guardada;
      } else {
        r.status = 404;
      }
    } else {
      r.status = 404;
    }
    return r;
  });
  auto amb = fs::path(g_get_user_data_dir()) / "ambiente-teste.json";
  std::ofstream(amb) << json{{"servidor_jmap", webmail.base()},
                             {"origem_webmail", webmail.base()},
                             {"prazos_ms", {{"novos_inicio", 600000}}}}
                            .dump();
  auto script = fs::path(g_get_user_data_dir()) / "teste-foto.js";
  std::ofstream(script) << SCRIPT_FOTO;
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  auto env = ambiente_app(proxy);
  env.push_back("QV_TESTE_SCRIPT=" + script.string());
  env.push_back("QV_TESTE_AMBIENTE=" + amb.string());
  env.push_back("QV_TESTE_RAIZES=" + qv::teste::ca_teste().ca_pem_arquivo);
  env.push_back("QV_TESTE_RESOLVER=" + maquina_webmail() + "=127.0.0.1");
  Processo app(exe_, env);

  ASSERT_TRUE(esperar([&] { return relato(webmail, "foto").has_value(); }, 40s)) << json(alvos(webmail)).dump();
  json r = *relato(webmail, "foto");
  EXPECT_EQ(r["antes"], (json{{"ok", true}, {"v", nullptr}})) << r.dump();
  EXPECT_EQ(r["salvar"], (json{{"ok", true}, {"v", nullptr}})) << r.dump();
  EXPECT_EQ(r["invalida"], (json{{"ok", false}, {"v", "Imagem inválida."}})) << r.dump();
  EXPECT_EQ(r["depois"], (json{{"ok", true}, {"v", "data:image/jpeg;base64,/9j/4AB4/w=="}})) << r.dump();
  // O endpoint recebeu os bytes, com a senha do cofre, uma só vez (a inválida não sai).
  int envios = 0;
  for (const auto& p : webmail.pedidos()) {
    if (p.alvo != "/app.php?acao=foto-salvar") continue;
    ++envios;
    EXPECT_EQ(p.corpo, std::string("\xff\xd8\xff\xe0\x00\x78\xff", 7));
    EXPECT_EQ(p.cabecalhos.at("content-type"), "image/jpeg");
    EXPECT_EQ(p.cabecalhos.at("authorization"), "Basic YW5hQHF1b3J2ZWwudGVzdDpzM25oYQ==");
  }
  EXPECT_EQ(envios, 1);
  qv::apagar_segredo("q-gui");
}

constexpr const char* PAGINA_LEITOR = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Leitor</title></head><body><div id="c"></div>
<script>
function enviar(nome, obj) { return fetch('/r/' + nome, { method: 'POST', body: JSON.stringify(obj) }); }
function pegar(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, v: e }; }); }
function esperar(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
(async function () {
  var args = { id: 'i1', pasta: 'INBOX', msg: '1', imagens: false };
  var r = await pegar(quorvel.invoke('mensagem', args));
  if (r.ok) document.getElementById('c').innerHTML = r.v.html;
  await esperar(2000);
  await enviar('retida', r.ok ? { ok: true, bloqueadas: r.v.bloqueadas, assunto: r.v.m.assunto, anexos: r.v.anexos,
                                   imgs: document.images.length } : r);
  var d = await pegar(quorvel.invoke('anexo_dados', { id: 'i1', pasta: 'INBOX', msg: '1', blob: '0' }));
  await enviar('anexo', d);
  args.imagens = true;
  var l = await pegar(quorvel.invoke('mensagem', args));
  if (l.ok) document.getElementById('c').innerHTML = l.v.html;
  await enviar('liberada', { ok: l.ok, bloqueadas: l.ok ? l.v.bloqueadas : null });
})();
</script></body></html>)HTML";

// Abrir uma mensagem IMAP pela ponte, com as imagens retidas: o servidor da imagem remota não
// recebe pedido nenhum; liberadas, recebe (o teste enxerga um vazamento).
TEST_F(AppGui, LeitorRetemImagemRemotaPelaPonte) {
  qv::teste::OpcoesDovecot od;
  od.usuarios = {{"gui@teste.test", "senha-gui"}};
  qv::teste::Dovecot dv(od);
  if (!dv.ok()) {
    if (qv::teste::em_ci()) FAIL() << "dovecot não subiu: " << dv.erro();
    GTEST_SKIP() << dv.erro();
  }
  const std::string maquina_img = "imagens.teste.test";
  qv::teste::ServidorHttps imagens(maquina_img);
  imagens.rotear([](const qv::teste::PedidoGravado&) {
    qv::teste::RespostaRoteiro r;
    r.cabecalhos["Content-Type"] = "image/gif";
    r.corpo = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
    return r;
  });
  std::string url_img = "https://" + maquina_img + "/p.gif";
  dv.depositar("gui@teste.test", "", "From: Ana <ana@fora.test>\r\nTo: gui@teste.test\r\nSubject: Com imagem\r\n"
               "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
               "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>oi</p><img src=\"" + url_img + "\">\r\n"
               "--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
               "JVBERi0xLjQK\r\n--b--\r\n");
  qv::Conta c;
  c.id = "i1";
  c.tipo = qv::TipoConta::Imap;
  c.email = "gui@teste.test";
  c.provedor = "outro";
  c.imap_host = dv.host();
  c.imap_porta = dv.porta();
  c.usuario = "gui@teste.test";
  qv::Conta q;
  q.id = "q1";
  q.tipo = qv::TipoConta::Quorvel;
  q.email = "eu@quorvel.test";
  q.principal = true;
  q.provedor = "quorvel";
  qv::Config cfg;
  cfg.contas = {q, c};
  fs::create_directories(config_);
  ASSERT_TRUE(qv::salvar_config(cfg, (config_ / "contas.json").string()).ok());
  if (!qv::gravar_segredo("i1", qv::TextoSecreto("senha-gui")).ok()) FAIL() << "cofre indisponível";

  qv::teste::ServidorHttps webmail(maquina_webmail());
  webmail.rotear([](const qv::teste::PedidoGravado& p) {
    qv::teste::RespostaRoteiro r;
    if (p.alvo == "/") {
      r.cabecalhos["Content-Type"] = "text/html; charset=utf-8";
      r.corpo = PAGINA_LEITOR;
    } else {
      r.corpo = "ok";
    }
    return r;
  });
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  proxy.rota(maquina_img, imagens.porta());
  auto env = ambiente_app(proxy, {maquina_img});
  env.push_back("QV_TESTE_RAIZES=" + qv::teste::ca_teste().ca_pem_arquivo);
  env.push_back("QV_TESTE_RESOLVER=" + dv.host() + "=127.0.0.1");
  Processo app(exe_, env);

  ASSERT_TRUE(esperar([&] { return relato(webmail, "retida").has_value(); }, 40s))
      << "pedidos: " << json(alvos(webmail)).dump();
  auto r = *relato(webmail, "retida");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["assunto"], "Com imagem");
  EXPECT_EQ(r["bloqueadas"], 1);
  EXPECT_EQ(r["imgs"], 1);
  EXPECT_EQ(r["anexos"], (json::array({{{"blob", "0"}, {"nome", "a.pdf"}, {"tamanho", 9}, {"tipo", "application/pdf"}}})));
  EXPECT_TRUE(imagens.pedidos().empty()) << "a imagem retida foi buscada";
  ASSERT_TRUE(esperar([&] { return relato(webmail, "anexo").has_value(); }));
  EXPECT_EQ(*relato(webmail, "anexo"), (json{{"ok", true}, {"v", "JVBERi0xLjQK"}}));
  ASSERT_TRUE(esperar([&] { return relato(webmail, "liberada").has_value(); }));
  EXPECT_EQ((*relato(webmail, "liberada"))["bloqueadas"], 0);
  EXPECT_TRUE(esperar([&] { return !imagens.pedidos().empty(); }, 10s)) << "liberada, a imagem devia carregar";
  qv::apagar_segredo("i1");
}

// ---- gravador do barramento: Notify das notificações e Update do contador ----

class GravadorBarramento {
 public:
  struct Notify {
    std::string titulo, corpo, som, entrada, categoria;
    std::vector<std::string> acoes;
  };
  GravadorBarramento() {
    GError* err = nullptr;
    const char* end = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    con_ = g_dbus_connection_new_for_address_sync(
        end, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!con_) {
      if (err) g_error_free(err);
      return;
    }
    g_dbus_connection_add_filter(con_, filtro, this, nullptr);
    const char* regras[] = {"type='method_call',interface='org.freedesktop.Notifications',member='Notify'",
                            "type='signal',interface='com.canonical.Unity.LauncherEntry',member='Update'", nullptr};
    GVariant* r = g_dbus_connection_call_sync(con_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                              g_variant_new("(^asu)", regras, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, &err);
    if (r) {
      ok_ = true;
      g_variant_unref(r);
    }
    if (err) g_error_free(err);
  }
  ~GravadorBarramento() {
    if (con_) {
      g_dbus_connection_close_sync(con_, nullptr, nullptr);
      g_object_unref(con_);
    }
  }
  bool ok() const { return ok_; }
  std::vector<Notify> notificacoes() {
    std::lock_guard<std::mutex> g(m_);
    return notify_;
  }
  // (count, count-visible) de cada Update para o .desktop do app.
  std::vector<std::pair<long, bool>> contadores() {
    std::lock_guard<std::mutex> g(m_);
    return update_;
  }

 private:
  static GDBusMessage* filtro(GDBusConnection*, GDBusMessage* msg, gboolean entrada, gpointer dados) {
    auto* eu = static_cast<GravadorBarramento*>(dados);
    GVariant* corpo = g_dbus_message_get_body(msg);
    const char* membro = g_dbus_message_get_member(msg);
    auto tipo = g_dbus_message_get_message_type(msg);
    // Só as chamadas e sinais monitorados param aqui; a resposta do BecomeMonitor segue.
    if (!entrada || !membro || (tipo != G_DBUS_MESSAGE_TYPE_METHOD_CALL && tipo != G_DBUS_MESSAGE_TYPE_SIGNAL) ||
        (std::string(membro) != "Notify" && std::string(membro) != "Update"))
      return msg;
    if (corpo) {
      std::lock_guard<std::mutex> g(eu->m_);
      if (std::string(membro) == "Notify" && g_variant_is_of_type(corpo, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
        const char *titulo = nullptr, *texto = nullptr;
        GVariant *dicas = nullptr, *acoes = nullptr;
        g_variant_get(corpo, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &titulo, &texto, &acoes, &dicas, nullptr);
        Notify n{titulo, texto, "", "", "", {}};
        const char* v = nullptr;
        if (g_variant_lookup(dicas, "sound-name", "&s", &v)) n.som = v;
        if (g_variant_lookup(dicas, "desktop-entry", "&s", &v)) n.entrada = v;
        if (g_variant_lookup(dicas, "category", "&s", &v)) n.categoria = v;
        for (gsize i = 0; i < g_variant_n_children(acoes); ++i) {
          GVariant* a = g_variant_get_child_value(acoes, i);
          n.acoes.push_back(g_variant_get_string(a, nullptr));
          g_variant_unref(a);
        }
        g_variant_unref(acoes);
        g_variant_unref(dicas);
        eu->notify_.push_back(n);
      } else if (std::string(membro) == "Update" && g_variant_is_of_type(corpo, G_VARIANT_TYPE("(sa{sv})"))) {
        const char* uri = nullptr;
        GVariant* props = nullptr;
        g_variant_get(corpo, "(&s@a{sv})", &uri, &props);
        gint64 n = 0;
        gboolean vis = FALSE;
        g_variant_lookup(props, "count", "x", &n);
        g_variant_lookup(props, "count-visible", "b", &vis);
        g_variant_unref(props);
        if (std::string(uri) == std::string("application://") + qv::cfg::APP_ID + ".desktop")
          eu->update_.emplace_back(static_cast<long>(n), vis != FALSE);
      }
    }
    g_object_unref(msg);
    return nullptr;
  }
  GDBusConnection* con_ = nullptr;
  bool ok_ = false;
  std::mutex m_;
  std::vector<Notify> notify_;
  std::vector<std::pair<long, bool>> update_;
};

constexpr const char* PAGINA_PERFIL = R"HTML(<!doctype html><html><body><script>
(async function () {
  var r = {};
  try { r.v = await quorvel.invoke('definir_nome', { id: 'imap-gui', nome: '  Ana Gui \u0007 ' }); r.ok = true; }
  catch (e) { r.v = e; r.ok = false; }
  fetch('/r/relatorio', { method: 'POST', body: JSON.stringify(r) });
})();
</script></body></html>)HTML";

std::string mensagem_gui(const std::string& de, const std::string& assunto) {
  return "From: " + de + "\r\nTo: ana@teste.test\r\nSubject: " + assunto +
         "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nCorpo.\r\n";
}

// E-mail entregue no dovecot com o app rodando (janela escondida): uma notificação gravada no
// barramento (dicas do .desktop e da categoria, ação padrão) e o contador no lançador; o clique
// nela traz a janela. definir_nome pela ponte, do webmail.
TEST_F(AppGui, NovoEmailNotificaEContaNoLancador) {
  qv::teste::Dovecot dv;
  if (!dv.ok()) {
    if (qv::teste::em_ci()) FAIL() << "dovecot: " << dv.erro();
    GTEST_SKIP() << dv.erro();
  }
  GravadorBarramento gravador;
  ASSERT_TRUE(gravador.ok()) << "BecomeMonitor recusado";
  ASSERT_TRUE(qv::gravar_segredo("imap-gui", qv::TextoSecreto("senha-da-ana")).ok()) << "cofre indisponível";
  qv::Config cfg;
  qv::Conta c = qv::teste::conta_do_dovecot(dv, "imap-gui", "ana@teste.test");
  cfg.contas = {c};
  fs::create_directories(config_);
  std::ofstream(config_ / "contas.json") << qv::serializar_config(cfg);
  auto amb = fs::path(g_get_user_data_dir()) / "ambiente-teste.json";
  std::ofstream(amb) << json{{"prazos_ms", {{"novos_inicio", 300}, {"novos_intervalo", 1500}}}}.dump();
  dv.depositar("ana@teste.test", "", mensagem_gui("Bruno <b@x.test>", "Velha 1"));
  dv.depositar("ana@teste.test", "", mensagem_gui("Bruno <b@x.test>", "Velha 2"));
  dv.depositar("ana@teste.test", "", mensagem_gui("Bruno <b@x.test>", "Lida"), 0, "S");

  qv::teste::ServidorHttps webmail(maquina_webmail());
  webmail.rotear(qv::teste::roteiro_de_uma_pagina(PAGINA_PERFIL));
  // Com a bandeja, fechar só esconde a janela.
  ObservadorFalso observador;
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  auto env = ambiente_app(proxy);
  env.push_back("QV_TESTE_AMBIENTE=" + amb.string());
  env.push_back("QV_TESTE_RAIZES=" + qv::teste::ca_teste().ca_pem_arquivo);
  env.push_back("QV_TESTE_RESOLVER=" + dv.host() + "=127.0.0.1");
  Processo app(exe_, env);
  Tela tela;
  ASSERT_NE(tela.d, nullptr);

  // Primeiro ciclo: contador 2, sem notificação.
  ASSERT_TRUE(esperar([&] { return !gravador.contadores().empty(); }, 40s)) << "contador não foi posto";
  EXPECT_EQ(gravador.contadores().front(), (std::pair<long, bool>{2, true}));
  EXPECT_TRUE(gravador.notificacoes().empty());

  // definir_nome pela ponte: nome aparado e sem controle em contas.json.
  ASSERT_TRUE(esperar([&] { return relato(webmail, "relatorio").has_value(); }, 40s)) << "webmail não abriu";
  EXPECT_EQ(*relato(webmail, "relatorio"), (json{{"ok", true}, {"v", nullptr}}));
  EXPECT_NE(ler(config_ / "contas.json").find("\"nome\": \"Ana Gui \""), std::string::npos) << ler(config_ / "contas.json");

  // Janela escondida (vai para a bandeja); chega um e-mail.
  ASSERT_TRUE(esperar([&] { return !observador.servico().empty(); }, 10s)) << "bandeja não se registrou";
  Window w = 0;
  ASSERT_TRUE(esperar([&] { return (w = tela.janela()) != 0 && tela.visivel(w); }));
  tela.pedir_fechar(w);
  ASSERT_TRUE(esperar([&] { return !tela.visivel(w); }, 10s));
  std::this_thread::sleep_for(300ms);
  dv.depositar("ana@teste.test", "", mensagem_gui("Carla <carla@x.test>", "Chegou <agora> & já"));
  ASSERT_TRUE(esperar([&] { return !gravador.notificacoes().empty(); }, 20s)) << "nenhuma notificação";
  auto n = gravador.notificacoes().front();
  EXPECT_EQ(n.titulo, "Carla");
  // O dunst da receita não anuncia body-markup: o assunto vai como está, sem escapar.
  EXPECT_EQ(n.corpo, "Chegou <agora> & já\nana@teste.test");
  EXPECT_EQ(n.som, "message-new-email");
  EXPECT_EQ(n.entrada, qv::cfg::APP_ID);
  EXPECT_EQ(n.categoria, "email.arrived");
  ASSERT_FALSE(n.acoes.empty());
  EXPECT_EQ(n.acoes[0], "default");
  EXPECT_TRUE(esperar([&] { return gravador.contadores().back() == std::pair<long, bool>{3, true}; }, 10s));
  // Mais ciclos sem mudança: ainda uma só notificação.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(gravador.notificacoes().size(), 1u);
  // O clique na notificação (a ação padrão, pelo dunst) traz a janela de volta.
  EXPECT_FALSE(tela.visivel(w));
  EXPECT_EQ(std::system("dunstctl action 0 >/dev/null 2>&1"), 0);
  EXPECT_TRUE(esperar([&] { return tela.visivel(w); }, 10s)) << "a janela não voltou";
  qv::apagar_segredo("imap-gui");
}

}  // namespace

// Rascunho e envio pela ponte de verdade: a página do webmail chama rascunho_salvar (dovecot) e
// enviar (aiosmtpd, STARTTLS na 587); o app tira a senha do cofre e usa os ganchos de rede do
// build de teste.
TEST_F(AppGui, RascunhoEEnvioPelaPonte) {
  qv::teste::OpcoesDovecot od;
  od.usuarios = {{"ana@teste.test", "senha-gui"}};
  qv::teste::Dovecot dv(od);
  qv::teste::ServidorSmtp smtp({.senha = "senha-gui"});
  if (!dv.ok() || !smtp.ok()) {
    if (qv::teste::em_ci()) FAIL() << "dovecot/aiosmtpd: " << dv.erro() << smtp.erro();
    GTEST_SKIP() << "dovecot/aiosmtpd: " << dv.erro() << smtp.erro();
  }
  ASSERT_TRUE(qv::gravar_segredo("c1", qv::TextoSecreto("senha-gui")).ok()) << "cofre (rode sob scripts/sem-tela)";
  fs::create_directories(config_);
  std::ofstream(config_ / "contas.json") << R"({"contas": [{"id": "c1", "tipo": "imap", "email": "ana@teste.test",
    "nome": "Ana", "principal": false, "provedor": "gmail", "imap_host": ")" << dv.host() << R"(", "imap_porta": )"
                                         << dv.porta() << R"(,
    "smtp_host": "smtp.teste.test", "smtp_porta": 587, "usuario": "ana@teste.test", "autenticacao": "senha",
    "app_id": null, "assinatura": ""}]})";
  qv::teste::ServidorHttps webmail(maquina_webmail());
  webmail.rotear([](const qv::teste::PedidoGravado& p) {
    qv::teste::RespostaRoteiro r;
    r.cabecalhos["Content-Type"] = "text/html; charset=utf-8";
    if (p.alvo == "/")
      r.corpo = R"HTML(<!doctype html><meta charset="utf-8"><title>w</title><script>
function pegar(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, v: e }; }); }
var m = { para: ['bia@teste.test'], cco: ['oculto@teste.test'], assunto: 'Pela ponte', html: '<p>oi</p>',
          texto: 'oi', anexos: [{ nome: 'a.txt', tipo: 'text/plain', base64: 'QUJD' }] };
(async function () {
  var r = {};
  r.rascunho = await pegar(quorvel.invoke('rascunho_salvar', { id: 'c1', pasta: 'Drafts', r: m }));
  r.enviar = await pegar(quorvel.invoke('enviar', { id: 'c1', r: m }));
  fetch('/r/fim', { method: 'POST', body: JSON.stringify(r) });
})();
</script>)HTML";
    else
      r.corpo = "ok";
    return r;
  });
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  auto env = ambiente_app(proxy);
  env.push_back("QV_TESTE_RAIZES=" + qv::teste::ca_teste().ca_pem_arquivo);
  env.push_back("QV_TESTE_RESOLVER=smtp.teste.test=127.0.0.1;" + dv.host() + "=127.0.0.1");
  env.push_back("QV_TESTE_PORTAS=smtp.teste.test:587=" + std::to_string(smtp.porta()));
  Processo app(exe_, env);
  ASSERT_TRUE(esperar([&] { return relato(webmail, "fim").has_value(); }, 40s)) << "a página não relatou";
  auto r = *relato(webmail, "fim");
  EXPECT_EQ(r["rascunho"], json({{"ok", true}, {"v", {{"id", "1"}}}})) << r;
  EXPECT_EQ(r["enviar"], json({{"ok", true}, {"v", nullptr}})) << r;
  ASSERT_EQ(smtp.mensagens().size(), 1u);
  EXPECT_NE(smtp.mensagens()[0].find("Subject: Pela ponte\r\n"), std::string::npos);
  EXPECT_EQ(smtp.mensagens()[0].find("oculto@"), std::string::npos);
  EXPECT_EQ(smtp.eventos("rcpt").size(), 2u);
  qv::apagar_segredo("c1");
}

namespace {

// ---- ciclo de vida da ponte: Voltar/Avançar com o cache de páginas e queda do processo web ----

constexpr const char* PAGINA_CICLO_A = R"HTML(<!doctype html><meta charset="utf-8"><title>A</title><script>
function enviar(nome, obj) { return fetch('/r/' + nome, { method: 'POST', body: JSON.stringify(obj) }); }
function pegar(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, v: e }; }); }
window.addEventListener('pageshow', async function (e) {
  if (!e.persisted) return;
  var r = { estado: await pegar(quorvel.invoke('estado', {})), desconhecido: await pegar(quorvel.invoke('nao_existe', {})) };
  await enviar('a-volta', r);
  window.open('/nova?de=a');
});
(async function () {
  var r = { estado: await pegar(quorvel.invoke('estado', {})) };
  await quorvel.eventos.ouvir('abrir-interno', function (ev) {
    enviar('evento-a', ev.carga).then(function () { if (ev.carga.url.indexOf('de=a') >= 0) history.forward(); });
  });
  await enviar('a', r);
  if (!sessionStorage.getItem('foi')) { sessionStorage.setItem('foi', '1'); location.href = '/b'; }
})();
</script>)HTML";

constexpr const char* PAGINA_CICLO_B = R"HTML(<!doctype html><meta charset="utf-8"><title>B</title><script>
function enviar(nome, obj) { return fetch('/r/' + nome, { method: 'POST', body: JSON.stringify(obj) }); }
function pegar(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, v: e }; }); }
window.addEventListener('pageshow', async function (e) {
  if (!e.persisted) return;
  await enviar('b-volta', { estado: await pegar(quorvel.invoke('estado', {})) });
  window.open('/nova?de=b');
});
(async function () {
  var r = { estado: await pegar(quorvel.invoke('estado', {})) };
  await quorvel.eventos.ouvir('abrir-interno', function (ev) { enviar('evento-b', ev.carga); });
  await enviar('b', r);
  if (!sessionStorage.getItem('voltou')) { sessionStorage.setItem('voltou', '1'); history.back(); }
  else window.open('/nova?de=b-recarregada');
})();
</script>)HTML";

// Processos web filhos do app.
std::vector<pid_t> processos_web(pid_t app) {
  std::vector<pid_t> r;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string linha;
    std::getline(st, linha);
    auto fecha = linha.rfind(')');
    if (fecha == std::string::npos) continue;
    std::istringstream resto(linha.substr(fecha + 2));
    char estado = 0;
    pid_t pai = 0;
    resto >> estado >> pai;
    if (pai != app || estado == 'Z') continue;
    if (ler(e.path() / "cmdline").find("WebKitWebProcess") != std::string::npos) r.push_back(std::stoi(n));
  }
  return r;
}

}  // namespace

// Voltar e Avançar entre duas páginas da mesma origem (restauradas do cache de páginas): as
// chamadas da página restaurada respondem e os eventos vão a ela, não à escondida. Depois o
// processo web morre: a página recarrega e responde de novo; morre outra vez logo: a página de
// entrada volta ao webmail (sem laço). A janela tem o WM_CLASS do .desktop.
TEST_F(AppGui, PonteSobreviveAVoltarAvancarEAQuedaDoProcessoWeb) {
  qv::teste::ServidorHttps webmail(maquina_webmail());
  webmail.rotear([](const qv::teste::PedidoGravado& p) {
    qv::teste::RespostaRoteiro r;
    r.cabecalhos["Content-Type"] = "text/html; charset=utf-8";
    if (p.alvo == "/") r.corpo = PAGINA_CICLO_A;
    else if (p.alvo == "/b") r.corpo = PAGINA_CICLO_B;
    else r.corpo = "ok";
    return r;
  });
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  Processo app(exe_, ambiente_app(proxy));
  Tela tela;
  ASSERT_NE(tela.d, nullptr);

  const json estado_ok = true;
  ASSERT_TRUE(esperar([&] { return relato(webmail, "b-volta").has_value(); }, 60s))
      << "a volta não se completou: " << json(alvos(webmail)).dump();
  EXPECT_EQ((*relato(webmail, "a"))["estado"]["ok"], estado_ok);
  EXPECT_EQ((*relato(webmail, "b"))["estado"]["ok"], estado_ok);
  json volta = *relato(webmail, "a-volta");
  EXPECT_EQ(volta["estado"]["ok"], estado_ok) << volta.dump();
  EXPECT_EQ(volta["desconhecido"], (json{{"ok", false}, {"v", "command nao_existe not found"}}));
  EXPECT_EQ((*relato(webmail, "b-volta"))["estado"]["ok"], estado_ok);
  const std::string base = qv::cfg::MAIL_URL;
  ASSERT_TRUE(esperar([&] { return relatos(webmail, "evento-b").size() == 1; }));
  EXPECT_EQ(relatos(webmail, "evento-a"), (std::vector<json>{{{"url", base + "nova?de=a"}}}));
  EXPECT_EQ(relatos(webmail, "evento-b"), (std::vector<json>{{{"url", base + "nova?de=b"}}}));
  EXPECT_EQ(contar(webmail, "/"), 1) << "a página A carregou de novo em vez de voltar do cache";
  EXPECT_EQ(contar(webmail, "/b"), 1) << "a página B carregou de novo em vez de voltar do cache";

  Window w = 0;
  ASSERT_TRUE(esperar([&] { return (w = tela.janela()) != 0; }));
  XClassHint classe{};
  ASSERT_TRUE(XGetClassHint(tela.d, w, &classe));
  EXPECT_EQ(std::string(classe.res_name), qv::cfg::APP_ID);
  EXPECT_EQ(std::string(classe.res_class), qv::cfg::APP_ID);
  XFree(classe.res_name);
  XFree(classe.res_class);

  // Queda do processo web: B recarrega, responde e recebe eventos.
  auto web = processos_web(app.pid);
  ASSERT_FALSE(web.empty());
  for (pid_t p : web) kill(p, SIGKILL);
  ASSERT_TRUE(esperar([&] { return relatos(webmail, "b").size() == 2; }, 60s)) << json(alvos(webmail)).dump();
  EXPECT_EQ(relatos(webmail, "b")[1]["estado"]["ok"], estado_ok);
  ASSERT_TRUE(esperar([&] { return relatos(webmail, "evento-b").size() == 2; }));
  EXPECT_EQ(relatos(webmail, "evento-b")[1], (json{{"url", base + "nova?de=b-recarregada"}}));

  // Outra queda logo em seguida: a página de entrada, que leva de novo ao webmail (A).
  std::vector<pid_t> novos;
  ASSERT_TRUE(esperar([&] { return !(novos = processos_web(app.pid)).empty(); }));
  for (pid_t p : novos) kill(p, SIGKILL);
  ASSERT_TRUE(esperar([&] { return relatos(webmail, "a").size() == 2; }, 60s)) << json(alvos(webmail)).dump();
  EXPECT_EQ(relatos(webmail, "a")[1]["estado"]["ok"], estado_ok);
  EXPECT_FALSE(app.terminou());
}

namespace {

constexpr const char* PAGINA_SALVAR = R"HTML(<!doctype html><meta charset="utf-8"><title>w</title><script>
fetch('/r/carregou', { method: 'POST', body: '{}' });
if (window.__QV_PEDIR__) {
  quorvel.invoke('salvar_anexo', { id: 'q-gui', pasta: 'p', msg: 'm', blob: 'B1', nome: 'relatorio.pdf', tipo: 'application/pdf' })
    .then(function (v) { fetch('/r/salvo', { method: 'POST', body: JSON.stringify(v) }); },
          function (e) { fetch('/r/salvo', { method: 'POST', body: JSON.stringify({ erro: e }) }); });
}
</script>)HTML";

// Um só servidor faz o webmail e o JMAP da conta quorvel (sessão e o blob, que chega devagar).
// Só a primeira página pede o anexo.
qv::teste::RespostaRoteiro rota_jmap_lenta(const qv::teste::ServidorHttps& s, const qv::teste::PedidoGravado& p,
                                           std::atomic<int>& paginas) {
  qv::teste::RespostaRoteiro r;
  if (p.alvo == "/") {
    r.cabecalhos["Content-Type"] = "text/html; charset=utf-8";
    r.corpo = std::string(paginas++ == 0 ? "<script>window.__QV_PEDIR__ = true;</script>" : "") + PAGINA_SALVAR;
  } else if (p.alvo == "/jmap/session") {
    r.cabecalhos["Content-Type"] = "application/json";
    r.corpo = json{{"capabilities", json::object()},
                   {"accounts", {{"A1", {{"name", "ana@quorvel.test"}}}}},
                   {"primaryAccounts", {{"urn:ietf:params:jmap:mail", "A1"}}},
                   {"username", "ana@quorvel.test"},
                   {"apiUrl", s.base() + "/jmap/api"},
                   {"downloadUrl", s.base() + "/jmap/download/{accountId}/{blobId}/{name}?accept={type}"},
                   {"uploadUrl", s.base() + "/jmap/upload/{accountId}/"},
                   {"eventSourceUrl", s.base() + "/jmap/eventsource?types={types}&closeafter={closeafter}&ping={ping}"},
                   {"state", "s1"}}
                  .dump();
  } else if (p.alvo.rfind("/jmap/download/A1/B1/", 0) == 0) {
    // 6 MiB em pedaços de 64 KiB, um a cada 60 ms (uns 6 s).
    r.cabecalhos["Content-Type"] = "application/pdf";
    r.pedacos.assign(96, std::string(64 * 1024, 'p'));
    r.pausa_ms = 60;
  } else if (p.alvo.rfind("/jmap/eventsource", 0) == 0) {
    r.modo = qv::teste::RespostaRoteiro::Modo::Travar;
  } else {
    r.status = 404;
  }
  return r;
}

std::vector<std::string> arquivos(const fs::path& pasta) {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(pasta)) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

}  // namespace

// Sair (Ctrl+Q) no meio de um salvar_anexo lento: nada fica com o nome do anexo, só o temporário
// nosso, que a próxima execução apaga.
TEST_F(AppGui, SairNoMeioDeSalvarAnexoNaoDeixaArquivoPelaMetade) {
  ASSERT_TRUE(qv::gravar_segredo("q-gui", qv::TextoSecreto("s3nha")).ok()) << "cofre indisponível";
  qv::Conta k;
  k.id = "q-gui";
  k.tipo = qv::TipoConta::Quorvel;
  k.email = "ana@quorvel.test";
  k.principal = true;
  qv::Config cfg;
  cfg.contas = {k};
  fs::create_directories(config_);
  ASSERT_TRUE(qv::salvar_config(cfg, (config_ / "contas.json").string()).ok());
  qv::teste::ServidorHttps webmail(maquina_webmail());
  std::atomic<int> paginas{0};
  webmail.rotear([&](const qv::teste::PedidoGravado& p) { return rota_jmap_lenta(webmail, p, paginas); });
  auto amb = fs::path(g_get_user_data_dir()) / "ambiente-teste.json";
  std::ofstream(amb) << json{{"servidor_jmap", webmail.base()},
                             {"origem_webmail", webmail.base()},
                             {"prazos_ms", {{"novos_inicio", 600000}}}}
                            .dump();
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  auto env = ambiente_app(proxy);
  env.push_back("QV_TESTE_AMBIENTE=" + amb.string());
  env.push_back("QV_TESTE_RAIZES=" + qv::teste::ca_teste().ca_pem_arquivo);
  env.push_back("QV_TESTE_RESOLVER=" + maquina_webmail() + "=127.0.0.1");
  {
    Processo app(exe_, env);
    Tela tela;
    ASSERT_NE(tela.d, nullptr);
    ASSERT_TRUE(esperar([&] { return contar(webmail, "/jmap/download/A1/B1/relatorio.pdf?accept=application%2Fpdf") == 1; }, 40s))
        << json(alvos(webmail)).dump();
    // Chegando: só o temporário existe.
    ASSERT_TRUE(esperar([&] { return arquivos(downloads_).size() == 1; }, 10s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(arquivos(downloads_)[0].rfind(".quorvel-mail-parcial-", 0), 0u) << arquivos(downloads_)[0];
    Window w = 0;
    ASSERT_TRUE(esperar([&] { return (w = tela.janela()) != 0; }));
    teclar(w, "ctrl+q");
    ASSERT_TRUE(esperar([&] { return app.terminou(); }, 20s));
    EXPECT_EQ(app.codigo(), 0);
    EXPECT_FALSE(relato(webmail, "salvo").has_value());
    auto sobra = arquivos(downloads_);
    ASSERT_EQ(sobra.size(), 1u);
    EXPECT_EQ(sobra[0].rfind(".quorvel-mail-parcial-", 0), 0u) << sobra[0];
    EXPECT_LT(fs::file_size(downloads_ / sobra[0]), 6u * 1024 * 1024);
  }
  // Próxima execução: o temporário some antes de a página abrir.
  Processo app(exe_, env);
  ASSERT_TRUE(esperar([&] { return relatos(webmail, "carregou").size() == 2; }, 40s));
  EXPECT_TRUE(arquivos(downloads_).empty()) << json(arquivos(downloads_)).dump();
  qv::apagar_segredo("q-gui");
}

namespace {

// A primeira página abre uma mensagem (marca lida), pede outras 300 e recarrega sem esperar;
// a nova pede as pastas. As leituras da página que saiu param antes de abrir a mensagem (que a
// marcaria lida): no fim, a maioria segue não lida.
constexpr const char* PAGINA_LEITURAS = R"HTML(<!doctype html><meta charset="utf-8"><title>w</title><script>
function enviar(nome, obj) { return fetch('/r/' + nome, { method: 'POST', body: JSON.stringify(obj) }); }
function pegar(p) { return p.then(function (v) { return { ok: true, v: v }; }, function (e) { return { ok: false, v: e }; }); }
function inbox(r) { return r.ok ? r.v.filter(function (p) { return p.id === 'INBOX'; })[0] : r; }
(async function () {
  var t0 = performance.now();
  var pastas = await pegar(quorvel.invoke('pastas', { id: 'i1' }));
  var ms = performance.now() - t0;
  if (sessionStorage.getItem('pediu')) {
    await enviar('depois', { ms: ms, inbox: inbox(pastas) });
    // Tempo de sobra para o que ainda rodasse da página anterior terminar (e marcar lidas).
    await new Promise(function (r) { setTimeout(r, 3000); });
    await enviar('final', { inbox: inbox(await pegar(quorvel.invoke('pastas', { id: 'i1' }))) });
    return;
  }
  sessionStorage.setItem('pediu', '1');
  var um = await pegar(quorvel.invoke('mensagem', { id: 'i1', pasta: 'INBOX', msg: '1', imagens: false }));
  t0 = performance.now();
  var ocioso = await pegar(quorvel.invoke('pastas', { id: 'i1' }));
  await enviar('antes', { ms: performance.now() - t0, um: um.ok, inbox: inbox(ocioso) });
  for (var i = 2; i <= 301; i++) quorvel.invoke('mensagem', { id: 'i1', pasta: 'INBOX', msg: String(i), imagens: false });
  location.reload();
})();
</script>)HTML";

}  // namespace

TEST_F(AppGui, LeiturasDaPaginaQueRecarregouNaoSeguramANova) {
  qv::teste::OpcoesDovecot od;
  od.usuarios = {{"ana@teste.test", "senha-gui"}};
  qv::teste::Dovecot dv(od);
  QV_EXIGIR_PAR(dv.ok(), "dovecot: " + dv.erro());
  for (int i = 1; i <= 301; ++i) dv.depositar("ana@teste.test", "", mensagem_gui("Bruno <b@x.test>", "M" + std::to_string(i)));
  ASSERT_TRUE(qv::gravar_segredo("i1", qv::TextoSecreto("senha-gui")).ok()) << "cofre indisponível";
  qv::Conta c = qv::teste::conta_do_dovecot(dv, "i1", "ana@teste.test");
  qv::Config cfg;
  cfg.contas = {c};
  fs::create_directories(config_);
  std::ofstream(config_ / "contas.json") << qv::serializar_config(cfg);
  auto amb = fs::path(g_get_user_data_dir()) / "ambiente-teste.json";
  std::ofstream(amb) << json{{"prazos_ms", {{"novos_inicio", 600000}}}}.dump();
  qv::teste::ServidorHttps webmail(maquina_webmail());
  webmail.rotear(qv::teste::roteiro_de_uma_pagina(PAGINA_LEITURAS));
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  auto env = ambiente_app(proxy);
  env.push_back("QV_TESTE_AMBIENTE=" + amb.string());
  env.push_back("QV_TESTE_RAIZES=" + qv::teste::ca_teste().ca_pem_arquivo);
  env.push_back("QV_TESTE_RESOLVER=" + dv.host() + "=127.0.0.1");
  Processo app(exe_, env);

  ASSERT_TRUE(esperar([&] { return relato(webmail, "final").has_value(); }, 90s)) << json(alvos(webmail)).dump();
  json antes = *relato(webmail, "antes"), depois = *relato(webmail, "depois"), final = *relato(webmail, "final");
  // Com o app ocioso a leitura marca a mensagem lida.
  EXPECT_EQ(antes["um"], true);
  EXPECT_EQ(antes["inbox"]["nao_lidas"], 300) << antes.dump();
  // As 300 da página que saiu quase todas desistiram antes de abrir a mensagem no servidor.
  ASSERT_TRUE(depois["inbox"].is_object()) << depois.dump();
  ASSERT_TRUE(final["inbox"].is_object()) << final.dump();
  EXPECT_GE(final["inbox"]["nao_lidas"].get<int>(), 150) << final.dump();
  std::printf("pastas: ocioso %.0f ms, depois da recarga %.0f ms; não lidas no fim %d\n", antes["ms"].get<double>(),
              depois["ms"].get<double>(), final["inbox"]["nao_lidas"].get<int>());
  qv::apagar_segredo("i1");
}

namespace {

constexpr const char* PAGINA_INSTALADA = R"HTML(<!doctype html><meta charset="utf-8"><title>w</title><script>
(async function () {
  var r = { api: typeof window.quorvel };
  try { r.versao = (await quorvel.invoke('estado', {})).versao; } catch (e) { r.erro = String(e); }
  fetch('/r/instalada', { method: 'POST', body: JSON.stringify(r) });
})();
</script>)HTML";

// Processos cujo executável é 'exe'.
std::vector<pid_t> processos_de(const fs::path& exe) {
  std::vector<pid_t> r;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == exe) r.push_back(std::stoi(n));
  }
  return r;
}

// Texto entre aspas simples para o sh.
std::string sh(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

}  // namespace

// Instalação movida (cmake --install num prefixo qualquer) e por usuário num HOME com espaço e
// caracteres especiais: os arquivos passam no desktop-file-validate e no appstreamcli, o Exec
// se lê de volta como o caminho certo, e cada uma abre pelo seu .desktop (gio launch) com a
// ponte na página.
TEST_F(AppGui, InstalacoesAbremPeloDesktopComAPonte) {
  const char* fontes = std::getenv("QV_FONTES");
  ASSERT_NE(fontes, nullptr);
  const std::string build = std::getenv("QV_BUILD");
  const std::string id = qv::cfg::APP_ID;
  fs::path raiz = fs::path(g_get_home_dir()) / ("inst-" + std::to_string(getpid()));
  fs::remove_all(raiz);
  fs::path movida = raiz / "outro lugar" / "p";
  fs::path casa = raiz / "casa com espaço & \"aspas\" | cano";
  fs::create_directories(casa);
  ASSERT_EQ(std::system(("cmake --install " + sh(build) + " --prefix " + sh(movida.string()) + " >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("HOME=" + sh(casa.string()) + " " + sh(std::string(fontes) + "/scripts/instalar-usuario") +
                         " --build " + sh(build) + " >/dev/null")
                            .c_str()),
            0);

  qv::teste::ServidorHttps webmail(maquina_webmail());
  webmail.rotear(qv::teste::roteiro_de_uma_pagina(PAGINA_INSTALADA));
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  std::string env;
  for (const auto& v : ambiente_app(proxy)) env += sh(v) + " ";

  struct Caso {
    const char* nome;
    fs::path desktop, metainfo, exec, exe, bin;
  };
  const Caso casos[] = {
      {"cmake --install movido", movida / "share/applications" / (id + ".desktop"),
       movida / "share/metainfo" / (id + ".metainfo.xml"), "quorvel-mail", movida / "bin/quorvel-mail", movida / "bin"},
      {"instalar-usuario", casa / ".local/share/applications" / (id + ".desktop"),
       casa / ".local/share/metainfo" / (id + ".metainfo.xml"), casa / ".local/bin/quorvel-mail",
       casa / ".local/lib/quorvel-mail" / qv::cfg::VERSAO / "quorvel-mail", casa / ".local/bin"},
  };
  Tela tela;
  ASSERT_NE(tela.d, nullptr);
  int abertas = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(std::system(("desktop-file-validate " + sh(c.desktop.string())).c_str()), 0);
    EXPECT_EQ(std::system(("appstreamcli validate --no-net " + sh(c.metainfo.string()) + " >/dev/null").c_str()), 0);
    // O GIO aceita o .desktop e lê o Exec de volta como o caminho exato (o da instalação do
    // sistema, pelo PATH).
    const std::string path = std::getenv("PATH");
    g_setenv("PATH", (c.bin.string() + ":" + path).c_str(), TRUE);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(c.desktop.c_str());
    g_setenv("PATH", path.c_str(), TRUE);
    ASSERT_NE(info, nullptr) << "o GIO recusou o .desktop";
    // Como o GIO parte o Exec ao abrir (sem campos %).
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), nullptr, &argv, nullptr));
    EXPECT_EQ(std::string(argv[0]), c.exec.string());
    EXPECT_EQ(argv[1], nullptr);
    g_strfreev(argv);
    g_object_unref(info);

    std::string cmd = "env PATH=" + sh(c.bin.string() + ":" + path) + " " + env + "gio launch " +
                      sh(c.desktop.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ++abertas;
    ASSERT_TRUE(esperar([&] { return relatos(webmail, "instalada").size() == static_cast<std::size_t>(abertas); }, 60s))
        << "a página não relatou";
    EXPECT_EQ(relatos(webmail, "instalada").back(), (json{{"api", "object"}, {"versao", qv::cfg::VERSAO}}));
    auto pids = processos_de(c.exe);
    EXPECT_EQ(pids.size(), 1u) << "não é o binário instalado que abriu";
    Window w = 0;
    ASSERT_TRUE(esperar([&] { return (w = tela.janela()) != 0; }));
    teclar(w, "ctrl+q");
    EXPECT_TRUE(esperar([&] { return processos_de(c.exe).empty(); }, 20s));
    for (pid_t p : processos_de(c.exe)) kill(p, SIGKILL);
  }
  fs::remove_all(raiz);
}

// Queda do processo web com o webmail fora do ar: a recarga falha e a página de entrada assume
// (tela offline); quando o webmail volta, ela leva a janela até ele.
TEST_F(AppGui, QuedaComOWebmailForaDoArVaiAPaginaDeEntrada) {
  qv::teste::ServidorHttps webmail(maquina_webmail());
  webmail.rotear([](const qv::teste::PedidoGravado& p) {
    qv::teste::RespostaRoteiro r;
    r.cabecalhos["Content-Type"] = "text/html; charset=utf-8";
    // Sem cache: a recarga precisa mesmo da rede.
    r.cabecalhos["Cache-Control"] = "no-store";
    r.corpo = p.alvo == "/" ? "<!doctype html><title>w</title><script>fetch('/r/carregou', {method: 'POST', body: '{}'});"
                              "</script>"
                            : "ok";
    return r;
  });
  Proxy proxy;
  proxy.rota(maquina_webmail(), webmail.porta());
  Processo app(exe_, ambiente_app(proxy));
  ASSERT_TRUE(esperar([&] { return relatos(webmail, "carregou").size() == 1; }, 60s));
  proxy.rota(maquina_webmail(), 0);
  proxy.cortar();
  auto web = processos_web(app.pid);
  ASSERT_FALSE(web.empty());
  for (pid_t p : web) kill(p, SIGKILL);
  // Tela offline da página de entrada (o botão branco "Tentar agora" no centro da janela).
  EXPECT_TRUE(esperar([&] { return brilho(600, 636, 80, 14) > 0.7; }, 30s)) << "a página de entrada não apareceu";
  proxy.rota(maquina_webmail(), webmail.porta());
  EXPECT_TRUE(esperar([&] { return relatos(webmail, "carregou").size() == 2; }, 60s)) << json(alvos(webmail)).dump();
  EXPECT_FALSE(app.terminou());
}
