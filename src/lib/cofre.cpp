/*
 * Stores account secrets in the desktop Secret Service through libsecret and turns them into what
 * a login needs. For password accounts segredo_de_login returns the stored text; for the others it
 * treats that text as an OAuth refresh token and calls token_de_acesso, which answers from the
 * cache in Estado or renews over HTTP, one renewal at a time per account. A renewal that brings a
 * different refresh token writes it back to the keyring. libsecret's synchronous calls block, so
 * the coroutines run them through bloqueante.
 */
#include "lib/cofre.hpp"

#include <map>
#include <mutex>

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include "lib/execucao.hpp"
#include "lib/http.hpp"
#include "qv/configuracao.hpp"

// Falso positivo do g++ 12 com os quadros de corrotina do asio (aligned_alloc x delete próprio).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv {

namespace {

// The static object keeps the returned pointer valid, and the null entry ends the attribute list.
// With SECRET_SCHEMA_NONE a lookup matches the schema name as well as the attributes.
const SecretSchema* esquema() {
  static const SecretSchema s = {
      cfg::APP_ID,
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Itens do esquema com o serviço (e a conta, quando dada) em *itens (a lista é de quem chama).
// false: o serviço não abriu ou a busca falhou.
bool buscar_itens(const char* servico, const char* conta, SecretSearchFlags flags, GList** itens) {
  *itens = nullptr;
  // GLib requires the error pointer to be null before it is passed in.
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!svc) {
    g_clear_error(&err);
    return false;
  }
  // The table has no free functions: it borrows the strings, which must live until the search
  // returns, and the unref does not touch them.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(servico));
  // With no account the search covers every account of the service, which is how ids_no_cofre
  // lists them.
  if (conta) g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(conta));
  GList* l = secret_service_search_sync(svc, esquema(), attrs, flags, nullptr, &err);
  g_hash_table_unref(attrs);
  g_object_unref(svc);
  if (err) {
    g_clear_error(&err);
    g_list_free_full(l, g_object_unref);
    return false;
  }
  *itens = l;
  return true;
}

}  // namespace

// All entries share one service name and differ by account id. An empty id is refused here, before
// it can reach a read, write or delete.
Resultado<EntradaCofre> entrada_cofre(const std::string& id_conta) {
  if (id_conta.empty()) return erro_cofre();
  return EntradaCofre{cfg::APP_ID, id_conta};
}

// Opens the service session ahead of time on the blocking pool, so the caller does not wait. A
// failure is ignored because later operations obtain the service themselves and report their own
// errors.
void preparar_cofre() {
  asio::post(pool_bloqueante(), [] {
    GError* err = nullptr;
    if (SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err)) g_object_unref(svc);
    g_clear_error(&err);
  });
}

Resultado<TextoSecreto> ler_segredo(const std::string& id_conta) {
  auto ent = entrada_cofre(id_conta);
  if (!ent.ok()) return ent.erro();
  // Sem SECRET_SEARCH_UNLOCK: nunca aparece pedido de destravar; trancado = erro.
  GList* itens = nullptr;
  if (!buscar_itens(ent->servico.c_str(), ent->conta.c_str(), SECRET_SEARCH_LOAD_SECRETS, &itens))
    return erro_cofre();
  // Starts as the error and is replaced only when an unlocked item yields a value, so not found,
  // locked and not loaded all look the same to the caller.
  Resultado<TextoSecreto> r = erro_cofre();
  if (itens) {
    auto* item = SECRET_ITEM(itens->data);
    if (!secret_item_get_locked(item)) {
      if (SecretValue* v = secret_item_get_secret(item)) {
        gsize n = 0;
        const gchar* p = secret_value_get(v, &n);
        // p points into v, so the TextoSecreto is built before v is released.
        if (p) r = TextoSecreto(std::string_view(p, n));
        secret_value_unref(v);
      }
    }
  }
  g_list_free_full(itens, g_object_unref);
  return r;
}

