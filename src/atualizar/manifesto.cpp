// Manifesto do ponto de atualização e a ordem das versões.
#include "atualizar/atualizar.hpp"

namespace qv {

using nlohmann::json;

namespace {

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty string gives one empty piece,
// so the result has at least one element. The views point into the caller's text, which must
// outlive them.
std::vector<std::string_view> partes(std::string_view s) {
  std::vector<std::string_view> r;
  while (true) {
    auto p = s.find('.');
    r.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return r;
}

bool numerico(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Identificadores numéricos comparados como números (sem estouro: pelo tamanho, depois o texto).
std::strong_ordering comparar_identificador(std::string_view a, std::string_view b) {
  // An empty identifier is not numeric, so it falls through to the text rules below.
  bool na = numerico(a), nb = numerico(b);
  if (na && nb) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // With leading zeros gone, more digits means a larger number: "10" beats "9" by length alone.
    // At equal length, text order and numeric order agree, and "007" equals "7".
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below a textual one, so "1" comes before "beta".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::optional<std::string> texto(const json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::strong_ordering comparar_versoes(const VersaoSemantica& a, const VersaoSemantica& b) {
  if (auto c = a.maior <=> b.maior; c != 0) return c;
  if (auto c = a.menor <=> b.menor; c != 0) return c;
  if (auto c = a.correcao <=> b.correcao; c != 0) return c;
  // With equal numbers, the version without a pre-release wins: 1.2.0 is above 1.2.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  auto pa = partes(a.pre), pb = partes(b.pre);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i)
    if (auto c = comparar_identificador(pa[i], pb[i]); c != 0) return c;
  // When the shared identifiers tie, the longer list ranks higher: "rc" is below "rc.1".
  return pa.size() <=> pb.size();
}

json Lancamento::para_json() const {
  return {{"versao", versao}, {"nota", nota}, {"url", url}, {"assinatura", assinatura}};
}

Resultado<Lancamento> Lancamento::de_json(const json& j) {
  if (!j.is_object()) return Erro::msg("Descritor de atualização inválido.");
  Lancamento l;
  auto v = texto(j, "versao"), n = texto(j, "nota"), u = texto(j, "url"), a = texto(j, "assinatura");
  // One missing or non-string field rejects the whole descriptor, so no half-filled Lancamento
  // comes out.
  if (!v || !n || !u || !a) return Erro::msg("Descritor de atualização inválido.");
  l.versao = *v;
  l.nota = *n;
  l.url = *u;
  l.assinatura = *a;
  return l;
}

Resultado<std::optional<Lancamento>> ler_manifesto(std::string_view corpo, const VersaoSemantica& atual,
                                                   std::string_view plataforma) {
  const Erro ruim = Erro::msg("Manifesto de atualização inválido.");
  // With exceptions turned off, malformed text comes back as a discarded value, tested on the next
  // line.
  json m = json::parse(corpo, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return ruim;
  auto versao = texto(m, "version");
  if (!versao) return ruim;
  auto v = ler_versao(*versao);
  if (!v) return ruim;

  Lancamento l;
  l.versao = *versao;
  l.nota = texto(m, "notes").value_or("");
  std::optional<std::string> url, assinatura;
  if (auto ps = m.find("platforms"); ps != m.end() && ps->is_object()) {
    if (auto p = ps->find(std::string(plataforma)); p != ps->end() && p->is_object()) {
      url = texto(*p, "url");
      assinatura = texto(*p, "signature");
    }
  }
  // The platform entry counts only when it has both fields. With just one, both are read again
  // from the root, so a URL is not paired with a signature from another level.
  if (!url || !assinatura) {
    url = texto(m, "url");
    assinatura = texto(m, "signature");
  }
  if (!url || !assinatura || url->empty() || assinatura->empty()) return ruim;
  l.url = *url;
  l.assinatura = *assinatura;
  // An empty optional is a success meaning there is nothing newer, as when 1.4.0 is offered to
  // 1.4.0. The checks above come first, so a broken manifest is an error even then.
  if (comparar_versoes(*v, atual) != std::strong_ordering::greater) return std::optional<Lancamento>();
  return std::optional<Lancamento>(std::move(l));
}

}  // namespace qv
