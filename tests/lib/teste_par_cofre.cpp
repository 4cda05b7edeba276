// Cofre de senhas (Secret Service real, gnome-keyring sob ./scripts/sem-tela) e renovação de
// tokens OAuth contra o servidor HTTPS falso.
#include <atomic>
#include <cstdlib>
#include <future>

#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "comum/ambiente_teste.hpp"
#include "comum/par.hpp"
#include "comum/rodar.hpp"
#include "comum/servidor_https.hpp"
#include "lib/cofre.hpp"
#include "lib/http.hpp"
#include "qv/configuracao.hpp"

using namespace qv;
using namespace std::chrono_literals;
using qv::teste::RespostaRoteiro;
using qv::teste::rodar;

namespace {

// Compared with the text from exibir_erro(), so a change of wording there must be repeated here.
const char* ERRO_COFRE = "Não foi possível usar o cofre de senhas do sistema.";
const char* EXPIROU = "O acesso a esta conta expirou. Conecte de novo.";

// Relógio do ambiente, parado num instante que o teste escolhe.
std::atomic<std::int64_t> agora_s{1'800'000'000};
// A frozen clock lets the tests compare expiry times for exact equality. The value is atomic
// because renewals may read it from worker threads.
std::chrono::system_clock::time_point agora() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(agora_s.load()));
}

class Cofre : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Antes do primeiro cliente_http(): raízes de teste e resolvedor dos nomes de teste.
    auto a = teste::ambiente_teste();
    a.relogio = agora;
    definir_ambiente(a);
  }
  // Sem Secret Service: falha sob CI=true, senão pula com aviso (nunca em silêncio).
  void exigir_cofre() {
    // Without a session bus the && stops before touching the vault. With one, a real write is
    // tried, since a bus can be up with no Secret Service behind it.
    bool disponivel = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr &&
                      gravar_segredo("sonda-cofre", TextoSecreto("x")).ok();
    apagar_segredo("sonda-cofre");
    QV_EXIGIR_PAR(disponivel, "Secret Service (rode sob ./scripts/sem-tela)");
  }
};

// The id serves as vault key and as token cache key, so tests that use different ids do not share
// entries.
Conta conta_oauth(const std::string& id) {
  Conta c;
  c.id = id;
  c.tipo = TipoConta::Imap;
  c.email = id + "@gmail.test";
  c.autenticacao = Autenticacao::Google;
  return c;
}

// Servidor de token que responde o corpo dado e grava os pedidos.
struct ServidorToken {
  teste::ServidorHttps srv{"oauth.teste.test"};
  std::mutex m;
  unsigned status = 200;
  std::string corpo;
  unsigned atraso_ms = 0;
  ServidorToken() {
    // The handler reads status and body under the same lock that responder() takes, so a reply
    // never mixes the old status with the new body.
    srv.rotear([this](const teste::PedidoGravado&) {
      RespostaRoteiro r;
      std::lock_guard<std::mutex> g(m);
      r.status = status;
      r.corpo = corpo;
      r.cabecalhos["Content-Type"] = "application/json";
      // The delay runs with m held, so simultaneous requests are answered one after another.
      if (atraso_ms) std::this_thread::sleep_for(std::chrono::milliseconds(atraso_ms));
      return r;
    });
    // Only the "google" address is redirected, which is why conta_oauth() builds accounts with
    // Autenticacao::Google.
    definir_url_token_teste("google", srv.base() + "/token");
  }
  void responder(unsigned st, std::string c) {
    std::lock_guard<std::mutex> g(m);
    status = st;
    corpo = std::move(c);
  }
};

