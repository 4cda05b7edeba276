/*
 * Runs a browser login end to end: opens a loopback listener, sends the browser to the provider
 * with a PKCE challenge and a random state, waits for the redirect, and trades the returned code
 * for tokens. entrar_com_oauth drives the sequence and hands the waiting to esperar_retorno, which
 * runs on the listener's strand and shares a Controle with its timers. The listener must be
 * listening before the browser opens, and the same redirect string must go into both the
 * authorization URL and the token request. Buffers that held codes, verifiers or tokens are wiped
 * along the way.
 */
#include "oauth/oauth.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <gio/gio.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "lib/ambiente.hpp"
#include "lib/http.hpp"
#include "lib/unicode.hpp"
#include "lib/url_curl.hpp"

namespace qv {

namespace {

namespace ip = asio::ip;
using nlohmann::json;

constexpr const char* ALFABETO = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns each 3 bytes into 4 characters and leaves off the padding: a single leftover byte gives 2
// characters, two give 3. For 32 bytes the reserve is (128 + 2) / 3 = 43, the exact length.
std::string base64url(const unsigned char* p, std::size_t n) {
  std::string r;
  r.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    for (int k = 18; k >= 0; k -= 6) r += ALFABETO[(v >> k) & 63];
  }
  if (n - i == 1) {
    unsigned v = p[i] << 16;
    r += ALFABETO[(v >> 18) & 63];
    r += ALFABETO[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    r += ALFABETO[(v >> 18) & 63];
    r += ALFABETO[(v >> 12) & 63];
    r += ALFABETO[(v >> 6) & 63];
  }
  return r;
}

// Strict inverse of base64url: a character outside ALFABETO, "=" included, rejects the whole text.
std::optional<std::string> de_base64url(std::string_view s) {
  std::string r;
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    // strchr also matches the terminating zero, so a NUL byte in the input must be filtered out
    // first or it would decode as index 64.
    const char* pos = c ? std::strchr(ALFABETO, c) : nullptr;
    if (!pos) return std::nullopt;
    // Old bits shift out of the top of acc harmlessly: at most 6 pending bits plus 6 new ones
    // matter, and the mask below drops the rest.
    acc = (acc << 6) | static_cast<unsigned>(pos - ALFABETO);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      r += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A lone character after full groups of 4 carries only 6 bits, not enough for a byte, so no
  // valid encoding has that length.
  if (s.size() % 4 == 1) return std::nullopt;
  return r;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed or truncated escape is kept as it stands: "%41" becomes "A", while "%4" and "%zz"
// pass through unchanged.
std::string decodificar_parte(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      r += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      r += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

// Wipes the whole capacity, not just the current size, because a longer earlier value may have
// left bytes past the end. clear() alone would leave the contents in memory.
void zerar(std::string& s) {
  if (s.capacity()) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}


// There is no Content-Length, so the browser knows the page has ended when the connection closes;
// encerrar provides that end.
constexpr const char* PAGINA_INICIO =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Security-Policy: default-src 'none'\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!doctype html><meta charset=utf-8><body style=\"font:16px system-ui;padding:40px\">";

std::string pagina(bool aceito) {
  return std::string(PAGINA_INICIO) +
         (aceito ? "Pronto! Pode fechar esta aba e voltar para o Quorvel Mail."
                 : "Não deu certo. Volte ao Quorvel Mail e tente de novo.") +
         "</body>";
}

// Only the length comparison can return early; the time taken over the contents does not reveal
// how many leading bytes matched.
bool iguais_tempo_constante(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Estado compartilhado com os timers: o que eles podem fechar enquanto a espera corre.
struct Controle {
  // Null once the wait is over, which tells a late timer handler to do nothing.
  ip::tcp::acceptor* ouvinte = nullptr;
  // Points at a socket local to one turn of the accept loop, so it must be cleared before that
  // turn ends and the loop continues.
  ip::tcp::socket* conexao = nullptr;
  // Rises with each accepted connection, so a timer from an earlier connection can tell that the
  // current socket is not its own.
  std::uint64_t geracao = 0;
  // Set before the sockets are closed, so the resumed coroutine can tell the deadline from an
  // ordinary I/O error.
  bool esgotou = false;
};

// Alvo da primeira linha do pedido ("/" quando falta).
std::string alvo_do_pedido(std::string_view bruto) {
  // A private copy that holds the authorization code too, which is why it is wiped before
  // returning.
  std::string texto = utf8_valido(bruto);
  std::string_view v(texto);
  auto fim = v.find('\n');
  std::string_view linha = fim == std::string_view::npos ? v : v.substr(0, fim);
  if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
  std::vector<std::string_view> partes;
  std::size_t i = 0;
  while (i < linha.size()) {
    while (i < linha.size() && (linha[i] == ' ' || linha[i] == '\t' || linha[i] == '\r' || linha[i] == '\v' ||
                                linha[i] == '\f'))
      ++i;
    std::size_t j = i;
    while (j < linha.size() && !(linha[j] == ' ' || linha[j] == '\t' || linha[j] == '\r' || linha[j] == '\v' ||
                                 linha[j] == '\f'))
      ++j;
    if (j > i) partes.push_back(linha.substr(i, j - i));
    i = j;
  }
  // The second word of the line is the target: "GET /?code=a&state=b HTTP/1.1" gives
  // "/?code=a&state=b". Empty input gives "/", which later counts as a request without parameters.
  std::string alvo = partes.size() > 1 ? std::string(partes[1]) : std::string("/");
  zerar(texto);
  return alvo;
}

// Consulta do alvo como URL http://127.0.0.1 + alvo; nada quando não forma URL.
std::optional<std::string> consulta_do_alvo(const std::string& alvo) {
  UrlCurl u;
  if (!u.h) return std::nullopt;
  std::string url = "http://127.0.0.1" + alvo;
  auto rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0);
  zerar(url);
  if (rc != CURLUE_OK) return std::nullopt;
  auto q = u.parte(CURLUPART_QUERY);
  // A valid URL without a query gives an empty string, not nullopt: the caller keeps waiting on
  // the first and gives up on the second.
  return q ? std::move(*q) : std::string();
}

// Fecha a escrita e lê o que sobrar (até o outro lado fechar ou o prazo da conexão),
// para o navegador ver a página e não um RST.
Tarefa<void> encerrar(ip::tcp::socket& s) {
  boost::system::error_code ec;
  s.shutdown(ip::tcp::socket::shutdown_send, ec);
  std::array<char, 1024> lixo;
  // Reads at most 64 blocks of 1024 bytes, so a peer that keeps sending cannot hold the login. A
  // failed shutdown skips the loop, and end of file arrives as an error that ends it.
  for (int i = 0; i < 64 && !ec; ++i) {
    auto [e, n] = co_await s.async_read_some(asio::buffer(lixo), asio::as_tuple(asio::use_awaitable));
    ec = e;
    (void)n;
  }
  OPENSSL_cleanse(lixo.data(), lixo.size());
  s.close(ec);
}

// co_spawn pede um resultado com construtor padrão.
Tarefa<std::optional<Resultado<TextoSecreto>>> fluxo_no_strand(std::shared_ptr<ip::tcp::acceptor> ouvinte,
                                                               std::string state) {
  // The shared_ptr parameter lives in this coroutine's frame, so the reference passed on stays
  // valid for the whole wait.
  co_return co_await esperar_retorno(*ouvinte, std::move(state));
}

}  // namespace

std::string gerar_codigo_aleatorio() {
  unsigned char b[32];
  // Without secure randomness neither the verifier nor the state would protect anything, so the
  // process stops instead of going on with a weak value.
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  auto r = base64url(b, sizeof b);
  OPENSSL_cleanse(b, sizeof b);
  return r;
}

std::string desafio_pkce(std::string_view verificador) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  // Hashes the verifier's characters as sent, not the random bytes they encode, since the provider
  // computes the hash from the same text.
  SHA256(reinterpret_cast<const unsigned char*>(verificador.data()), verificador.size(), d);
  return base64url(d, sizeof d);
}

// Takes the segment between the first two dots, or all that follows the first when there is no
// second. Bad base64url, bad JSON or a non-object yields nothing; a key whose value is not a
// string is passed over for the next one.
std::optional<std::string> email_do_id_token(std::string_view token) {
  auto p1 = token.find('.');
  if (p1 == std::string_view::npos) return std::nullopt;
  auto resto = token.substr(p1 + 1);
  auto p2 = resto.find('.');
  auto meio = p2 == std::string_view::npos ? resto : resto.substr(0, p2);
  auto bytes = de_base64url(meio);
  if (!bytes) return std::nullopt;
  auto j = json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  for (const char* k : {"email", "preferred_username"}) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string()) return minusculas(utf8_valido(it->get_ref<const std::string&>()));
  }
  return std::nullopt;
}

