// Sugestões de contato sobre um cache SQLite real, pelo despachante.
#include <unistd.h>

#include <filesystem>

#include "cache/cache.hpp"
#include "chamar.hpp"

using namespace qv;
using teste::chamar;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Checks which contacts are suggested for a search term, working from message summaries in a real
// SQLite cache. pessoa and resumo build the stored JSON, gravar puts it in the cache for an
// account and folder, and sugerir runs the command and returns its list. The tests cover ranking
// and names, matching of special characters, damaged rows and a cache that fails.
json pessoa(const std::string& nome, const std::string& email) { return {{"email", email}, {"nome", nome}}; }

json resumo(const std::string& id, const std::string& data, json de, json para, const std::string& assunto = "") {
  return {{"id", id}, {"conversa", id}, {"de", std::move(de)}, {"para", std::move(para)}, {"assunto", assunto},
          {"previa", ""}, {"data", data}, {"lida", false}, {"estrela", false}, {"anexo", false},
          {"pastas", json::array()}};
}

// Each test gets its own folder and an empty cache. No server or account is set up, since the
// suggestions come from the cache alone.
class Contatos : public ::testing::Test {
 protected:
  void SetUp() override {
    char modelo[] = "/tmp/qv-contatos-XXXXXX";
    ASSERT_NE(mkdtemp(modelo), nullptr);
    pasta_ = modelo;
    e_ = std::make_shared<Estado>();
    auto c = abrir_cache(pasta_ + "/cache.sqlite");
    ASSERT_TRUE(c.ok());
    e_->cache.sem_trava() = std::move(c).valor();
  }
  void TearDown() override { fs::remove_all(pasta_); }
  void gravar(const std::string& conta, const std::string& pasta, std::vector<json> rs) {
    // ASSERT leaves this helper and not the test that called it, so a failed write is reported but
    // the test goes on.
    ASSERT_TRUE(cache_gravar(e_->cache.sem_trava(), conta, pasta, rs).ok());
  }
  json sugerir(const std::string& busca) {
    auto r = chamar(e_, "contatos", {{"busca", busca}});
    // ASSERT cannot be used in a function that returns a value, so these checks report a failure
    // and carry on.
    EXPECT_TRUE(r.ok) << r.valor;
    // The reply must arrive before despachar returns, without waiting for the main loop.
    EXPECT_TRUE(r.sincrona);
    return r.valor;
  }
  std::string pasta_;
  std::shared_ptr<Estado> e_;
};

TEST_F(Contatos, ContagemNomesEMaiusculas) {
  // Carla: remetente em 3, destinatária em 2 (duas vezes num mesmo para) = 5.
  // Caio: 2. Cecília: 1, primeiro sem nome e depois com dois nomes: fica o primeiro não vazio.
  gravar("c1", "INBOX",
         {resumo("1", "2024-01-01T00:00:01Z", {pessoa("Carla", "CARLA@x.com")}, {pessoa("", "cecilia@x.com")}),
          resumo("2", "2024-01-01T00:00:02Z", {pessoa("Carla Dias", "carla@x.com")}, {pessoa("Cecília", "cecilia@x.com")}),
          resumo("3", "2024-01-01T00:00:03Z", {pessoa("", "carla@x.com")}, {pessoa("Ceci", "cecilia@x.com")})});
  gravar("c2", "Sent",
         {resumo("4", "2024-01-01T00:00:04Z", {pessoa("Caio", "caio@x.com")},
                 {pessoa("", "carla@x.com"), pessoa("", "carla@x.com"), pessoa("Caio", "caio@x.com")})});
  json r = sugerir("  CA ");
  ASSERT_EQ(r.size(), 2u) << r;
  // Mais nova primeiro: o nome de Carla vem da linha 3 (vazio), depois 2 ("Carla Dias").
  EXPECT_EQ(r[0], (json{{"email", "carla@x.com"}, {"nome", "Carla Dias"}}));
  EXPECT_EQ(r[0].dump(), R"({"email":"carla@x.com","nome":"Carla Dias"})");
  EXPECT_EQ(r[1], (json{{"email", "caio@x.com"}, {"nome", "Caio"}}));
  json c = sugerir("ceci");
  ASSERT_EQ(c.size(), 1u);
  // The newest row with a name wins: "Ceci" from row 3 is taken before "Cecília" from row 2.
  EXPECT_EQ(c[0], (json{{"email", "cecilia@x.com"}, {"nome", "Ceci"}}));
}

