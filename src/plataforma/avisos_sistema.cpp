#include "plataforma/avisos_sistema.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include "qv/configuracao.hpp"

namespace qv::plataforma {

namespace {

constexpr const char* SOM = "message-new-email";
constexpr const char* CAMINHO_LANCADOR = "/br/com/quorvel/mail/LauncherEntry";
constexpr const char* XML_LANCADOR = R"X(<node>
  <interface name="com.canonical.Unity.LauncherEntry">
    <method name="Query">
      <arg name="app_uri" type="s" direction="out"/>
      <arg name="properties" type="a{sv}" direction="out"/>
    </method>
    <signal name="Update">
      <arg name="app_uri" type="s"/>
      <arg name="properties" type="a{sv}"/>
    </signal>
  </interface>
</node>)X";

bool iniciar_notify() {
  static bool ok = notify_init(cfg::NOME_PRODUTO);
  return ok;
}

// O servidor aceita marcação no corpo? Perguntado uma vez por processo.
bool corpo_com_marcacao() {
  static int r = -1;
  if (r < 0) {
    GList* caps = notify_get_server_caps();
    if (!caps) return false;
    r = 0;
    for (GList* l = caps; l; l = l->next)
      if (g_strcmp0(static_cast<const char*>(l->data), "body-markup") == 0) r = 1;
    g_list_free_full(caps, g_free);
  }
  return r == 1;
}

std::string uri_do_app() { return std::string("application://") + cfg::APP_ID + ".desktop"; }

struct Lancador {
  GDBusConnection* conexao = nullptr;
  guint registro = 0;
  std::optional<std::uint64_t> valor;
};

Lancador& lancador() {
  static Lancador l;
  return l;
}

GVariant* propriedades(std::optional<std::uint64_t> n) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  gint64 v = n ? static_cast<gint64>(std::min<std::uint64_t>(*n, G_MAXINT64)) : 0;
  g_variant_builder_add(&b, "{sv}", "count", g_variant_new_int64(v));
  g_variant_builder_add(&b, "{sv}", "count-visible", g_variant_new_boolean(n.has_value()));
  return g_variant_builder_end(&b);
}

void ao_metodo(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* metodo, GVariant*,
               GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(metodo, "Query") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(s@a{sv})", uri_do_app().c_str(),
                                                             propriedades(lancador().valor)));
    return;
  }
  g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "método desconhecido");
}

bool registrar_lancador() {
  auto& l = lancador();
  if (l.conexao) return true;
  GError* err = nullptr;
  l.conexao = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!l.conexao) {
    if (err) g_error_free(err);
    return false;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML_LANCADOR, nullptr);
  if (info) {
    static const GDBusInterfaceVTable vt{ao_metodo, nullptr, nullptr, {}};
    l.registro = g_dbus_connection_register_object(l.conexao, CAMINHO_LANCADOR, info->interfaces[0], &vt, nullptr,
                                                   nullptr, nullptr);
    g_dbus_node_info_unref(info);
  }
  return true;
}

}  // namespace

Vazio mostrar_notificacao(const Shell::Notificacao& n) {
  if (!iniciar_notify()) return Erro::msg("notificações indisponíveis");
  std::string corpo = n.corpo;
  if (corpo_com_marcacao()) {
    gchar* e = g_markup_escape_text(corpo.c_str(), -1);
    corpo = e;
    g_free(e);
  }
  NotifyNotification* nt = notify_notification_new(n.titulo.c_str(), corpo.c_str(), nullptr);
  if (!nt) return Erro::msg("notificação não criada");
  if (n.som) notify_notification_set_hint_string(nt, "sound-name", SOM);
  GError* err = nullptr;
  bool ok = notify_notification_show(nt, &err);
  if (err) g_error_free(err);
  g_object_unref(nt);
  if (!ok) return Erro::msg("notificação não mostrada");
  return {};
}

Vazio publicar_contador(std::optional<std::uint64_t> n) {
  if (!registrar_lancador()) return Erro::msg("sem barramento de sessão");
  auto& l = lancador();
  l.valor = n;
  GError* err = nullptr;
  bool ok = g_dbus_connection_emit_signal(l.conexao, nullptr, CAMINHO_LANCADOR, "com.canonical.Unity.LauncherEntry",
                                          "Update", g_variant_new("(s@a{sv})", uri_do_app().c_str(), propriedades(n)),
                                          &err);
  if (err) g_error_free(err);
  if (!ok) return Erro::msg("contador não publicado");
  return {};
}

}  // namespace qv::plataforma
