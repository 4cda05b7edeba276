// Interno do módulo imap: o transporte da sessão e a troca de um comando.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "imap/imap.hpp"
#include "imap/protocolo.hpp"
#include "lib/tls.hpp"

namespace qv {

namespace imap {

// A resposta marcada que encerrou um comando.
struct Troca {
  Resposta final;
};
// Destino de cada resposta não marcada do comando (o registro da pasta selecionada a sessão
// atualiza antes, sempre). Guarda só o que o comando pode receber; falha quando o servidor
// manda além disso: a troca acaba com a recusa e a sessão fecha.
using Coletor = std::function<Vazio(Resposta&)>;
// Resposta a uma continuação ("+"): a linha a mandar (sem CRLF), ou falha.
using AoContinuar = std::function<Resultado<std::string>(const Resposta&)>;

// Tetos do leitor num comando que só descarta o que vem (avisos, EXISTS, FETCH de flags).
inline constexpr Limites TETOS_DESCARTE{.linha = 1 << 20, .literal = 0, .resposta = 2ull << 20, .valores = 1 << 16};

// Tetos de um FETCH de cabeçalhos: um bloco de até 1 MiB por mensagem (um maior é pulado).
inline constexpr Limites TETOS_CABECALHO{.linha = 1 << 20, .literal = 1 << 20, .resposta = 4ull << 20, .valores = 1 << 16};

struct Pedido {
  Coletor coletor;  // vazio: tudo é descartado
  Limites tetos = TETOS_DESCARTE;
  AoContinuar cont;
  bool sensivel = false;  // a linha leva senha: apagada depois
};

bool quer_palavra(const Resposta& r, std::string_view palavra);
// Servidor mandou mais do que o comando pode receber: a recusa ("O servidor IMAP recusou o pedido.").
Erro excesso(std::string_view o_que);
// Junta os números das respostas SEARCH; mais UIDs distintos do que a pasta selecionada tem
// ('contagem', o registro da sessão) e MARGEM_BUSCA é excesso.
inline constexpr std::uint64_t MARGEM_BUSCA = 1024;
Coletor coletar_busca(std::set<std::uint32_t>& uids, const std::uint64_t& contagem);
// Mesma caixa de correio: nomes iguais, ou INBOX em qualquer caixa.
bool mesma_pasta(std::string_view a, std::string_view b);
// Tetos de um STATUS: uma linha curta, o nome da pasta como literal de até 64 KiB.
inline constexpr Limites TETOS_STATUS{.linha = 1 << 20, .literal = 64 << 10, .resposta = 2ull << 20, .valores = 1 << 16};
// Lê UNSEEN (e MESSAGES, com 'total') só da resposta STATUS que nomeia 'pasta'.
Coletor coletar_status(std::string pasta, std::uint64_t& nao_lidas, std::uint64_t* total = nullptr);

}  // namespace imap

struct SessaoImap::Impl {
  Impl(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> c);
  std::shared_ptr<asio::ssl::context> ctx;
  FluxoTls fluxo;
  imap::Enquadrador enq;
  std::uint64_t tags = 0;
  bool aberto = true;
  std::vector<char> buf;
  // Pasta selecionada e sua contagem, seguida por todo EXISTS e EXPUNGE que chega.
  std::optional<std::string> selecionada;
  std::uint64_t existe = 0;

  // Fecha o socket: o que estiver pendente falha e a sessão não serve mais.
  void fechar();
  Tarefa<Resultado<imap::Resposta>> ler();
  Tarefa<Vazio> escrever(std::string_view bytes);
  // "TAG cmd" e leitura até a resposta marcada. NO/BAD -> erro_imap com o código e o texto.
  // Exceção ou cancelamento no meio (prazo vencido) fecha o transporte e dá Rede: as respostas
  // que ficariam sem ler não passam para o próximo comando.
  Tarefa<Resultado<imap::Troca>> comando(std::string cmd, imap::Pedido p);
  Tarefa<Resultado<imap::Troca>> comando(std::string cmd);
  // APPEND à pasta (citada em 'cmd'): manda o comando com {n}, espera a continuação, manda os
  // bytes. Sendo a pasta selecionada, o registro dela é esquecido.
  Tarefa<Resultado<imap::Troca>> anexar(std::string cmd_sem_literal, std::string_view pasta, const std::string& bytes);
  // SELECT da pasta (citada); EXISTS na saída. 'reusar': sem SELECT quando a sessão já está
  // nela (a contagem segue exata pelo registro).
  Tarefa<Resultado<std::uint64_t>> selecionar(std::string_view pasta, bool reusar = false);
  // A pasta pode ter ganhado mensagens sem aviso (APPEND, COPY): sendo a selecionada, o
  // registro é esquecido e o próximo uso seleciona de novo.
  void mexeu_em(std::string_view pasta);

 private:
  Tarefa<Resultado<imap::Troca>> trocar(std::string cmd, imap::Pedido p);
  Tarefa<Resultado<imap::Troca>> anexar_literal(std::string cmd_sem_literal, const std::string& bytes);
  Tarefa<Resultado<imap::Troca>> fechando_se_lancar(Tarefa<Resultado<imap::Troca>> t);
  Tarefa<Resultado<imap::Troca>> ler_ate(const std::string& tag, const imap::Pedido& p);
  void registrar(const imap::Resposta& r);
};

namespace imap {

// Prazo de um passo da sessão: quando estoura, fecha o transporte (o que estiver pendente
// termina na hora, mesmo uma operação que não atende ao cancelamento), cancela o passo e dá
// Rede. Passo que termina antes do prazo nunca é fechado depois: o fechamento só roda no
// strand do prazo enquanto o passo ainda corre (e a sessão, portanto, ainda existe).
template <class T>
Tarefa<Resultado<T>> prazo_fechando(std::chrono::steady_clock::duration d, SessaoImap::Impl& im,
                                    Tarefa<Resultado<T>> op) {
  std::function<void()> fechar = [&im] { im.fechar(); };
  return qv::com_prazo<T>(d, std::move(op), std::move(fechar));
}

}  // namespace imap

}  // namespace qv
