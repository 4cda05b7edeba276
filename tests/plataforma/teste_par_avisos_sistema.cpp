// Notificações e contador no lançador num barramento de sessão só deste teste (dbus-daemon
// real), com um servidor de notificações falso que anuncia body-markup e grava cada Notify.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "comum/par.hpp"
#include "plataforma/avisos_sistema.hpp"
#include "qv/configuracao.hpp"

using namespace qv;

namespace {

constexpr const char* XML_NOTIFICACOES = R"X(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)X";

struct Gravado {
  std::string app, icone, titulo, corpo;
  guint32 troca = 99;
  gint32 prazo = 0;
  std::size_t acoes = 99;
  std::optional<std::string> som, entrada, categoria;
  std::vector<std::string> lista_acoes;
  std::size_t dicas = 0;
};

struct Barramento {
  FILE* daemon = nullptr;
  pid_t pid_daemon = -1;
  GDBusConnection* servidor = nullptr;
  std::vector<Gravado> notify;
  std::vector<std::pair<gint64, bool>> updates;
  bool ok = false;

  Barramento() {
    daemon = popen("exec dbus-daemon --session --nofork --print-address=1 --print-pid=1 2>/dev/null", "r");
    char linha[512] = {0}, pid[32] = {0};
    if (!daemon || !fgets(linha, sizeof linha, daemon) || !fgets(pid, sizeof pid, daemon)) return;
    pid_daemon = std::atoi(pid);
    std::string end(linha);
    while (!end.empty() && (end.back() == '\n' || end.back() == '\r')) end.pop_back();
    setenv("DBUS_SESSION_BUS_ADDRESS", end.c_str(), 1);
    servidor = g_dbus_connection_new_for_address_sync(
        end.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!servidor) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML_NOTIFICACOES, nullptr);
    static const GDBusInterfaceVTable vt{ao_metodo, nullptr, nullptr, {}};
    g_dbus_connection_register_object(servidor, "/org/freedesktop/Notifications", info->interfaces[0], &vt, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(servidor, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_dbus_connection_signal_subscribe(servidor, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, ao_sinal, this, nullptr);
    ok = r != nullptr;
  }
  ~Barramento() {
    if (servidor) g_object_unref(servidor);
    if (pid_daemon > 0) kill(pid_daemon, SIGTERM);
    if (daemon) pclose(daemon);
  }
  static void ao_metodo(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* metodo,
                        GVariant* p, GDBusMethodInvocation* inv, gpointer dados) {
    auto* b = static_cast<Barramento*>(dados);
    if (g_strcmp0(metodo, "GetCapabilities") == 0) {
      const char* caps[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
      return;
    }
    Gravado g;
    const char *app, *icone, *titulo, *corpo;
    GVariant *acoes, *dicas;
    g_variant_get(p, "(&su&s&s&s@as@a{sv}i)", &app, &g.troca, &icone, &titulo, &corpo, &acoes, &dicas, &g.prazo);
    g.app = app;
    g.icone = icone;
    g.titulo = titulo;
    g.corpo = corpo;
    g.acoes = g_variant_n_children(acoes);
    g.dicas = g_variant_n_children(dicas);
    const char* som = nullptr;
    if (g_variant_lookup(dicas, "sound-name", "&s", &som)) g.som = som;
    const char* texto = nullptr;
    if (g_variant_lookup(dicas, "desktop-entry", "&s", &texto)) g.entrada = texto;
    if (g_variant_lookup(dicas, "category", "&s", &texto)) g.categoria = texto;
    for (gsize i = 0; i < g.acoes; ++i) {
      GVariant* a = g_variant_get_child_value(acoes, i);
      g.lista_acoes.push_back(g_variant_get_string(a, nullptr));
      g_variant_unref(a);
    }
    g_variant_unref(acoes);
    g_variant_unref(dicas);
    b->notify.push_back(g);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u + static_cast<guint32>(b->notify.size())));
  }
  static void ao_sinal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p,
                       gpointer dados) {
    const char* uri = nullptr;
    GVariant* props = nullptr;
    g_variant_get(p, "(&s@a{sv})", &uri, &props);
    gint64 n = -1;
    gboolean vis = FALSE;
    g_variant_lookup(props, "count", "x", &n);
    g_variant_lookup(props, "count-visible", "b", &vis);
    g_variant_unref(props);
    if (std::string(uri) == std::string("application://") + cfg::APP_ID + ".desktop")
      static_cast<Barramento*>(dados)->updates.emplace_back(n, vis != FALSE);
  }
};

template <class F>
bool girar_ate(F f) {
  gint64 fim = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!f() && g_get_monotonic_time() < fim) g_main_context_iteration(nullptr, FALSE);
  return f();
}

