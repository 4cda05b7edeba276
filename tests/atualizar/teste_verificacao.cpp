// Ordem das versões, manifesto do ponto de atualização, chave pública e assinaturas.
#include <gtest/gtest.h>

#include "apoio.hpp"
#include "atualizar/atualizar.hpp"

using namespace qv;
using namespace qv::teste;
using nlohmann::json;

namespace {

// Takes the value out without looking at the result, so use it only with literals that parse.
VersaoSemantica v(const char* s) { return ler_versao(s).valor(); }

}  // namespace

// The pairs cover the semantic versioning order. Numbers compare as numbers, so 9 comes before 10;
// a pre-release comes before its release; a numeric identifier comes before a textual one; and
// when all else is equal, the longer list of identifiers wins.
TEST(Versoes, Precedencia) {
  // Cada par: a < b.
  const char* menores[][2] = {
      {"1.0.3", "1.0.4"},           {"1.0.9", "1.0.10"},          {"1.0.4-rc.1", "1.0.4"},
      {"1.0.4-alpha", "1.0.4-alpha.1"}, {"1.0.4-alpha.1", "1.0.4-alpha.beta"}, {"1.0.4-alpha.2", "1.0.4-alpha.10"},
      {"1.0.4-beta.11", "1.0.4-rc.1"}, {"1.0.3", "1.0.4-rc.1"},   {"0.9.99", "1.0.0"},
  };
  // Checking both directions catches a comparison that answers "less" whatever the order of its
  // arguments.
  for (auto& p : menores) {
    EXPECT_EQ(comparar_versoes(v(p[0]), v(p[1])), std::strong_ordering::less) << p[0] << " < " << p[1];
    EXPECT_EQ(comparar_versoes(v(p[1]), v(p[0])), std::strong_ordering::greater) << p[1] << " > " << p[0];
  }
  // Metadados de build não contam.
  EXPECT_EQ(comparar_versoes(v("1.0.3+abc"), v("1.0.3")), std::strong_ordering::equal);
  // Two different build suffixes are equal to each other as well, not just to a version without
  // one.
  EXPECT_EQ(comparar_versoes(v("1.0.4-rc.1+x"), v("1.0.4-rc.1+y")), std::strong_ordering::equal);
}

