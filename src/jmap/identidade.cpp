// Nome da identidade JMAP da caixa (Identity/get e Identity/set).
#include "jmap/jmap.hpp"
#include "lib/unicode.hpp"

namespace qv {

namespace {

using nlohmann::json;

// Compares byte by byte and folds only A to Z, so "ANA" equals "ana" while accented letters must
// match exactly.
bool igual_ascii_sem_caixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto f = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (f(a[i]) != f(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string nome_de_identidade(std::string_view guardado) {
  std::string r;
  // The loop has no step of its own: proximo_escalar moves i past the character it reads, and ini
  // keeps where that character began.
  for (std::size_t i = 0; i < guardado.size();) {
    std::size_t ini = i;
    char32_t c = proximo_escalar(guardado, i);
    // Dropped characters leave no space behind: a line break between "A" and "B" gives "AB", and a
    // name made only of such characters becomes empty.
    if (c == U'"' || c == U'<' || c == U'>' || c < 0x20 || (c >= 0x7f && c <= 0x9f)) continue;
    // Copies the original bytes of the character instead of encoding it again.
    r.append(guardado.substr(ini, i - ini));
  }
  return r;
}

Tarefa<Vazio> definir_nome_jmap(const SessaoJmap& s, std::string guardado) {
  std::string nome = nome_de_identidade(guardado);
  json pedir = json::array({json::array({"Identity/get", {{"accountId", s.id_conta}}, "i"})});
  auto r1 = co_await chamar_jmap(s, std::move(pedir), USO_JMAP);
  if (!r1) co_return std::move(r1).erro();
  auto resp = resposta_jmap(*r1, "Identity/get", "i");
  if (!resp) co_return Erro::msg("Resposta inesperada do servidor.");
  const json& i = *resp;
  std::optional<std::string> id;
  // A reply without a usable list is not an error; it leaves id empty and leads to a creation
  // below.
  if (i.is_object() && i.contains("list") && i["list"].is_array()) {
    for (const auto& x : i["list"]) {
      if (!x.is_object() || !x.contains("email") || !x["email"].is_string()) continue;
      if (!igual_ascii_sem_caixa(x["email"].get_ref<const std::string&>(), s.usuario)) continue;
      if (x.contains("id") && x["id"].is_string()) id = x["id"].get<std::string>();
      // The first identity with the session's address decides, and later ones with the same
      // address are not looked at.
      break;
    }
  }
  json args = {{"accountId", s.id_conta}};
  // The update names only the identity found and changes just its name; "n" is the key of the
  // creation, used when no id was obtained.
  if (id) args["update"] = {{*id, {{"name", nome}}}};
  else args["create"] = {{"n", {{"email", s.usuario}, {"name", nome}}}};
  json trocar = json::array({json::array({"Identity/set", std::move(args), "s"})});
  auto r2 = co_await chamar_jmap(s, std::move(trocar), USO_JMAP);
  if (!r2) co_return std::move(r2).erro();
  co_return Vazio{};
}

}  // namespace qv
