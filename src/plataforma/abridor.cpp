/*
 * Hands a URL or a file path over to the desktop. abrir_fora tests the URL with pode_abrir_fora
 * before filtrar_mailto reduces it, and launches what is left. revelar first asks the file manager
 * over the session bus, then falls back to opening the parent folder. Both report failure as an
 * Erro with a fixed user text.
 */
#include "plataforma/abridor.hpp"

#include <gio/gio.h>

#include "contexto/url.hpp"
#include "plataforma/navegacao.hpp"

namespace qv::plataforma {

Vazio abrir_fora(const std::string& url_pedida) {
  if (!pode_abrir_fora(url_pedida)) return {};
  // mailto sai só com os campos de endereço, assunto, corpo e in-reply-to.
  const std::string url = filtrar_mailto(url_pedida);
  GError* err = nullptr;
  // O manipulador padrão do esquema pelo GIO: nunca um shell.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    if (err) g_error_free(err);
    return Erro::msg("Não foi possível abrir o endereço.");
  }
  return {};
}

Vazio revelar(const std::string& caminho) {
  GFile* f = g_file_new_for_path(caminho.c_str());
  char* uri = g_file_get_uri(f);
  bool ok = false;
  if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&b, "s", uri);
    // Blocks the calling thread for up to 5000 ms. Any failure comes back as null and leaves ok
    // false for the fallback.
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                              "org.freedesktop.FileManager1", "ShowItems",
                                              g_variant_new("(ass)", &b, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                              nullptr, nullptr);
    if (r) {
      ok = true;
      g_variant_unref(r);
    }
    g_object_unref(c);
  }
  if (!ok) {
    GFile* pai = g_file_get_parent(f);
    // A path such as / has no parent, so ok stays false.
    if (pai) {
      char* uri_pai = g_file_get_uri(pai);
      ok = g_app_info_launch_default_for_uri(uri_pai, nullptr, nullptr);
      g_free(uri_pai);
      g_object_unref(pai);
    }
  }
  g_free(uri);
  g_object_unref(f);
  if (!ok) return Erro::msg("Não foi possível mostrar o arquivo.");
  return {};
}

}  // namespace qv::plataforma
