// O servidor JMAP falso dos testes: um ServidorHttps do processo, o ambiente apontado para ele
// e atalhos para roteiros e sessões.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "comum/ambiente_teste.hpp"
#include "comum/rodar.hpp"
#include "comum/servidor_https.hpp"
#include "jmap/jmap.hpp"
#include "lib/ambiente.hpp"

namespace qv::teste {

using nlohmann::json;

// Um servidor por executável: o cliente HTTP do processo nasce uma vez com o ambiente.
inline ServidorHttps& servidor() {
  static ServidorHttps* s = [] {
    auto* srv = new ServidorHttps("mail.quorvel.test");
    Ambiente a = ambiente_teste();
    a.servidor_jmap = srv->base();
    definir_ambiente(a);
    return srv;
  }();
  return *s;
}

inline std::string base() { return servidor().base(); }

inline RespostaRoteiro resposta(const json& j, unsigned status = 200) {
  RespostaRoteiro r;
  r.status = status;
  r.cabecalhos["Content-Type"] = "application/json";
  r.corpo = j.dump();
  return r;
}

inline RespostaRoteiro texto(unsigned status, std::string corpo) {
  RespostaRoteiro r;
  r.status = status;
  r.corpo = std::move(corpo);
  return r;
}

inline json sessao_json(const std::string& b) {
  return {{"capabilities", json::object()},
          {"accounts", {{"A1", {{"name", "ana@quorvel.test"}}}}},
          {"primaryAccounts", {{"urn:ietf:params:jmap:mail", "A1"}, {"urn:ietf:params:jmap:submission", "A1"}}},
          {"username", "ana@quorvel.test"},
          {"apiUrl", b + "/jmap/api"},
          {"downloadUrl", b + "/jmap/download/{accountId}/{blobId}/{name}?accept={type}"},
          {"uploadUrl", b + "/jmap/upload/{accountId}/"},
          {"eventSourceUrl", b + "/jmap/eventsource?types={types}&closeafter={closeafter}&ping={ping}"},
          {"state", "s1"}};
}

// Sessão montada à mão, sem descoberta.
inline SessaoJmap sessao_teste() {
  servidor();
  SessaoJmap s;
  s.usuario = "ana@quorvel.test";
  s.senha = TextoSecreto("s3nha");
  s.id_conta = "A1";
  s.api_url = base() + "/jmap/api";
  s.download_url = base() + "/jmap/download/{accountId}/{blobId}/{name}?accept={type}";
  s.upload_url = base() + "/jmap/upload/{accountId}/";
  s.cliente = cliente_http();
  return s;
}

// Autorização básica de ana@quorvel.test:s3nha.
inline const char* AUT_ANA = "Basic YW5hQHF1b3J2ZWwudGVzdDpzM25oYQ==";

// Resposta JMAP com as respostas de método dadas.
inline RespostaRoteiro metodos(json respostas) { return resposta({{"methodResponses", std::move(respostas)}, {"sessionState", "s1"}}); }

// Rota da API que responde em sequência (uma resposta por pedido à API).
class Roteiro {
 public:
  explicit Roteiro(std::vector<RespostaRoteiro> r) : rs_(std::move(r)) {
    servidor().limpar();
    servidor().rotear([this](const PedidoGravado& p) {
      std::lock_guard<std::mutex> g(m_);
      (void)p;
      if (i_ < rs_.size()) return rs_[i_++];
      return texto(500, "fim do roteiro");
    });
  }
  ~Roteiro() { servidor().rotear([](const PedidoGravado&) { return texto(404, ""); }); }

 private:
  std::mutex m_;
  std::vector<RespostaRoteiro> rs_;
  std::size_t i_ = 0;
};

}  // namespace qv::teste
