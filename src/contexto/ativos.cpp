/*
 * Turns the path of a local page request into the bytes, MIME type and, for HTML, the security
 * policy to serve. The store keeps files compressed and unpacks one afresh on each lookup, with no
 * cache. resolver_ativo cleans the path, tries candidate keys against the store in a fixed order,
 * then derives the type from the key and the unpacked bytes. The policy comes from the process
 * context, which in turn asks its store for the page's script hashes.
 */
#include "contexto/ativos.hpp"

#include <brotli/decode.h>

#include "contexto/contexto.hpp"

namespace qv {

AtivosEmbutidos::AtivosEmbutidos(std::vector<AtivoGuardado> ativos, std::vector<std::string> hashes_script,
                                 std::map<std::string, std::vector<std::string>> por_pagina)
    : ativos_(std::move(ativos)), hashes_script_(std::move(hashes_script)) {
  for (auto& [k, v] : por_pagina) por_pagina_.emplace(k, std::move(v));
}

std::optional<std::vector<std::uint8_t>> AtivosEmbutidos::obter(std::string_view chave) const {
  for (const auto& a : ativos_) {
    if (a.chave != chave) continue;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::vector<std::uint8_t> saida;
    std::size_t livre_ent = a.tamanho;
    const std::uint8_t* ent = a.dados;
    BrotliDecoderResult r;
    std::uint8_t buf[16384];
    // The decoder advances ent and livre_ent itself, so each pass resumes where the last stopped,
    // and sai ends just past the bytes written to the 16 KiB buffer. Input that ends too early
    // leaves the loop with a result other than success and is reported as absent.
    do {
      std::size_t livre_sai = sizeof buf;
      std::uint8_t* sai = buf;
      r = BrotliDecoderDecompressStream(st, &livre_ent, &ent, &livre_sai, &sai, nullptr);
      saida.insert(saida.end(), buf, sai);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return saida;
  }
  return std::nullopt;
}

std::vector<std::string> AtivosEmbutidos::fontes_hash(std::string_view chave) const {
  std::vector<std::string> r = hashes_script_;
  if (auto it = por_pagina_.find(chave); it != por_pagina_.end()) r.insert(r.end(), it->second.begin(), it->second.end());
  return r;
}

namespace {

std::string extensao(std::string_view chave) {
  auto barra = chave.rfind('/');
  auto ponto = chave.rfind('.');
  // A dot before the last slash belongs to a folder name: "/v1.2/file" has no extension,
  // "/v1.2/file.js" gives "js".
  if (ponto == std::string_view::npos || (barra != std::string_view::npos && ponto < barra)) return {};
  return std::string(chave.substr(ponto + 1));
}

bool comeca(const std::vector<std::uint8_t>& b, std::string_view assinatura) {
  // The cast matters where char is signed: "\x89" would be -119 there and never equal the byte
  // 137.
  return b.size() >= assinatura.size() && std::equal(assinatura.begin(), assinatura.end(), b.begin(),
                                                      [](char a, std::uint8_t c) { return static_cast<std::uint8_t>(a) == c; });
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decodificar_escapes(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or invalid escape is kept as it is. "%20" gives 2 * 16 + 0 = 32, a space;
    // decoding is a single pass, so "%2541" becomes "%41" and not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      r += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

}  // namespace

std::string tipo_mime(std::string_view chave, const std::vector<std::uint8_t>& bytes) {
  // SVG is text with no fixed signature, so its extension decides first. For the rest, signatures
  // win over the extension: a ".css" key whose bytes start as PNG is "image/png".
  if (chave.ends_with(".svg")) return "image/svg+xml";
  // Assinaturas conhecidas nos primeiros bytes.
  if (comeca(bytes, "wOF2") || comeca(bytes, "wOFF")) return "application/font-woff";
  if (comeca(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (comeca(bytes, "GIF87a") || comeca(bytes, "GIF89a")) return "image/gif";
  if (comeca(bytes, "\xff\xd8\xff")) return "image/jpeg";
  if (comeca(bytes, "%PDF-")) return "application/pdf";
  std::string ext = extensao(chave);
  if (ext.empty()) return "application/octet-stream";
  if (ext == "css") return "text/css";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "txt") return "text/plain";
  if (ext == "woff2") return "font/woff2";
  if (ext == "ico") return "image/x-icon";
  // An unlisted extension falls back to HTML, while a key with no extension at all was already
  // given the generic binary type.
  return "text/html";
}

std::optional<Ativo> resolver_ativo(std::string_view caminho) {
  const auto& loja = ativos_embutidos();
  // The query is cut before decoding, so an encoded "%3F" stays part of the name. For
  // "/x%20y/?a=1" the first key tried is "/x y".
  if (auto q = caminho.find_first_of("?#"); q != std::string_view::npos) caminho = caminho.substr(0, q);
  if (caminho.ends_with("/")) caminho.remove_suffix(1);
  std::string p = decodificar_escapes(caminho);
  if (p.starts_with("/")) p.erase(0, 1);
  if (p.empty()) p = "index.html";
  std::string chave = "/" + p;
  // The last candidate is the start page, so an unknown path still gets a page; nothing is
  // returned only when "/index.html" can't be read either.
  for (const std::string& k : {chave, chave + ".html", chave + "/index.html", std::string("/index.html")}) {
    auto bytes = loja.obter(k);
    if (!bytes) continue;
    Ativo a;
    a.chave = k;
    a.mime = tipo_mime(k, *bytes);
    a.bytes = std::move(*bytes);
    if (k.ends_with(".html")) a.csp = contexto_app().csp_da_pagina(k);
    return a;
  }
  return std::nullopt;
}

}  // namespace qv
