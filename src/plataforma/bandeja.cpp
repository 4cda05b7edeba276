#include "plataforma/bandeja.hpp"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "qv/configuracao.hpp"

namespace qv::plataforma {

namespace {

// The property names and types here have to agree with what ao_propriedade returns, since GDBus
// reads this description to route and check calls.
constexpr const char* XML_SNI = R"X(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)X";

constexpr const char* CAMINHO_ITEM = "/StatusNotifierItem";
// Given to the menu server and returned as the Menu property; the two must match or the tray host
// would look for the menu on the wrong path.
constexpr const char* CAMINHO_MENU = "/MenuBar";
constexpr const char* TITULO = "Quorvel Mail";

class BandejaSni : public Bandeja {
 public:
  // Takes over the caller's reference to the connection, which the destructor drops. Nothing is
  // visible on the bus until montar runs.
  BandejaSni(GDBusConnection* c, const Icone& icone, AcoesBandeja acoes)
      : conexao_(c), icone_(icone), acoes_(std::move(acoes)) {}

  ~BandejaSni() override {
    esquecer_observador();
    if (vigia_) g_bus_unwatch_name(vigia_);
    if (dono_) g_bus_unown_name(dono_);
    if (registro_) g_dbus_connection_unregister_object(conexao_, registro_);
    if (servidor_) g_object_unref(servidor_);
    if (raiz_) g_object_unref(raiz_);
    if (conexao_) g_object_unref(conexao_);
  }

