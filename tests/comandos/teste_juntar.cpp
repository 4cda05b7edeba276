// Ordem e corte comuns da entrada e da busca unificadas.
#include <gtest/gtest.h>

#include "comandos/caixa_cmds.hpp"

using namespace qv;
using nlohmann::json;

namespace {

std::vector<std::string> ordem(const std::vector<json>& itens) {
  std::vector<std::string> r;
  for (const auto& i : itens) r.push_back(i["id"]);
  return r;
}

TEST(Juntar, EmpatesNaOrdemDasContasSemDataPorUltimo) {
  std::vector<json> itens = {
      {{"id", "a1"}, {"data", "2024-01-01T10:00:00Z"}},
      {{"id", "a2"}},                                   // sem data
      {{"id", "a3"}, {"data", 7}},                      // data que não é texto
      {{"id", "b1"}, {"data", "2024-01-01T10:00:00Z"}},  // empate com a1
      {{"id", "b2"}, {"data", "2024-01-01T10:00:00"}},   // prefixo: menor
      {{"id", "b3"}, {"data", "2024-01-02T00:00:00Z"}},
      {{"id", "c1"}, {"data", ""}},
  };
  EXPECT_EQ(ordem(juntar_por_data(itens, 120)),
            (std::vector<std::string>{"b3", "a1", "b1", "b2", "a2", "a3", "c1"}));
}

TEST(Juntar, CortaNosMaisNovos) {
  // Quatro contas de 40: 160 antes do corte, ficam os 150 mais novos.
  std::vector<json> itens;
  for (int c = 0; c < 4; ++c)
    for (int i = 0; i < 40; ++i) {
      char d[32];
      std::snprintf(d, sizeof d, "2024-01-01T00:%02d:%02dZ", i, c);
      itens.push_back({{"id", std::to_string(c) + "-" + std::to_string(i)}, {"data", d}});
    }
  auto r = juntar_por_data(itens, 150);
  ASSERT_EQ(r.size(), 150u);
  EXPECT_EQ(r.front()["id"], "3-39");
  EXPECT_EQ(r.back()["id"], "2-2");  // os 10 mais velhos (minutos 0 a 2) ficam de fora
  EXPECT_TRUE(juntar_por_data({}, 150).empty());
}

}  // namespace
