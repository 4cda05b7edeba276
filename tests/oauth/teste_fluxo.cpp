// O fluxo inteiro: abridor do GIO -> "navegador" falso -> conexões cruas no ouvinte -> /token
// do provedor falso (PKCE e redirect_uri conferidos).
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "comum/ambiente_teste.hpp"
#include "comum/navegador_falso.hpp"
#include "comum/oauth_falso.hpp"
#include "comum/rodar.hpp"
#include "lib/ambiente.hpp"
#include "oauth/oauth.hpp"

using namespace qv;
using namespace qv::teste;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The comma expression runs xdg_proprio() while this file's globals are initialised, before its
// tests start. The value true merely gives the constant something to hold.
const bool xdg = (xdg_proprio(), true);

// Installs a whole new test environment with these two limits; other limits keep their Prazos
// defaults. Tests call it first, before an attempt starts on its own thread.
void prazos(std::chrono::milliseconds entrada, std::chrono::milliseconds conexao = 2s) {
  Prazos p;
  p.oauth_entrada = entrada;
  p.oauth_conexao = conexao;
  definir_ambiente(ambiente_teste(p));
}

// Uma tentativa de entrada rodando nos trabalhadores.
struct Tentativa {
  // Written by the thread and read by the test without a lock, so it may be touched only after the
  // join that fim() does.
  std::optional<Resultado<ResultadoOAuth>> r;
  std::thread t;
  explicit Tentativa(std::string provedor = "google", std::string email = "ana@exemplo.test") {
    // The strings are copied into the lambda, but the result is stored through this, so the object
    // must stay where it is until the thread ends. The thread member rules out copies.
    t = std::thread([this, provedor, email] { r = rodar(entrar_com_oauth(provedor, email)); });
  }
  // Blocks until the attempt ends. Further calls skip the join and return the same result, a
  // reference that lives as long as this object.
  Resultado<ResultadoOAuth>& fim() {
    if (t.joinable()) t.join();
    return *r;
  }
  // When an ASSERT leaves the test early, fim() was never called. Destroying a thread that is
  // still joinable would end the process, so join here, even if that means waiting for the attempt
  // to run out of time.
  ~Tentativa() {
    if (t.joinable()) t.join();
  }
};

// O que a URL de autorização trouxe.
struct Autorizacao {
  // Keeps the order and any repeated names, which the map beside it loses.
  std::vector<std::pair<std::string, std::string>> pares;
  std::map<std::string, std::string> m;
  // Stays 0 when no URL arrived; callers check for that before they connect.
  std::uint16_t porta = 0;
};

// Plays the browser's side up to the redirect. It must run before any return is sent, because it
// hands the code challenge and redirect_uri to the fake provider, which checks them at /token.
Autorizacao ler_autorizacao(NavegadorFalso& nav, ProvedorOAuthFalso& prov) {
  Autorizacao a;
  auto url = nav.proxima_url();
  EXPECT_TRUE(url.has_value());
  if (!url) return a;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(url->rfind(prov.servidor().base() + "/autorizar?", 0), 0u) << *url;
  a.pares = pares_em_ordem(url->substr(url->find('?') + 1));
  for (auto& [k, v] : a.pares) a.m[k] = v;
  auto r = a.m["redirect_uri"];
  // What is left looks like "54321/"; stoi stops at the slash.
  a.porta = static_cast<std::uint16_t>(std::stoi(r.substr(std::string("http://127.0.0.1:").size())));
  prov.autorizacao(a.m["code_challenge"], r);
  return a;
}

// The query goes in as it is, so the caller must have percent-encoded it already.
std::string redirecao(const std::string& consulta) { return "GET /?" + consulta + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Form decoding turns this into "codigo/+ de teste": an escaped slash, an escaped plus, and plus
// signs that stand for spaces.
const std::string CODIGO_NA_URL = "code=codigo%2F%2B+de+teste";

// Compared byte for byte, so any change to the headers or the page style must be repeated here.
// There is no Content-Length: closing the connection marks the end. Tests append the message and
// the closing tag.
constexpr const char* CABECALHO_RESPOSTA =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Security-Policy: default-src 'none'\r\n"
    "Connection: close\r\n\r\n<!doctype html><meta charset=utf-8><body style=\"font:16px system-ui;padding:40px\">";

}  // namespace

