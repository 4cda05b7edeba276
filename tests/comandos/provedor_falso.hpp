// Servidor JMAP falso do provedor para os comandos: caixas e e-mails em memória, respostas
// com os campos que um servidor de verdade manda (RFC 8620/8621), e os pedidos gravados.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "jmap/falso.hpp"
#include "lib/estado.hpp"

namespace qv::teste {

// Answers JMAP calls from mailboxes and e-mails held in memory, so commands can be tested without
// a real provider. While an object lives, requests reach it through the route set on the shared
// servidor(), and its destructor swaps that route for a plain 404. A test fills in mailboxes,
// e-mails and refusals, runs a command, then checks the recorded requests or the e-mail left
// behind. atender splits a request into its method calls and passes queries to consultar and
// changes to definir. One mutex guards the data for both the test side and the request side.
class ProvedorFalso {
 public:
  ProvedorFalso() {
    servidor().limpar();
    servidor().rotear([this](const PedidoGravado& p) { return atender(p); });
  }
  // The route holds a pointer to this object, so it has to be replaced before the object goes
  // away. The replacement touches no member.
  ~ProvedorFalso() { servidor().rotear([](const PedidoGravado&) { return texto(404, ""); }); }

  // papel is json and not a string so that a mailbox without a role can send null, as "Projetos"
  // does in the tests.
  void caixa(const std::string& id, const std::string& nome, json papel, int nao_lidas = 0, int total = 0) {
    std::lock_guard<std::mutex> g(m_);
    caixas_.push_back({{"id", id}, {"name", nome}, {"role", std::move(papel)}, {"sortOrder", 0},
                       {"unreadThreads", nao_lidas}, {"totalThreads", total}});
  }
  // receivedAt vazio = sem data.
  void email(const std::string& id, const std::string& caixa, const std::string& assunto,
             const std::string& recebido) {
    std::lock_guard<std::mutex> g(m_);
    json e = {{"id", id}, {"threadId", "T" + id}, {"mailboxIds", {{caixa, true}}}, {"keywords", json::object()},
              {"from", json::array({{{"name", "Quem"}, {"email", "quem@quorvel.test"}}})},
              {"to", json::array({{{"name", nullptr}, {"email", "ana@quorvel.test"}}})},
              {"subject", assunto}, {"preview", ""}, {"hasAttachment", false}};
    if (!recebido.empty()) e["receivedAt"] = recebido;
    emails_.push_back(std::move(e));
  }
  // Recusa por id no Email/set (tipo do SetError).
  void recusar(const std::string& id, const std::string& tipo) {
    std::lock_guard<std::mutex> g(m_);
    recusas_[id] = tipo;
  }
  // Corpos dos pedidos à API, na ordem.
  std::vector<json> chamadas() const {
    std::vector<json> r;
    // Requests to other paths are skipped. Parsing runs without exceptions, so a body that is not
    // JSON gives a discarded value in its place.
    for (const auto& p : servidor().pedidos())
      if (p.alvo == "/jmap/api") r.push_back(json::parse(p.corpo, nullptr, false));
    return r;
  }
  // Returns a copy made under the lock, or JSON null when the id is absent, which is how a test
  // sees that a destroy took effect.
  json email_por_id(const std::string& id) {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& e : emails_)
      if (e["id"] == id) return e;
    return nullptr;
  }

  // Conta "quorvel" com a sessão já no cache (sem cofre nem descoberta).
  static void preparar_sessao(Estado& e, const std::string& id) {
    auto s = sessao_teste();
    // The coroutine takes id and s by value, so its frame owns them, while e is a reference and
    // must outlive the task.
    rodar([](Estado& e, std::string id, SessaoJmap s) -> Tarefa<void> {
      co_await guardar_sessao_jmap(e, id, std::move(s));
    }(e, id, std::move(s)));
  }

 private:
  RespostaRoteiro atender(const PedidoGravado& p) {
    if (p.alvo != "/jmap/api" || p.metodo != "POST") return texto(404, "");
    auto pedido = json::parse(p.corpo, nullptr, false);
    if (pedido.is_discarded()) return texto(400, "");
    // Held for the whole request. consultar and definir run under it and must not call the public
    // methods that lock m_ again, because std::mutex is not recursive.
    std::lock_guard<std::mutex> g(m_);
    json respostas = json::array();
    // Keeps each result under its call id so that a later call in the same request can refer back
    // to it.
    std::map<std::string, json> por_id;
    for (const auto& c : pedido["methodCalls"]) {
      std::string nome = c[0];
      json a = c[1];
      std::string id = c[2];
      json r;
      if (nome == "Mailbox/get") {
        r = {{"accountId", "A1"}, {"state", "m1"}, {"list", caixas_}, {"notFound", json::array()}};
      } else if (nome == "Email/query") {
        r = consultar(a);
      } else if (nome == "Email/get") {
        json ids = a.value("ids", json::array());
        // A "#ids" argument takes the ids found by an earlier call. If Email/query ran as "q",
        // then {"#ids":{"resultOf":"q"}} reads por_id["q"]["ids"]. The path in the reference is
        // not looked at.
        if (a.contains("#ids")) ids = por_id[a["#ids"]["resultOf"].get<std::string>()]["ids"];
        json lista = json::array();
        // The outer loop follows the requested ids, so the list keeps their order. An unknown id
        // is left out and notFound stays empty.
        for (const auto& i : ids)
          for (const auto& e : emails_)
            if (e["id"] == i) lista.push_back(e);
        r = {{"accountId", "A1"}, {"state", "e1"}, {"list", lista}, {"notFound", json::array()}};
      } else if (nome == "Email/set") {
        r = definir(a);
      } else {
        respostas.push_back(json::array({"error", {{"type", "unknownMethod"}}, id}));
        continue;
      }
      por_id[id] = r;
      respostas.push_back(json::array({nome, r, id}));
    }
    return metodos(respostas);
  }

