// Ativos embutidos das páginas locais (quorvel://app/...): seis arquivos guardados como brotli.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct AtivoGuardado {
  std::string_view chave;          // "/entrada.js"
  const std::uint8_t* dados;       // fluxo brotli
  std::size_t tamanho;
};

class AtivosEmbutidos {
 public:
  AtivosEmbutidos(std::vector<AtivoGuardado> ativos, std::vector<std::string> hashes_script,
                  std::map<std::string, std::vector<std::string>> por_pagina);
  // Bytes descomprimidos (buffer novo) ou nada.
  std::optional<std::vector<std::uint8_t>> obter(std::string_view chave) const;
  // Pares chave e bytes guardados (comprimidos).
  const std::vector<AtivoGuardado>& iterar() const { return ativos_; }
  // Fontes de hash da página: as globais de script e as da própria página.
  std::vector<std::string> fontes_hash(std::string_view chave) const;
  const std::vector<std::string>& hashes_script() const { return hashes_script_; }

 private:
  std::vector<AtivoGuardado> ativos_;
  std::vector<std::string> hashes_script_;
  std::map<std::string, std::vector<std::string>, std::less<>> por_pagina_;
};

// O armazém gerado na compilação a partir de ui/.
const AtivosEmbutidos& ativos_embutidos();

struct Ativo {
  std::string chave;                 // chave servida ("/index.html")
  std::vector<std::uint8_t> bytes;   // descomprimidos
  std::string mime;
  std::optional<std::string> csp;    // só para HTML
};

// Resolve o caminho de um pedido da página local ("/", "/entrada.js", "/x%20y/"): tira uma "/"
// final, decodifica escapes, tenta a chave, chave + ".html", chave + "/index.html" e por fim
// "/index.html". Usa o contexto do processo para a CSP.
std::optional<Ativo> resolver_ativo(std::string_view caminho);

// Tipo MIME pela chave e pelos primeiros bytes.
std::string tipo_mime(std::string_view chave, const std::vector<std::uint8_t>& bytes);

}  // namespace qv
