// Bandeja num barramento de sessão só deste teste (dbus-daemon real), com um
// StatusNotifierWatcher falso que tem ou não um hospedeiro registrado.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "comum/par.hpp"
#include "plataforma/bandeja.hpp"
#include "qv/configuracao.hpp"

using namespace qv;

namespace {

constexpr const char* XML_OBSERVADOR = R"X(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)X";

template <class F>
bool girar_ate(F f) {
  gint64 fim = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!f() && g_get_monotonic_time() < fim) g_main_context_iteration(nullptr, FALSE);
  return f();
}

void girar_um_pouco() {
  gint64 fim = g_get_monotonic_time() + 300 * 1000;
  while (g_get_monotonic_time() < fim) g_main_context_iteration(nullptr, FALSE);
}

// dbus-daemon próprio e o observador falso numa conexão à parte.
struct Sessao {
  FILE* daemon = nullptr;
  pid_t pid_daemon = -1;
  std::string endereco;
  GDBusConnection* observador = nullptr;
  guint registro = 0;
  bool hospedeiro = false;
  std::string item;  // o que o app registrou
  bool ok = false;

  Sessao() {
    daemon = popen("exec dbus-daemon --session --nofork --print-address=1 --print-pid=1 2>/dev/null", "r");
    char linha[512] = {0}, pid[32] = {0};
    if (!daemon || !fgets(linha, sizeof linha, daemon) || !fgets(pid, sizeof pid, daemon)) return;
    pid_daemon = std::atoi(pid);
    endereco = linha;
    while (!endereco.empty() && (endereco.back() == '\n' || endereco.back() == '\r')) endereco.pop_back();
    setenv("DBUS_SESSION_BUS_ADDRESS", endereco.c_str(), 1);
    ok = true;
  }
  ~Sessao() {
    sem_observador();
    if (pid_daemon > 0) kill(pid_daemon, SIGTERM);
    if (daemon) pclose(daemon);
  }
  bool com_observador() {
    observador = g_dbus_connection_new_for_address_sync(
        endereco.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!observador) return false;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML_OBSERVADOR, nullptr);
    static const GDBusInterfaceVTable vt{metodo, propriedade, nullptr, {}};
    registro = g_dbus_connection_register_object(observador, "/StatusNotifierWatcher", info->interfaces[0], &vt, this,
                                                 nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* r = g_dbus_connection_call_sync(observador, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  void sem_observador() {
    if (!observador) return;
    g_dbus_connection_close_sync(observador, nullptr, nullptr);
    g_object_unref(observador);
    observador = nullptr;
  }
  void sinal(const char* nome) {
    g_dbus_connection_emit_signal(observador, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  nome, nullptr, nullptr);
  }
  static void metodo(GDBusConnection*, const gchar* remetente, const gchar*, const gchar*, const gchar*, GVariant*,
                     GDBusMethodInvocation* inv, gpointer dados) {
    static_cast<Sessao*>(dados)->item = remetente;
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* propriedade(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                               gpointer dados) {
    return g_variant_new_boolean(static_cast<Sessao*>(dados)->hospedeiro);
  }
};

// Assíncrona: quem responde (a bandeja) roda neste mesmo laço.
std::string propriedade_do_item(GDBusConnection* c, const std::string& nome, const char* prop) {
  GVariant* v = nullptr;
  bool fim = false;
  struct Espera {
    GVariant** v;
    bool* fim;
  } espera{&v, &fim};
  g_dbus_connection_call(
      c, nome.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* o, GAsyncResult* r, gpointer d) {
        auto* e = static_cast<Espera*>(d);
        *e->v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(o), r, nullptr);
        *e->fim = true;
      },
      &espera);
  if (!girar_ate([&] { return fim; }) || !v) return "?";
  GVariant* dentro = nullptr;
  g_variant_get(v, "(v)", &dentro);
  std::string s = g_variant_get_string(dentro, nullptr);
  g_variant_unref(dentro);
  g_variant_unref(v);
  return s;
}

TEST(Bandeja, SoContaComBandejaQuandoHaHospedeiroESegueOsSinais) {
  Sessao s;
  QV_EXIGIR_PAR(s.ok, "dbus-daemon");
  // Observador no ar, mas sem hospedeiro: ninguém mostraria o ícone.
  ASSERT_TRUE(s.com_observador());
  Icone icone;
  icone.largura = icone.altura = 1;
  icone.rgba = {1, 2, 3, 4};
  auto b = plataforma::criar_bandeja(icone, {});
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(girar_ate([&] { return !s.item.empty(); })) << "o item não se registrou";
  girar_um_pouco();
  EXPECT_FALSE(b->tem_observador());

  // Id e IconName: o id do app (o nome do ícone instalado).
  EXPECT_EQ(propriedade_do_item(s.observador, s.item, "Id"), cfg::APP_ID);
  EXPECT_EQ(propriedade_do_item(s.observador, s.item, "IconName"), cfg::APP_ID);

  // Um hospedeiro chega, depois sai.
  s.hospedeiro = true;
  s.sinal("StatusNotifierHostRegistered");
  EXPECT_TRUE(girar_ate([&] { return b->tem_observador(); }));
  s.hospedeiro = false;
  s.sinal("StatusNotifierHostUnregistered");
  EXPECT_TRUE(girar_ate([&] { return !b->tem_observador(); }));

  // Um "saiu" com outro hospedeiro ainda registrado: a propriedade manda.
  s.hospedeiro = true;
  s.sinal("StatusNotifierHostRegistered");
  ASSERT_TRUE(girar_ate([&] { return b->tem_observador(); }));
  s.sinal("StatusNotifierHostUnregistered");
  girar_um_pouco();
  EXPECT_TRUE(b->tem_observador());

  // O observador some do barramento: sem bandeja; volta já com hospedeiro: com bandeja.
  s.sem_observador();
  EXPECT_TRUE(girar_ate([&] { return !b->tem_observador(); }));
  s.item.clear();
  ASSERT_TRUE(s.com_observador());
  EXPECT_TRUE(girar_ate([&] { return !s.item.empty() && b->tem_observador(); }));
}

}  // namespace
