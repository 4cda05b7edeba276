// Sugestões de contato a partir dos resumos em cache.
#include <algorithm>
#include <unordered_map>

#include "cache/cache.hpp"
#include "comandos/caixa_cmds.hpp"
#include "lib/unicode.hpp"

namespace qv {

using nlohmann::json;

namespace {

constexpr std::size_t MAX_TERMO = 100;
constexpr std::size_t MAX_SUGESTOES = 8;

std::string texto_de(const json& o, const char* chave) {
  auto it = o.find(chave);
  if (it == o.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A consulta olha o texto JSON da linha: o termo vai na forma escrita do JSON (aspas, barra
// invertida e controles escapados) e depois com o escape do LIKE.
// Minúsculas com atalho para o texto só ASCII (o caso comum dos endereços).
std::string baixa(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return minusculas(s);
  return minusculas_ascii(s);
}

std::string padrao_like(const std::string& termo) {
  std::string em_json = json(termo).dump(-1, ' ', false, json::error_handler_t::replace);
  em_json = em_json.substr(1, em_json.size() - 2);
  std::string p = "%";
  for (char c : em_json) {
    if (c == '\\' || c == '%' || c == '_') p += '\\';
    p += c;
  }
  return p + "%";
}

// Tabela de contagem na ordem em que os endereços aparecem.
struct Contagem {
  std::vector<ContatoContado> lista;
  std::unordered_map<std::string, std::size_t> pos;

  void contar(const json& contatos, const std::string& termo) {
    if (!contatos.is_array()) return;
    for (const auto& c : contatos) {
      if (!c.is_object()) continue;
      std::string email = baixa(texto_de(c, "email"));
      std::string nome = texto_de(c, "nome");
      if (email.empty()) continue;
      if (email.find(termo) == std::string::npos && baixa(nome).find(termo) == std::string::npos) continue;
      auto [it, novo] = pos.try_emplace(email, lista.size());
      if (novo) lista.push_back({email, nome, 0});
      auto& e = lista[it->second];
      e.usos++;
      if (e.nome.empty()) e.nome = nome;
    }
  }
};

}  // namespace

Resultado<json> cmd_contatos(Estado& e, const std::string& busca) {
  return e.cache.com([&](ConexaoCache& cache) -> Resultado<json> {
    std::string termo = minusculas(aparar(cortar_escalares(busca, MAX_TERMO)));
    if (contar_escalares(termo) < 2) return json::array();
    auto linhas = cache_buscar_contatos(cache, padrao_like(termo));
    if (!linhas) return std::move(linhas).erro();
    Contagem t;
    for (const auto& texto : *linhas) {
      auto r = json::parse(texto, nullptr, false);
      if (r.is_discarded() || !r.is_object()) continue;
      for (const char* chave : {"de", "para"}) {
        auto it = r.find(chave);
        if (it != r.end()) t.contar(*it, termo);
      }
    }
    std::stable_sort(t.lista.begin(), t.lista.end(),
                     [](const ContatoContado& a, const ContatoContado& b) { return a.usos > b.usos; });
    return json_contatos_sugeridos(t.lista, MAX_SUGESTOES);
  });
}

}  // namespace qv
