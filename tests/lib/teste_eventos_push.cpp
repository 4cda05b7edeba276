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

// Os mesmos bytes dão os mesmos avisos em qualquer corte: inteiro, em dois em cada posição e byte
// a byte.
unsigned avisos_em_pedacos(const std::string& s, const std::vector<std::size_t>& cortes) {
  qv::DivisorEventos d;
  unsigned n = 0;
  std::size_t ini = 0;
  for (std::size_t c : cortes) {
    n += d.alimentar(std::string_view(s).substr(ini, c - ini));
    ini = c;
  }
  return n + d.alimentar(std::string_view(s).substr(ini));
}

TEST(DivisorCortes, MesmosAvisosEmQualquerCorte) {
  const struct {
    std::string fluxo;
    unsigned avisos;
  } casos[] = {
      // Espaço não ASCII (NBSP, U+3000) depois de "event: state": aparado, conta.
      {"event: state\xC2\xA0\n\n" "event: state\xE3\x80\x80\r\n\r\n", 2},
      // Espaço não ASCII antes, e dados com caractere de 4 bytes.
      {"\xE2\x80\x83" "event: state\ndata: \xF0\x9F\x93\xA8\n\n", 1},
      // Bytes inválidos no meio (solto, de continuação, forma de 5 bytes, sequência cortada).
      {"data: \xFF\x80\xFA\x82\x82\x82\x80\xE2\x82\n\nevent: state\n\nevent: state\xE2\x82\n\n", 1},
      // CR solto antes de um caractere multibyte: a linha não é "event: state".
      {"event: state\r\xC3\xA9\n\nevent: ping\r\n\r\nevent: state\r\n\r\n", 1},
  };
  for (const auto& c : casos) {
    const std::string& s = c.fluxo;
    EXPECT_EQ(avisos_em_pedacos(s, {}), c.avisos) << s;
    for (std::size_t i = 0; i <= s.size(); ++i) EXPECT_EQ(avisos_em_pedacos(s, {i}), c.avisos) << s << " corte " << i;
    std::vector<std::size_t> todos;
    for (std::size_t i = 1; i < s.size(); ++i) todos.push_back(i);
    EXPECT_EQ(avisos_em_pedacos(s, todos), c.avisos) << s << " byte a byte";
    // Pedaços vazios no meio não mudam nada.
    std::vector<std::size_t> com_vazios;
    for (std::size_t i = 1; i < s.size(); ++i) com_vazios.insert(com_vazios.end(), {i, i});
    EXPECT_EQ(avisos_em_pedacos(s, com_vazios), c.avisos) << s << " com vazios";
  }
}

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
