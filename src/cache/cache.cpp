/*
 * Stores message summaries as JSON text in SQLite, one row per account, folder and id. Opening a
 * connection also sets it up for the later calls: it registers a Unicode lower() and then creates
 * the schema if needed. A write replaces a whole folder inside one transaction, a folder read
 * parses the rows back, and the contact search returns raw JSON text matched through that lower().
 * The search therefore needs a connection opened here, since SQLite's built-in lower() folds ASCII
 * only.
 */
#include "cache/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <unicode/ucasemap.h>

#include "lib/arquivos.hpp"
#include "lib/unicode.hpp"

namespace qv {

// Can run at every opening because of IF NOT EXISTS. secure_delete overwrites deleted content with
// zeros, and the index matches the filter and order used by cache_ler.
const char* const ESQUEMA_CACHE =
    "PRAGMA journal_mode=WAL; PRAGMA secure_delete=ON;\n"
    "         CREATE TABLE IF NOT EXISTS resumo (conta TEXT NOT NULL, pasta TEXT NOT NULL, id TEXT NOT NULL, "
    "data TEXT NOT NULL, json TEXT NOT NULL,\n"
    "           PRIMARY KEY (conta, pasta, id));\n"
    "         CREATE INDEX IF NOT EXISTS resumo_data ON resumo (conta, pasta, data DESC);";

namespace {

struct Finalizar {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Comando = std::unique_ptr<sqlite3_stmt, Finalizar>;

// Returns null on failure, so callers test the result before binding.
Comando preparar(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  return Comando(s);
}

// Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, which lets callers pass
// temporaries that die before the step.
bool ligar(sqlite3_stmt* s, int i, const std::string& v) {
  return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool executar(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Nomes que o SQLite não trata como arquivo comum.
bool e_arquivo_comum(const std::string& caminho) {
  return !caminho.empty() && caminho != ":memory:" && caminho.rfind("file:", 0) != 0;
}

// A missing or non-string field becomes "", which still satisfies the NOT NULL columns.
std::string texto_do_campo(const nlohmann::json& j, const char* chave) {
  if (!j.is_object()) return {};
  auto it = j.find(chave);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// lower() Unicode (ICU, locale raiz) no lugar do de fábrica, que só dobra ASCII.
void lower_unicode(sqlite3_context* ctx, int n, sqlite3_value** v) {
  if (n != 1 || sqlite3_value_type(v[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  // The text is fetched before its length because this call may convert the value and change its
  // byte count.
  const unsigned char* t = sqlite3_value_text(v[0]);
  int bytes = sqlite3_value_bytes(v[0]);
  if (!t) return sqlite3_result_null(ctx);
  std::string_view s(reinterpret_cast<const char*>(t), static_cast<std::size_t>(bytes));
  bool ascii = true;
  for (unsigned char c : s)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string r = minusculas_ascii(s);
    return sqlite3_result_text(ctx, r.data(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
  }
  // Direto em UTF-8 (sem passar por UTF-16): a consulta dos contatos roda isto em cada linha.
  struct Fechar {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  // Opened once per thread and then reused. If ICU can't open it, the pointer stays null and
  // minusculas does the work below.
  thread_local std::unique_ptr<UCaseMap, Fechar> mapa = [] {
    UErrorCode e = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &e);
    return std::unique_ptr<UCaseMap, Fechar>(U_SUCCESS(e) ? m : nullptr);
  }();
  std::string r;
  // UTF-8 malformado passa como está (o ICU não lê além do texto dado).
  if (mapa) {
    // Lowercasing can grow the text: "İ" takes 2 bytes and its lowercase 3. Ten of them (20 bytes)
    // need 30 and fit in 36; twenty (40 bytes) need 60, overflow 56, and are redone with the size
    // returned in n.
    r.resize(s.size() + 16);
    UErrorCode e = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(mapa.get(), r.data(), static_cast<int32_t>(r.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &e);
    if (e == U_BUFFER_OVERFLOW_ERROR) {
      r.resize(static_cast<std::size_t>(n));
      e = U_ZERO_ERROR;
      n = ucasemap_utf8ToLower(mapa.get(), r.data(), n, s.data(), static_cast<int32_t>(s.size()), &e);
    }
    if (U_SUCCESS(e)) {
      r.resize(static_cast<std::size_t>(n));
      return sqlite3_result_text(ctx, r.data(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
    }
  }
  r = minusculas(s);
  sqlite3_result_text(ctx, r.data(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
}

}  // namespace

Resultado<ConexaoCache> abrir_cache(const std::string& caminho) {
  // c_str() would stop at an embedded NUL and open a different path from the one given.
  if (caminho.find('\0') != std::string::npos) return erro_cache();
  bool arquivo = e_arquivo_comum(caminho);
  if (arquivo) {
    std::string pasta = pasta_de(caminho);
    if (!pasta.empty()) {
      auto r = criar_pastas(pasta);
      if (!r.ok()) return erro_io();
    }
    // O arquivo nasce 0600 antes de o SQLite abri-lo (o -wal e o -shm copiam esse modo).
    int fd = ::open(caminho.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  sqlite3* bruto = nullptr;
  // NOMUTEX drops SQLite's per-connection lock, so two threads must not use the same connection at
  // once.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(caminho.c_str(), &bruto, flags, nullptr);
  // Wrapped before rc is checked because SQLite can hand back a handle even when opening fails.
  ConexaoCache c(bruto);
  if (rc != SQLITE_OK || !bruto) return erro_cache();
  sqlite3_extended_result_codes(bruto, 1);
  // Waits up to 5 seconds for another connection's lock before reporting busy.
  sqlite3_busy_timeout(bruto, 5000);
  if (arquivo) (void)::chmod(caminho.c_str(), 0600);
  if (sqlite3_create_function_v2(bruto, "lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, lower_unicode,
                                 nullptr, nullptr, nullptr) != SQLITE_OK)
    return erro_cache();
  if (!executar(bruto, ESQUEMA_CACHE)) return erro_cache();
  // Sob WAL, NORMAL não sincroniza a cada gravação: uma queda de energia perde no máximo a
  // última página gravada, nunca o banco.
  if (!executar(bruto, "PRAGMA synchronous=NORMAL")) return erro_cache();
  return c;
}

Vazio cache_gravar(ConexaoCache& c, const std::string& conta, const std::string& pasta,
                   const std::vector<nlohmann::json>& resumos) {
  sqlite3* db = c.db;
  if (!db) return erro_cache();
  if (!executar(db, "BEGIN DEFERRED")) return erro_cache();
  // Being a lambda, it finalises both statements on return, before COMMIT or ROLLBACK runs. An
  // empty list just clears the folder.
  auto tudo = [&]() -> bool {
    Comando apagar = preparar(db, "DELETE FROM resumo WHERE conta = ?1 AND pasta = ?2");
    if (!apagar || !ligar(apagar.get(), 1, conta) || !ligar(apagar.get(), 2, pasta)) return false;
    if (sqlite3_step(apagar.get()) != SQLITE_DONE) return false;
    // With OR REPLACE, the last of several summaries sharing an id wins instead of failing the
    // batch.
    Comando inserir =
        preparar(db, "INSERT OR REPLACE INTO resumo (conta, pasta, id, data, json) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!inserir) return false;
    for (const auto& r : resumos) {
      // Invalid UTF-8 becomes U+FFFD; the default handler would throw with the transaction still
      // open.
      std::string json = r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      // A statement that has been stepped rejects new bindings until it is reset.
      if (sqlite3_reset(inserir.get()) != SQLITE_OK) return false;
      if (!ligar(inserir.get(), 1, conta) || !ligar(inserir.get(), 2, pasta) ||
          !ligar(inserir.get(), 3, texto_do_campo(r, "id")) || !ligar(inserir.get(), 4, texto_do_campo(r, "data")) ||
          !ligar(inserir.get(), 5, json))
        return false;
      if (sqlite3_step(inserir.get()) != SQLITE_DONE) return false;
    }
    return true;
  };
  if (!tudo() || !executar(db, "COMMIT")) {
    // As linhas antigas da pasta ficam.
    if (!sqlite3_get_autocommit(db)) executar(db, "ROLLBACK");
    return erro_cache();
  }
  return {};
}

Resultado<std::vector<nlohmann::json>> cache_ler(ConexaoCache& c, const std::string& conta,
                                                 const std::string& pasta) {
  sqlite3* db = c.db;
  if (!db) return erro_cache();
  // data is compared as text, so "2024-9" sorts above "2024-10"; newest first relies on dates
  // whose text order follows time.
  Comando s = preparar(db, "SELECT json FROM resumo WHERE conta = ?1 AND pasta = ?2 ORDER BY data DESC LIMIT ?3");
  if (!s || !ligar(s.get(), 1, conta) || !ligar(s.get(), 2, pasta) ||
      sqlite3_bind_int(s.get(), 3, LIMITE_CACHE_LER) != SQLITE_OK)
    return erro_cache();
  std::vector<nlohmann::json> r;
  for (;;) {
    int rc = sqlite3_step(s.get());
    // Depois de um erro o SQLite recomeçaria a consulta: para aqui com o que já veio.
    if (rc != SQLITE_ROW) break;
    const unsigned char* t = sqlite3_column_text(s.get(), 0);
    if (!t) continue;
    int n = sqlite3_column_bytes(s.get(), 0);
    auto j = nlohmann::json::parse(reinterpret_cast<const char*>(t), reinterpret_cast<const char*>(t) + n, nullptr,
                                   false);
    // With exceptions off, a malformed row comes back as discarded and is skipped.
    if (j.is_discarded()) continue;
    r.push_back(std::move(j));
  }
  return r;
}

Resultado<std::vector<std::string>> cache_buscar_contatos(ConexaoCache& c, const std::string& padrao) {
  sqlite3* db = c.db;
  if (!db) return erro_cache();
  // The pattern must arrive in lowercase: LIKE ignores case only for ASCII, so "É" would never
  // match the "é" that lower() produces. The caller also escapes literal % and _ with a backslash.
  Comando s = preparar(db, "SELECT json FROM resumo WHERE lower(json) LIKE ?1 ESCAPE '\\' ORDER BY data DESC LIMIT 400");
  if (!s || !ligar(s.get(), 1, padrao)) return erro_cache();
  std::vector<std::string> r;
  for (;;) {
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) break;
    // Unlike cache_ler, an error here discards the rows already collected.
    if (rc != SQLITE_ROW) return erro_cache();
    const unsigned char* t = sqlite3_column_text(s.get(), 0);
    if (!t) continue;
    r.emplace_back(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0)));
  }
  return r;
}

nlohmann::json json_contatos_sugeridos(const std::vector<ContatoContado>& contatos, std::size_t limite) {
  // Starts as an array so that no contacts gives [] and not null.
  nlohmann::json r = nlohmann::json::array();
  for (std::size_t i = 0; i < contatos.size() && i < limite; ++i)
    r.push_back({{"email", contatos[i].email}, {"nome", contatos[i].nome}});
  return r;
}

}  // namespace qv

namespace qv {

Vazio cache_apagar_conta(ConexaoCache& c, const std::string& conta) {
  if (!c.db) return erro_cache();
  Comando apagar = preparar(c.db, "DELETE FROM resumo WHERE conta = ?1");
  // An account with no rows also ends in SQLITE_DONE, so it counts as success.
  if (!apagar || !ligar(apagar.get(), 1, conta) || sqlite3_step(apagar.get()) != SQLITE_DONE) return erro_cache();
  return {};
}

Vazio cache_compactar(ConexaoCache& c) {
  // VACUUM rebuilds the file to give back the space of deleted rows; it fails inside an open
  // transaction.
  if (!c.db || !executar(c.db, "VACUUM;")) return erro_cache();
  return {};
}

}  // namespace qv
