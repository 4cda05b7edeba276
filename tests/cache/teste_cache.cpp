// Cache dos resumos sobre arquivos SQLite reais.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cache/cache.hpp"

using namespace qv;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Fixture over a real folder on disk, new for each test. The database path sits in a subfolder,
// dados, that nothing here creates, so opening the cache has to make the parent folder itself.
class Cache : public ::testing::Test {
 protected:
  // Under umask 022 a newly created file would normally come out as 0644, so the 0600 checks can
  // pass only if the cache narrows the mode itself.
  void SetUp() override {
    ::umask(022);
    // mkdtemp writes the final name over the X's, which is why this is a writable array and not a
    // pointer to a literal.
    char modelo[] = "/tmp/qv-cache-XXXXXX";
    ASSERT_NE(mkdtemp(modelo), nullptr);
    pasta = modelo;
    caminho = pasta + "/dados/cache.sqlite";
  }
  void TearDown() override { fs::remove_all(pasta); }

  // A gtest ASSERT needs a void function, so a failed opening is recorded with EXPECT and an empty
  // connection goes back to the caller.
  ConexaoCache abrir() {
    auto c = abrir_cache(caminho);
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(c).valor() : ConexaoCache{};
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  static void sql(ConexaoCache& c, const char* s) { ASSERT_EQ(sqlite3_exec(c.db, s, nullptr, nullptr, nullptr), SQLITE_OK) << s; }
  // First column of the first row. No row and a NULL column both come back as an empty string.
  static std::string um_texto(ConexaoCache& c, const char* s) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(c.db, s, -1, &st, nullptr), SQLITE_OK);
    std::string r;
    // The column text belongs to the statement, so it is copied before the finalize below frees
    // it.
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      r = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return r;
  }
  static unsigned modo(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  // A missing id becomes "?", but an id of another type makes value() throw, so lists holding a
  // numeric id must be compared another way.
  static std::vector<std::string> ids(const std::vector<json>& v) {
    std::vector<std::string> r;
    for (const auto& j : v) r.push_back(j.value("id", "?"));
    return r;
  }
  std::string pasta, caminho;
};

json resumo(const std::string& id, const std::string& data) {
  return json{{"id", id}, {"data", data}, {"assunto", "s" + id}, {"de", json::array()}};
}

// Dia e hora distintos por n, em ordem de texto.
std::string data_de(int n) {
  char b[32];
  // Zero padding makes text order equal numeric order: n = 149 gives 2024-01-01T02:29:00Z, after
  // the 02:28 of n = 148.
  std::snprintf(b, sizeof b, "2024-01-%02dT%02d:%02d:00Z", 1 + n / 1440, (n / 60) % 24, n % 60);
  return b;
}

}  // namespace

