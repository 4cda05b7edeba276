#include "lib/execucao.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <glib.h>

namespace qv {

namespace {

// Objetos do processo que nunca são destruídos: threads ainda vivos na saída não
// podem encontrar o contexto já desmontado.
struct Trabalhadores {
  std::mutex m;
  std::vector<std::thread> threads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guarda;
};

Trabalhadores& trabalhadores() {
  static auto* t = new Trabalhadores;
  return *t;
}

}  // namespace

asio::io_context& contexto_trabalho() {
  static auto* ctx = new asio::io_context;
  return *ctx;
}

void iniciar_trabalhadores(unsigned n) {
  auto& t = trabalhadores();
  std::lock_guard<std::mutex> g(t.m);
  if (!t.threads.empty()) return;
  if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  auto& ctx = contexto_trabalho();
  ctx.restart();
  t.guarda.emplace(asio::make_work_guard(ctx));
  for (unsigned i = 0; i < n; ++i) t.threads.emplace_back([&ctx] { ctx.run(); });
}

void parar_trabalhadores() {
  auto& t = trabalhadores();
  std::lock_guard<std::mutex> g(t.m);
  t.guarda.reset();
  contexto_trabalho().stop();
  for (auto& th : t.threads) th.join();
  t.threads.clear();
  contexto_trabalho().restart();
}

namespace {

gboolean rodar_ocioso(gpointer dados) {
  auto* f = static_cast<std::function<void()>*>(dados);
  (*f)();
  return G_SOURCE_REMOVE;
}

void liberar_funcao(gpointer dados) { delete static_cast<std::function<void()>*>(dados); }

}  // namespace

void no_principal(std::function<void()> f) {
  // Fonte ociosa no contexto principal padrão: roda na próxima volta do laço, nunca em linha.
  GSource* s = g_idle_source_new();
  g_source_set_priority(s, G_PRIORITY_DEFAULT);
  g_source_set_callback(s, rodar_ocioso, new std::function<void()>(std::move(f)), liberar_funcao);
  g_source_attach(s, nullptr);
  g_source_unref(s);
}

asio::thread_pool& pool_bloqueante() {
  static auto* p = new asio::thread_pool(4);
  return *p;
}

// ---- Fila de espera ----
// Base do mutex e do aviso. O concurrent_channel do Boost 1.81 perde o estado depois de uma
// recepção cancelada (try_send passa a falhar), e o prazo cancela esperas o tempo todo:
// por isso uma fila própria, com trava curta (nunca segurada através de co_await).

namespace {

using Manipulador = detalhe::ManipuladorMovel;

struct Espera {
  template <class H>
  explicit Espera(H&& h)
      : ex(asio::get_associated_executor(h, contexto_trabalho().get_executor())),
        slot(asio::get_associated_cancellation_slot(h)),
        h(std::forward<H>(h)) {}
  std::uint64_t id = 0;
  asio::any_io_executor ex;
  asio::cancellation_slot slot;
  Manipulador h;
};
using PtrEspera = std::unique_ptr<Espera>;

// O slot de cancelamento não é limpo aqui: quem acorda está em outro thread e o slot é de
// quem espera. O manipulador que fica lá só segura weak_ptr e um id que some da fila.
void completar(PtrEspera e, boost::system::error_code ec) {
  // Sempre por post ao executor de quem espera: nunca em linha em quem acordou.
  auto ex = e->ex;
  asio::post(ex, [e = std::move(e), ec]() mutable { e->h(ec); });
}

}  // namespace

struct FilaEspera : std::enable_shared_from_this<FilaEspera> {
  std::mutex m;
  std::deque<PtrEspera> fila;
  std::uint64_t proximo = 1;
  // Mutex: travado. Aviso: permissão guardada.
  bool marcado = false;

  // Entra na fila; se 'pode_seguir' (sob a trava) disser que sim, completa na hora.
  template <class H, class Pode>
  void entrar(H&& h, Pode pode_seguir) {
    auto e = std::make_unique<Espera>(std::forward<H>(h));
    std::unique_lock<std::mutex> g(m);
    if (pode_seguir()) {
      g.unlock();
      completar(std::move(e), {});
      return;
    }
    auto id = e->id = proximo++;
    // O slot é ligado antes de a espera ficar visível: depois disso outro thread pode
    // completá-la e a corrotina já pode estar rodando.
    if (e->slot.is_connected()) {
      std::weak_ptr<FilaEspera> fraca = shared_from_this();
      e->slot.assign([fraca, id](asio::cancellation_type) {
        auto f = fraca.lock();
        if (!f) return;
        std::unique_lock<std::mutex> g(f->m);
        for (auto it = f->fila.begin(); it != f->fila.end(); ++it) {
          if ((*it)->id == id) {
            auto e = std::move(*it);
            f->fila.erase(it);
            g.unlock();
            completar(std::move(e), asio::error::operation_aborted);
            return;
          }
        }
      });
    }
    fila.push_back(std::move(e));
  }