TEST(Manifesto, Tabela) {
  const auto atual = v("1.0.3");
  struct Caso {
    const char* nome;
    json corpo;
    // Together with erro this gives three outcomes: refused, read but with nothing newer than
    // 1.0.3, or an offer with the fields below.
    std::optional<std::string> versao;  // nada = sem oferta
    bool erro = false;
    std::string url = "https://p/top";
    std::string nota = "";
  } casos[] = {
      {"mesma versão", {{"version", "1.0.3"}, {"url", "https://p/top"}, {"signature", "S"}}, std::nullopt},
      {"mais velha", {{"version", "1.0.2"}, {"url", "https://p/top"}, {"signature", "S"}}, std::nullopt},
      {"igual com build", {{"version", "1.0.3+z"}, {"url", "https://p/top"}, {"signature", "S"}}, std::nullopt},
      {"pré-lançamento da seguinte", {{"version", "1.0.4-rc.1"}, {"url", "https://p/top"}, {"signature", "S"}},
       "1.0.4-rc.1"},
      {"nova com notas", {{"version", "1.1.0"}, {"notes", "Novidades"}, {"url", "https://p/top"}, {"signature", "S"}},
       "1.1.0", false, "https://p/top", "Novidades"},
      {"entrada da plataforma primeiro",
       {{"version", "2.0.0"},
        {"url", "https://p/top"},
        {"signature", "S"},
        {"platforms", {{"linux-x86_64", {{"url", "https://p/linux"}, {"signature", "L"}}},
                       {"darwin-x86_64", {{"url", "https://p/mac"}, {"signature", "M"}}}}}},
       "2.0.0", false, "https://p/linux"},
      {"outra plataforma só: cai no topo",
       {{"version", "2.0.0"}, {"url", "https://p/top"}, {"signature", "S"},
        {"platforms", {{"darwin-x86_64", {{"url", "https://p/mac"}, {"signature", "M"}}}}}},
       "2.0.0"},
      {"sem versão", {{"url", "https://p/top"}, {"signature", "S"}}, std::nullopt, true},
      {"versão inválida", {{"version", "1.0"}, {"url", "https://p/top"}, {"signature", "S"}}, std::nullopt, true},
      {"sem url", {{"version", "2.0.0"}, {"signature", "S"}}, std::nullopt, true},
      {"sem assinatura", {{"version", "2.0.0"}, {"url", "https://p/top"}}, std::nullopt, true},
      {"plataforma sem assinatura e topo sem nada",
       {{"version", "2.0.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://p/linux"}}}}}}, std::nullopt, true},
      {"não objeto", json::array({1}), std::nullopt, true},
  };
  for (const auto& c : casos) {
    // The rows are objects turned into text here, so the reader goes through its own parsing just
    // as it would with a server answer.
    auto r = ler_manifesto(c.corpo.dump(), atual, "linux-x86_64");
    if (c.erro) {
      EXPECT_FALSE(r.ok()) << c.nome;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.nome;
    if (!c.versao) {
      EXPECT_FALSE(r->has_value()) << c.nome;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.nome;
    EXPECT_EQ((*r)->versao, *c.versao) << c.nome;
    EXPECT_EQ((*r)->url, c.url) << c.nome;
    EXPECT_EQ((*r)->nota, c.nota) << c.nome;
  }
  // Cut-off text can't be written as a json value, so it is tested outside the table.
  EXPECT_FALSE(ler_manifesto("{", atual, "linux-x86_64").ok());
}

TEST(Assinatura, ChavePublica) {
  auto k = ChaveTeste::nova();
  auto lida = ler_chave_publica(k.config);
  ASSERT_TRUE(lida.ok());
  // The id is compared too, because signatures are matched to a key by it and not only by the key
  // bytes.
  EXPECT_TRUE(std::equal(k.id.begin(), k.id.end(), lida->id.begin()));
  // A chave da build de teste é a que a configuração gerada carrega.
  EXPECT_TRUE(ler_chave_publica(ChaveTeste::da_build().config).ok());
  const char* ruins[] = {"", "não base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK" /* só o comentário */,
                         "YWJj" /* "abc" */};
  for (const char* r : ruins) EXPECT_FALSE(ler_chave_publica(r).ok()) << r;
  // Algoritmo que não é Ed25519.
  std::string outro = k.pub_texto;
  // The key line starts with the algorithm letters "Ed", which base64 writes as "RW". p is the
  // newline, so p + 2 is the W. Turning it into X raises six bits from 22 to 23, and "Ed" becomes
  // "Et"; the rest of the key stays as it was.
  auto p = outro.find("\nRW");
  ASSERT_NE(p, std::string::npos);
  outro[p + 2] = 'X';
  EXPECT_FALSE(ler_chave_publica(b64(outro)).ok());
  // Forma não canônica (bits que sobram antes do "=" não zerados): recusada, embora os bytes
  // decodificados sejam os mesmos.
  std::string com_pad = k.pub_texto;
  while (com_pad.size() % 3 == 0) com_pad += "\n";
  // Base64 ends in "=" only when the length is not a multiple of three, which is why newlines were
  // added first.
  std::string cfg = b64(com_pad);
  // The added newlines alone are accepted, so the refusal below can only come from the changed
  // character.
  ASSERT_TRUE(ler_chave_publica(cfg).ok());
  // The last character before the padding carries two or four data bits, and the bits below them
  // are zero.
  auto ultimo = cfg.find('=') - 1;
  // Adding one touches only those spare bits: Q, value 16, becomes R, value 17, and a lenient
  // decoder would return the same bytes.
  cfg[ultimo] = cfg[ultimo] == 'z' ? '0' : static_cast<char>(cfg[ultimo] + 1);
  EXPECT_FALSE(ler_chave_publica(cfg).ok()) << cfg;
}

TEST(Assinatura, ConfereERecusa) {
  auto k = ChaveTeste::nova();
  auto chave = ler_chave_publica(k.config).valor();
  // The explicit length keeps the zero byte and what follows it. Built from the bare literal, the
  // string would stop after "pacote" and the test would no longer cover binary data.
  const std::string dados = std::string("pacote\0binário", 14);
  // Prehash (padrão do minisign) e legado, em base64 ou como texto.
  EXPECT_TRUE(verificar_assinatura(chave, k.assinatura(dados, true), dados).ok());
  EXPECT_TRUE(verificar_assinatura(chave, k.assinatura(dados, false), dados).ok());
  EXPECT_TRUE(verificar_assinatura(chave, k.minisig(dados), dados).ok());

  std::string virado = dados;
  // One bit in the data, with a signature made for the original.
  virado[3] ^= 1;
  EXPECT_FALSE(verificar_assinatura(chave, k.assinatura(dados), virado).ok());
  // Outra chave (outro id) e a mesma chave com outro id.
  auto outra = ChaveTeste::nova();
  EXPECT_FALSE(verificar_assinatura(chave, outra.assinatura(dados), dados).ok());
  auto mesmo_par_outro_id = k;
  // The copy keeps the secret key and changes only the id written into the signature. The
  // signature would hold mathematically, so the refusal has to come from comparing ids.
  mesmo_par_outro_id.id[0] ^= 1;
  EXPECT_FALSE(verificar_assinatura(chave, mesmo_par_outro_id.assinatura(dados), dados).ok());
  // Comentário confiável trocado depois de assinar.
  std::string sig = k.minisig(dados);
  auto p = sig.find("timestamp:1");
  // Replaces eleven characters with eleven, changing a single digit of the comment. The signature
  // over the data still matches; what breaks is the second signature, which also covers the
  // comment.
  sig.replace(p, 11, "timestamp:2");
  EXPECT_FALSE(verificar_assinatura(chave, sig, dados).ok());
  // Formatos quebrados.
  for (std::string r : {std::string(""), std::string("lixo"), k.minisig(dados).substr(0, 60)})
    EXPECT_FALSE(verificar_assinatura(chave, r, dados).ok()) << r;
}
