// Cliente IMAP: conexão e entrada, slots de sessão por conta, pastas, listagem, busca e
// operações de mensagem. Toda falha vira Erro (erro_imap).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "lib/ambiente.hpp"
#include "lib/cofre.hpp"
#include "lib/erro.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"
#include "lib/pastas.hpp"
#include "lib/registros.hpp"
#include "lib/texto_secreto.hpp"

namespace qv {

// Maior mensagem crua devolvida por buscar_mensagem_inteira (60 MiB).
inline constexpr std::uint64_t LIMITE_MENSAGEM = 62'914'560;
// Mais pastas do que isso no LIST: a lista falha com a recusa e a sessão fecha.
inline constexpr std::size_t LIMITE_PASTAS = 5000;

// Todo comando guarda só o que pode receber (a última contagem do SELECT, os itens pedidos de
// uma página, LIMITE_PASTAS pastas, uma mensagem inteira); o servidor que manda além disso
// recebe a recusa e a sessão fecha.

// Falha da camada de protocolo, antes de virar Erro.
struct FalhaImap {
  enum class Tipo { Io, Texto };
  Tipo tipo = Tipo::Texto;
  std::string texto;
  static FalhaImap io(std::string t = "conexão perdida") { return {Tipo::Io, std::move(t)}; }
  static FalhaImap de_texto(std::string t) { return {Tipo::Texto, std::move(t)}; }
};
// Io -> Rede; palavras de credencial -> Credencial; o resto -> "O servidor IMAP recusou o pedido.".
Erro erro_imap(FalhaImap f);

// Sessão IMAP autenticada. Uso exclusivo; destruir fecha a conexão sem LOGOUT.
class SessaoImap {
 public:
  struct Impl;
  explicit SessaoImap(std::unique_ptr<Impl> i);
  SessaoImap(SessaoImap&&) noexcept;
  SessaoImap& operator=(SessaoImap&&) noexcept;
  ~SessaoImap();
  Impl& impl() { return *impl_; }
  // Falso depois que o transporte foi fechado (erro de E/S ou prazo estourado).
  bool aberta() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Slot de uma conta: mutex assíncrono sobre a sessão opcional.
struct SlotImap {
  MutexAssincrono mutex;
  std::optional<SessaoImap> sessao;
};

// Credencial de entrada: Senha ou Token (OAuth), do cofre.
using CredencialImap = SegredoLogin;

// Regra de servidor (comprimento, caracteres, localhost, IP) -> "Servidor IMAP inválido.".
Resultado<std::string> validar_servidor(const std::string& host);
// Nome que o TLS manda e verifica: rótulos de 1 a 63 bytes, sem '-' nas pontas, último rótulo
// não numérico nem 0x...; ponto final aceito e tirado.
Resultado<std::string> nome_tls(const std::string& host);
// Configuração TLS (só as raízes do ambiente, TLS 1.2+).
Resultado<std::shared_ptr<boost::asio::ssl::context>> config_tls();

// TCP (PRAZO_CONEXAO), TLS (PRAZO_TLS) e entrada (PRAZO_LOGIN) com os prazos do ambiente.
Tarefa<Resultado<SessaoImap>> conectar_imap(std::string host, std::uint16_t porta, std::string usuario,
                                            CredencialImap segredo);

// Sessão viva no slot da conta (NOOP em até PRAZO_NOOP, ou nova entrada). Leitura cancelada
// (a tarefa ou 'mae', ver tarefa_cancelada) ao ganhar o slot: nem NOOP nem entrada.
Tarefa<Resultado<std::shared_ptr<SlotImap>>> sessao_imap(Estado& estado, const Conta& conta,
                                                         const asio::cancellation_state* mae = nullptr);
// Só a verificação e a entrada (sem o cofre): o que sessao_imap faz com um segredo já obtido.
// 'obter' é chamado de novo na segunda tentativa de conta OAuth.
Tarefa<Resultado<std::shared_ptr<SlotImap>>> sessao_imap_com(
    Estado& estado, const Conta& conta, std::function<Tarefa<Resultado<CredencialImap>>()> obter,
    const asio::cancellation_state* mae = nullptr);

// LOGOUT dentro do prazo; resposta, falha e prazo estourado são ignorados. Fecha a conexão.
Tarefa<void> sair_imap(SessaoImap& s, std::chrono::steady_clock::duration prazo);
// Tira o slot da conta do mapa; espera a operação em andamento nele e faz LOGOUT (prazo dado)
// da sessão que houver.
Tarefa<void> esquecer_slot_imap(Estado& estado, std::string id, std::chrono::steady_clock::duration prazo);

// Prazo de uma operação (PRAZO_OPERACAO do ambiente); estourado -> Rede.
template <class T>
Tarefa<Resultado<T>> com_prazo(Tarefa<Resultado<T>> op) {
  return qv::com_prazo<T>(ambiente().prazos.imap_operacao, std::move(op));
}

// Operações de mensagem.
Resultado<std::string> citar_pasta(std::string_view nome);
std::string sem_angulares(std::string_view s);
Resultado<std::uint32_t> proximo_uid(std::string_view id);
Resultado<std::string> conjunto_uids(const std::vector<std::string>& ids);
Tarefa<Resultado<std::string>> buscar_mensagem_inteira(SessaoImap& s, std::string pasta, std::uint32_t uid);
Tarefa<Resultado<std::vector<std::string>>> uids_por_message_id(SessaoImap& s, std::string pasta,
                                                                 std::string message_id);
Tarefa<Vazio> expurgar(SessaoImap& s, std::string conjunto);
Tarefa<Vazio> apagar_de_vez(SessaoImap& s, std::string pasta, std::vector<std::string> ids);
Tarefa<Vazio> mover_imap(SessaoImap& s, std::string origem, std::vector<std::string> ids, std::string destino);
Tarefa<Vazio> marcar_imap(SessaoImap& s, std::string pasta, std::vector<std::string> ids, std::string campo,
                          bool valor);
// SELECT, UID SEARCH UNSEEN e UID STORE +FLAGS (\Seen) em blocos de até 500 UIDs, do menor
// para o maior; devolve quantos a busca achou. Blocos já gravados ficam marcados numa falha.
Tarefa<Resultado<std::uint64_t>> marcar_pasta_lida(SessaoImap& s, std::string pasta);
Tarefa<Vazio> guardar_enviada(SessaoImap& s, std::string pasta, std::string mensagem);
// APPEND à pasta de rascunhos com (\Draft \Seen) e o UID novo: o maior que a busca exata do
// Message-ID devolve, ou nada. Pasta vazia, com aspas ou barra invertida: Msg.
Tarefa<Resultado<std::optional<std::uint32_t>>> guardar_rascunho(SessaoImap& s, std::string pasta,
                                                                 const std::string& mensagem,
                                                                 std::string message_id);

// Pastas.
std::optional<std::string> papel_por_atributo(std::string_view nome, const std::vector<std::string>& atributos);
std::string decodificar_utf7_imap(std::string_view s);
Tarefa<Resultado<std::vector<Pasta>>> pastas_imap(SessaoImap& s);

// STATUS "INBOX" (UNSEEN): mensagens sem \Seen na caixa de entrada (0 sem o item).
Tarefa<Resultado<std::uint64_t>> nao_vistas_entrada(SessaoImap& s);

// Listagem e busca.
struct PaginaImap {
  std::vector<ResumoMensagem> itens;
  std::uint64_t total = 0;
};
Resultado<std::string> citar_termo(std::string_view termo);
std::string dobrar_acentos(std::string_view termo);
Tarefa<Resultado<PaginaImap>> listar_imap(SessaoImap& s, std::string pasta, std::uint64_t posicao,
                                          std::uint32_t limite);
Tarefa<Resultado<PaginaImap>> buscar_imap(SessaoImap& s, std::string pasta, std::string termo,
                                          std::uint64_t posicao, std::uint32_t limite);

// Resumos: uma resposta FETCH já separada nos itens que importam.
struct FetchImap {
  std::optional<std::uint32_t> uid;
  std::vector<std::string> flags;
  std::optional<std::string> data_interna;
  std::optional<std::string> cabecalho;
};
std::optional<ResumoMensagem> resumo_imap(const FetchImap& f, const std::string& pasta);
// INTERNALDATE -> RFC 3339 UTC com Z; vazio se não analisar.
std::string data_imap_utc(std::string_view s);

}  // namespace qv
