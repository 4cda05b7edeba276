// Senha de app deste computador e o nome da identidade da caixa.
#include <algorithm>

#include <openssl/crypto.h>

#include "jmap/interno.hpp"
#include "jmap/jmap.hpp"
#include "lib/unicode.hpp"

// Falso positivo do g++ 12 com o alocador de quadros das corrotinas do asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv {

using nlohmann::json;

namespace {

Erro nao_liberou() { return Erro::msg("O servidor de e-mail não liberou o acesso deste computador."); }

bool iguais_sem_caixa_ascii(std::string_view a, std::string_view b) {
  // The cheap length test comes first, so texts of different sizes are not converted.
  return a.size() == b.size() && minusculas_ascii(a) == minusculas_ascii(b);
}

// Zera todo membro "secret" da árvore (o segredo não fica nas cópias da resposta).
void zerar_segredos(json& j) {
  if (j.is_array()) {
    for (auto& v : j) zerar_segredos(v);
  } else if (j.is_object()) {
    for (auto& [k, v] : j.items()) {
      if (k == "secret" && v.is_string()) {
        auto& s = v.get_ref<std::string&>();
        // Clears the full capacity, which also covers bytes left past the current length, and must
        // come before clear(), which resets only the length. OPENSSL_cleanse is used because the
        // compiler may drop a plain fill of memory that is not read again.
        OPENSSL_cleanse(s.data(), s.capacity());
        s.clear();
      } else {
        // A "secret" that is not text is searched like any other member.
        zerar_segredos(v);
      }
    }
  }
}

}  // namespace

bool tem_senha_de_app(const SessaoJmap& s) {
  // The capability looked for is the last entry of USO_SENHA_APP, so that list must not be empty
  // and its order matters.
  const auto& cap = USO_SENHA_APP.back();
  return std::find(s.capacidades.begin(), s.capacidades.end(), cap) != s.capacidades.end();
}

Tarefa<Resultado<SenhaDeApp>> criar_senha_de_app(const SessaoJmap& s, std::string descricao) {
  // "a" is the key of this creation, and the reply is searched for the same key under "created".
  json criar = {{"a", {{"description", cortar_escalares(descricao, 80)}, {"permissions", {{"@type", "Inherit"}}}}}};
  json args = {{"accountId", s.id_conta}, {"create", std::move(criar)}};
  json chamadas = json::array({json::array({"x:AppPassword/set", std::move(args), "c"})});
  auto r = co_await chamar_jmap(s, std::move(chamadas), USO_SENHA_APP);
  if (!r.ok()) co_return std::move(r).erro();
  auto c = resposta_jmap(*r, "x:AppPassword/set", "c");
  if (!c.ok()) co_return std::move(c).erro();
  // Starts as a failure and is replaced only when both the id and the secret arrive as non-empty
  // text, so a partial reply is never taken as success.
  Resultado<SenhaDeApp> res = nao_liberou();
  auto criado = c->is_object() ? c->find("created") : c->end();
  if (c->is_object() && criado != c->end() && criado->is_object()) {
    auto a = criado->find("a");
    if (a != criado->end() && a->is_object()) {
      auto id = a->find("id");
      auto sec = a->find("secret");
      if (id != a->end() && id->is_string() && sec != a->end() && sec->is_string() &&
          !id->get_ref<const std::string&>().empty() && !sec->get_ref<const std::string&>().empty()) {
        // The secret is copied out here, before the wiping below empties the text it is read from.
        res = SenhaDeApp{id->get<std::string>(), TextoSecreto(sec->get_ref<const std::string&>())};
      }
    }
  }
  // c is a separate copy of the arguments, so it and the replies still held in r are wiped one by
  // one.
  zerar_segredos(*c);
  for (auto& resp : *r) zerar_segredos(resp.argumentos);
  co_return res;
}

// Gives no error: a failed request, an odd reply or an identity without a name all fall back to
// the address received.
Tarefa<std::string> nome_da_identidade(const SessaoJmap& s, std::string email) {
  json chamadas = json::array({json::array({"Identity/get", {{"accountId", s.id_conta}}, "i"})});
  auto r = co_await chamar_jmap(s, std::move(chamadas), USO_JMAP);
  if (!r.ok()) co_return email;
  auto i = resposta_jmap(*r, "Identity/get", "i");
  if (!i.ok() || !i->is_object()) co_return email;
  auto lista = i->find("list");
  if (lista == i->end() || !lista->is_array()) co_return email;
  for (const auto& ident : *lista) {
    if (!ident.is_object()) continue;
    auto e = ident.find("email");
    if (e == ident.end() || !e->is_string() || !iguais_sem_caixa_ascii(e->get_ref<const std::string&>(), email))
      continue;
    auto n = ident.find("name");
    if (n != ident.end() && n->is_string() && !n->get_ref<const std::string&>().empty())
      co_return utf8_valido(n->get_ref<const std::string&>());
    // The first identity with this address settles the search, even if its name is empty.
    break;
  }
  co_return email;
}

}  // namespace qv