TEST_F(Cache, EsquemaEPragmas) {
  const std::string esperado = std::string("PRAGMA journal_mode=WAL; PRAGMA secure_delete=ON;") + "\n" +
                               std::string(9, ' ') +
                               "CREATE TABLE IF NOT EXISTS resumo (conta TEXT NOT NULL, pasta TEXT NOT NULL, id TEXT NOT "
                               "NULL, data TEXT NOT NULL, json TEXT NOT NULL," +
                               "\n" + std::string(11, ' ') + "PRIMARY KEY (conta, pasta, id));" + "\n" +
                               std::string(9, ' ') +
                               "CREATE INDEX IF NOT EXISTS resumo_data ON resumo (conta, pasta, data DESC);";
  EXPECT_EQ(std::strlen(ESQUEMA_CACHE), 322u);
  EXPECT_EQ(ESQUEMA_CACHE, esperado);

  {
    ConexaoCache c = abrir();
    ASSERT_TRUE(c.db);
    EXPECT_EQ(modo(caminho), 0600u);
    EXPECT_EQ(um_texto(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(um_texto(c, "PRAGMA secure_delete"), "1");
    EXPECT_EQ(um_texto(c, "PRAGMA synchronous"), "1");  // NORMAL
    // The index SQLite builds for the primary key has NULL in its sql column; the filter leaves
    // only the declared one.
    EXPECT_EQ(um_texto(c, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='resumo' AND sql IS NOT NULL"),
              "resumo_data");
    ASSERT_TRUE(cache_gravar(c, "c1", "INBOX", {resumo("1", data_de(1))}).ok());
    // The -wal file appears with the first write and goes when the last connection closes cleanly,
    // so it is checked here, with the connection still open.
    EXPECT_EQ(modo(caminho + "-wal"), 0600u);
  }
  // Reabrir roda o lote de novo e guarda as linhas; o modo volta a 0600.
  ASSERT_EQ(::chmod(caminho.c_str(), 0644), 0);
  ConexaoCache c = abrir();
  EXPECT_EQ(modo(caminho), 0600u);
  auto r = cache_ler(c, "c1", "INBOX");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids(*r), std::vector<std::string>{"1"});
}

TEST_F(Cache, ErrosDeAbertura) {
  auto m = abrir_cache(":memory:");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(cache_gravar(*m, "c", "p", {resumo("1", "")}).ok());

  // The explicit length 8 keeps the NUL and the b after it; built from the bare literal, the
  // string would end at /tmp/a.
  auto nul = abrir_cache(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(exibir_erro(nul.erro()), "Falha no armazenamento local do app.");

  std::ofstream(pasta + "/arquivo") << "x";
  // A regular file stands where a folder is needed, so the path cannot be created: this gives the
  // read/write message, not the storage one.
  auto io = abrir_cache(pasta + "/arquivo/sub/cache.sqlite");
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(exibir_erro(io.erro()), "Falha de leitura ou gravação no computador.");

  fs::create_directories(pasta + "/eh-pasta");
  // Here the parent folder exists and the failure comes from using a folder as the database, hence
  // the storage message.
  auto d = abrir_cache(pasta + "/eh-pasta");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(exibir_erro(d.erro()), "Falha no armazenamento local do app.");

  // Um arquivo que não é banco: o lote falha.
  std::ofstream(pasta + "/lixo.sqlite") << std::string(4096, 'z');
  // SQLite reads the header lazily: opening garbage can succeed, and the first statement that
  // touches the file finds the damage.
  auto lixo = abrir_cache(pasta + "/lixo.sqlite");
  ASSERT_FALSE(lixo.ok());
  EXPECT_EQ(exibir_erro(lixo.erro()), "Falha no armazenamento local do app.");
}

TEST_F(Cache, SubstituirELer) {
  ConexaoCache c = abrir();
  ASSERT_TRUE(cache_gravar(c, "c1", "INBOX", {resumo("a", data_de(1)), resumo("b", data_de(3))}).ok());
  ASSERT_TRUE(cache_gravar(c, "c1", "Outra", {resumo("z", data_de(9))}).ok());
  ASSERT_TRUE(cache_gravar(c, "c2", "INBOX", {resumo("y", data_de(9))}).ok());

  // Substitui a pasta inteira: id repetido fica com o último, sem id/data vai vazio e por último.
  json sem_chaves = {{"assunto", "sem"}, {"id", 5}};
  json repetido = resumo("c", data_de(2));
  repetido["assunto"] = "segundo";
  // Four summaries give three rows, since both c share one key. By descending date: d (4), c (2),
  // then the one whose date is empty.
  ASSERT_TRUE(cache_gravar(c, "c1", "INBOX", {resumo("c", data_de(2)), sem_chaves, resumo("d", data_de(4)), repetido}).ok());
  auto r = cache_ler(c, "c1", "INBOX");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]["id"], "d");
  EXPECT_EQ((*r)[1]["assunto"], "segundo");
  EXPECT_EQ((*r)[2], sem_chaves);
  // The numeric id 5 is stored as empty text in the column while the JSON keeps the number. With a
  // NULL on either side the concatenation would be NULL and the result empty, not "|".
  EXPECT_EQ(um_texto(c, "SELECT id || '|' || data FROM resumo WHERE json LIKE '%\"sem\"%'"), "|");
  // Texto compacto, chaves em ordem crescente.
  EXPECT_EQ(um_texto(c, "SELECT json FROM resumo WHERE id = 'd'"),
            R"({"assunto":"sd","data":")" + data_de(4) + R"(","de":[],"id":"d"})");

  // As outras pastas e contas não mudam; lista vazia apaga.
  ASSERT_TRUE(cache_gravar(c, "c1", "INBOX", {}).ok());
  EXPECT_TRUE(cache_ler(c, "c1", "INBOX")->empty());
  EXPECT_EQ(ids(*cache_ler(c, "c1", "Outra")), std::vector<std::string>{"z"});
  EXPECT_EQ(ids(*cache_ler(c, "c2", "INBOX")), std::vector<std::string>{"y"});
}

TEST_F(Cache, LeAs100MaisNovasEPulaLinhaDanificada) {
  ConexaoCache c = abrir();
  std::vector<json> v;
  // 7 and 150 share no factor, so i * 7 % 150 hits each value from 0 to 149 once, out of insertion
  // order (i = 22 gives 4). The order read back must therefore come from the date.
  for (int i = 0; i < 150; ++i) v.push_back(resumo(std::to_string(i), data_de(i * 7 % 150)));
  ASSERT_TRUE(cache_gravar(c, "c", "p", v).ok());
  auto r = cache_ler(c, "c", "p");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 100u);
  // The newest 100 run from 149 down to 50.
  for (std::size_t i = 0; i < r->size(); ++i) EXPECT_EQ((*r)[i]["data"], data_de(149 - static_cast<int>(i)));

  std::string upd = "UPDATE resumo SET json = '{quebrado' WHERE data = '" + data_de(148) + "'";
  sql(c, upd.c_str());
  r = cache_ler(c, "c", "p");
  ASSERT_TRUE(r.ok());
  // The damaged row still uses up one of the 100 places: row 49 does not move in to replace it.
  ASSERT_EQ(r->size(), 99u);
  EXPECT_EQ((*r)[0]["data"], data_de(149));
  EXPECT_EQ((*r)[1]["data"], data_de(147));
}

