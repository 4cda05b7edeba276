/*
 * Compares a message's sender with its display name, the account's own domain and the reply
 * address, and returns ready-made warning sentences. The leitor's JSON is read through tolerant
 * helpers that turn missing or mistyped fields into empty values, so regras can test for emptiness
 * instead of checking shapes. Domain comparison uses two ideas of likeness: equality after folding
 * lookalike letters, and an edit distance of exactly one. The public entry point wraps regras and
 * turns an exception into an empty list.
 */
#include "sanitizar/alertas.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "lib/unicode.hpp"

namespace qv {
namespace {

using nlohmann::json;

std::string texto(const json& obj, const char* chave) {
  if (!obj.is_object()) return {};
  auto it = obj.find(chave);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The pointer refers into obj, so it is valid only while that JSON is alive and unchanged.
const json* primeiro(const json& obj, const char* chave) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(chave);
  if (it == obj.end() || !it->is_array() || it->empty()) return nullptr;
  return &(*it)[0];
}

std::string dominio_de(std::string_view endereco) {
  const auto a = endereco.rfind('@');
  if (a == std::string_view::npos) return {};
  return minusculas(endereco.substr(a + 1));
}

// Without a dot, find returns npos and the whole text is the label.
std::string_view primeiro_rotulo(std::string_view d) { return d.substr(0, d.find('.')); }

std::vector<char32_t> escalares(std::string_view s) {
  std::vector<char32_t> r;
  // proximo_escalar moves i forward itself. Working in scalars makes the edit distance count
  // letters rather than UTF-8 bytes.
  for (std::size_t i = 0; i < s.size();) r.push_back(proximo_escalar(s, i));
  return r;
}

bool iguais_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && minusculas_ascii(a) == minusculas_ascii(b);
}

// Levenshtein distance kept in two rows. Equal texts give false, since only a distance of exactly
// 1 counts: "banca" and "banco" match, while the swapped "banoc" and "banco" are 2 apart.
bool distancia_um(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  const std::size_t n = a.size(), m = b.size();
  // Each missing letter costs one edit, so a length gap above 1 already rules out a match. The
  // subtraction is ordered to avoid unsigned wraparound.
  if ((n > m ? n - m : m - n) > 1) return false;
  std::vector<std::size_t> ant(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) ant[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= m; ++j)
      cur[j] = std::min({ant[j] + 1, cur[j - 1] + 1, ant[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    // After the swap the finished row is in ant, which is why the answer is read from ant[m].
    std::swap(ant, cur);
  }
  return ant[m] == 1;
}

// One pass from left to right that does not look again at replaced text. The search text must not
// be empty, or pos would stop advancing.
std::string trocar_todos(std::string s, std::string_view de, std::string_view para) {
  std::string r;
  std::size_t pos = 0;
  while (true) {
    const auto k = s.find(de, pos);
    if (k == std::string::npos) break;
    r.append(s, pos, k - pos);
    r.append(para);
    pos = k + de.size();
  }
  r.append(s, pos);
  return r;
}

// Palavras do nome separadas por espaço Unicode.
std::vector<std::string> palavras(std::string_view s) {
  std::vector<std::string> r;
  std::string atual;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t ini = i;
    const char32_t c = proximo_escalar(s, i);
    if (e_espaco(c)) {
      // Runs of spaces leave atual empty, so no empty words are produced.
      if (!atual.empty()) r.push_back(std::move(atual));
      atual.clear();
    } else {
      atual.append(s.substr(ini, i - ini));
    }
  }
  if (!atual.empty()) r.push_back(std::move(atual));
  return r;
}

std::string_view aparar_pontuacao(std::string_view w) {
  constexpr std::string_view fora = "<>()\"'[],;";
  while (!w.empty() && fora.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
  while (!w.empty() && fora.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
  return w;
}

bool termina_com(std::string_view s, std::string_view f) {
  // The size test comes first because the subtraction would wrap when f is longer than s.
  return s.size() >= f.size() && s.substr(s.size() - f.size()) == f;
}

}  // namespace

bool dominio_publico(std::string_view dominio) {
  static constexpr std::array<std::string_view, 21> PROVEDORES{
      "gmail", "googlemail", "outlook", "hotmail", "live",  "msn",  "yahoo",
      "ymail", "icloud",     "me",      "mac",     "aol",   "proton", "protonmail",
      "gmx",   "mail",       "zoho",    "uol",     "bol",   "terra", "yandex"};
  const auto ponto = dominio.find('.');
  if (ponto == std::string_view::npos) return false;
  // The comparison is exact and covers only the first label, so "outlook.com.br" matches, and a
  // bare "outlook" has already been turned away for having no dot.
  const std::string_view rotulo = dominio.substr(0, ponto);
  return std::find(PROVEDORES.begin(), PROVEDORES.end(), rotulo) != PROVEDORES.end();
}

std::string normalizar_parecidos(std::string_view texto) {
  // Pairs are folded before single characters: "rnercad0.com" becomes "mercad0.com" here and
  // "mercado.com" in the loop below.
  std::string s = trocar_todos(std::string(texto), "rn", "m");
  s = trocar_todos(std::move(s), "vv", "w");
  s = trocar_todos(std::move(s), "cl", "d");
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '-':
      case '_':
        break;
      case '0': r.push_back('o'); break;
      case '1': r.push_back('l'); break;
      case 'i': r.push_back('l'); break;
      case '3': r.push_back('e'); break;
      case '5': r.push_back('s'); break;
      default: r.push_back(c);
    }
  }
  return r;
}

namespace {

std::vector<std::string> regras(const json& leitura, std::string_view email_conta) {
  std::vector<std::string> alertas;
  const json* de = nullptr;
  const json* resp = nullptr;
  if (leitura.is_object()) {
    if (auto m = leitura.find("m"); m != leitura.end()) de = primeiro(*m, "de");
    resp = primeiro(leitura, "responderPara");
  }
  const std::string endereco = de ? minusculas(aparar(texto(*de, "email"))) : std::string();
  // Without a sender address there is nothing to compare, so no rule runs.
  if (endereco.empty()) return alertas;
  const std::string nome = de ? texto(*de, "nome") : std::string();
  const std::string dom = dominio_de(endereco);
  const std::string dom_conta = dominio_de(email_conta);
  const std::string resposta = resp ? minusculas(aparar(texto(*resp, "email"))) : std::string();
  const std::string dom_resposta = dominio_de(resposta);

  // 1. Nome que mostra outro endereço.
  for (const std::string& p : palavras(nome)) {
    const std::string_view w = aparar_pontuacao(p);
    // A word counts as an address only when it has both '@' and a dot.
    if (w.find('@') == std::string_view::npos || w.find('.') == std::string_view::npos) continue;
    if (iguais_ascii(w, endereco)) continue;
    alertas.push_back("O nome mostra \u201C" + std::string(w) + "\u201D, mas a mensagem veio de " +
                      endereco + ".");
    // One alert is enough for this rule, even if the name shows several addresses.
    break;
  }

  // 2. Letras de outro alfabeto.
  const bool nao_ascii = std::any_of(dom.begin(), dom.end(),
                                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  // "xn--" is the prefix of an internationalised label in its ASCII form; raw non-ASCII bytes are
  // the same case left unencoded.
  if (dom.find("xn--") != std::string::npos || nao_ascii)
    alertas.push_back("O endere\u00E7o " + endereco +
                      " usa letras de outro alfabeto que imitam letras comuns. Confira antes de "
                      "clicar ou responder.");

  // 3. Parecido com o domínio da conta.
  if (!dom.empty() && dom != dom_conta && !dom_conta.empty() &&
      !termina_com(dom, "." + dom_conta) && !dominio_publico(dom_conta)) {
    bool parecido = normalizar_parecidos(dom) == normalizar_parecidos(dom_conta);
    if (!parecido) {
      const std::string_view r1 = primeiro_rotulo(dom), r2 = primeiro_rotulo(dom_conta);
      const auto e2 = escalares(r2);
      // Short labels are often one letter apart by chance, so the label tests need at least 5
      // letters in the account's label. With "empresa.com" as the account, "empresa.net" matches
      // by equal label and "empreza.com" by distance 1.
      if (e2.size() >= 5) {
        parecido = r1 == r2 || normalizar_parecidos(r1) == normalizar_parecidos(r2) ||
                   distancia_um(escalares(r1), e2);
      }
    }
    if (parecido)
      alertas.push_back("O endere\u00E7o " + endereco + " \u00E9 parecido com o da sua conta (" +
                        dom_conta + "), mas n\u00E3o \u00E9 igual.");
  }

  // 4. Resposta para um provedor público.
  if (!resposta.empty() && dom_resposta != dom && dominio_publico(dom_resposta) &&
      !dominio_publico(dom))
    alertas.push_back("Se voc\u00EA responder, a resposta vai para " + resposta +
                      ", um endere\u00E7o diferente de quem enviou.");

  // Each of the four rules adds at most one sentence, so only the fourth can be cut, when all of
  // them apply.
  if (alertas.size() > 3) alertas.resize(3);
  return alertas;
}

}  // namespace

std::vector<std::string> alertas_remetente(const json& leitura, std::string_view email_conta) {
  try {
    return regras(leitura, email_conta);
  } catch (...) {
    return {};  // sem memória: nenhum alerta em vez de falhar a leitura
  }
}

}  // namespace qv