// Returns a copy made inside com(), so the caller can inspect the token after the access to the
// map has ended. An account without a token gives nullopt.
std::optional<TokenOAuth> no_cache(Estado& e, const std::string& id) {
  return e.tokens_oauth.com([&](auto& m) -> std::optional<TokenOAuth> {
    auto it = m.find(id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace

TEST_F(Cofre, GravarLerSubstituirApagar) {
  exigir_cofre();
  // A skip raised inside exigir_cofre() only leaves that helper, so the test has to return by
  // itself.
  if (IsSkipped()) return;
  const std::string id = "conta-cofre-1";
  // Removes what an interrupted run may have left, so the first write really creates the entry.
  apagar_segredo(id);
  ASSERT_TRUE(gravar_segredo(id, TextoSecreto("senha antiga")).ok());
  auto r = ler_segredo(id);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ver(), "senha antiga");
  ASSERT_TRUE(gravar_segredo(id, TextoSecreto("senha nova ção")).ok());
  r = ler_segredo(id);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ver(), "senha nova ção");
  // Outra conta não vê o segredo desta.
  EXPECT_FALSE(ler_segredo("conta-cofre-2").ok());
  apagar_segredo(id);
  auto ausente = ler_segredo(id);
  ASSERT_FALSE(ausente.ok());
  EXPECT_EQ(exibir_erro(ausente.erro()), ERRO_COFRE);
  // Apagar de novo (entrada ausente) não falha.
  apagar_segredo(id);
  EXPECT_EQ(entrada_cofre(id)->servico, std::string(qv::cfg::APP_ID));
}

TEST_F(Cofre, SegredoDeLoginDaSenhaEAusente) {
  exigir_cofre();
  if (IsSkipped()) return;
  Estado e;
  Conta c;
  c.id = "conta-senha";
  c.autenticacao = Autenticacao::Senha;
  apagar_segredo(c.id);
  // A password account reads the vault directly, so a missing entry surfaces as the vault error
  // and not as an expired access.
  auto ausente = rodar(segredo_de_login(e, c));
  ASSERT_FALSE(ausente.ok());
  EXPECT_EQ(exibir_erro(ausente.erro()), ERRO_COFRE);
  ASSERT_TRUE(gravar_segredo(c.id, TextoSecreto("app-senha")).ok());
  auto s = rodar(segredo_de_login(e, c));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->tipo, SegredoLogin::Tipo::Senha);
  EXPECT_EQ(s->texto.ver(), "app-senha");
  apagar_segredo(c.id);
}

TEST_F(Cofre, SegredoDeLoginOAuthRenovaETrocaORefreshToken) {
  exigir_cofre();
  if (IsSkipped()) return;
  ServidorToken tok;
  Estado e;
  auto c = conta_oauth("conta-google-1");
  ASSERT_TRUE(gravar_segredo(c.id, TextoSecreto("rt-velho")).ok());
  tok.responder(200, R"({"access_token":"at-1","expires_in":3600,"refresh_token":"rt-novo"})");
  auto s = rodar(segredo_de_login(e, c));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->tipo, SegredoLogin::Tipo::Token);
  EXPECT_EQ(s->texto.ver(), "at-1");
  auto ps = tok.srv.pedidos();
  ASSERT_EQ(ps.size(), 1u);
  // client_id is blank because the Google provider has none here, as ProvedoresOAuth also checks,
  // and no client_secret field is sent.
  EXPECT_EQ(ps[0].corpo, "grant_type=refresh_token&refresh_token=rt-velho&client_id=");
  // O refresh token novo substituiu o do cofre.
  auto guardado = ler_segredo(c.id);
  ASSERT_TRUE(guardado.ok());
  EXPECT_EQ(guardado->ver(), "rt-novo");
  apagar_segredo(c.id);
}

TEST_F(Cofre, VidaDoTokenPelaTabelaDeExpiresIn) {
  ServidorToken tok;
  // Whole numbers from zero up are held between 60 and 86400 seconds: 30 becomes 60 and 100000
  // becomes 86400. A fraction, a negative number, a string, null or a missing field gives 3600.
  struct Caso {
    std::string expires;  // texto JSON ou vazio (ausente)
    long long vida;
  } casos[] = {
      {"30", 60}, {"60", 60}, {"600", 600}, {"100000", 86400}, {"86400", 86400}, {"0", 60},
      {"1.5", 3600}, {"-5", 3600}, {"\"3600\"", 3600}, {"", 3600}, {"null", 3600},
  };
  for (const auto& k : casos) {
    // A fresh Estado per row: the account id repeats, so a token cached by an earlier row could
    // answer without asking the server.
    Estado e;
    std::string corpo = R"({"access_token":"at")";
    // The text is pasted in raw, which lets a row supply invalid types such as a quoted number or
    // null.
    if (!k.expires.empty()) corpo += R"(,"expires_in":)" + k.expires;
    corpo += "}";
    tok.responder(200, corpo);
    auto c = conta_oauth("conta-vida");
    auto r = rodar(token_de_acesso(e, c, TextoSecreto("rt")));
    ASSERT_TRUE(r.ok()) << k.expires;
    EXPECT_EQ(r->ver(), "at");
    auto t = no_cache(e, c.id);
    ASSERT_TRUE(t.has_value()) << k.expires;
    EXPECT_EQ(t->expira - agora(), std::chrono::seconds(k.vida)) << k.expires;
  }
}