std::map<std::string, std::string> ler_formulario(std::string_view q) {
  std::map<std::string, std::string> m;
  std::size_t i = 0;
  // The bound includes q.size() so that an empty last piece is handled too; the loop still ends,
  // because the last piece sets i to size + 1. Empty pieces, as in "a=1&&b=2", are skipped.
  while (i <= q.size()) {
    auto fim = q.find('&', i);
    if (fim == std::string_view::npos) fim = q.size();
    auto parte = q.substr(i, fim - i);
    if (!parte.empty()) {
      auto igual = parte.find('=');
      std::string nome = decodificar_parte(parte.substr(0, igual));
      std::string valor = igual == std::string_view::npos ? std::string() : decodificar_parte(parte.substr(igual + 1));
      auto& lugar = m[nome];
      // With a repeated name this wipes the earlier value before it is replaced; for a new name
      // the string is empty.
      zerar(lugar);
      lugar = std::move(valor);
    }
    i = fim + 1;
  }
  return m;
}

Resultado<std::string> url_de_autorizacao(const ProvedorOAuth& p, const std::string& redirect,
                                          const std::string& desafio, const std::string& state,
                                          const std::string& email) {
  UrlCurl u;
  if (!u.h || p.url_autorizacao.empty() ||
      curl_url_set(u.h, CURLUPART_URL, p.url_autorizacao.c_str(), 0) != CURLUE_OK)
    return Erro::msg("URL de login inválida.");
  std::string pares = codificar_formulario({{"client_id", p.client_id},
                                            {"response_type", "code"},
                                            {"redirect_uri", redirect},
                                            {"scope", p.escopo},
                                            {"code_challenge", desafio},
                                            {"code_challenge_method", "S256"},
                                            {"state", state},
                                            {"login_hint", email},
                                            {"access_type", "offline"},
                                            {"prompt", "consent"}});
  auto q = u.parte(CURLUPART_QUERY);
  // Joins the pairs to an existing query: "x=1" becomes "x=1&client_id=...". The pairs are already
  // form-encoded, and the 0 flag below keeps curl from encoding them a second time.
  std::string nova = q && !q->empty() ? *q + "&" + pares : pares;
  if (curl_url_set(u.h, CURLUPART_QUERY, nova.c_str(), 0) != CURLUE_OK) return Erro::msg("URL de login inválida.");
  auto url = u.parte(CURLUPART_URL);
  if (!url) return Erro::msg("URL de login inválida.");
  return *url;
}