Vazio gravar_segredo(const std::string& id_conta, const TextoSecreto& segredo) {
  auto ent = entrada_cofre(id_conta);
  if (!ent.ok()) return ent.erro();
  std::string rotulo = std::string(cfg::NOME_PRODUTO) + " (" + id_conta + ")";
  GError* err = nullptr;
  // Storing with the same service and account updates the existing item, so one account keeps one
  // entry. The last nullptr ends the attribute list.
  gboolean ok = secret_password_store_sync(esquema(), SECRET_COLLECTION_DEFAULT, rotulo.c_str(), segredo.c_str(),
                                           nullptr, &err, "service", ent->servico.c_str(), "account",
                                           ent->conta.c_str(), nullptr);
  if (!ok || err) {
    g_clear_error(&err);
    return erro_cofre();
  }
  return {};
}

// Best effort: the caller is not told whether an item existed or the removal failed.
void apagar_segredo(const std::string& id_conta) {
  auto ent = entrada_cofre(id_conta);
  if (!ent.ok()) return;
  GError* err = nullptr;
  secret_password_clear_sync(esquema(), nullptr, &err, "service", ent->servico.c_str(), "account",
                             ent->conta.c_str(), nullptr);
  g_clear_error(&err);
}

Resultado<std::vector<std::string>> ids_no_cofre() {
  GList* itens = nullptr;
  // Without SECRET_SEARCH_ALL the search would return a single match. No secrets are loaded,
  // because only the attributes are read.
  if (!buscar_itens(cfg::APP_ID, nullptr, SECRET_SEARCH_ALL, &itens)) return erro_cofre();
  std::vector<std::string> r;
  for (GList* i = itens; i; i = i->next) {
    GHashTable* a = secret_item_get_attributes(SECRET_ITEM(i->data));
    // v belongs to the attribute table, so it is copied before the unref. Items with a missing or
    // empty account are skipped.
    if (auto* v = static_cast<const char*>(g_hash_table_lookup(a, "account")); v && *v) r.emplace_back(v);
    g_hash_table_unref(a);
  }
  g_list_free_full(itens, g_object_unref);
  return r;
}

// ---- Provedores OAuth ----

namespace {

// Guards both maps below.
std::mutex m_urls_teste;
std::map<std::string, std::string> urls_token_teste;
std::map<std::string, ProvedorOAuth> provedores_teste;

}  // namespace

void definir_provedor_oauth_teste(const std::string& nome, const ProvedorOAuth& p) {
  if constexpr (cfg::TESTE) {
    std::lock_guard<std::mutex> g(m_urls_teste);
    provedores_teste[nome] = p;
  }
}

void definir_url_token_teste(const std::string& provedor, const std::string& url) {
  if constexpr (cfg::TESTE) {
    std::lock_guard<std::mutex> g(m_urls_teste);
    urls_token_teste[provedor] = url;
  }
}

Resultado<ProvedorOAuth> provedor_oauth(const std::string& nome) {
  ProvedorOAuth p;
  if (nome == "google") {
    p.url_autorizacao = "https://accounts.google.com/o/oauth2/v2/auth";
    p.url_token = "https://oauth2.googleapis.com/token";
    p.escopo = "https://mail.google.com/ openid email profile";
    p.client_id = cfg::GOOGLE_CLIENT_ID;
    p.client_secret = TextoSecreto(cfg::GOOGLE_CLIENT_SECRET);
  } else if (nome == "microsoft") {
    p.url_autorizacao = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
    p.url_token = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
    p.escopo =
        "offline_access openid email https://outlook.office.com/IMAP.AccessAsUser.All "
        "https://outlook.office.com/SMTP.Send";
    p.client_id = cfg::MICROSOFT_CLIENT_ID;
    p.client_secret = TextoSecreto(cfg::MICROSOFT_CLIENT_SECRET);
  } else {
    return Erro::msg("Provedor sem OAuth.");
  }
  if constexpr (cfg::TESTE) {
    std::lock_guard<std::mutex> g(m_urls_teste);
    // The order matters: a test provider replaces the whole entry first, then a test token URL
    // overrides just that field, even in the replaced entry.
    if (auto it = provedores_teste.find(nome); it != provedores_teste.end()) p = it->second;
    if (auto it = urls_token_teste.find(nome); it != urls_token_teste.end()) p.url_token = it->second;
  }
  return p;
}

