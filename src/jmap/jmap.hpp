// Cliente JMAP do provedor: sessão, chamadas de método, pastas, listas, atualizações,
// senhas de app e envio.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/erro.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"
#include "lib/http.hpp"
#include "lib/pastas.hpp"
#include "lib/rascunho.hpp"
#include "lib/registros.hpp"
#include "lib/texto_secreto.hpp"

namespace qv {

// Uma sessão descoberta. Valor comum: copiar dá uma cópia independente; a senha é zerada
// quando a cópia morre.
struct SessaoJmap {
  std::string usuario;
  TextoSecreto senha;
  std::string id_conta;
  std::string api_url;
  std::string download_url;    // modelo, com chaves
  std::string upload_url;      // modelo, com chaves
  std::string event_source_url;  // vazio quando fora do servidor do provedor
  std::shared_ptr<ClienteHttp> cliente;
};

extern const std::vector<std::string> USO_JMAP;
extern const std::vector<std::string> USO_SENHA_APP;

// Descobre a sessão em servidor_jmap + "/jmap/session" com autenticação básica. URLs relativas
// da sessão são resolvidas contra esse endereço antes da verificação de mesmo servidor.
Tarefa<Resultado<SessaoJmap>> descobrir_sessao_jmap(std::string usuario, TextoSecreto senha);
// Cópia da sessão da conta, descoberta e guardada em sessoes_jmap no primeiro uso.
Tarefa<Resultado<SessaoJmap>> sessao_jmap(Estado& estado, Conta conta);
// Guarda (ou troca) a sessão da conta no cache: a entrada do provedor, após criar a senha de app.
Tarefa<void> guardar_sessao_jmap(Estado& estado, std::string id, SessaoJmap s);
// Tira a sessão da conta do cache; uma descoberta em andamento para ela não é guardada.
// A remoção da conta chama isto.
Tarefa<void> esquecer_sessao_jmap(Estado& estado, std::string id);

// A URL, analisada pelo analisador do curl, é https no host do servidor JMAP.
bool mesmo_servidor(std::string_view url);
// A mesma verificação, devolvendo a URL como o analisador a entendeu: é ela que o pedido
// deve usar, para que o verificado seja o buscado.
std::optional<std::string> url_do_servidor(std::string_view url);

// Uma resposta de método, como veio: nome, argumentos (null quando faltam) e id da chamada
// ("" quando não é texto).
struct RespostaJmap {
  std::string nome;
  nlohmann::json argumentos;
  std::string id;
};
using RespostasJmap = std::vector<RespostaJmap>;

// Um pedido JMAP; devolve todas as respostas de método, na ordem do servidor (uma chamada pode
// ter mais de uma: o Email/set implícito de EmailSubmission/set vem sob o mesmo id).
// Uma resposta "error" falha o pedido inteiro.
Tarefa<Resultado<RespostasJmap>> chamar_jmap(const SessaoJmap& s, nlohmann::json chamadas,
                                             std::vector<std::string> uso);
// Argumentos da resposta de nome e id dados (a última, se repetida); falta -> erro_resposta_jmap().
Resultado<nlohmann::json> resposta_jmap(const RespostasJmap& respostas, std::string_view nome, std::string_view id);
// O erro de quando a resposta não traz a chamada pedida (não é Rede: não vai ao cache offline).
Erro erro_resposta_jmap();
// Recusas por id em notUpdated/notDestroyed/notCreated (membro dado): qualquer uma que não
// seja notFound falha com "O servidor recusou: " e o tipo.
Vazio verificar_recusas(const nlohmann::json& argumentos, std::string_view membro);

// Pastas
Resultado<std::vector<std::string>> ids_jmap(const std::vector<std::string>& ids);
bool validar_id_jmap(std::string_view id);
Tarefa<Resultado<std::vector<Pasta>>> pastas_jmap(const SessaoJmap& s);
Tarefa<Resultado<std::optional<std::string>>> pasta_jmap_por_papel(const SessaoJmap& s, std::string papel);

// Listas
struct PaginaJmap {
  std::vector<ResumoMensagem> itens;
  std::uint64_t total = 0;
};
Tarefa<Resultado<PaginaJmap>> listar_jmap(const SessaoJmap& s, std::string busca,
                                          std::optional<std::string> pasta, std::uint64_t posicao,
                                          std::uint64_t tamanho);
ResumoMensagem resumo_jmap(const nlohmann::json& email);
std::vector<Contato> contatos_jmap(const nlohmann::json& v);

// Atualizações
Tarefa<Vazio> mover_jmap(const SessaoJmap& s, std::vector<std::string> ids, std::string destino);
Tarefa<Vazio> marcar_jmap(const SessaoJmap& s, std::vector<std::string> ids, std::string campo, bool valor);
// Email/set destroy dos ids (todos conferidos antes); recusas por id (fora notFound) falham.
Tarefa<Vazio> apagar_jmap(const SessaoJmap& s, std::vector<std::string> ids);
Tarefa<Vazio> destruir_senha_de_app(const SessaoJmap& s, std::string id);

// Identidade: o nome guardado sem '"', '<', '>' e caracteres de controle.
std::string nome_de_identidade(std::string_view guardado);
// Identity/get (todas) e Identity/set: atualiza a identidade do usuário da sessão (e-mail igual
// sem caixa ASCII) ou cria uma. Sem a resposta "i": "Resposta inesperada do servidor.".
// O resultado por identidade do Identity/set não é lido.
Tarefa<Vazio> definir_nome_jmap(const SessaoJmap& s, std::string guardado);

// Envio
Tarefa<Vazio> enviar_jmap(const SessaoJmap& s, const Rascunho& r);
// "%Y-%m-%dT%H:%M:%SZ" em UTC; nada quando não cabe numa data de quatro dígitos.
std::optional<std::string> data_holduntil(std::int64_t segundos);

}  // namespace qv