  // Acorda o primeiro da fila; sem ninguém esperando, roda 'sem_ninguem' (sob a trava).
  template <class Sem>
  void acordar_um(Sem sem_ninguem) {
    std::unique_lock<std::mutex> g(m);
    if (fila.empty()) {
      sem_ninguem();
      return;
    }
    auto e = std::move(fila.front());
    fila.pop_front();
    g.unlock();
    completar(std::move(e), {});
  }

};

// Não é corrotina: devolve direto o awaitable preguiçoso do async_initiate, que segura a fila.
Tarefa<void> aguardar(std::shared_ptr<FilaEspera> f, std::function<bool()> pode_seguir) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [f = std::move(f), pode_seguir = std::move(pode_seguir)](auto h) { f->entrar(std::move(h), pode_seguir); },
      asio::use_awaitable);
}

// ---- MutexAssincrono ----
// FIFO: quem libera entrega a posse direto ao primeiro da fila.

struct MutexAssincrono::Impl : FilaEspera {};

MutexAssincrono::MutexAssincrono() : impl_(std::make_shared<Impl>()) {}

MutexAssincrono::Guarda& MutexAssincrono::Guarda::operator=(Guarda&& o) noexcept {
  if (this != &o) {
    liberar();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void MutexAssincrono::Guarda::liberar() {
  if (auto* m = std::exchange(m_, nullptr)) m->destravar();
}

Tarefa<MutexAssincrono::Guarda> MutexAssincrono::travar() {
  // Livre: sem passar pela fila (nem por outro thread). Livre implica fila vazia: quem libera
  // com alguém esperando entrega a posse direto.
  if (auto g = tentar_travar()) co_return std::move(*g);
  std::function<bool()> livre = [p = impl_.get()] { return !std::exchange(p->marcado, true); };
  co_await aguardar(impl_, std::move(livre));
  co_return Guarda(this);
}

std::optional<MutexAssincrono::Guarda> MutexAssincrono::tentar_travar() {
  std::lock_guard<std::mutex> g(impl_->m);
  if (impl_->marcado) return std::nullopt;
  impl_->marcado = true;
  return Guarda(this);
}

void MutexAssincrono::destravar() {
  impl_->acordar_um([p = impl_.get()] { p->marcado = false; });
}

// ---- AvisoUnico ----

struct AvisoUnico::Impl : FilaEspera {};

AvisoUnico::AvisoUnico() : impl_(std::make_shared<Impl>()) {}

void AvisoUnico::sinalizar() {
  // Sem ninguém esperando, guarda uma permissão; um segundo sinal não soma.
  impl_->acordar_um([p = impl_.get()] { p->marcado = true; });
}


Tarefa<void> AvisoUnico::esperar() {
  auto impl = impl_;
  std::function<bool()> pode = [p = impl.get()] { return std::exchange(p->marcado, false); };
  co_await aguardar(impl, std::move(pode));
  // A permissão chegou a um ramo que já perdeu (prazo ou cancelamento): ela volta para a fila.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    impl->acordar_um([p = impl.get()] { p->marcado = true; });
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// ---- Cancelamento ----

std::shared_ptr<Cancelamento::Alvo> Cancelamento::registrar() {
  auto a = std::make_shared<Alvo>();
  std::lock_guard<std::mutex> g(m_);
  // Tira os que já terminaram.
  std::erase_if(alvos_, [](const std::weak_ptr<Alvo>& w) { return w.expired(); });
  alvos_.push_back(a);
  return a;
}

void Cancelamento::emitir(std::shared_ptr<Alvo> a) {
  auto& strand = a->strand;
  asio::post(strand, [a = std::move(a)] { a->sinal.emit(asio::cancellation_type::terminal); });
}

void Cancelamento::cancelar() {
  std::vector<std::shared_ptr<Alvo>> vivos;
  {
    std::lock_guard<std::mutex> g(m_);
    if (cancelado_) return;
    cancelado_ = true;
    for (auto& w : alvos_)
      if (auto a = w.lock()) vivos.push_back(std::move(a));
    alvos_.clear();
  }
  for (auto& a : vivos) emitir(std::move(a));
}

bool Cancelamento::cancelado() const {
  std::lock_guard<std::mutex> g(m_);
  return cancelado_;
}

Tarefa<bool> tarefa_cancelada(const asio::cancellation_state* mae) {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none ||
      (mae && mae->cancelled() != asio::cancellation_type::none);
}

}  // namespace qv