  json consultar(const json& a) {
    // a is const, so indexing cannot create the key: the caller has to send a filter, even an
    // empty object.
    const json& f = a["filter"];
    std::vector<json> achados;
    for (const auto& e : emails_) {
      if (f.contains("inMailbox") && !e["mailboxIds"].contains(f["inMailbox"].get<std::string>())) continue;
      if (f.contains("text") && e["subject"].get<std::string>().find(f["text"].get<std::string>()) == std::string::npos)
        continue;
      achados.push_back(e);
    }
    // Newest first. Comparing text works because the dates share one UTC format, a missing date
    // counts as empty and goes last, and ties keep the order of insertion.
    std::stable_sort(achados.begin(), achados.end(), [](const json& x, const json& y) {
      return x.value("receivedAt", std::string()) > y.value("receivedAt", std::string());
    });
    // A missing limit becomes 0 and gives an empty page. With 3 matches, position 50 also gives no
    // ids, but total is still 3.
    std::size_t pos = a.value("position", 0u), lim = a.value("limit", 0u);
    json ids = json::array();
    for (std::size_t i = pos; i < achados.size() && i < pos + lim; ++i) ids.push_back(achados[i]["id"]);
    return {{"accountId", "A1"}, {"queryState", "q1"}, {"canCalculateChanges", false}, {"position", pos},
            {"ids", ids}, {"total", achados.size()}};
  }

  json definir(const json& a) {
    // The result members start as null and turn into an object or array on first write, so an
    // untouched one goes out as null.
    json r = {{"accountId", "A1"}, {"oldState", "e1"}, {"newState", "e2"}, {"created", nullptr},
              {"updated", nullptr}, {"destroyed", nullptr}, {"notCreated", nullptr}, {"notUpdated", nullptr},
              {"notDestroyed", nullptr}};
    auto existe = [&](const std::string& id) {
      return std::any_of(emails_.begin(), emails_.end(), [&](const json& e) { return e["id"] == id; });
    };
    if (a.contains("update")) {
      for (const auto& [id, patch] : a["update"].items()) {
        // A refusal is tested before existence, so a refused id gets its configured type even if
        // no such e-mail was added.
        if (recusas_.count(id)) r["notUpdated"][id] = {{"type", recusas_[id]}};
        else if (!existe(id)) r["notUpdated"][id] = {{"type", "notFound"}};
        else {
          for (auto& e : emails_)
            if (e["id"] == id)
              for (const auto& [k, v] : patch.items()) {
                // mailboxIds is replaced whole, while a keyword is patched alone: "keywords/$seen"
                // loses its 9-character prefix and sets "$seen", or erases it when the value is
                // null. Other keys change nothing, yet the id is still reported as updated.
                if (k == "mailboxIds") e["mailboxIds"] = v;
                else if (k.rfind("keywords/", 0) == 0) {
                  if (v.is_null()) e["keywords"].erase(k.substr(9));
                  else e["keywords"][k.substr(9)] = v;
                }
              }
          r["updated"][id] = nullptr;
        }
      }
    }
    if (a.contains("destroy")) {
      // Ids are handled one by one, so an id given twice is destroyed the first time and notFound
      // the second.
      for (const auto& id : a["destroy"]) {
        std::string s = id;
        if (recusas_.count(s)) r["notDestroyed"][s] = {{"type", recusas_[s]}};
        else if (!existe(s)) r["notDestroyed"][s] = {{"type", "notFound"}};
        else {
          emails_.erase(std::remove_if(emails_.begin(), emails_.end(), [&](const json& e) { return e["id"] == s; }),
                        emails_.end());
          r["destroyed"].push_back(s);
        }
      }
    }
    return r;
  }

  std::mutex m_;
  json caixas_ = json::array();
  std::vector<json> emails_;
  std::map<std::string, std::string> recusas_;
};

}  // namespace qv::teste
