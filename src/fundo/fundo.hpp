// Tarefas de fundo: o verificador de e-mails novos (contagens, notificações, contador no
// lançador) e os vigias de push das caixas do provedor. Falhas nunca saem daqui: só decidem
// o próximo passo.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "lib/erro.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"
#include "lib/registros.hpp"
#include "lib/shell.hpp"

namespace qv {

// ---- Verificador ----

// Remetente e assunto da primeira não lida, já prontos para a notificação.
struct Destaque {
  std::string remetente;
  std::string assunto;
};
// Primeira não lida da página (na ordem dada); nada quando todas estão lidas.
std::optional<Destaque> destaque_da_pagina(const std::vector<ResumoMensagem>& pagina);
// Título e corpo pela subida (>= 1) e pelo destaque, se houver.
Shell::Notificacao texto_notificacao(const std::optional<Destaque>& d, std::uint64_t subida,
                                     const std::string& email, bool som);

// Não lidas da caixa de entrada (IMAP: STATUS UNSEEN; provedor: unreadThreads da "inbox",
// com sessão nova). Qualquer falha: nada.
Tarefa<std::optional<std::uint64_t>> contar_nao_lidas(Estado& e, Conta c);
// Primeira não lida entre as 10 mais novas da caixa de entrada; falha: nada.
Tarefa<std::optional<Destaque>> primeira_nao_lida(Estado& e, Conta c);

// Um ciclo do verificador. Guarda o último valor posto no contador: o contador muda sempre que
// a soma (saturada) das contas listadas agora difere dele. Travas: config antes de
// contagem_nao_lidas, nunca através de uma espera.
class VerificadorNovos {
 public:
  Tarefa<void> ciclo(Estado& e, Shell* s);

 private:
  std::optional<std::uint64_t> contador_;
};

// A tarefa: espera inicial, ciclo, 60 s ou o aviso de push (+0,8 s), ciclo... até parar.
Tarefa<void> vigiar_novos_emails(std::shared_ptr<Estado> e);

// ---- Push ----

using ContasVigiadas = Protegido<std::unordered_set<std::string>>;

// Uma conexão do vigia: segredo, sessão nova, fluxo de eventos. Fim limpo ou o Erro.
// Cada "event: state" sinaliza aviso_push.
Tarefa<Vazio> conectar_avisos(Estado& e, std::string id, std::string email);
// Próximo atraso de religação: o inicial após fim limpo; o dobro (até o teto) após erro.
std::chrono::milliseconds proximo_atraso(std::chrono::milliseconds atual, bool erro);

// Um vigia por caixa do provedor; termina quando a conta some da lista (tira o id do conjunto).
Tarefa<void> vigiar_avisos_conta(std::shared_ptr<Estado> e, std::string id, std::string email,
                                 std::shared_ptr<ContasVigiadas> vigiadas);
// O supervisor: a cada varredura lança o vigia das caixas do provedor que ainda não têm um.
Tarefa<void> supervisionar_avisos(std::shared_ptr<Estado> e);

// ---- Início e parada ----

// Lança o verificador e o supervisor, nesta ordem (gancho de inicialização).
void iniciar_tarefas_de_fundo(std::shared_ptr<Estado> e);
// Lança uma tarefa de fundo num strand próprio, cancelável por parar_tarefas_de_fundo.
void lancar_fundo(std::function<Tarefa<void>()> fabrica);
// Cancela as esperas das tarefas de fundo; nenhuma começa outro passo depois disso.
void parar_tarefas_de_fundo();
bool tarefas_paradas();
// Quantas tarefas de fundo ainda rodam.
std::size_t tarefas_de_fundo_vivas();
// Depois de parar, permite lançar de novo (iniciar_tarefas_de_fundo e testes).
void rearmar_tarefas_de_fundo();
// Espera d; falso quando as tarefas foram paradas.
Tarefa<bool> dormir(std::chrono::steady_clock::duration d);

}  // namespace qv
