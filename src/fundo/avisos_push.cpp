// Vigias de push: um fluxo de eventos por caixa do provedor; cada mudança de estado acorda o
// verificador de e-mails novos.
#include <algorithm>

#include "lib/eventos_push.hpp"
#include "fundo/fundo.hpp"
#include "fundo/interno.hpp"
#include "lib/http.hpp"

namespace qv {

namespace {

// The search resumes after the inserted text, so a replacement containing de is not expanded
// again. de must not be empty, since an empty pattern matches at every position.
void trocar_tudo(std::string& s, std::string_view de, std::string_view para) {
  for (std::size_t p = 0; (p = s.find(de, p)) != std::string::npos; p += para.size()) s.replace(p, de.size(), para);
}

bool listada(Estado& e, const std::string& id) {
  return e.config.com([&](Config& c) {
    return std::any_of(c.contas.begin(), c.contas.end(), [&](const Conta& x) { return x.id == id; });
  });
}

}  // namespace

// A clean end discards the accumulated backoff, while errors double it. With a 60 s ceiling, 20 s
// becomes 40 s, and then 60 s instead of 80 s.
std::chrono::milliseconds proximo_atraso(std::chrono::milliseconds atual, bool erro) {
  const auto& pz = ambiente().prazos;
  if (!erro) return pz.push_religar;
  return std::min(atual * 2, pz.push_religar_maximo);
}

Tarefa<Vazio> conectar_avisos(Estado& e, std::string id, std::string email) {
  const auto& pz = ambiente().prazos;
  auto s = co_await fundo::sessao_nova(std::move(id), std::move(email));
  if (!s) co_return std::move(s).erro();
  // A session without an event URL waits here and then counts as a clean end, so the caller's
  // backoff returns to its initial value.
  if (s->event_source_url.empty()) {
    co_await dormir(pz.push_sem_url);
    co_return Vazio{};
  }
  std::string url = s->event_source_url;
  trocar_tudo(url, "{types}", "Email,Mailbox");
  trocar_tudo(url, "{closeafter}", "no");
  trocar_tudo(url, "{ping}", "60");
  // O pedido vai à URL como o analisador a entendeu: a verificada é a buscada.
  auto alvo = url_do_servidor(url);
  if (!alvo) co_return Erro::msg("Endereço de avisos inesperado.");

  // Cliente só deste fluxo: sem prazo total; cai quando nada chega por push_silencio.
  OpcoesHttp op;
  op.conexao = pz.http_conexao;
  op.total = std::chrono::milliseconds(0);
  op.parado = pz.push_silencio;
  auto cli = ClienteHttp::criar(ambiente(), op);
  PedidoHttp p;
  p.url = *alvo;
  p.cabecalhos = {{"Accept", "text/event-stream"}};
  p.basica = std::make_pair(s->usuario, s->senha);

  // Roda no thread do curl: o divisor só é tocado lá.
  auto divisor = std::make_shared<DivisorEventos>();
  // A raw pointer is enough because vigiar_avisos_conta holds the shared_ptr for as long as it
  // awaits this coroutine.
  Estado* ep = &e;
  std::function<bool(std::uint16_t)> ao_status = [](std::uint16_t st) { return st >= 200 && st <= 299; };
  std::function<bool(std::string_view)> ao_receber = [divisor, ep](std::string_view x) {
    // One network chunk may complete several events or none, so the signal is raised once per
    // event counted by the splitter.
    for (unsigned n = divisor->alimentar(x); n > 0; --n) ep->aviso_push.sinalizar();
    return true;
  };
  auto r = co_await cli->fluxo(std::move(p), ao_status, ao_receber);
  if (!r) co_return Erro::rede();
  if (*r == 401) co_return Erro::credencial();
  if (*r < 200 || *r > 299) co_return Erro::servidor(*r);
  co_return Vazio{};
}

// Parameters are taken by value so the coroutine frame owns them across suspensions. The account
// list is consulted again before each connection.
Tarefa<void> vigiar_avisos_conta(std::shared_ptr<Estado> e, std::string id, std::string email,
                                 std::shared_ptr<ContasVigiadas> vigiadas) {
  auto atraso = ambiente().prazos.push_religar;
  for (;;) {
    if (tarefas_paradas() || !listada(*e, id)) break;
    auto r = co_await conectar_avisos(*e, id, email);
    atraso = proximo_atraso(atraso, !r.ok());
    if (!co_await dormir(atraso)) break;
  }
  // Freeing the id lets the supervisor start a new watcher if the account appears in the list
  // again.
  vigiadas->com([&](auto& s) { s.erase(id); });
}

Tarefa<void> supervisionar_avisos(std::shared_ptr<Estado> e) {
  auto vigiadas = std::make_shared<ContasVigiadas>();
  for (;;) {
    auto contas = e->config.com([](Config& c) { return c.contas; });
    for (const auto& c : contas) {
      if (c.tipo != TipoConta::Quorvel) continue;
      // The insertion is both the test and the claim: the first sweep gets true and launches,
      // later sweeps get false while the id remains in the set.
      bool nova = vigiadas->com([&](auto& s) { return s.insert(c.id).second; });
      if (!nova) continue;
      auto fabrica = [e, id = c.id, email = c.email, vigiadas] { return vigiar_avisos_conta(e, id, email, vigiadas); };
      lancar_fundo(fabrica);
    }
    if (!co_await dormir(ambiente().prazos.push_varredura)) co_return;
  }
}

}  // namespace qv