TEST_F(Cofre, CacheValeSoComMaisDe300Segundos) {
  ServidorToken tok;
  tok.responder(200, R"({"access_token":"renovado","expires_in":3600})");
  auto c = conta_oauth("conta-cache");
  struct Caso {
    // The limit is strict: with 301 seconds left the cached token is used, with exactly 300 it is
    // renewed. A negative value is a token already expired.
    std::chrono::seconds falta;
    const char* esperado;
  } casos[] = {{301s, "guardado"}, {300s, "renovado"}, {10s, "renovado"}, {-10s, "renovado"}};
  for (const auto& k : casos) {
    Estado e;
    // The trailing ", 0" makes the lambda return a plain int instead of a copy of the token.
    e.tokens_oauth.com([&](auto& m) { return m[c.id] = TokenOAuth{TextoSecreto("guardado"), agora() + k.falta}, 0; });
    // Resets the request count for this row; the route and the reply set above stay in place.
    tok.srv.limpar();
    auto r = rodar(token_de_acesso(e, c, TextoSecreto("rt")));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ver(), k.esperado) << k.falta.count();
    EXPECT_EQ(tok.srv.pedidos().size(), std::string(k.esperado) == "guardado" ? 0u : 1u);
  }
}

TEST_F(Cofre, RespostasRuinsDoEndpointDeToken) {
  ServidorToken tok;
  // JSON without a text access_token means the access expired, even when it is an array or comes
  // with status 200. A body that is not JSON, or an empty 500, means Rede, so a server failure
  // does not tell the user to connect again.
  struct Caso {
    unsigned status;
    std::string corpo;
    Erro erro;
  } casos[] = {
      // 400 com descrição de erro e sem access_token: expirou, não Servidor.
      {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       Erro::msg(EXPIROU)},
      {200, R"({"access_token":42})", Erro::msg(EXPIROU)},
      {200, R"(["access_token"])", Erro::msg(EXPIROU)},
      {200, "isto não é json", Erro::rede()},
      {500, "", Erro::rede()},
  };
  for (const auto& k : casos) {
    Estado e;
    tok.responder(k.status, k.corpo);
    auto c = conta_oauth("conta-ruim");
    auto r = rodar(token_de_acesso(e, c, TextoSecreto("rt")));
    ASSERT_FALSE(r.ok()) << k.corpo;
    EXPECT_EQ(r.erro(), k.erro) << k.corpo;
    // Nada vai ao cache quando a renovação falha.
    EXPECT_FALSE(no_cache(e, c.id).has_value());
  }
}

TEST_F(Cofre, UmaRenovacaoPorVezPorConta) {
  ServidorToken tok;
  tok.responder(200, R"({"access_token":"unico","expires_in":3600})");
  // Keeps the first renewal open for 300 ms, time enough for the other two calls to arrive while
  // it is still running.
  tok.atraso_ms = 300;
  Estado e;
  auto c = conta_oauth("conta-paralela");
  iniciar_trabalhadores();
  auto lancar_um = [&] {
    // The account is a parameter and not a capture: the coroutine outlives this local lambda, and
    // its frame keeps copies of parameters but not of captures.
    auto t = [](Estado& e, Conta c) -> Tarefa<std::optional<Resultado<TextoSecreto>>> {
      co_return co_await token_de_acesso(e, c, TextoSecreto("rt"));
    };
    return asio::co_spawn(contexto_trabalho(), t(e, c), asio::use_future);
  };
  auto f1 = lancar_um();
  auto f2 = lancar_um();
  auto f3 = lancar_um();
  for (auto* f : {&f1, &f2, &f3}) {
    auto r = f->get();
    ASSERT_TRUE(r->ok());
    EXPECT_EQ((*r)->ver(), "unico");
  }
  // Os outros dois acharam o token no cache depois de pegar a vez.
  EXPECT_EQ(tok.srv.pedidos().size(), 1u);
}