TEST_F(Cache, FalhaNaGravacaoDeixaAsLinhasAntigas) {
  ConexaoCache c = abrir();
  ASSERT_TRUE(cache_gravar(c, "c", "p", {resumo("velho1", data_de(1)), resumo("velho2", data_de(2))}).ok());
  // The trigger makes one chosen insert fail in the middle of a write.
  sql(c, "CREATE TRIGGER recusa BEFORE INSERT ON resumo WHEN NEW.id = 'ruim' BEGIN SELECT RAISE(ABORT, 'nao'); END");
  // The good summary comes before the bad one, so both the removal of the old rows and any insert
  // already done have to be undone.
  auto g = cache_gravar(c, "c", "p", {resumo("novo", data_de(3)), resumo("ruim", data_de(4))});
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(exibir_erro(g.erro()), "Falha no armazenamento local do app.");
  EXPECT_EQ(ids(*cache_ler(c, "c", "p")), (std::vector<std::string>{"velho2", "velho1"}));
  // A conexão segue boa para a próxima gravação.
  ASSERT_TRUE(cache_gravar(c, "c", "p", {resumo("novo", data_de(3))}).ok());
  EXPECT_EQ(ids(*cache_ler(c, "c", "p")), std::vector<std::string>{"novo"});
}

TEST_F(Cache, PassoQueFalhaDevolveOQueJaVeio) {
  ConexaoCache c = abrir();
  std::vector<json> v;
  for (int i = 0; i < 30; ++i) v.push_back(resumo(std::to_string(i), data_de(i)));
  ASSERT_TRUE(cache_gravar(c, "c", "p", v).ok());
  auto todas = ids(*cache_ler(c, "c", "p"));
  ASSERT_EQ(todas.size(), 30u);

  // Interrompe a consulta depois de k passos da máquina virtual do SQLite.
  struct Conta {
    // k is how many callbacks may pass, feitos how many have happened; with k = 1 the second
    // callback interrupts.
    int k, feitos;
  } conta{};
  bool algum_parcial = false;
  // The cut point moves in steps of 3, from 1 to 397, to land before, between and after rows.
  for (int k = 1; k < 400; k += 3) {
    conta = {k, 0};
    sqlite3_progress_handler(
        c.db, 1, [](void* p) { auto* x = static_cast<Conta*>(p); return ++x->feitos > x->k ? 1 : 0; }, &conta);
    auto r = cache_ler(c, "c", "p");
    // The handler comes off before the assertions, so that later statements on this connection are
    // not interrupted.
    sqlite3_progress_handler(c.db, 0, nullptr, nullptr);
    // An interrupted read still counts as success, with the rows it had gathered.
    ASSERT_TRUE(r.ok()) << k;
    auto lidos = ids(*r);
    // Must come before std::equal, which takes no end for the second list and would read past it
    // if lidos were longer.
    ASSERT_LE(lidos.size(), todas.size());
    // Só um prefixo, sem linhas repetidas de uma consulta recomeçada.
    EXPECT_TRUE(std::equal(lidos.begin(), lidos.end(), todas.begin())) << k;
    if (!lidos.empty() && lidos.size() < todas.size()) algum_parcial = true;
  }
  // Without this the test could pass on empty and complete reads alone, with no cut in the middle
  // of the rows.
  EXPECT_TRUE(algum_parcial);
}

TEST(CacheContatos, SugeridosAteOLimite) {
  std::vector<ContatoContado> v;
  // Counts fall from 10 to 1, so the input is already in order; only odd positions have a name.
  for (int i = 0; i < 10; ++i) v.push_back({"e" + std::to_string(i) + "@x.com", i % 2 ? "N" : "", 10u - i});
  auto j = json_contatos_sugeridos(v, 8);
  ASSERT_EQ(j.size(), 8u);
  // A contact without a name keeps the key, with an empty string.
  EXPECT_EQ(j[0].dump(), R"({"email":"e0@x.com","nome":""})");
  EXPECT_EQ(j[7].dump(), R"({"email":"e7@x.com","nome":"N"})");
  // An empty list must give an empty array; a default-constructed json value would print null.
  EXPECT_EQ(json_contatos_sugeridos({}, 8).dump(), "[]");
}