// Serves one connection at a time until one brings parameters, the target is not a valid URL,
// accepting fails or the total deadline passes. The timers touch the same sockets without locks,
// so the executor must be a strand.
Tarefa<Resultado<TextoSecreto>> esperar_retorno(ip::tcp::acceptor& ouvinte, std::string state) {
  auto ex = co_await asio::this_coro::executor;
  const auto& prazos = ambiente().prazos;
  auto ctl = std::make_shared<Controle>();
  ctl->ouvinte = &ouvinte;
  asio::steady_timer fim(ex, prazos.oauth_entrada);
  fim.async_wait([ctl](boost::system::error_code ec) {
    // Cancelling cannot recall a handler already queued with success, so the null check is needed
    // besides the error code.
    if (ec || !ctl->ouvinte) return;
    ctl->esgotou = true;
    // Closing the acceptor and the open socket makes the pending accept or read complete with an
    // error, which wakes the coroutine.
    ctl->ouvinte->close(ec);
    if (ctl->conexao) ctl->conexao->close(ec);
  });
  // Solta os timers antes de sair: nada deles toca a espera depois dela.
  struct Soltar {
    std::shared_ptr<Controle> c;
    asio::steady_timer& t;
    ~Soltar() {
      // The pointers are cleared before the cancel, so a handler that still runs finds nothing to
      // close. The struct holds its own reference to the shared state.
      c->ouvinte = nullptr;
      c->conexao = nullptr;
      t.cancel();
    }
  } soltar{ctl, fim};

  std::vector<char> buf(8192);
  for (;;) {
    ip::tcp::socket s(ex);
    auto [ea] = co_await ouvinte.async_accept(s, asio::as_tuple(asio::use_awaitable));
    // Tested before ea, because the deadline also shows up as an accept error and would otherwise
    // be reported as an I/O failure.
    if (ctl->esgotou) co_return Erro::rede();
    if (ea) co_return erro_io();
    ctl->conexao = &s;
    const auto gen = ++ctl->geracao;
    // Shared with the handler, which may run after this turn of the loop has ended.
    auto caiu = std::make_shared<bool>(false);
    asio::steady_timer curto(ex, prazos.oauth_conexao);
    curto.async_wait([ctl, gen, caiu](boost::system::error_code ec) {
      // Ignores a cancelled timer, a newer connection, or a socket already let go.
      if (ec || ctl->geracao != gen || !ctl->conexao) return;
      *caiu = true;
      ctl->conexao->close(ec);
    });
    auto [er, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ctl->esgotou) co_return Erro::rede();
    if (er && er != asio::error::eof) {
      // Conexão ociosa ou derrubada: descarta e atende a próxima.
      curto.cancel();
      ctl->conexao = nullptr;
      boost::system::error_code ec;
      s.close(ec);
      continue;
    }
    // End of file without data counts as an empty request, so the target becomes "/" and the loop
    // goes on to the next connection. Only this first read is examined.
    std::string alvo = alvo_do_pedido(std::string_view(buf.data(), er ? 0 : n));
    OPENSSL_cleanse(buf.data(), buf.size());
    auto consulta = consulta_do_alvo(alvo);
    zerar(alvo);
    if (!consulta) {
      ctl->conexao = nullptr;
      boost::system::error_code ec;
      s.close(ec);
      co_return Erro::msg("Retorno inválido.");
    }
    auto pares = ler_formulario(*consulta);
    zerar(*consulta);
    // Requests without a query, such as a browser asking for an icon, must not use up the login,
    // so the wait continues.
    if (pares.empty()) {
      curto.cancel();
      ctl->conexao = nullptr;
      boost::system::error_code ec;
      s.close(ec);
      continue;
    }
    auto st = pares.find("state");
    auto code = pares.find("code");
    // The state must match the one sent in the authorization URL, and a code must be present. Any
    // other set of parameters, such as error=access_denied, gets the failure page and ends the
    // wait as cancelled.
    bool aceito = st != pares.end() && iguais_tempo_constante(st->second, state) && code != pares.end();
    std::string resposta = pagina(aceito);
    auto [ew, nw] = co_await asio::async_write(s, asio::buffer(resposta), asio::as_tuple(asio::use_awaitable));
    (void)ew;
    (void)nw;
    // Draining runs while the short timer is still armed, so a browser that never closes is cut
    // off. If the timer has already closed the socket there is nothing left to drain.
    if (!*caiu) co_await encerrar(s);
    curto.cancel();
    ctl->conexao = nullptr;
    Resultado<TextoSecreto> r = Erro::msg("A entrada foi cancelada.");
    // Must come before the loop that wipes the values, since the code still lives in pares. A
    // failed page write does not change the result.
    if (aceito) r = TextoSecreto::adotar(code->second);
    for (auto& [k, v] : pares) zerar(v);
    co_return r;
  }
}

