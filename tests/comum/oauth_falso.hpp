// Provedor OAuth falso (HTTPS com a CA de teste): /token confere o código, o redirect_uri e o
// PKCE (code_verifier contra o code_challenge da URL de autorização) e responde o roteiro.
#pragma once

#include <openssl/sha.h>

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "comum/base64_teste.hpp"
#include "comum/servidor_https.hpp"
#include "lib/cofre.hpp"
#include "oauth/oauth.hpp"

namespace qv::teste {

// Pares de uma consulta, na ordem em que vêm.
inline std::vector<std::pair<std::string, std::string>> pares_em_ordem(const std::string& consulta) {
  std::vector<std::pair<std::string, std::string>> r;
  std::size_t i = 0;
  while (i <= consulta.size()) {
    auto fim = consulta.find('&', i);
    if (fim == std::string::npos) fim = consulta.size();
    auto parte = consulta.substr(i, fim - i);
    if (!parte.empty()) {
      auto m = ler_formulario(parte);
      if (!m.empty()) r.emplace_back(m.begin()->first, m.begin()->second);
    }
    i = fim + 1;
  }
  return r;
}

inline std::string b64url_sha256(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return base64_teste(std::string_view(reinterpret_cast<const char*>(d), sizeof d), true);
}

class ProvedorOAuthFalso {
 public:
  // Registra o provedor 'nome' (google/microsoft) com este servidor e o client id dado.
  explicit ProvedorOAuthFalso(const std::string& nome, std::string client_secret = "")
      : srv_("oauth.teste.test"), nome_(nome) {
    ProvedorOAuth p;
    p.url_autorizacao = srv_.base() + "/autorizar?x=1";
    p.url_token = srv_.base() + "/token";
    p.escopo = "escopo-a escopo-b";
    p.client_id = "cliente-teste";
    p.client_secret = TextoSecreto(client_secret);
    definir_provedor_oauth_teste(nome, p);
    srv_.rotear([this](const PedidoGravado& p) { return token(p); });
  }
  ~ProvedorOAuthFalso() { definir_provedor_oauth_teste(nome_, ProvedorOAuth{}); }

  // O que a URL de autorização trouxe (o teste passa ao ver a URL).
  void autorizacao(const std::string& desafio, const std::string& redirect) {
    std::lock_guard<std::mutex> g(m_);
    desafio_ = desafio;
    redirect_ = redirect;
  }
  // Resposta de /token quando o pedido confere.
  void responder(unsigned status, std::string corpo) {
    std::lock_guard<std::mutex> g(m_);
    status_ = status;
    corpo_ = std::move(corpo);
  }
  std::string codigo = "codigo/+ de teste";
  ServidorHttps& servidor() { return srv_; }
  std::vector<PedidoGravado> pedidos() const { return srv_.pedidos(); }

 private:
  RespostaRoteiro token(const PedidoGravado& p) {
    std::lock_guard<std::mutex> g(m_);
    RespostaRoteiro r;
    r.cabecalhos["Content-Type"] = "application/json";
    if (p.alvo != "/token" || p.metodo != "POST") {
      r.status = 404;
      r.corpo = "{}";
      return r;
    }
    auto f = ler_formulario(p.corpo);
    bool confere = f["grant_type"] == "authorization_code" && f["code"] == codigo && f["redirect_uri"] == redirect_ &&
                   f["client_id"] == "cliente-teste" && b64url_sha256(f["code_verifier"]) == desafio_;
    if (!confere) {
      r.status = 400;
      r.corpo = R"({"error":"invalid_grant"})";
      return r;
    }
    r.status = status_;
    r.corpo = corpo_;
    return r;
  }
  ServidorHttps srv_;
  std::string nome_;
  mutable std::mutex m_;
  std::string desafio_, redirect_;
  unsigned status_ = 200;
  std::string corpo_ = R"({"access_token":"at","refresh_token":"rt","expires_in":30,"token_type":"Bearer"})";
};

// Token de identidade sem assinatura com o payload dado.
inline std::string id_token(const nlohmann::json& payload) {
  return "eyJhbGciOiJub25lIn0." + base64_teste(payload.dump(), true) + ".sig";
}

}  // namespace qv::teste
