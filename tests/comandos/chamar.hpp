// Chama o despachante como a ponte chama e espera a resposta rodando o laço principal.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include "comandos/despachante.hpp"
#include "lib/execucao.hpp"

namespace qv::teste {

struct Resposta {
  bool ok = false;
  nlohmann::json valor;
  int vezes = 0;               // quantas vezes o responder foi chamado
  bool sincrona = false;       // respondeu antes de despachar voltar
  bool no_principal = false;   // respondeu no thread que chamou
};

inline Resposta chamar(std::shared_ptr<Estado> e, const std::string& nome, nlohmann::json args = nlohmann::json::object()) {
  iniciar_trabalhadores(2);
  auto r = std::make_shared<Resposta>();
  auto principal = std::this_thread::get_id();
  bool voltou = false;
  despachar(e, nome, std::move(args), [r, principal, &voltou](bool ok, nlohmann::json v) {
    r->ok = ok;
    r->valor = std::move(v);
    r->vezes++;
    r->sincrona = !voltou;
    r->no_principal = std::this_thread::get_id() == principal;
  });
  voltou = true;
  // Roda o laço até responder (e um pouco mais, para pegar uma segunda resposta).
  gint64 limite = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (r->vezes == 0 && g_get_monotonic_time() < limite) g_main_context_iteration(nullptr, FALSE), std::this_thread::yield();
  gint64 folga = g_get_monotonic_time() + 50 * 1000;
  while (g_get_monotonic_time() < folga) g_main_context_iteration(nullptr, FALSE);
  return *r;
}

}  // namespace qv::teste