Tarefa<Resultado<ResultadoOAuth>> entrar_com_oauth(std::string provedor, std::string email) {
  auto prov = provedor_oauth(provedor);
  if (!prov.ok()) co_return std::move(prov).erro();
  if (prov->client_id.empty()) co_return Erro::msg("Esta versão do app ainda não tem a entrada por este provedor.");

  // Ouvinte num strand: timers e E/S dele nunca correm ao mesmo tempo.
  auto strand = asio::make_strand(contexto_trabalho());
  auto ouvinte = std::make_shared<ip::tcp::acceptor>(strand);
  std::uint16_t porta = 0;
  {
    boost::system::error_code ec;
    // Port 0 lets the system pick a free port; the number is read back below to build the redirect
    // address. Each setup step runs only if the ones before it succeeded.
    ip::tcp::endpoint ep(ip::address_v4::loopback(), 0);
    ouvinte->open(ep.protocol(), ec);
    if (!ec) ouvinte->set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) ouvinte->bind(ep, ec);
    if (!ec) ouvinte->listen(128, ec);
    if (ec) co_return erro_io();
    auto local = ouvinte->local_endpoint(ec);
    if (ec) co_return erro_io();
    porta = local.port();
  }
  // Fecha o ouvinte ao sair, qualquer que seja o fim.
  struct Fechar {
    std::shared_ptr<ip::tcp::acceptor> a;
    ~Fechar() {
      boost::system::error_code ec;
      a->close(ec);
    }
  } fechar{ouvinte};

  const std::string redirect = "http://127.0.0.1:" + std::to_string(porta) + "/";
  // The verifier stays in this process until the token request; the browser sees only its hash.
  // Each exit before that request wipes it.
  std::string verificador = gerar_codigo_aleatorio();
  const std::string desafio = desafio_pkce(verificador);
  const std::string state = gerar_codigo_aleatorio();
  auto url = url_de_autorizacao(*prov, redirect, desafio, state, email);
  if (!url.ok()) {
    zerar(verificador);
    co_return std::move(url).erro();
  }

  // Abridor do GIO: lança o navegador sem esperar por ele.
  std::string u = *url;
  // The launch is a synchronous GLib call, so it is handed to bloqueante and awaited instead of
  // being run directly in the coroutine.
  std::function<bool()> abrir = [u] {
    GError* err = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err);
    g_clear_error(&err);
    return ok == TRUE;
  };
  bool aberto = co_await bloqueante<bool>(std::move(abrir));
  if (!aberto) {
    zerar(verificador);
    co_return Erro::msg("Não foi possível abrir o navegador.");
  }

  auto espera = co_await asio::co_spawn(strand, fluxo_no_strand(ouvinte, state), asio::use_awaitable);
  // An empty optional is only the default state needed by co_spawn; it is mapped to an I/O error.
  Resultado<TextoSecreto> codigo = espera ? std::move(*espera) : Resultado<TextoSecreto>(erro_io());
  if (!codigo.ok()) {
    zerar(verificador);
    // From the wait, a Rede error means the total deadline ran out, so it is turned into a message
    // about time.
    if (codigo.erro().e(Erro::Tipo::Rede)) co_return Erro::msg("O tempo para entrar acabou.");
    co_return std::move(codigo).erro();
  }

  std::vector<std::pair<std::string, std::string>> campos = {{"grant_type", "authorization_code"},
                                                             {"code", std::string(codigo->ver())},
                                                             {"redirect_uri", redirect},
                                                             {"client_id", prov->client_id},
                                                             {"code_verifier", verificador}};
  // campos now has its own copies of the verifier and the code, so both originals can be wiped
  // before the request.
  zerar(verificador);
  codigo->zerar();
  auto resp = co_await pedir_token(*prov, std::move(campos));
  if (!resp.ok()) co_return std::move(resp).erro();
  auto& j = *resp;
  // Zera os textos da resposta ao sair.
  struct ZerarJson {
    // Refers into resp, which is declared earlier and so outlives this guard. Only strings at the
    // top level of the object are wiped.
    json& j;
    ~ZerarJson() {
      if (!j.is_object()) return;
      for (auto& [k, v] : j.items())
        if (v.is_string()) zerar(v.get_ref<std::string&>());
    }
  } zerar_json{j};
  if (!j.is_object()) co_return Erro::msg("O provedor não liberou o acesso.");
  auto at = j.find("access_token");
  if (at == j.end() || !at->is_string()) co_return Erro::msg("O provedor não liberou o acesso.");
  auto rt = j.find("refresh_token");
  if (rt == j.end() || !rt->is_string())
    co_return Erro::msg("O provedor não liberou o acesso contínuo (refresh token).");

  ResultadoOAuth res;
  res.token_acesso = TextoSecreto(at->get_ref<const std::string&>());
  res.token_renovacao = TextoSecreto(rt->get_ref<const std::string&>());
  // The typed address is the fallback; an address found in the id_token replaces it, so the result
  // names the account that actually signed in.
  res.email = email;
  if (auto it = j.find("id_token"); it != j.end() && it->is_string()) {
    if (auto e = email_do_id_token(it->get_ref<const std::string&>())) res.email = std::move(*e);
  }
  res.validade = 3600;
  if (auto it = j.find("expires_in"); it != j.end()) {
    // A missing, negative, fractional or text expires_in leaves the 3600 seconds set above; 7200
    // replaces it, and 0 is accepted as 0.
    if (it->is_number_unsigned()) res.validade = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) res.validade = it->get<std::uint64_t>();
  }
  co_return res;
}

}  // namespace qv
