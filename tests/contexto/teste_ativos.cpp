// Armazém embutido: seis arquivos em brotli (janela de 22 bits) e a resolução dos caminhos.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "contexto/ativos.hpp"
#include "contexto/contexto.hpp"
#include "qv/configuracao.hpp"

using namespace qv;

namespace {
// Reads a file of the ui folder from the source tree, to compare with the embedded copy. The root
// comes from QV_FONTES, or the current folder when unset, so "/index.html" becomes
// "./ui/index.html". A file that cannot be opened gives an empty vector, which shows up as a
// failed comparison.
std::vector<std::uint8_t> arquivo_ui(const std::string& rel) {
  const char* raiz = std::getenv("QV_FONTES");
  std::ifstream f(std::string(raiz ? raiz : ".") + "/ui" + rel, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  std::string t = s.str();
  return {t.begin(), t.end()};
}
std::string texto(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }
}  // namespace

TEST(Ativos, SeisArquivosComprimidos) {
  const auto& loja = ativos_embutidos();
  std::vector<std::string> chaves;
  for (const auto& a : loja.iterar()) {
    chaves.emplace_back(a.chave);
    // Must be an ASSERT, because the next check reads the first byte.
    ASSERT_GT(a.tamanho, 0u);
    // Cabeçalho do fluxo brotli: WBITS = 22 (bit 0 = 1, bits 1-3 = 5).
    EXPECT_EQ(a.dados[0] & 0x0F, 0x0B) << a.chave;
  }
  // Sorted so the order of iteration does not matter. Comparing the whole list also catches an
  // extra or repeated key.
  std::sort(chaves.begin(), chaves.end());
  EXPECT_EQ(chaves, (std::vector<std::string>{"/entrada.css", "/entrada.js", "/fontes/golos-text-latin-ext.woff2",
                                              "/fontes/golos-text-latin.woff2", "/icone.svg", "/index.html"}));
  // These five must match the source byte for byte. The script is left out because its placeholder
  // is replaced, so it is checked separately below.
  for (const char* k : {"/entrada.css", "/index.html", "/icone.svg", "/fontes/golos-text-latin.woff2",
                        "/fontes/golos-text-latin-ext.woff2"}) {
    auto b = loja.obter(k);
    ASSERT_TRUE(b) << k;
    EXPECT_EQ(*b, arquivo_ui(k)) << k;
  }
  // O script leva o endereço do webmail da compilação.
  std::string js = texto(*loja.obter("/entrada.js"));
  std::string original = texto(arquivo_ui("/entrada.js"));
  EXPECT_EQ(js.find("@QV_MAIL_URL@"), std::string::npos);
  EXPECT_NE(js.find(std::string("\"") + cfg::MAIL_URL + "\""), std::string::npos);
  // The placeholder has 13 characters, so an address of 30 would make the script exactly 17 longer
  // than its source. This catches other edits that change the length.
  EXPECT_EQ(js.size(), original.size() - std::string("@QV_MAIL_URL@").size() + std::string(cfg::MAIL_URL).size());

  // Keys are exact: case counts and the leading slash is required.
  EXPECT_FALSE(loja.obter("/Index.html"));
  EXPECT_FALSE(loja.obter("index.html"));
  EXPECT_TRUE(loja.fontes_hash("/entrada.js").size() == 1);
}

TEST(Ativos, ResolucaoDosCaminhos) {
  struct Caso {
    const char* caminho;
    const char* chave;
    const char* mime;
  };
  // Covers the empty path, a missing .html, a trailing slash, percent encoding and a query string.
  // Paths that match nothing, including one differing only in case, resolve to the entry page
  // instead of failing: "/entrada" gives /index.html even though /entrada.js exists.
  const Caso casos[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/entrada", "/index.html", "text/html"},
      {"/entrada.js", "/entrada.js", "text/javascript"},
      {"/entrada.js/", "/entrada.js", "text/javascript"},
      {"/entrada%2Ejs", "/entrada.js", "text/javascript"},
      {"/entrada.css", "/entrada.css", "text/css"},
      {"/entrada.css?v=2", "/entrada.css", "text/css"},
      {"/icone.svg", "/icone.svg", "image/svg+xml"},
      {"/fontes/golos-text-latin.woff2", "/fontes/golos-text-latin.woff2", "application/font-woff"},
      {"/fontes/golos-text-latin-ext.woff2", "/fontes/golos-text-latin-ext.woff2", "application/font-woff"},
      {"/fontes/nada.woff2", "/index.html", "text/html"},
      {"/fontes", "/index.html", "text/html"},
      {"/ENTRADA.JS", "/index.html", "text/html"},
      {"/../../etc/passwd", "/index.html", "text/html"},
  };
  for (const auto& k : casos) {
    auto a = resolver_ativo(k.caminho);
    // Stops the test here on an empty result, since the checks below dereference it.
    ASSERT_TRUE(a) << k.caminho;
    EXPECT_EQ(a->chave, k.chave) << k.caminho;
    EXPECT_EQ(a->mime, k.mime) << k.caminho;
    // Só as páginas HTML levam a política.
    EXPECT_EQ(a->csp.has_value(), std::string(k.chave).ends_with(".html")) << k.caminho;
    if (a->csp) {
      EXPECT_EQ(*a->csp, contexto_app().csp_da_pagina("/index.html"));
    }
  }
}

// A single 'x' carries no known signature, so the path alone decides in the first six checks. An
// unknown extension gives HTML, while no extension at all gives octet-stream.
TEST(Ativos, TipoPelaExtensaoSemAssinatura) {
  std::vector<std::uint8_t> nada{'x'};
  EXPECT_EQ(tipo_mime("/a.css", nada), "text/css");
  EXPECT_EQ(tipo_mime("/a.js", nada), "text/javascript");
  EXPECT_EQ(tipo_mime("/a.html", nada), "text/html");
  EXPECT_EQ(tipo_mime("/a.desconhecida", nada), "text/html");
  EXPECT_EQ(tipo_mime("/semextensao", nada), "application/octet-stream");
  // The dot belongs to the folder name, so the file counts as having no extension.
  EXPECT_EQ(tipo_mime("/pasta.d/arquivo", nada), "application/octet-stream");
  // The same four bytes give two results: the .svg extension prevails over them, but with .bin
  // they decide the type.
  EXPECT_EQ(tipo_mime("/a.svg", {'w', 'O', 'F', '2'}), "image/svg+xml");
  EXPECT_EQ(tipo_mime("/a.bin", {'w', 'O', 'F', '2'}), "application/font-woff");
}

TEST(Ativos, PaginaDeEntrada) {
  std::string html = texto(resolver_ativo("/")->bytes);
  // Fragments are matched literally, including quotes and spacing. The last one also fixes the
  // position of the script, right before the closing body tag, so the elements above it are
  // already parsed when it runs.
  for (const char* trecho : {"lang=\"pt-BR\"", "<title>Quorvel Mail</title>", "href=\"entrada.css\"",
                             "class=\"arrastar\"", "id=\"abrindo\"", "id=\"offline\" hidden", "Abrindo a sua caixa",
                             "Sem conexão com a internet", "O Quorvel Mail abre sozinho assim que a conexão voltar.",
                             "id=\"tentar\" type=\"button\">Tentar agora<", "Conexão protegida",
                             "<script src=\"entrada.js\"></script>\n</body>"}) {
    EXPECT_NE(html.find(trecho), std::string::npos) << trecho;
  }
  // Nenhum script ou estilo em linha.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("style="), std::string::npos);
  std::string css = texto(resolver_ativo("/entrada.css")->bytes);
  EXPECT_NE(css.find("url(\"fontes/golos-text-latin.woff2\") format(\"woff2\")"), std::string::npos);
  // The extended Latin font is embedded in the store, yet the stylesheet must not mention it.
  EXPECT_EQ(css.find("latin-ext"), std::string::npos);
}