TEST(FluxoOAuth, RuidoAntesDoRetornoBom) {
  // The short connection limit lets idle clients drop after 300 ms, while the 30 s for the whole
  // attempt leaves room for all the noise below.
  prazos(30s, 300ms);
  ProvedorOAuthFalso prov("google");
  prov.responder(200, json({{"access_token", "at-1"},
                            {"refresh_token", "rt-1"},
                            {"expires_in", 30},
                            {"id_token", id_token({{"email", "Outra@Exemplo.TEST"}})}})
                          .dump());
  NavegadorFalso nav;
  Tentativa t;
  auto a = ler_autorizacao(nav, prov);
  ASSERT_NE(a.porta, 0);
  std::vector<std::string> nomes;
  for (auto& [k, v] : a.pares) nomes.push_back(k);
  // The order is checked too, which is why this compares the pair list and not the map.
  EXPECT_EQ(nomes, (std::vector<std::string>{"x", "client_id", "response_type", "redirect_uri", "scope",
                                             "code_challenge", "code_challenge_method", "state", "login_hint",
                                             "access_type", "prompt"}));
  EXPECT_EQ(a.m["client_id"], "cliente-teste");
  EXPECT_EQ(a.m["scope"], "escopo-a escopo-b");
  EXPECT_EQ(a.m["code_challenge_method"], "S256");
  EXPECT_EQ(a.m["login_hint"], "ana@exemplo.test");
  EXPECT_EQ(a.m["redirect_uri"], "http://127.0.0.1:" + std::to_string(a.porta) + "/");
  EXPECT_EQ(a.m["state"].size(), 43u);
  // 43 characters is what 32 bytes take in unpadded base64url, and an S256 challenge is a SHA-256
  // digest in that form.
  EXPECT_EQ(a.m["code_challenge"].size(), 43u);

  // Ícone do site: fechado sem resposta.
  EXPECT_EQ(pedir_local(a.porta, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
  // Pré-conexão ociosa: cai no prazo curto e o ouvinte segue.
  int ociosa = conectar_local(a.porta);
  ASSERT_GE(ociosa, 0);
  // Nothing is sent, so this returns when the listener gives up on the connection.
  EXPECT_EQ(trocar(ociosa, ""), "");
  close(ociosa);
  // Consulta só no segundo segmento: vale a primeira leitura (sem consulta).
  int partida = conectar_local(a.porta);
  ASSERT_GE(partida, 0);
  ::send(partida, "GET /", 5, MSG_NOSIGNAL);
  // Gives the listener time to read "GET /" on its own; without the pause both pieces could arrive
  // in one read. It has to stay below the 300 ms connection limit.
  std::this_thread::sleep_for(100ms);
  // Code and state are both right here, yet the connection closes unanswered and the attempt
  // carries on.
  EXPECT_EQ(trocar(partida, "?" + CODIGO_NA_URL + "&state=" + a.m["state"] + " HTTP/1.1\r\n\r\n"), "");
  close(partida);
  // O retorno bom.
  auto pagina = pedir_local(a.porta, redirecao(CODIGO_NA_URL + "&state=" + a.m["state"]));
  EXPECT_EQ(pagina, std::string(CABECALHO_RESPOSTA) + "Pronto! Pode fechar esta aba e voltar para o Quorvel Mail.</body>");

  auto& r = t.fim();
  ASSERT_TRUE(r.ok()) << depurar_erro(r.erro());
  EXPECT_EQ(r->token_acesso.ver(), "at-1");
  EXPECT_EQ(r->token_renovacao.ver(), "rt-1");
  // The address comes from the id_token, in lower case, and not from the one the attempt was
  // started with.
  EXPECT_EQ(r->email, "outra@exemplo.test");
  EXPECT_EQ(r->validade, 30u);
  EXPECT_FALSE(aceita_local(a.porta));
  // Sem client secret: o par não vai.
  auto ps = prov.pedidos();
  // One request to /token in total: none of the earlier connections triggered an exchange.
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].corpo.find("client_secret"), std::string::npos);
  EXPECT_EQ(ps[0].cabecalhos["content-type"], "application/x-www-form-urlencoded");
}

TEST(FluxoOAuth, RetornosQueEncerram) {
  prazos(30s);
  struct Caso {
    std::string pedido;  // "{S}" vira o state certo
    std::string erro;
    bool com_pagina;
  } casos[] = {
      {redirecao(CODIGO_NA_URL + "&state=outro"), "A entrada foi cancelada.", true},
      {redirecao("error=access_denied&state={S}"), "A entrada foi cancelada.", true},
      {"GET :99999 HTTP/1.1\r\n\r\n", "Retorno inválido.", false},
  };
  ProvedorOAuthFalso prov("google");
  NavegadorFalso nav;
  for (const auto& c : casos) {
    // A new attempt per case, since each of these returns ends the attempt. The state is read
    // again from the new URL.
    Tentativa t;
    auto a = ler_autorizacao(nav, prov);
    ASSERT_NE(a.porta, 0);
    auto pedido = c.pedido;
    // The state is known only once the URL has been read, so it is filled in here. The case with
    // "state=outro" has no marker and goes out with the wrong value.
    if (auto i = pedido.find("{S}"); i != std::string::npos) pedido.replace(i, 3, a.m["state"]);
    auto pagina = pedir_local(a.porta, pedido);
    if (c.com_pagina)
      EXPECT_EQ(pagina, std::string(CABECALHO_RESPOSTA) + "Não deu certo. Volte ao Quorvel Mail e tente de novo.</body>");
    else
      EXPECT_EQ(pagina, "");
    auto& r = t.fim();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(exibir_erro(r.erro()), c.erro);
  }
  // In none of the three cases is a code exchanged for a token.
  EXPECT_TRUE(prov.pedidos().empty());
}