TEST_F(Cofre, ProvedoresOAuth) {
  auto g = provedor_oauth("google");
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->client_id.empty());
  EXPECT_TRUE(g->client_secret.empty());
  EXPECT_NE(g->escopo.find("openid email profile"), std::string::npos);
  auto m = provedor_oauth("microsoft");
  ASSERT_TRUE(m.ok());
  // rfind with position 0 tests a prefix, so offline_access has to come first in the scope.
  EXPECT_EQ(m->escopo.rfind("offline_access openid email ", 0), 0u);
  // The lookup is case-sensitive: "Google" is refused although "google" exists.
  for (const char* n : {"Google", "yahoo", ""}) {
    auto r = provedor_oauth(n);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(exibir_erro(r.erro()), "Provedor sem OAuth.");
  }
}

// Coleção trancada: a leitura falha na hora com o erro do cofre, sem pedir para destravar.
// Roda num processo filho com barramento e chaveiro próprios, para não trancar o da sessão.
TEST_F(Cofre, ColecaoTrancadaDaErroSemPedirParaDestravar) {
  // The test runs twice. The parent starts this same binary again with the variable set, and only
  // that child enters this branch, where locking is harmless.
  if (std::getenv("QV_COFRE_TRANCADO_FILHO")) {
    const std::string id = "conta-trancada";
    ASSERT_TRUE(gravar_segredo(id, TextoSecreto("x")).ok());
    // Proves the entry is readable before the lock, so the failure further down can only come from
    // locking.
    ASSERT_TRUE(ler_segredo(id).ok());
    GError* err = nullptr;
    // The collections have to be loaded here, otherwise the getter on the next line returns null.
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
    ASSERT_NE(svc, nullptr);
    GList* cols = secret_service_get_collections(svc);
    ASSERT_NE(cols, nullptr);
    gint n = secret_service_lock_sync(svc, cols, nullptr, nullptr, &err);
    // Released before the ASSERT on n, which would leave the function and leak them.
    g_list_free_full(cols, g_object_unref);
    g_object_unref(svc);
    ASSERT_GT(n, 0);
    auto r = ler_segredo(id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(exibir_erro(r.erro()), ERRO_COFRE);
    return;
  }
  exigir_cofre();
  if (IsSkipped()) return;
  char exe[4096];
  // readlink does not add a terminator, so one byte is kept free for the zero written below.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  // The loop waits up to 200 times 0.05 s, about 10 s, for the keyring to appear on the bus. The
  // timeout of 60 s ends a child stuck on an unlock prompt, and "|| r=$?" keeps set -e from
  // leaving before the cleanup.
  const char* roteiro = R"SH(
    set -e
    export XDG_DATA_HOME="$(mktemp -d)" XDG_RUNTIME_DIR="$(mktemp -d)"
    echo -n pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    p=$!
    for _ in $(seq 200); do
      gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus         --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
      sleep 0.05
    done
    r=0
    QV_COFRE_TRANCADO_FILHO=1 timeout 60 "$0" --gtest_filter=Cofre.ColecaoTrancadaDaErroSemPedirParaDestravar || r=$?
    kill $p || true
    rm -rf "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
    exit $r
  )SH";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The argument after the script becomes $0 in bash -c, which is how the script finds the test
    // binary.
    execlp("dbus-run-session", "dbus-run-session", "--", "bash", "-c", roteiro, exe, static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit ends the forked copy without running the test program's
    // exit handlers, and 127 makes the parent's check fail.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // The exit code has meaning only after a normal exit, so death by signal is ruled out first.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "o filho com a coleção trancada falhou";
}