  // Stops at the first failure and returns false without undoing earlier steps; the destructor
  // releases whatever was already made.
  bool montar() {
    // Menu: abrir, escrever, separador, sair.
    raiz_ = dbusmenu_menuitem_new();
    struct Entrada {
      const char* id;
      const char* rotulo;
    };
    // The entry with a null id becomes the separator. The other ids are the strings that reach
    // acoes_.menu, so changing one here changes what the caller receives.
    const Entrada entradas[] = {{"abrir", "Abrir o Quorvel Mail"}, {"escrever", "Nova mensagem"}, {nullptr, nullptr},
                                {"sair", "Sair do Quorvel Mail"}};
    for (const auto& e : entradas) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      if (!item) return false;
      if (!e.id) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, e.rotulo);
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
        // The item owns this copy of the id and frees it when it dies. ao_item reads it back under
        // the same key.
        g_object_set_data_full(G_OBJECT(item), "qv-id", g_strdup(e.id), g_free);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(ao_item), this);
      }
      dbusmenu_menuitem_child_append(raiz_, item);
      // The parent keeps its own reference to the child, so the local one is dropped.
      g_object_unref(item);
    }
    servidor_ = dbusmenu_server_new(CAMINHO_MENU);
    if (!servidor_) return false;
    dbusmenu_server_set_root(servidor_, raiz_);

    GError* err = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML_SNI, &err);
    if (!info) {
      g_error_free(err);
      return false;
    }
    // The null third entry means there is no property setter, which fits the read-only properties
    // in the XML.
    static const GDBusInterfaceVTable vtable = {ao_metodo, ao_propriedade, nullptr, {}};
    registro_ = g_dbus_connection_register_object(conexao_, CAMINHO_ITEM, info->interfaces[0], &vtable, this,
                                                  nullptr, &err);
    // The registration holds its own reference to the description, so this one can go whether or
    // not it succeeded.
    g_dbus_node_info_unref(info);
    if (!registro_) {
      g_error_free(err);
      return false;
    }
    // For process 4242 this gives org.kde.StatusNotifierItem-4242-1. It has to be filled in before
    // the watch starts, because ao_observador sends it to the watcher.
    nome_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    dono_ = g_bus_own_name_on_connection(conexao_, nome_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                         this, nullptr);
    // O observador pode aparecer depois (ou reiniciar): registra a cada aparição.
    vigia_ = g_bus_watch_name_on_connection(conexao_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            ao_observador, ao_sumir_observador, this, nullptr);
    return true;
  }

  bool tem_observador() const override { return !dono_observador_.empty() && hospedeiro_; }

 private:
  static void ao_item(DbusmenuMenuitem* item, guint, gpointer dados) {
    auto* b = static_cast<BandejaSni*>(dados);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-id"));
    // Calling an empty std::function would throw, so a caller may leave menu unset and the choice
    // is then ignored.
    if (id && b->acoes_.menu) b->acoes_.menu(id);
  }

  // Observador no barramento: registra o item, pergunta se há hospedeiro e segue os sinais
  // dele (um observador sem hospedeiro não mostra nada).
  static void ao_observador(GDBusConnection* c, const gchar* nome, const gchar* dono, gpointer dados) {
    auto* b = static_cast<BandejaSni*>(dados);
    b->esquecer_observador();
    b->dono_observador_ = dono ? dono : nome;
    b->hospedeiro_ = false;
    for (const char* sinal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"}) {
      b->sinais_.push_back(g_dbus_connection_signal_subscribe(c, b->dono_observador_.c_str(),
                                                              "org.kde.StatusNotifierWatcher", sinal,
                                                              "/StatusNotifierWatcher", nullptr,
                                                              G_DBUS_SIGNAL_FLAGS_NONE, ao_sinal_hospedeiro, b, nullptr));
    }
    b->sinais_.push_back(g_dbus_connection_signal_subscribe(
        c, b->dono_observador_.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged",
        "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
        ao_propriedades_observador, b, nullptr));
    g_dbus_connection_call(c, nome, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                           "RegisterStatusNotifierItem", g_variant_new("(s)", b->nome_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    b->perguntar_hospedeiro();
  }

  static void ao_sumir_observador(GDBusConnection*, const gchar*, gpointer dados) {
    static_cast<BandejaSni*>(dados)->esquecer_observador();
  }

  static void ao_sinal_hospedeiro(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* sinal,
                                  GVariant*, gpointer dados) {
    auto* b = static_cast<BandejaSni*>(dados);
    if (g_strcmp0(sinal, "StatusNotifierHostRegistered") == 0) {
      b->hospedeiro_ = true;
      b->cancelar_pergunta();  // uma resposta antiga não desfaz o sinal
    } else {
      // Pode restar outro hospedeiro: a propriedade diz.
      b->perguntar_hospedeiro();
    }
  }

  static void ao_propriedades_observador(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                         GVariant* params, gpointer dados) {
    auto* b = static_cast<BandejaSni*>(dados);
    GVariant* mudadas = nullptr;
    g_variant_get(params, "(&s@a{sv}@as)", nullptr, &mudadas, nullptr);
    gboolean h = FALSE;
    if (mudadas && g_variant_lookup(mudadas, "IsStatusNotifierHostRegistered", "b", &h)) {
      b->hospedeiro_ = h;
      b->cancelar_pergunta();
    }
    if (mudadas) g_variant_unref(mudadas);
  }

  // Só a última pergunta pela propriedade vale: a anterior é cancelada (e a resposta dela,
  // que pode chegar depois da bandeja sumir, não toca em nada).
  void cancelar_pergunta() {
    if (!pergunta_) return;
    g_cancellable_cancel(pergunta_);
    g_object_unref(pergunta_);
    pergunta_ = nullptr;
  }

  void perguntar_hospedeiro() {
    cancelar_pergunta();
    pergunta_ = g_cancellable_new();
    g_dbus_connection_call(conexao_, dono_observador_.c_str(), "/StatusNotifierWatcher",
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, pergunta_, ao_resposta_hospedeiro, this);
  }

  static void ao_resposta_hospedeiro(GObject* o, GAsyncResult* r, gpointer dados) {
    GError* err = nullptr;
    GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(o), r, &err);
    bool cancelada = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&err);
    if (cancelada) return;
    bool h = false;
    if (v) {
      GVariant* dentro = nullptr;
      g_variant_get(v, "(v)", &dentro);
      h = dentro && g_variant_is_of_type(dentro, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(dentro);
      if (dentro) g_variant_unref(dentro);
      g_variant_unref(v);
    }
    auto* b = static_cast<BandejaSni*>(dados);
    b->hospedeiro_ = h;
    g_clear_object(&b->pergunta_);
  }

  void esquecer_observador() {
    for (guint s : sinais_) g_dbus_connection_signal_unsubscribe(conexao_, s);
    sinais_.clear();
    dono_observador_.clear();
    hospedeiro_ = false;
    cancelar_pergunta();
  }

  static void ao_metodo(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* metodo, GVariant*,
                        GDBusMethodInvocation* inv, gpointer dados) {
    auto* b = static_cast<BandejaSni*>(dados);
    // Só o clique esquerdo (Activate) mostra a janela; o menu vem do outro clique.
    if (g_strcmp0(metodo, "Activate") == 0 && b->acoes_.clique) b->acoes_.clique();
    // Every method gets an empty reply, including ContextMenu, SecondaryActivate and Scroll, so
    // the caller isn't left waiting for a timeout. For Activate the reply comes only after clique
    // returns.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* ao_propriedade(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                                  GError**, gpointer dados) {
    auto* b = static_cast<BandejaSni*>(dados);
    std::string p = prop;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(cfg::APP_ID);
    if (p == "Title") return g_variant_new_string(TITULO);
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(cfg::APP_ID);
    if (p == "IconPixmap") return b->pixmaps();
    if (p == "ToolTip") {
      GVariantBuilder vazio;
      g_variant_builder_init(&vazio, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &vazio, TITULO, "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(CAMINHO_MENU);
    return nullptr;
  }

  // Ícone em ARGB32, ordem de rede.
  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    const auto& ic = icone_;
    // A 2 by 2 icon needs exactly 16 bytes. On a mismatch the property is an empty array, not an
    // image whose size disagrees with its data.
    if (ic.largura > 0 && ic.rgba.size() == std::size_t(ic.largura) * ic.altura * 4) {
      std::string argb(ic.rgba.size(), '\0');
      for (std::size_t i = 0; i + 3 < ic.rgba.size(); i += 4) {
        // Alpha moves from last to first: the RGBA bytes 10 20 30 255 become 255 10 20 30.
        argb[i] = static_cast<char>(ic.rgba[i + 3]);
        argb[i + 1] = static_cast<char>(ic.rgba[i]);
        argb[i + 2] = static_cast<char>(ic.rgba[i + 1]);
        argb[i + 3] = static_cast<char>(ic.rgba[i + 2]);
      }
      // GLib copies the bytes here, so argb may go out of scope before the variant is sent.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(ic.largura), static_cast<gint32>(ic.altura), bytes);
    }
    return g_variant_builder_end(&b);
  }

  GDBusConnection* conexao_ = nullptr;
  Icone icone_;
  AcoesBandeja acoes_;
  DbusmenuMenuitem* raiz_ = nullptr;
  DbusmenuServer* servidor_ = nullptr;
  guint registro_ = 0;
  guint dono_ = 0;
  guint vigia_ = 0;
  std::string dono_observador_;  // nome único do observador atual (vazio: nenhum)
  bool hospedeiro_ = false;
  std::vector<guint> sinais_;
  GCancellable* pergunta_ = nullptr;  // pergunta pela propriedade IsStatusNotifierHostRegistered
  std::string nome_;
};

}  // namespace

std::unique_ptr<Bandeja> criar_bandeja(const Icone& icone, AcoesBandeja acoes) {
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!c) return nullptr;
  auto b = std::make_unique<BandejaSni>(c, icone, std::move(acoes));
  // Returning here destroys b, which also releases the connection.
  if (!b->montar()) return nullptr;
  return b;
}

}  // namespace qv::plataforma
