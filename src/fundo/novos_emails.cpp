// Verificador de e-mails novos: conta as não lidas de cada caixa de entrada, notifica as subidas
// e mantém o contador no lançador.
#include <limits>

#include "imap/imap.hpp"
#include "jmap/jmap.hpp"
#include "lib/cofre.hpp"
#include "fundo/fundo.hpp"
#include "fundo/interno.hpp"
#include "lib/unicode.hpp"

namespace qv {

namespace {

// Takes the Config itself so it can run inside a config.com callback, in the same step as the
// write that depends on it.
bool existe_conta(const Config& c, const std::string& id) {
  for (const auto& x : c.contas)
    if (x.id == id) return true;
  return false;
}

// Slot IMAP da conta travado e com sessão; a guarda solta ao sair.
struct SlotTravado {
  // Declared before the guard because members are destroyed in reverse order: the mutex is
  // released while the slot that contains it still exists.
  std::shared_ptr<SlotImap> slot;
  MutexAssincrono::Guarda guarda;
};
// The session is tested only after the mutex is obtained, because the slot may have changed while
// this task was waiting for its turn. An empty result covers both a failed lookup and a slot
// without a session.
Tarefa<std::optional<SlotTravado>> travar_slot(Estado& e, const Conta& c) {
  auto slot = co_await sessao_imap(e, c);
  if (!slot) co_return std::nullopt;
  SlotTravado t;
  t.slot = *slot;
  t.guarda = co_await t.slot->mutex.travar();
  if (!t.slot->sessao) co_return std::nullopt;
  co_return std::optional<SlotTravado>(std::move(t));
}

}  // namespace

namespace fundo {

Tarefa<Resultado<TextoSecreto>> segredo_da_conta(std::string id) {
  // The id is captured by copy because the read runs on another thread.
  std::function<Resultado<TextoSecreto>()> ler = [id] { return ler_segredo(id); };
  co_return co_await bloqueante<Resultado<TextoSecreto>>(ler);
}

Tarefa<Resultado<SessaoJmap>> sessao_nova(std::string id, std::string email) {
  auto seg = co_await segredo_da_conta(std::move(id));
  if (!seg) co_return std::move(seg).erro();
  co_return co_await descobrir_sessao_jmap(std::move(email), std::move(*seg));
}

}  // namespace fundo

// Trimming only decides whether a field is blank; the text itself is kept as received. A blank
// name falls back to the address, and an empty address to a fixed title.
std::optional<Destaque> destaque_da_pagina(const std::vector<ResumoMensagem>& pagina) {
  for (const auto& r : pagina) {
    if (r.lida) continue;
    Destaque d;
    if (!r.de.empty()) {
      const auto& c = r.de.front();
      d.remetente = aparar(c.nome).empty() ? c.email : c.nome;
    }
    if (d.remetente.empty()) d.remetente = "Novo e-mail";
    d.assunto = aparar(r.assunto).empty() ? std::string("(sem assunto)") : r.assunto;
    return d;
  }
  return std::nullopt;
}

// The highlighted message is part of the rise, so the body counts only the others: a rise of 3
// shows its subject and "+2 e-mails". Without a highlight, the title gives the full 3.
Shell::Notificacao texto_notificacao(const std::optional<Destaque>& d, std::uint64_t subida,
                                     const std::string& email, bool som) {
  Shell::Notificacao n;
  n.som = som;
  if (d) {
    n.titulo = d->remetente;
    n.corpo = subida <= 1 ? d->assunto + "\n" + email
                          : d->assunto + "\n+" + std::to_string(subida - 1) + " e-mails · " + email;
  } else {
    n.titulo = subida <= 1 ? std::string("Novo e-mail") : std::to_string(subida) + " e-mails novos";
    n.corpo = email;
  }
  return n;
}

Tarefa<std::optional<std::uint64_t>> contar_nao_lidas(Estado& e, Conta c) {
  if (c.tipo == TipoConta::Imap) {
    // t stays in scope until the count is back, which keeps the slot locked for the whole
    // exchange.
    auto t = co_await travar_slot(e, c);
    if (!t) co_return std::nullopt;
    auto op = nao_vistas_entrada(*t->slot->sessao);
    auto n = co_await com_prazo<std::uint64_t>(std::move(op));
    if (!n) co_return std::nullopt;
    co_return *n;
  }
  auto s = co_await fundo::sessao_nova(c.id, c.email);
  if (!s) co_return std::nullopt;
  auto pastas = co_await pastas_jmap(*s);
  if (!pastas) co_return std::nullopt;
  for (const auto& p : *pastas)
    if (p.papel && *p.papel == "inbox") co_return p.nao_lidas;
  // An account with no inbox yields a real zero, not a failure, so ciclo stores it like any other
  // count.
  co_return std::uint64_t{0};
}

Tarefa<std::optional<Destaque>> primeira_nao_lida(Estado& e, Conta c) {
  std::vector<ResumoMensagem> pagina;
  if (c.tipo == TipoConta::Imap) {
    auto t = co_await travar_slot(e, c);
    if (!t) co_return std::nullopt;
    auto op = listar_imap(*t->slot->sessao, "INBOX", 0, 10);
    auto r = co_await com_prazo<PaginaImap>(std::move(op));
    if (!r) co_return std::nullopt;
    pagina = std::move(r->itens);
  } else {
    auto s = co_await fundo::sessao_nova(c.id, c.email);
    if (!s) co_return std::nullopt;
    auto caixa = co_await pasta_jmap_por_papel(*s, "inbox");
    // The outer test is a failed request, the inner one a mailbox list with no inbox; both mean
    // there is no highlight.
    if (!caixa || !*caixa) co_return std::nullopt;
    auto r = co_await listar_jmap(*s, "", *caixa, 0, 10);
    if (!r) co_return std::nullopt;
    pagina = std::move(r->itens);
  }
  co_return destaque_da_pagina(pagina);
}

// Counts each account in turn, compares with the stored value, notifies rises, and then brings the
// interface and the launcher counter up to date. It works on copies of the settings because the
// loop suspends on network calls.
Tarefa<void> VerificadorNovos::ciclo(Estado& e, Shell* sh) {
  auto contas = e.config.com([](Config& c) { return c.contas; });
  bool notificacoes = e.config.com([](Config& c) { return c.prefs.notificacoes; });
  bool som = e.config.com([](Config& c) { return c.prefs.som; });
  bool mudou = false;
  for (const auto& c : contas) {
    if (tarefas_paradas()) co_return;
    auto n = co_await contar_nao_lidas(e, c);
    // A failed count leaves the stored value alone, so the next success is compared with the last
    // good one and a rise in between is still noticed.
    if (!n) continue;
    // Guarda só se a conta ainda está na lista: a remoção tira a entrada e ela não volta.
    struct Antes {
      bool guardou = false;
      std::optional<std::uint64_t> valor;
    };
    // Reads the old value and writes the new one in a single locked step, returning both the old
    // value and whether the account was still listed.
    auto guardar = [&](Config& cfg) {
      Antes a;
      if (!existe_conta(cfg, c.id)) return a;
      a.guardou = true;
      e.contagem_nao_lidas.com([&](auto& m) {
        auto it = m.find(c.id);
        if (it != m.end()) a.valor = it->second;
        m[c.id] = *n;
      });
      return a;
    };
    Antes antes = e.config.com(guardar);
    if (!antes.guardou) continue;
    // The first count of an account is only a baseline: messages already unread at startup refresh
    // the interface but raise no notification.
    if (!antes.valor) {
      mudou = true;
      continue;
    }
    if (*n != *antes.valor) mudou = true;
    if (*n <= *antes.valor || !notificacoes) continue;
    // Cannot wrap, because the line above leaves only *n greater than the old value: going from 5
    // to 8 gives 3.
    std::uint64_t subida = *n - *antes.valor;
    // Janela visível e com foco: sem notificação (a subida não volta depois).
    if (sh && sh->janela_visivel_e_focada()) continue;
    auto d = co_await primeira_nao_lida(e, c);
    if (sh) (void)sh->notificar(texto_notificacao(d, subida, c.email, som));
  }
  // One event per cycle, however many accounts changed; a falling count also triggers it.
  if (mudou && sh) sh->emitir("atualizar", nlohmann::json::object());
  // Soma saturada das contas listadas agora.
  auto somar = [&](Config& cfg) {
    return e.contagem_nao_lidas.com([&](auto& m) {
      std::uint64_t soma = 0;
      for (const auto& x : cfg.contas) {
        auto it = m.find(x.id);
        if (it == m.end()) continue;
        // Compares with the room left before adding, so the sum cannot wrap. With soma at the
        // maximum minus 2, a count of 5 exceeds the remaining 2 and the result stays at the
        // maximum.
        soma = it->second > std::numeric_limits<std::uint64_t>::max() - soma ? std::numeric_limits<std::uint64_t>::max()
                                                                              : soma + it->second;
      }
      return soma;
    });
  };
  // Computed even when no count changed, because removing an account also alters the sum.
  std::uint64_t soma = e.config.com(somar);
  // contador_ starts empty, which differs from zero, so the first cycle sets the counter even when
  // nothing is unread.
  if (sh && contador_ != soma) {
    std::optional<std::uint64_t> valor;
    if (soma > 0) valor = soma;
    // The value is remembered only when the shell accepts it; otherwise the next cycle tries
    // again.
    if (sh->definir_contador(valor)) contador_ = soma;
  }
}

Tarefa<void> vigiar_novos_emails(std::shared_ptr<Estado> e) {
  // Lives outside the loop so the last counter value survives from one cycle to the next.
  VerificadorNovos v;
  const auto& pz = ambiente().prazos;
  if (!co_await dormir(pz.novos_inicio)) co_return;
  for (;;) {
    co_await v.ciclo(*e, shell());
    if (tarefas_paradas()) co_return;
    // 60 s ou o aviso de push, o que vier antes. Um aviso que chega junto do fim do prazo
    // não se perde: o ramo do aviso roda até o fim e marca que pegou a permissão.
    auto pegou = std::make_shared<bool>(false);
    // State is passed as parameters, not captures, so the coroutine frame holds its own copies.
    auto aviso = [](Estado* e, std::shared_ptr<bool> p) -> Tarefa<void> {
      co_await e->aviso_push.esperar();
      *p = true;
    };
    asio::steady_timer t(co_await asio::this_coro::executor, pz.novos_intervalo);
    try {
      using namespace asio::experimental::awaitable_operators;
      auto ramo = aviso(e.get(), pegou);
      // Whichever branch finishes first cancels the other.
      co_await (std::move(ramo) || t.async_wait(asio::use_awaitable));
    } catch (...) {
      // cancelado na saída
    }
    if (tarefas_paradas()) co_return;
    // Only a push notice adds this pause; after a plain timeout the next cycle starts at once.
    if (*pegou && !co_await dormir(pz.novos_apos_aviso)) co_return;
  }
}

}  // namespace qv
