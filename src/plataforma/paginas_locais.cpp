// Páginas locais embutidas, servidas pelo esquema quorvel://app/<caminho> com a CSP de cada uma.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include "contexto/acesso.hpp"
#include "contexto/ativos.hpp"
#include "contexto/contexto.hpp"
#include "plataforma/interno.hpp"

namespace qv::plataforma {

// Answers each page request with either a not-found error or a 200 response carrying the asset's
// bytes, MIME type and own policy. Both paths finish the request once.
void ao_pedir_pagina_local(WebKitURISchemeRequest* req, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  std::optional<Ativo> ativo;
  if (u && g_strcmp0(g_uri_get_host(u), std::string(MAQUINA_LOCAL).c_str()) == 0 && g_uri_get_port(u) == -1) {
    ativo = resolver_ativo(g_uri_get_path(u));
  }
  if (u) g_uri_unref(u);
  if (!ativo) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "não encontrado");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The stream is read after this function returns, so the bytes move to a heap vector that the
  // GBytes frees with its last reference.
  auto* dados = new std::vector<std::uint8_t>(std::move(ativo->bytes));
  GBytes* b = g_bytes_new_with_free_func(dados->data(), dados->size(),
                                         [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, dados);
  GInputStream* s = g_memory_input_stream_new_from_bytes(b);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(s, static_cast<gint64>(g_bytes_get_size(b)));
  webkit_uri_scheme_response_set_content_type(resp, ativo->mime.c_str());
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (ativo->csp) soup_message_headers_append(h, "Content-Security-Policy", ativo->csp->c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Content-Type", ativo->mime.c_str());
  // The response takes ownership of h, which is why it is not released below with the others.
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(s);
  g_bytes_unref(b);
}

}  // namespace qv::plataforma
