// O cofre (Secret Service) visto pelo teste: contas com entrada do app e o par disponível.
#pragma once

#include <libsecret/secret.h>

#include <set>
#include <string>

#include "lib/cofre.hpp"
#include "qv/configuracao.hpp"

namespace qv::teste {

// Ids de conta com entrada do serviço do app (atributo account).
inline std::set<std::string> contas_no_cofre() {
  std::set<std::string> r;
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(cfg::APP_ID));
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (!svc) {
    g_hash_table_unref(attrs);
    return r;
  }
  GList* itens = secret_service_search_sync(svc, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
  for (GList* i = itens; i; i = i->next) {
    GHashTable* a = secret_item_get_attributes(SECRET_ITEM(i->data));
    if (auto* v = static_cast<const char*>(g_hash_table_lookup(a, "account"))) r.insert(v);
    g_hash_table_unref(a);
  }
  g_list_free_full(itens, g_object_unref);
  g_object_unref(svc);
  g_hash_table_unref(attrs);
  return r;
}

// O cofre responde (grava e lê uma entrada de prova)?
inline bool cofre_disponivel() {
  const std::string id = "teste-cofre-disponivel";
  bool ok = gravar_segredo(id, TextoSecreto("x")).ok() && ler_segredo(id).ok();
  apagar_segredo(id);
  return ok;
}

}  // namespace qv::teste
