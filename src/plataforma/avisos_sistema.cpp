#include "plataforma/avisos_sistema.hpp"

#include <gio/gio.h>

#include <set>
#include <vector>

#include "qv/configuracao.hpp"

namespace qv::plataforma {

namespace {

constexpr const char* SOM = "message-new-email";
constexpr const char* CATEGORIA = "email.arrived";
constexpr const char* ACAO_PADRAO = "default";
// Used both to export the object and to emit its signal, so a listener that hears Update can call
// Query on the same path.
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

// Notificações pelo serviço org.freedesktop.Notifications com chamadas assíncronas: o laço
// principal nunca espera o servidor (que pode levar centenas de ms para responder).
struct Notificador {
  GDBusConnection* conexao = nullptr;
  enum class Caps { Desconhecidas, Perguntando, Sabidas } caps = Caps::Desconhecidas;
  bool marcacao = false;
  std::vector<Shell::Notificacao> pendentes;
  std::set<guint32> nossas;  // ids que o servidor deu às nossas, até fecharem
  std::function<void()> ao_clicar;
};

Notificador& notificador() {
  static Notificador n;
  return n;
}

void ao_sinal_notificacao(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* sinal,
                          GVariant* p, gpointer) {
  auto& n = notificador();
  if (g_strcmp0(sinal, "ActionInvoked") == 0 && g_variant_is_of_type(p, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const char* acao = nullptr;
    g_variant_get(p, "(u&s)", &id, &acao);
    if (n.nossas.count(id) && g_strcmp0(acao, ACAO_PADRAO) == 0 && n.ao_clicar) n.ao_clicar();
  } else if (g_strcmp0(sinal, "NotificationClosed") == 0 && g_variant_is_of_type(p, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, motivo = 0;
    g_variant_get(p, "(uu)", &id, &motivo);
    n.nossas.erase(id);
  }
}

GDBusConnection* barramento() {
  auto& n = notificador();
  if (!n.conexao) {
    n.conexao = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (n.conexao) {
      // Sinais do servidor que estiver no nome (o tratador só lê o clique, ActionInvoked, e o
      // fechamento, NotificationClosed); a conexão vive até o fim do processo.
      g_dbus_connection_signal_subscribe(n.conexao, "org.freedesktop.Notifications", "org.freedesktop.Notifications",
                                         nullptr, "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                         ao_sinal_notificacao, nullptr, nullptr);
    }
  }
  return n.conexao;
}

void enviar_notify(const Shell::Notificacao& n) {
  std::string corpo = n.corpo;
  if (notificador().marcacao) {
    gchar* e = g_markup_escape_text(corpo.c_str(), -1);
    corpo = e;
    g_free(e);
  }
  GVariantBuilder dicas;
  g_variant_builder_init(&dicas, G_VARIANT_TYPE("a{sv}"));
  if (n.som) g_variant_builder_add(&dicas, "{sv}", "sound-name", g_variant_new_string(SOM));
  g_variant_builder_add(&dicas, "{sv}", "desktop-entry", g_variant_new_string(cfg::APP_ID));
  g_variant_builder_add(&dicas, "{sv}", "category", g_variant_new_string(CATEGORIA));
  const char* acoes[] = {ACAO_PADRAO, "Abrir", nullptr};
  g_dbus_connection_call(barramento(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susss^asa{sv}i)", cfg::NOME_PRODUTO, 0u, "", n.titulo.c_str(), corpo.c_str(),
                                       acoes, &dicas, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         [](GObject* o, GAsyncResult* r, gpointer) {
                           // Falha ao mostrar: ignorada.
                           GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(o), r, nullptr);
                           if (!v) return;
                           guint32 id = 0;
                           g_variant_get(v, "(u)", &id);
                           notificador().nossas.insert(id);
                           g_variant_unref(v);
                         },
                         nullptr);
}

// O servidor entende marcação no corpo? Perguntado uma vez; as notificações esperam a resposta.
void perguntar_caps() {
  auto& n = notificador();
  // Without a bus the state stays Desconhecidas, so a later call can still ask. Once the question
  // is out, further calls stop here.
  if (n.caps != Notificador::Caps::Desconhecidas || !barramento()) return;
  n.caps = Notificador::Caps::Perguntando;
  g_dbus_connection_call(
      barramento(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* o, GAsyncResult* r, gpointer) {
        auto& n = notificador();
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(o), r, nullptr);
        n.marcacao = false;
        if (v) {
          GVariantIter* it = nullptr;
          const char* cap = nullptr;
          g_variant_get(v, "(as)", &it);
          while (g_variant_iter_loop(it, "&s", &cap))
            if (g_strcmp0(cap, "body-markup") == 0) n.marcacao = true;
          g_variant_iter_free(it);
          g_variant_unref(v);
        }
        n.caps = Notificador::Caps::Sabidas;
        // Sent in arrival order and only after marcacao is settled, so queued bodies are escaped
        // by the same rule as later ones.
        auto pendentes = std::move(n.pendentes);
        n.pendentes.clear();
        for (const auto& p : pendentes) enviar_notify(p);
      },
      nullptr);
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

// No value gives count 0 with count-visible false, while a value of 0 gives count 0 with
// count-visible true. The D-Bus integer is signed, so 2^63 is cut to 9223372036854775807 instead
// of turning negative.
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

void preparar_notificacoes() { perguntar_caps(); }

void ao_clicar_notificacao(std::function<void()> f) {
  notificador().ao_clicar = std::move(f);
  (void)barramento();
}

Vazio mostrar_notificacao(const Shell::Notificacao& n) {
  if (!barramento()) return Erro::msg("sem barramento de sessão");
  auto& nt = notificador();
  if (nt.caps == Notificador::Caps::Sabidas) {
    enviar_notify(n);
    return {};
  }
  nt.pendentes.push_back(n);
  perguntar_caps();
  return {};
}

Vazio publicar_contador(std::optional<std::uint64_t> n) {
  if (!registrar_lancador()) return Erro::msg("sem barramento de sessão");
  auto& l = lancador();
  // Stored before the signal goes out, so a Query made in response to Update gets the same number.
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
