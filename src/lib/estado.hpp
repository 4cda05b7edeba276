// Estado compartilhado, Config/Conta/Prefs e o arquivo contas.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "lib/erro.hpp"
#include "lib/execucao.hpp"
#include "lib/texto_secreto.hpp"

namespace qv {

enum class TipoConta { Quorvel, Imap };
enum class Autenticacao { Senha, Google, Microsoft };

struct Conta {
  std::string id;
  TipoConta tipo = TipoConta::Imap;
  std::string email;
  std::string nome;
  bool principal = false;
  std::string provedor;
  std::string imap_host;
  std::uint16_t imap_porta = 0;
  std::string smtp_host;
  std::uint16_t smtp_porta = 0;
  std::string usuario;
  Autenticacao autenticacao = Autenticacao::Senha;
  std::optional<std::string> app_id;
  std::string assinatura;
};

struct Prefs {
  std::string tema = "auto";
  std::string imagens = "perguntar";
  bool notificacoes = true;
  bool atualizar_sozinho = true;
  bool segundo_plano = true;
  bool som = true;
  bool operator==(const Prefs&) const = default;
};

struct Config {
  std::vector<Conta> contas;
  Prefs prefs;
};

Prefs prefs_padrao();

// Token OAuth em memória.
struct TokenOAuth {
  TextoSecreto acesso;
  std::chrono::system_clock::time_point expira;
};

// Atualização baixada: descritor do atualizador (só a versão é lida fora dele) e os bytes.
struct AtualizacaoBaixada {
  std::string versao;
  std::string nota;
  nlohmann::json descritor;
  std::vector<std::uint8_t> bytes;
};

// Definidos pelos módulos jmap e imap.
struct SessaoJmap;
struct SlotImap;

// Valor protegido por um mutex bloqueante (seções curtas, nunca através de co_await).
template <class T>
class Protegido {
 public:
  Protegido() = default;
  explicit Protegido(T v) : v_(std::move(v)) {}
  template <class F>
  auto com(F&& f) {
    std::lock_guard<std::mutex> g(m_);
    return f(v_);
  }
  // Para quem precisa segurar o lock por mais de uma chamada (salvar_config).
  std::unique_lock<std::mutex> travar() { return std::unique_lock<std::mutex>(m_); }
  T& sem_trava() { return v_; }

 private:
  std::mutex m_;
  T v_{};
};

// Conexão SQLite do cache (fechada ao destruir).
struct ConexaoCache {
  sqlite3* db = nullptr;
  ConexaoCache() = default;
  explicit ConexaoCache(sqlite3* d) : db(d) {}
  ConexaoCache(ConexaoCache&& o) noexcept : db(std::exchange(o.db, nullptr)) {}
  ConexaoCache& operator=(ConexaoCache&& o) noexcept;
  ~ConexaoCache();
};

// Valor guardado por um mutex assíncrono (sessoes_jmap, sessoes_imap).
template <class T>
struct ProtegidoAssincrono {
  MutexAssincrono mutex;
  T valor{};
};

struct Estado {
  Protegido<Config> config;
  std::string caminho_config;
  ProtegidoAssincrono<std::unordered_map<std::string, std::shared_ptr<SessaoJmap>>> sessoes_jmap;
  ProtegidoAssincrono<std::unordered_map<std::string, std::shared_ptr<SlotImap>>> sessoes_imap;
  Protegido<std::unordered_map<std::string, TokenOAuth>> tokens_oauth;
  Protegido<ConexaoCache> cache;
  Protegido<std::optional<AtualizacaoBaixada>> atualizacao_pendente;
  Protegido<std::unordered_map<std::string, std::uint64_t>> contagem_nao_lidas;
  AvisoUnico aviso_push;
};

// contas.json
// Arquivo ausente, ilegível ou inválido: contas nenhuma e prefs padrão. 'lido' diz se a lista
// veio mesmo do arquivo (só então ela vale para apagar o que ficou fora dela).
Config ler_config(const std::string& caminho, bool* lido = nullptr);
Resultado<std::vector<Conta>> ler_contas(const nlohmann::json& j);
Resultado<Prefs> ler_prefs(const nlohmann::json& j);
// Quem chama segura a trava de Estado::config durante a chamada.
Vazio salvar_config(const Config& c, const std::string& caminho);
// Texto do arquivo (indentado, ordem de declaração).
std::string serializar_config(const Config& c);

Resultado<Conta> conta_por_id(Estado& e, const std::string& id);
Resultado<Conta*> buscar_conta(std::vector<Conta>& contas, const std::string& id);
Conta clonar_conta(const Conta& c);

// Estado do processo (APP_HANDLE em espírito): definido uma vez pelo gancho de inicialização.
Estado* estado_global();
bool definir_estado_global(std::shared_ptr<Estado> e);

}  // namespace qv