// ---- Tokens de acesso ----

namespace {

// How long before expiry a cached token stops being used, so that it does not run out during a
// login. A token that lives 200 seconds is already inside this margin when stored, so each request
// renews it.
constexpr auto MARGEM = std::chrono::seconds(300);

std::chrono::system_clock::time_point agora() {
  const auto& a = ambiente();
  // The clock is a std::function and may be empty; calling an empty one would throw.
  return a.relogio ? a.relogio() : std::chrono::system_clock::now();
}

// Token do cache que ainda vale por mais de 300 s.
std::optional<TextoSecreto> do_cache(Estado& e, const std::string& id) {
  auto limite = agora() + MARGEM;
  return e.tokens_oauth.com([&](auto& m) -> std::optional<TextoSecreto> {
    auto it = m.find(id);
    if (it != m.end() && it->second.expira > limite) return it->second.acesso;
    return std::nullopt;
  });
}

// Uma trava assíncrona por (Estado, conta): uma renovação por vez.
std::shared_ptr<MutexAssincrono> trava_da_conta(Estado& e, const std::string& id) {
  // m protects only the map and is released on return, so it is not held while a coroutine waits
  // for the account's own lock. Entries are not removed: each (Estado, account) pair keeps its
  // lock for the life of the process, and the Estado address is part of the key.
  static std::mutex m;
  static std::map<std::pair<const Estado*, std::string>, std::shared_ptr<MutexAssincrono>> travas;
  std::lock_guard<std::mutex> g(m);
  auto& t = travas[{&e, id}];
  if (!t) t = std::make_shared<MutexAssincrono>();
  return t;
}

// Vida do token em segundos a partir de expires_in.
long long vida(const nlohmann::json& j) {
  // Examples: 30 becomes 60, 100000 becomes 86400, and -1, the string "900" or a missing field
  // become 3600. The parser stores non-negative integers as unsigned, so after parsing the signed
  // branch sees negative numbers.
  auto it = j.find("expires_in");
  if (it == j.end()) return 3600;
  if (it->is_number_unsigned()) return std::clamp<unsigned long long>(it->get<unsigned long long>(), 60, 86400);
  if (it->is_number_integer()) {
    auto v = it->get<long long>();
    return v < 0 ? 3600 : std::clamp<long long>(v, 60, 86400);
  }
  return 3600;
}

void zerar(std::string& s) {
  // Wipes the full capacity, since a longer earlier value may have left bytes beyond the current
  // size. clear alone would leave the text in memory.
  if (s.capacity()) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

}  // namespace

// campos is taken by value because this coroutine appends the client secret to it and wipes its
// values once the form body is encoded.
Tarefa<Resultado<nlohmann::json>> pedir_token(const ProvedorOAuth& prov,
                                              std::vector<std::pair<std::string, std::string>> campos) {
  if (!prov.client_secret.empty()) campos.emplace_back("client_secret", std::string(prov.client_secret.ver()));
  PedidoHttp p;
  p.metodo = "POST";
  p.url = prov.url_token;
  p.cabecalhos = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  p.corpo = codificar_formulario(campos);
  for (auto& [k, v] : campos) zerar(v);
  p.corpo_maximo = TOKEN_MAXIMO;
  auto cliente = cliente_http();
  auto r = co_await cliente->enviar(std::move(p));
  if (!r.ok()) co_return Erro::rede();
  // Passou do teto: corpo ilegível, como um que não é JSON.
  if (r->corpo_cortado) {
    zerar(r->corpo);
    co_return Erro::rede();
  }
  // O status não conta: vale o corpo.
  auto j = nlohmann::json::parse(r->corpo, nullptr, false);
  zerar(r->corpo);
  if (j.is_discarded()) co_return Erro::rede();
  // An error answer in JSON, such as {"error":"invalid_grant"}, also comes back as a success here;
  // the caller must look for the fields it needs.
  co_return j;
}

namespace {

// Call with the account's lock held, as token_de_acesso does. The reference parameters live in
// that coroutine's frame, which stays alive while it awaits this one. Any account type other than
// Google is treated as Microsoft.
Tarefa<Resultado<TextoSecreto>> renovar(Estado& e, const Conta& conta, const TextoSecreto& refresh) {
  auto prov = provedor_oauth(conta.autenticacao == Autenticacao::Google ? "google" : "microsoft");
  if (!prov.ok()) co_return prov.erro();
  std::vector<std::pair<std::string, std::string>> campos = {
      {"grant_type", "refresh_token"},
      {"refresh_token", std::string(refresh.ver())},
      {"client_id", prov->client_id},
  };
  auto resp = co_await pedir_token(*prov, std::move(campos));
  if (!resp.ok()) co_return std::move(resp).erro();
  auto& j = *resp;
  // Shared by every reply that lacks a string access_token, including the provider's JSON errors,
  // so the user is asked to connect again.
  auto expirou = Erro::msg("O acesso a esta conta expirou. Conecte de novo.");
  if (!j.is_object()) co_return expirou;
  auto at = j.find("access_token");
  if (at == j.end() || !at->is_string()) co_return expirou;
  // The token is copied into a TextoSecreto first and then wiped from the JSON tree.
  TextoSecreto acesso(at->get_ref<const std::string&>());
  zerar(at->get_ref<std::string&>());
  auto segundos = vida(j);

  if (auto rt = j.find("refresh_token"); rt != j.end() && rt->is_string()) {
    TextoSecreto novo(rt->get_ref<const std::string&>());
    zerar(rt->get_ref<std::string&>());
    // Providers may issue a new refresh token with each renewal. The keyring is written only if it
    // changed, and before the access token enters the cache.
    if (!(novo == refresh)) {
      // Falha ao guardar o novo refresh token é ignorada.
      std::string id = conta.id;
      // Captures copies, so the work on the pool does not depend on references into this
      // coroutine.
      auto gravar = [id, novo] { return gravar_segredo(id, novo).ok(); };
      co_await bloqueante<bool>(gravar);
    }
  }
  auto expira = agora() + std::chrono::seconds(segundos);
  e.tokens_oauth.com([&](auto& m) {
    m[conta.id] = TokenOAuth{acesso, expira};
    return 0;
  });
  co_return acesso;
}

}  // namespace

Tarefa<Resultado<TextoSecreto>> token_de_acesso(Estado& e, Conta conta, TextoSecreto refresh) {
  if (auto t = do_cache(e, conta.id)) co_return std::move(*t);
  auto trava = trava_da_conta(e, conta.id);
  // g lives until the renewal has finished and filled the cache, so requests that queued meanwhile
  // find the token in the second lookup and skip their own renewal.
  auto g = co_await trava->travar();
  // Outro pedido pode ter renovado enquanto esperávamos a vez.
  if (auto t = do_cache(e, conta.id)) co_return std::move(*t);
  co_return co_await renovar(e, conta, refresh);
}

Tarefa<Resultado<SegredoLogin>> segredo_de_login(Estado& e, Conta conta) {
  // Copied because conta is moved away further down and the lambda needs its own id on the pool.
  std::string id = conta.id;
  auto ler = [id] { return ler_segredo(id); };
  auto s = co_await bloqueante<Resultado<TextoSecreto>>(ler);
  if (!s.ok()) co_return s.erro();
  // O segredo lido é zerado (toda a capacidade) ao sair: TextoSecreto cuida disso.
  TextoSecreto segredo = std::move(s.valor());
  SegredoLogin login;
  // Password accounts leave tipo at its default and hand over the stored text with no network
  // request.
  if (conta.autenticacao == Autenticacao::Senha) {
    login.texto = segredo;
    co_return login;
  }
  auto t = co_await token_de_acesso(e, std::move(conta), segredo);
  if (!t.ok()) co_return t.erro();
  login.tipo = SegredoLogin::Tipo::Token;
  login.texto = std::move(t.valor());
  co_return login;
}

}  // namespace qv
