// Pastas de uma conta e a lista de mensagens, com o cache como resposta offline.
#include "cache/cache.hpp"
#include "comandos/caixa_cmds.hpp"
#include "comandos/no_slot.hpp"
#include "jmap/jmap.hpp"
#include "lib/unicode.hpp"

namespace qv {

using nlohmann::json;

// Asks the server for the folders on every call and has no cache fallback, so offline it returns
// the error. Quorvel accounts go through JMAP, the others through an IMAP session lent by no_slot.
Tarefa<Resultado<json>> cmd_pastas(Estado& e, std::string id) {
  auto conta = conta_por_id(e, id);
  if (!conta) co_return std::move(conta).erro();
  std::vector<Pasta> pastas;
  if (conta->tipo == TipoConta::Quorvel) {
    auto s = co_await sessao_jmap(e, *conta);
    if (!s) co_return std::move(s).erro();
    auto r = co_await pastas_jmap(*s);
    if (!r) co_return std::move(r).erro();
    pastas = std::move(*r);
  } else {
    auto op = [](SessaoImap& s) { return com_prazo(pastas_imap(s)); };
    auto r = co_await no_slot<std::vector<Pasta>>(e, *conta, op);
    if (!r) co_return std::move(r).erro();
    pastas = std::move(*r);
  }
  json lista = json::array();
  for (const auto& p : pastas) lista.push_back(json_pasta(p));
  co_return lista;
}

namespace {

// Common shape for both protocols. total is the figure reported by the backend, not the length of
// itens.
struct Pagina {
  std::vector<ResumoMensagem> itens;
  std::uint64_t total = 0;
};

// An empty pasta means no folder filter over JMAP but INBOX over IMAP. The IMAP search term is
// trimmed, so a search of blanks becomes a plain listing.
Tarefa<Resultado<Pagina>> pagina_da_conta(Estado& e, const Conta& conta, const std::string& pasta,
                                          std::uint64_t posicao, const std::string& busca) {
  if (conta.tipo == TipoConta::Quorvel) {
    auto s = co_await sessao_jmap(e, conta);
    if (!s) co_return std::move(s).erro();
    std::optional<std::string> filtro;
    if (!pasta.empty()) filtro = pasta;
    auto r = co_await listar_jmap(*s, busca, filtro, posicao, PAGINA_LISTA);
    if (!r) co_return std::move(r).erro();
    co_return Pagina{std::move(r->itens), r->total};
  }
  std::string pasta_imap = pasta.empty() ? std::string("INBOX") : pasta;
  std::string termo(aparar(busca));
  // Captures copies, so the operation does not depend on the arguments of this coroutine.
  auto op = [pasta_imap, termo, posicao](SessaoImap& s) {
    if (!termo.empty()) return com_prazo(buscar_imap(s, pasta_imap, termo, posicao, PAGINA_LISTA));
    return com_prazo(listar_imap(s, pasta_imap, posicao, PAGINA_LISTA));
  };
  auto r = co_await no_slot<PaginaImap>(e, conta, op);
  if (!r) co_return std::move(r).erro();
  co_return Pagina{std::move(r->itens), r->total};
}

}  // namespace

Tarefa<Resultado<ListaAdiada>> cmd_lista_adiando(Estado& e, std::string id, std::string pasta, std::uint64_t posicao,
                                                 std::string busca) {
  auto conta = conta_por_id(e, id);
  if (!conta) co_return std::move(conta).erro();
  auto r = co_await pagina_da_conta(e, *conta, pasta, posicao, busca);
  if (r) {
    std::vector<json> itens;
    itens.reserve(r->itens.size());
    for (const auto& m : r->itens) itens.push_back(json_resumo_mensagem(m));
    ListaAdiada l;
    l.resposta = json{{"itens", std::move(itens)}, {"total", r->total}, {"offline", false}};
    // The cache holds just the first page of an unfiltered listing; storing a later page or a
    // search would replace it with a partial view.
    if (posicao == 0 && busca.empty()) {
      // Os resumos vão para a gravação; o json dela é feito de novo, depois da resposta.
      l.gravar = [id, pasta, resumos = std::move(r->itens)](ConexaoCache& c) {
        std::vector<json> js;
        js.reserve(resumos.size());
        for (const auto& m : resumos) js.push_back(json_resumo_mensagem(m));
        // Falha do cache não estraga a lista.
        (void)cache_gravar(c, id, pasta, js);
      };
    }
    co_return l;
  }
  // The cache stands in solely for a network failure on the first page. Other errors, such as a
  // refused login, reach the page as they are.
  if (!r.erro().e(Erro::Tipo::Rede) || posicao != 0) co_return std::move(r).erro();
  auto lidas = e.cache.com([&](ConexaoCache& c) { return cache_ler(c, id, pasta); });
  if (!lidas) co_return std::move(lidas).erro();
  // Counted before the list is moved into the reply; 12 cached rows give a total of 12.
  std::size_t n = lidas->size();
  ListaAdiada l;
  l.resposta = json{{"itens", std::move(*lidas)}, {"total", n}, {"offline", true}};
  co_return l;
}

// The lock is taken before sending and held through the write, so whoever takes it next finds the
// new page stored. sem_trava is used because g already holds the lock. gravar is empty for
// searches, later pages and offline replies.
void entregar_lista(Estado& e, ListaAdiada l, const std::function<void(json)>& enviar) {
  auto g = e.cache.travar();
  enviar(std::move(l.resposta));
  if (l.gravar) l.gravar(e.cache.sem_trava());
}

}  // namespace qv