TEST(FluxoOAuth, RespostasDoToken) {
  prazos(30s);
  struct Caso {
    unsigned status;
    std::string corpo;
    std::string erro;  // vazio = sucesso
    // Checked just for successes. An expires_in that is missing, a string, negative or fractional
    // falls back to 3600.
    std::uint64_t validade;
  } casos[] = {
      {400, R"({"error":"invalid_grant"})", "O provedor não liberou o acesso.", 0},
      {200, "<html>erro</html>", "Sem conexão com o servidor de e-mail. Confira a internet.", 0},
      {200, R"({"access_token":"a"})", "O provedor não liberou o acesso contínuo (refresh token).", 0},
      {200, R"({"access_token":"a","refresh_token":"r","expires_in":"30"})", "", 3600},
      {200, R"({"access_token":"a","refresh_token":"r","expires_in":-5})", "", 3600},
      {200, R"({"access_token":"a","refresh_token":"r","expires_in":12.5})", "", 3600},
      {200, R"({"access_token":"a","refresh_token":"r","id_token":"sem-ponto"})", "", 3600},
      // Resposta grande mas plausível passa; acima do teto é corpo ilegível.
      {200, R"({"access_token":"a","refresh_token":"r","x":")" + std::string(100 << 10, 'x') + "\"}", "", 3600},
      {200, R"({"access_token":"a","refresh_token":"r","x":")" + std::string(300 << 10, 'x') + "\"}",
       "Sem conexão com o servidor de e-mail. Confira a internet.", 0},
  };
  ProvedorOAuthFalso prov("microsoft", "segredo-do-cliente");
  NavegadorFalso nav;
  for (const auto& c : casos) {
    // Set before the attempt starts, so the reply is ready when the code is exchanged.
    prov.responder(c.status, c.corpo);
    Tentativa t("microsoft");
    auto a = ler_autorizacao(nav, prov);
    ASSERT_NE(a.porta, 0);
    pedir_local(a.porta, redirecao(CODIGO_NA_URL + "&state=" + a.m["state"]));
    auto& r = t.fim();
    if (c.erro.empty()) {
      ASSERT_TRUE(r.ok()) << c.corpo.substr(0, 80) << " " << depurar_erro(r.erro());
      EXPECT_EQ(r->validade, c.validade) << c.corpo.substr(0, 80);
      // These replies have no id_token or an unreadable one, so the address given at the start is
      // kept.
      EXPECT_EQ(r->email, "ana@exemplo.test");
    } else {
      ASSERT_FALSE(r.ok()) << c.corpo.substr(0, 80);
      EXPECT_EQ(exibir_erro(r.erro()), c.erro) << c.corpo.substr(0, 80);
    }
  }
  auto ps = prov.pedidos();
  ASSERT_FALSE(ps.empty());
  EXPECT_EQ(ler_formulario(ps[0].corpo)["client_secret"], "segredo-do-cliente");
}

TEST(FluxoOAuth, TempoEsgotadoFechaOOuvinte) {
  // The connection limit stays at its default of 2 s, so it is the 600 ms for the whole attempt
  // that runs out first.
  prazos(600ms);
  ProvedorOAuthFalso prov("google");
  NavegadorFalso nav;
  Tentativa t;
  auto a = ler_autorizacao(nav, prov);
  ASSERT_NE(a.porta, 0);
  // Uma conexão em atendimento quando o prazo acaba também cai.
  int presa = conectar_local(a.porta);
  auto& r = t.fim();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(exibir_erro(r.erro()), "O tempo para entrar acabou.");
  // The held connection is closed without any page.
  EXPECT_EQ(trocar(presa, ""), "");
  close(presa);
  EXPECT_FALSE(aceita_local(a.porta));
}

TEST(FluxoOAuth, ProvedorSemCredenciais) {
  prazos(30s);
  // No fake provider is set up in this test, so even "google" is refused. It gets a different
  // message from "yahoo", which is not supported at all. Both calls run directly on the test
  // thread, as they end without waiting for a browser.
  auto sem = rodar(entrar_com_oauth("google", "a@b.com"));
  ASSERT_FALSE(sem.ok());
  EXPECT_EQ(exibir_erro(sem.erro()), "Esta versão do app ainda não tem a entrada por este provedor.");
  auto outro = rodar(entrar_com_oauth("yahoo", "a@b.com"));
  ASSERT_FALSE(outro.ok());
  EXPECT_EQ(exibir_erro(outro.erro()), "Provedor sem OAuth.");
}
