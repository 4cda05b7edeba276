// Divisor do fluxo de eventos do push: tabela de pedaços -> avisos.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/eventos_push.hpp"

namespace {

struct Caso {
  const char* nome;
  std::vector<std::string> pedacos;
  std::vector<unsigned> avisos;  // por pedaço
};

class Divisor : public ::testing::TestWithParam<Caso> {};

TEST_P(Divisor, AvisosPorPedaco) {
  qv::DivisorEventos d;
  const auto& c = GetParam();
  ASSERT_EQ(c.pedacos.size(), c.avisos.size());
  for (std::size_t i = 0; i < c.pedacos.size(); ++i) EXPECT_EQ(d.alimentar(c.pedacos[i]), c.avisos[i]) << "pedaço " << i;
}

const std::string kEstado = "event: state\ndata: {}\n\n";

INSTANTIATE_TEST_SUITE_P(
    Tabela, Divisor,
    ::testing::Values(
        Caso{"simples", {kEstado}, {1}},
        Caso{"sem_espaco", {"event:state\n\n"}, {0}},
        Caso{"maiuscula", {"Event: state\n\n"}, {0}},
        Caso{"brancos_em_volta", {"  event: state \t\n\n"}, {1}},
        Caso{"ping_e_dados", {"event: ping\ndata: {\"interval\":60}\n\n", "id: 1\ndata: event: state\n\n"}, {0, 0}},
        Caso{"duas_linhas_um_evento", {"event: state\nevent: state\n\n"}, {1}},
        Caso{"tres_eventos_um_pedaco", {kEstado + kEstado + kEstado}, {3}},
        Caso{"evento_partido", {"event: st", "ate\n", "\n"}, {0, 0, 1}},
        Caso{"crlf", {"event: state\r\ndata: x\r\n\r\n"}, {1}},
        // CRLF partido entre pedaços: um só fim de linha.
        Caso{"crlf_partido", {"event: state\r\n\r", "\n"}, {0, 1}},
        Caso{"crlf_partido_no_meio", {"event: state\r", "\n\r\n"}, {0, 1}},
        // CR solto fica no texto: a linha já não é "event: state".
        Caso{"cr_solto", {"event: state\r", "x\n\n"}, {0, 0}},
        Caso{"multibyte_partido", {"data: \xc3", "\xa9\nevent: state\n\n"}, {0, 1}},
        Caso{"vazio", {"", "\n\n", ""}, {0, 0, 0}}),
    [](const auto& i) { return std::string(i.param.nome); });

TEST(DivisorLimite, EventosCompletosSaemAntesDeEsvaziar) {
  qv::DivisorEventos d;
  std::string lixo(qv::LIMITE_BUFFER_EVENTOS + 1, 'x');
  // Um evento completo no mesmo pedaço que passa do limite ainda conta.
  EXPECT_EQ(d.alimentar(kEstado + lixo), 1u);
  EXPECT_EQ(d.tamanho(), 0u);
  // O fluxo segue depois do esvaziamento.
  EXPECT_EQ(d.alimentar(kEstado), 1u);
}

TEST(DivisorLimite, SemLinhaEmBrancoPassaDoLimiteEEsvazia) {
  qv::DivisorEventos d;
  EXPECT_EQ(d.alimentar(std::string(qv::LIMITE_BUFFER_EVENTOS, 'a')), 0u);
  EXPECT_EQ(d.tamanho(), qv::LIMITE_BUFFER_EVENTOS);
  // O começo de um evento que passa do limite é jogado fora com o resto.
  EXPECT_EQ(d.alimentar("event: state\n"), 0u);
  EXPECT_EQ(d.tamanho(), 0u);
  EXPECT_EQ(d.alimentar("\n"), 0u);
  EXPECT_EQ(d.alimentar(kEstado), 1u);
}

}  // namespace
