// O contexto web da janela: dados do site persistentes, a extensão da ponte, o esquema das
// páginas locais e os downloads.
#include <unistd.h>

#include <string>

#include <glib.h>
#include <webkit2/webkit2.h>

#include "contexto/acesso.hpp"
#include "contexto/contexto.hpp"
#include "plataforma/interno.hpp"

namespace qv::plataforma {

namespace {

// Ao lado do executável (build e instalação por usuário), depois <bindir>/../<libdir>/...
// da instalação (onde quer que o prefixo esteja), por último a pasta da configuração.
std::string pasta_da_extensao() {
  char buf[4096];
  auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    std::string exe(buf);
    std::string pasta_exe = exe.substr(0, exe.rfind('/'));
    for (std::string pasta : {pasta_exe + "/extensao", pasta_exe + "/" + QV_EXTENSAO_RELATIVA}) {
      if (::access((pasta + "/quorvel-ponte.so").c_str(), R_OK) == 0) return pasta;
    }
  }
  return QV_PASTA_EXTENSAO_INSTALADA;
}

}  // namespace

// Dados do site (cookies, localStorage, caches) persistentes, nas pastas do id do app; os
// cookies num banco SQLite, para a sessão do webmail sobreviver a um reinício.
WebKitWebContext* criar_contexto_web(const std::string& dados, const std::string& cache) {
  WebKitWebsiteDataManager* gerente = webkit_website_data_manager_new(
      "base-data-directory", dados.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(gerente),
                                               (dados + "/cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(gerente);
  g_object_unref(gerente);
  webkit_web_context_set_web_extensions_directory(web, pasta_da_extensao().c_str());
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "congelar", g_variant_new_boolean(app().ctx ? app().ctx->congelar_prototipo : true));
  webkit_web_context_set_web_extensions_initialization_user_data(web, g_variant_builder_end(&b));

  std::string esquema(ESQUEMA_LOCAL);
  webkit_web_context_register_uri_scheme(web, esquema.c_str(), ao_pedir_pagina_local, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sm, esquema.c_str());
  // "local": páginas remotas (o webmail) não carregam nada deste esquema.
  webkit_security_manager_register_uri_scheme_as_local(sm, esquema.c_str());
  g_signal_connect(web, "download-started", G_CALLBACK(ao_iniciar_download), nullptr);
  ganchos_de_teste(web);
  return web;
}

}  // namespace qv::plataforma