TEST(AvisosSistema, NotificacaoEscapadaComSomEContador) {
  Barramento b;
  QV_EXIGIR_PAR(b.ok, "dbus-daemon");
  int cliques = 0;
  plataforma::ao_clicar_notificacao([&] { ++cliques; });

  // Antes de saber as capacidades a notificação espera; depois sai escapada.
  ASSERT_TRUE(plataforma::mostrar_notificacao({"Ana & <Bia>", "Assunto <x> & y\nana@x.test", true}).ok());
  ASSERT_TRUE(plataforma::mostrar_notificacao({"Novo e-mail", "ana@x.test", false}).ok());
  ASSERT_TRUE(girar_ate([&] { return b.notify.size() == 2; }));
  const auto& n = b.notify[0];
  EXPECT_EQ(n.app, cfg::NOME_PRODUTO);
  EXPECT_EQ(n.titulo, "Ana & <Bia>");  // o título não é marcação
  EXPECT_EQ(n.corpo, "Assunto &lt;x&gt; &amp; y\nana@x.test");
  EXPECT_EQ(n.som, std::optional<std::string>("message-new-email"));
  // O .desktop do app, a categoria e a ação padrão; sem ícone nem troca.
  for (const auto& g : b.notify) {
    EXPECT_EQ(g.entrada, std::optional<std::string>(cfg::APP_ID));
    EXPECT_EQ(g.categoria, std::optional<std::string>("email.arrived"));
    ASSERT_EQ(g.lista_acoes.size(), 2u);
    EXPECT_EQ(g.lista_acoes[0], "default");
  }
  EXPECT_EQ(n.icone, "");
  EXPECT_EQ(n.troca, 0u);
  EXPECT_EQ(n.prazo, -1);
  EXPECT_EQ(n.dicas, 3u);
  EXPECT_EQ(b.notify[1].som, std::nullopt);
  EXPECT_EQ(b.notify[1].dicas, 2u);

  // Clique: só a ação padrão de uma notificação nossa chama de volta; uma fechada não.
  auto emitir = [&](const char* sinal, GVariant* p) {
    g_dbus_connection_emit_signal(b.servidor, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", sinal, p, nullptr);
  };
  emitir("ActionInvoked", g_variant_new("(us)", 99u, "default"));  // de outro app
  emitir("ActionInvoked", g_variant_new("(us)", 8u, "outra"));
  emitir("ActionInvoked", g_variant_new("(us)", 8u, "default"));
  ASSERT_TRUE(girar_ate([&] { return cliques == 1; }));
  emitir("NotificationClosed", g_variant_new("(uu)", 9u, 2u));
  emitir("ActionInvoked", g_variant_new("(us)", 9u, "default"));
  emitir("ActionInvoked", g_variant_new("(us)", 8u, "default"));
  ASSERT_TRUE(girar_ate([&] { return cliques == 2; }));
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(cliques, 2);

  // Contador: Update com count e count-visible; Query responde o último.
  ASSERT_TRUE(plataforma::publicar_contador(5).ok());
  ASSERT_TRUE(girar_ate([&] { return !b.updates.empty(); }));
  EXPECT_EQ(b.updates.back(), (std::pair<gint64, bool>{5, true}));
  ASSERT_TRUE(plataforma::publicar_contador(std::nullopt).ok());
  ASSERT_TRUE(girar_ate([&] { return b.updates.size() == 2; }));
  EXPECT_EQ(b.updates.back(), (std::pair<gint64, bool>{0, false}));

  ASSERT_TRUE(plataforma::publicar_contador(12).ok());
  GDBusConnection* app = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(app, nullptr);
  // Assíncrona: quem responde (o objeto do app) roda neste mesmo laço.
  GVariant* q = nullptr;
  g_dbus_connection_call(
      b.servidor, g_dbus_connection_get_unique_name(app), "/br/com/quorvel/mail/LauncherEntry",
      "com.canonical.Unity.LauncherEntry", "Query", nullptr, G_VARIANT_TYPE("(sa{sv})"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* o, GAsyncResult* r, gpointer d) {
        *static_cast<GVariant**>(d) = g_dbus_connection_call_finish(G_DBUS_CONNECTION(o), r, nullptr);
      },
      &q);
  ASSERT_TRUE(girar_ate([&] { return q != nullptr; }));
  const char* uri = nullptr;
  GVariant* props = nullptr;
  g_variant_get(q, "(&s@a{sv})", &uri, &props);
  EXPECT_EQ(std::string(uri), std::string("application://") + cfg::APP_ID + ".desktop");
  gint64 cont = 0;
  gboolean vis = FALSE;
  EXPECT_TRUE(g_variant_lookup(props, "count", "x", &cont));
  EXPECT_TRUE(g_variant_lookup(props, "count-visible", "b", &vis));
  EXPECT_EQ(cont, 12);
  EXPECT_TRUE(vis);
  g_variant_unref(props);
  g_variant_unref(q);
  g_object_unref(app);
}

}  // namespace
