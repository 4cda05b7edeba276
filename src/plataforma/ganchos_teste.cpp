// Ganchos de teste, compilados só em builds de teste (-DQV_TESTE=ON): proxy e certificados da
// visão, raízes, resolução e portas do back end, e um script de teste em cada página.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/ambiente.hpp"
#include "plataforma/interno.hpp"

namespace qv::plataforma {

void ganchos_de_teste(WebKitWebContext* web) {
  {
    // QV_TESTE_PROXY=http://127.0.0.1:porta: a rede da visão passa por um proxy do teste.
    if (const char* p = std::getenv("QV_TESTE_PROXY"); p && *p) {
      WebKitNetworkProxySettings* s = webkit_network_proxy_settings_new(p, nullptr);
      webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(web),
                                                             WEBKIT_NETWORK_PROXY_MODE_CUSTOM, s);
      webkit_network_proxy_settings_free(s);
    }
    // QV_TESTE_CERTS=maquina=cert.pem;...: certificados de servidor da CA de teste aceitos.
    if (const char* c = std::getenv("QV_TESTE_CERTS"); c && *c) {
      gchar** itens = g_strsplit(c, ";", -1);
      for (gchar** i = itens; *i; ++i) {
        gchar** par = g_strsplit(*i, "=", 2);
        if (par[0] && par[1]) {
          if (GTlsCertificate* cert = g_tls_certificate_new_from_file(par[1], nullptr)) {
            webkit_web_context_allow_tls_certificate_for_host(web, cert, par[0]);
            g_object_unref(cert);
          }
        }
        g_strfreev(par);
      }
      g_strfreev(itens);
    }
    // QV_TESTE_RAIZES=ca.pem e QV_TESTE_RESOLVER=maquina=ip;...: o back end confia na CA de
    // teste e acha os servidores de teste (IMAP, JMAP) em loopback.
    // QV_TESTE_PORTAS=maquina:porta=porta;...: a porta pedida vai a outra (o cliente ainda vê a
    // pedida: 465 continua TLS implícito).
    const char* raizes = std::getenv("QV_TESTE_RAIZES");
    const char* resolver = std::getenv("QV_TESTE_RESOLVER");
    const char* portas = std::getenv("QV_TESTE_PORTAS");
    if ((raizes && *raizes) || (resolver && *resolver) || (portas && *portas)) {
      Ambiente a = ambiente();
      if (raizes && *raizes) {
        gchar* pem = nullptr;
        if (g_file_get_contents(raizes, &pem, nullptr, nullptr)) a.raizes_pem += std::string("\n") + pem;
        g_free(pem);
      }
      if (resolver && *resolver) {
        gchar** itens = g_strsplit(resolver, ";", -1);
        for (gchar** i = itens; *i; ++i) {
          gchar** par = g_strsplit(*i, "=", 2);
          if (par[0] && par[1]) a.resolver[par[0]] = par[1];
          g_strfreev(par);
        }
        g_strfreev(itens);
      }
      if (portas && *portas) {
        gchar** itens = g_strsplit(portas, ";", -1);
        for (gchar** i = itens; *i; ++i) {
          gchar** par = g_strsplit(*i, "=", 2);
          if (par[0] && par[1]) a.portas[par[0]] = static_cast<std::uint16_t>(std::strtoul(par[1], nullptr, 10));
          g_strfreev(par);
        }
        g_strfreev(itens);
      }
      definir_ambiente(std::move(a));
    }
  }
}

// QV_TESTE_SCRIPT=arquivo.js roda no fim de cada página do frame principal.
void ganchos_da_visao(WebKitUserContentManager* conteudo) {
  gchar* texto = nullptr;
  const char* arq = std::getenv("QV_TESTE_SCRIPT");
  if (arq && *arq && g_file_get_contents(arq, &texto, nullptr, nullptr)) {
    WebKitUserScript* t = webkit_user_script_new(texto, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(conteudo, t);
    webkit_user_script_unref(t);
    g_free(texto);
  }
}

// O console da página vai para a saída padrão (diagnóstico dos testes).
void ganchos_das_preferencias(WebKitSettings* s) { webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE); }

}  // namespace qv::plataforma