TEST_F(Contatos, TermosCurtosCuringasEUnicode) {
  gravar("c1", "INBOX",
         {resumo("1", "2024-02-01T00:00:00Z", {pessoa("ÉRICA Souza", "ERICA@exemplo.com")}, json::array()),
          resumo("2", "2024-02-01T00:00:01Z", {pessoa("", "a%b@x.com")}, {pessoa("", "axb@x.com")}),
          resumo("3", "2024-02-01T00:00:02Z", {pessoa("", "a_b@x.com")}, {pessoa("", "acb@x.com")}),
          resumo("4", "2024-02-01T00:00:03Z", {pessoa("", "a\\b@x.com")}, {pessoa("O \"Chefe\"", "chefe@x.com")}),
          resumo("5", "2024-02-01T00:00:04Z", {pessoa("Zé", "ze@x.com")}, json::array(), "Reunião do orçamento")});
  struct Caso {
    std::string busca;
    std::vector<std::string> emails;
  };
  const Caso casos[] = {
      {"", {}},
      {"   ", {}},
      {"a", {}},
      {" é ", {}},
      {"éri", {"erica@exemplo.com"}},
      {"ÉRICA", {"erica@exemplo.com"}},
      {"a%b", {"a%b@x.com"}},
      {"a_b", {"a_b@x.com"}},
      {"a\\b", {"a\\b@x.com"}},
      {"o \"chefe", {"chefe@x.com"}},
      // Casa só o assunto: a linha entra, mas nenhum endereço dela tem o termo.
      {"orçamento", {}},
  };
  for (const auto& k : casos) {
    json r = sugerir(k.busca);
    std::vector<std::string> emails;
    for (const auto& x : r) emails.push_back(x["email"]);
    EXPECT_EQ(emails, k.emails) << k.busca;
  }
}

TEST_F(Contatos, OitoMaisUsadosELinhasRuins) {
  std::vector<json> rs;
  // p0 aparece 10 vezes, p1 9, ..., p9 1.
  int n = 0;
  // Writes 10 + 9 + ... + 1 = 55 rows with the same date, so the order can come from the counts
  // and not from how recent a row is. n gives each row its own id.
  for (int p = 0; p < 10; ++p)
    for (int k = 0; k < 10 - p; ++k)
      rs.push_back(resumo(std::to_string(n++), "2024-03-01T00:00:00Z",
                          {pessoa("P", "p" + std::to_string(p) + "@lista.com")}, json::array()));
  gravar("c1", "INBOX", rs);
  // Linha que não é JSON: pulada sem erro.
  ASSERT_EQ(sqlite3_exec(e_->cache.sem_trava().db,
                         "INSERT INTO resumo VALUES ('c1','X','z','2099','{nao json lista.com')", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  // UTF-8 malformado gravado por fora: o lower() passa por ele sem quebrar a consulta.
  ASSERT_EQ(sqlite3_exec(e_->cache.sem_trava().db,
                         "INSERT INTO resumo VALUES ('c1','X','w','2098',CAST(X'C328C3A9E2829F4C495354412E434F4D' AS TEXT))",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  json r = sugerir("lista.com");
  // Ten addresses match and eight are returned: p8 (2 uses) and p9 (1 use) drop out, and p0 to p7
  // keep the order of their counts.
  ASSERT_EQ(r.size(), 8u);
  for (int p = 0; p < 8; ++p) EXPECT_EQ(r[p]["email"], "p" + std::to_string(p) + "@lista.com");
}

TEST_F(Contatos, CacheQueFalhaDaOErroDoArmazenamento) {
  // With the table gone, the query itself fails while the connection stays open. The error must
  // reach the caller and not turn into an empty list.
  ASSERT_EQ(sqlite3_exec(e_->cache.sem_trava().db, "DROP TABLE resumo", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = chamar(e_, "contatos", {{"busca", "ana"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, "Falha no armazenamento local do app.");
  // Termo curto não chega a consultar.
  EXPECT_EQ(chamar(e_, "contatos", {{"busca", "a"}}).valor, json::array());
}

}  // namespace
