// Tarefas de fundo: cada uma num strand próprio com um sinal de cancelamento; parar emite o
// sinal dentro do strand (o sinal não é seguro entre threads).
#include <atomic>
#include <map>
#include <mutex>

#include "fundo/fundo.hpp"

namespace qv {

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// The signal travels with its strand because it may only be emitted there.
struct Lancada {
  Strand strand;
  std::shared_ptr<asio::cancellation_signal> sinal;
};

// The mutex guards the map and the id counter; parado is atomic so that it can be read without the
// lock.
struct Registro {
  std::mutex m;
  std::map<std::uint64_t, Lancada> tarefas;
  std::uint64_t proxima = 1;
  std::atomic<bool> parado{false};
};

// Never destroyed, so tasks that finish during process exit still find a valid registry.
Registro& registro() {
  static Registro* r = new Registro;
  return *r;
}

}  // namespace

bool tarefas_paradas() { return registro().parado.load(); }

void rearmar_tarefas_de_fundo() { registro().parado = false; }

std::size_t tarefas_de_fundo_vivas() {
  auto& r = registro();
  std::lock_guard<std::mutex> g(r.m);
  return r.tarefas.size();
}

void lancar_fundo(std::function<Tarefa<void>()> fabrica) {
  auto& r = registro();
  if (r.parado) return;
  iniciar_trabalhadores();
  auto strand = asio::make_strand(contexto_trabalho());
  auto sinal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id;
  {
    // Registered before the spawn: a task that ended quickly would otherwise erase nothing and
    // leave its entry behind.
    std::lock_guard<std::mutex> g(r.m);
    id = r.proxima++;
    r.tarefas.emplace(id, Lancada{strand, sinal});
  }
  // Runs however the task ends and discards its exception. The captured signal keeps the
  // cancellation slot valid until then.
  auto fim = [id, sinal](std::exception_ptr) {
    auto& r = registro();
    std::lock_guard<std::mutex> g(r.m);
    r.tarefas.erase(id);
  };
  asio::co_spawn(strand, fabrica(), asio::bind_cancellation_slot(sinal->slot(), std::move(fim)));
}

void parar_tarefas_de_fundo() {
  auto& r = registro();
  // Set before the signals are emitted, so a task woken by cancellation already sees the stop.
  r.parado = true;
  std::lock_guard<std::mutex> g(r.m);
  for (auto& [id, t] : r.tarefas) {
    asio::post(t.strand, [s = t.sinal] { s->emit(asio::cancellation_type::terminal); });
  }
}

Tarefa<bool> dormir(std::chrono::steady_clock::duration d) {
  if (tarefas_paradas()) co_return false;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The result comes from the flag, not from ec, which only keeps a cancelled wait from throwing.
  co_return !tarefas_paradas();
}

void iniciar_tarefas_de_fundo(std::shared_ptr<Estado> e) {
  // Must come first, since lancar_fundo does nothing while parado is set.
  rearmar_tarefas_de_fundo();
  lancar_fundo([e] { return vigiar_novos_emails(e); });
  lancar_fundo([e] { return supervisionar_avisos(e); });
}

}  // namespace qv
