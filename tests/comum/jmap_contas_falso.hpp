// Servidor JMAP falso para entrar na caixa e remover contas: descoberta (401/402/sem caixa/sem a
// capacidade de senhas de app), x:AppPassword/set (create/destroy, com notCreated, resposta
// faltando) e Identity/get (com uma trava para a corrida).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "comum/ambiente_teste.hpp"
#include "comum/base64_teste.hpp"
#include "comum/servidor_https.hpp"
#include "lib/ambiente.hpp"

namespace qv::teste {

// "Basic " + base64 de usuario:senha.
inline std::string basica(const std::string& u, const std::string& s) { return "Basic " + base64_teste(u + ":" + s, false); }

class JmapContasFalso {
 public:
  std::mutex m;
  // Descoberta com a senha digitada / com a senha de app: status (200 = sessão).
  unsigned status_sessao = 200;
  unsigned status_sessao_app = 200;
  // Status dos pedidos à API (200 = responde os métodos).
  unsigned status_api = 200;
  bool sem_caixa = false;
  bool sem_capacidade = false;
  // Resposta da criação: "ok", "notCreated", "sem_resposta", "id_vazio".
  std::string criacao = "ok";
  std::string segredo_app = "segredo-app-1";
  nlohmann::json identidades = nlohmann::json::array();
  bool identidade_falha = false;
  // Roda antes de responder Identity/get (no thread do servidor).
  std::function<void()> durante_identidade;
  // Roda antes de responder um destroy (no thread do servidor).
  std::function<void()> durante_destruicao;
  // Registros.
  std::vector<std::string> criacoes;  // descrições
  std::vector<std::pair<std::string, std::string>> destruicoes;  // (id, autorização)
  int chamadas_api = 0;

  ServidorHttps& srv() { return srv_; }

  JmapContasFalso() : srv_("mail.quorvel.test") {
    srv_.rotear([this](const PedidoGravado& p) { return responder(p); });
  }
  // Aponta o ambiente do processo para este servidor.
  void apontar(Prazos pz = {}) {
    Ambiente a = ambiente_teste(pz);
    a.servidor_jmap = srv_.base();
    definir_ambiente(a);
  }
  unsigned pedidos() { return static_cast<unsigned>(srv_.pedidos().size()); }

 private:
  static RespostaRoteiro js(const nlohmann::json& j, unsigned st = 200) {
    RespostaRoteiro r;
    r.status = st;
    r.cabecalhos["Content-Type"] = "application/json";
    r.corpo = j.dump();
    return r;
  }
  RespostaRoteiro responder(const PedidoGravado& p) {
    using nlohmann::json;
    std::unique_lock<std::mutex> g(m);
    auto aut = p.cabecalhos.count("authorization") ? p.cabecalhos.at("authorization") : "";
    bool com_app = aut == basica(usuario_atual(), segredo_app);
    if (p.alvo == "/jmap/session") {
      unsigned st = com_app ? status_sessao_app : status_sessao;
      if (st != 200) return js(json::object(), st);
      json caps = {{"urn:ietf:params:jmap:core", json::object()}, {"urn:ietf:params:jmap:mail", json::object()}};
      if (!sem_capacidade) caps["urn:stalwart:jmap"] = json::object();
      json pa = json::object();
      if (!sem_caixa) pa["urn:ietf:params:jmap:mail"] = "A1";
      return js({{"capabilities", caps},
                 {"accounts", {{"A1", json::object()}}},
                 {"primaryAccounts", pa},
                 {"apiUrl", srv_.base() + "/jmap/api"},
                 {"downloadUrl", srv_.base() + "/jmap/download/{accountId}/{blobId}/{name}?accept={type}"},
                 {"uploadUrl", srv_.base() + "/jmap/upload/{accountId}/"},
                 {"state", "s1"}});
    }
    if (p.alvo != "/jmap/api") return js(json::object(), 404);
    ++chamadas_api;
    if (status_api != 200) return js(json::object(), status_api);
    auto corpo = json::parse(p.corpo, nullptr, false);
    auto chamada = corpo["methodCalls"][0];
    std::string metodo = chamada[0];
    json args = chamada[1];
    std::string id = chamada[2];
    json resp = json::array();
    if (metodo == "x:AppPassword/set" && args.contains("create")) {
      criacoes.push_back(args["create"]["a"]["description"]);
      if (criacao == "ok")
        resp.push_back({metodo, {{"accountId", "A1"}, {"created", {{"a", {{"id", "ap-1"}, {"secret", segredo_app}}}}}}, id});
      else if (criacao == "id_vazio")
        resp.push_back({metodo, {{"accountId", "A1"}, {"created", {{"a", {{"id", ""}, {"secret", segredo_app}}}}}}, id});
      else if (criacao == "notCreated")
        resp.push_back({metodo, {{"accountId", "A1"}, {"notCreated", {{"a", {{"type", "forbidden"}}}}}}, id});
    } else if (metodo == "x:AppPassword/set" && args.contains("destroy")) {
      for (const auto& d : args["destroy"]) destruicoes.emplace_back(d.get<std::string>(), aut);
      if (auto f = durante_destruicao) {
        g.unlock();
        f();
        g.lock();
      }
      resp.push_back({metodo, {{"accountId", "A1"}, {"destroyed", args["destroy"]}}, id});
    } else if (metodo == "Identity/get") {
      auto f = durante_identidade;
      g.unlock();
      if (f) f();
      g.lock();
      if (identidade_falha) return js(json::object(), 500);
      resp.push_back({metodo, {{"accountId", "A1"}, {"list", identidades}}, id});
    }
    return js({{"methodResponses", resp}, {"sessionState", "s1"}});
  }
 public:
  // Usuário das contas deste servidor nos testes.
  static std::string& usuario_atual() {
    static std::string u = "ana@quorvel.test";
    return u;
  }

 private:
  ServidorHttps srv_;
};

}  // namespace qv::teste
