// Tarefas de fundo: param na saída, em qualquer espera, e nada novo começa depois.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "comum/ambiente_teste.hpp"
#include "fundo/fundo.hpp"

using namespace qv;
using namespace std::chrono_literals;

namespace {

bool esperar_vivas(std::size_t n) {
  auto fim = std::chrono::steady_clock::now() + 5s;
  while (tarefas_de_fundo_vivas() != n && std::chrono::steady_clock::now() < fim) std::this_thread::sleep_for(10ms);
  return tarefas_de_fundo_vivas() == n;
}

TEST(TarefasDeFundo, PararCancelaAsEsperasELancarDepoisNaoFazNada) {
  definir_ambiente(teste::ambiente_teste());  // prazos padrão: 8 s, 60 s
  auto e = std::make_shared<Estado>();
  iniciar_tarefas_de_fundo(e);
  // Uma espera longa qualquer.
  lancar_fundo([]() -> Tarefa<void> { co_await dormir(std::chrono::hours(1)); });
  ASSERT_TRUE(esperar_vivas(3));
  auto t0 = std::chrono::steady_clock::now();
  parar_tarefas_de_fundo();
  EXPECT_TRUE(esperar_vivas(0));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(tarefas_paradas());
  lancar_fundo([]() -> Tarefa<void> { co_await dormir(std::chrono::hours(1)); });
  EXPECT_EQ(tarefas_de_fundo_vivas(), 0u);
  // O verificador espera o aviso de push também: parado no meio dessa espera.
  rearmar_tarefas_de_fundo();
  Ambiente a = teste::ambiente_teste();
  a.prazos.novos_inicio = 1ms;
  definir_ambiente(a);
  lancar_fundo([e] { return vigiar_novos_emails(e); });
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(tarefas_de_fundo_vivas(), 1u);
  parar_tarefas_de_fundo();
  EXPECT_TRUE(esperar_vivas(0));
}

}  // namespace
