// Entrada unificada e busca unificada: todas as contas numa lista só, mais novas primeiro.
#include <algorithm>

#include "comandos/caixa_cmds.hpp"
#include "comandos/no_slot.hpp"
#include "jmap/jmap.hpp"
#include "lib/unicode.hpp"

// Depois do asio (precisa das macros dele).
#include <boost/asio/experimental/parallel_group.hpp>

namespace qv {

using nlohmann::json;

namespace {

// Each account is capped before the merge and the merged list again after it. Four full accounts
// fill the inbox exactly (4 x 30 = 120); in a search they bring 4 x 40 = 160, and the 10 oldest
// are dropped.
constexpr std::uint32_t POR_CONTA_ENTRADA = 30;
constexpr std::size_t MAX_ENTRADA = 120;
constexpr std::uint32_t POR_CONTA_BUSCA = 40;
constexpr std::size_t MAX_BUSCA = 150;
constexpr std::size_t MAX_TERMO = 200;

using Resumos = std::vector<ResumoMensagem>;

// The lambda returns by value, so callers walk their own copy and the config may change while they
// wait on the network.
std::vector<Conta> copiar_contas(Estado& e) {
  return e.config.com([](Config& c) { return c.contas; });
}

// Tags each summary with its account id, since after the merge nothing else in the list tells
// which account a message came from.
void acrescentar(std::vector<json>& itens, const Resumos& rs, const std::string& conta) {
  for (const auto& r : rs) {
    json j = json_resumo_mensagem(r);
    j["conta"] = conta;
    itens.push_back(std::move(j));
  }
}

// A missing or non-text date gives an empty key, which the descending order puts last.
std::string chave_data(const json& item) {
  auto it = item.find("data");
  if (it == item.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Provider accounts go through JMAP and the others through the IMAP slot. The deadline is set
// inside op, so it covers the listing and not the wait for the slot.
Tarefa<Resultado<Resumos>> entrada_da_conta(Estado& e, Conta conta) {
  if (conta.tipo == TipoConta::Quorvel) {
    auto s = co_await sessao_jmap(e, conta);
    if (!s) co_return std::move(s).erro();
    auto caixa = co_await pasta_jmap_por_papel(*s, "inbox");
    if (!caixa) co_return std::move(caixa).erro();
    // Sem caixa de entrada: toda a correspondência da conta.
    auto r = co_await listar_jmap(*s, "", *caixa, 0, POR_CONTA_ENTRADA);
    if (!r) co_return std::move(r).erro();
    co_return std::move(r->itens);
  }
  auto op = [](SessaoImap& s) { return com_prazo(listar_imap(s, "INBOX", 0, POR_CONTA_ENTRADA)); };
  auto r = co_await no_slot<PaginaImap>(e, conta, op);
  if (!r) co_return std::move(r).erro();
  co_return std::move(r->itens);
}

// Resultado num optional: o co_spawn exige valor padrão.
// Roda como filho da busca: 'mae' traz o pedido de parada dela.
Tarefa<std::optional<Resultado<Resumos>>> buscar_na_conta(Estado& e, Conta conta, std::string termo,
                                                          asio::cancellation_state mae) {
  if (conta.tipo == TipoConta::Quorvel) {
    if (co_await tarefa_cancelada(&mae)) co_return Resultado<Resumos>(Erro::msg(TEXTO_CANCELADA));
    if (co_await tarefa_cancelada(&mae)) co_return Resultado<Resumos>(Erro::msg(TEXTO_CANCELADA));
    auto s = co_await sessao_jmap(e, conta);
    if (!s) co_return Resultado<Resumos>(std::move(s).erro());
    // No folder is given, so the whole account is searched, whereas the IMAP branch looks only in
    // INBOX.
    auto r = co_await listar_jmap(*s, termo, std::nullopt, 0, POR_CONTA_BUSCA);
    if (!r) co_return Resultado<Resumos>(std::move(r).erro());
    co_return Resultado<Resumos>(std::move(r->itens));
  }
  // The term is captured by copy because op runs later, once no_slot holds the session.
  auto op = [termo](SessaoImap& s) { return com_prazo(buscar_imap(s, "INBOX", termo, 0, POR_CONTA_BUSCA)); };
  auto r = co_await no_slot<PaginaImap>(e, conta, op, &mae);
  if (!r) co_return Resultado<Resumos>(std::move(r).erro());
  co_return Resultado<Resumos>(std::move(r->itens));
}

}  // namespace

// Sorts small pairs of key and index instead of the JSON objects, then moves out only the items
// that fit. Keys "2024-01", "2024-03", "2024-01" with limit 2 give indexes 1 and 0. Byte order
// equals time order only while the dates share one format and time zone.
std::vector<json> juntar_por_data(std::vector<json> itens, std::size_t limite) {
  std::vector<std::pair<std::string, std::size_t>> chaves;
  chaves.reserve(itens.size());
  for (std::size_t i = 0; i < itens.size(); ++i) chaves.emplace_back(chave_data(itens[i]), i);
  // Comparação de bytes (char_traits compara como unsigned char); empates ficam na ordem das contas.
  std::stable_sort(chaves.begin(), chaves.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<json> r;
  r.reserve(std::min(limite, itens.size()));
  for (std::size_t i = 0; i < chaves.size() && i < limite; ++i) r.push_back(std::move(itens[chaves[i].second]));
  return r;
}

// Accounts are read one after another; one that fails is left out and the rest still appear.
Tarefa<Resultado<json>> cmd_entrada_unificada(Estado& e) {
  std::vector<json> itens;
  for (auto& conta : copiar_contas(e)) {
    auto r = co_await entrada_da_conta(e, conta);
    if (r) acrescentar(itens, *r, conta.id);
  }
  co_return json{{"itens", juntar_por_data(std::move(itens), MAX_ENTRADA)}};
}

Tarefa<Resultado<json>> cmd_busca_unificada(Estado& e, std::string busca) {
  std::string termo = cortar_escalares(aparar(busca), MAX_TERMO);
  // Counts scalars after trimming, so a lone "é" is too short although it takes two bytes.
  if (contar_escalares(termo) < 2) co_return json{{"itens", json::array()}};
  auto contas = copiar_contas(e);
  auto ex = co_await asio::this_coro::executor;
  // Read here and passed by value because children started by co_spawn do not inherit it; without
  // it, stopping the search would not reach them.
  auto mae = co_await asio::this_coro::cancellation_state;
  using Op = decltype(asio::co_spawn(ex, buscar_na_conta(e, Conta{}, std::string(), mae), asio::deferred));
  std::vector<Op> ops;
  // Deferred: nothing starts until the group is awaited, and then the accounts are searched
  // concurrently.
  for (const auto& c : contas) ops.push_back(asio::co_spawn(ex, buscar_na_conta(e, c, termo, mae), asio::deferred));
  std::vector<std::optional<Resultado<Resumos>>> res;
  if (!ops.empty()) {
    auto grupo = asio::experimental::make_parallel_group(std::move(ops));
    // wait_for_all lets one account fail without cancelling the others. The values follow launch
    // order, not finishing order, so position i still belongs to contas[i].
    auto [ordem, excecoes, valores] =
        co_await grupo.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)ordem;
    (void)excecoes;
    res = std::move(valores);
  }
  std::uint64_t falhas = 0;
  std::vector<json> itens;
  for (std::size_t i = 0; i < contas.size(); ++i) {
    // A child that threw leaves an empty optional, and one that failed holds an error; both count
    // in falhas. With three accounts and one down, the page gets falhas 1 and the messages of the
    // other two.
    if (i < res.size() && res[i] && res[i]->ok())
      acrescentar(itens, res[i]->valor(), contas[i].id);
    else
      ++falhas;
  }
  co_return json{{"falhas", falhas}, {"itens", juntar_por_data(std::move(itens), MAX_BUSCA)}};
}

}  // namespace qv
