// Atualizador do app: manifesto, download, assinatura (formato minisign), instalação por
// usuário e o ciclo de atualização com os dois comandos.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "contexto/contexto.hpp"
#include "lib/erro.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"
#include "lib/http.hpp"

namespace qv {

// Precedência de versões semânticas: números, depois pré-lançamento (identificadores numéricos
// como números, abaixo dos alfanuméricos; sem pré-lançamento fica acima). Build não conta.
std::strong_ordering comparar_versoes(const VersaoSemantica& a, const VersaoSemantica& b);

// Chave pública: a configuração é o base64 do arquivo .pub do minisign (linha de comentário e
// linha da chave: "Ed", id de 8 bytes, chave Ed25519 de 32 bytes).
struct ChavePublica {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> ed25519{};
};
Resultado<ChavePublica> ler_chave_publica(std::string_view base64);

// Verifica a assinatura (arquivo .minisig, em base64 ou como texto) sobre os bytes: id da
// chave igual, Ed25519 puro ("Ed") ou sobre o BLAKE2b-512 dos bytes ("ED"), e a assinatura
// global do comentário confiável. Falha com Msg (texto interno, não vai à página).
Vazio verificar_assinatura(const ChavePublica& chave, std::string_view assinatura, std::string_view bytes);

// Um lançamento oferecido pelo manifesto.
struct Lancamento {
  std::string versao;
  std::string nota;  // "" sem notas
  std::string url;
  std::string assinatura;
  nlohmann::json para_json() const;
  static Resultado<Lancamento> de_json(const nlohmann::json& j);
};

// Lê a resposta do ponto de atualização (corpo de um 2xx que não é 204). Entrada de
// plataforma ("linux-x86_64") antes de url/signature do topo. Versão não maior que a atual
// -> nada. Sem versão, URL ou assinatura -> erro.
Resultado<std::optional<Lancamento>> ler_manifesto(std::string_view corpo, const VersaoSemantica& atual,
                                                   std::string_view plataforma);

// Instalação por usuário: <raiz>/<versão>/quorvel-mail, <raiz>/current -> <versão>.
inline constexpr const char* LANCADOR = "quorvel-mail";
// Arquivo do pacote com a versão que ele leva (uma linha); o script de instalação o grava.
// Está nos bytes assinados: é o que prende a versão anunciada ao pacote.
inline constexpr const char* ARQUIVO_VERSAO = "versao";
// Maior resposta do ponto de atualização lida (um manifesto é pequeno).
inline constexpr std::size_t MANIFESTO_MAXIMO = 1u << 20;
struct InstalacaoUsuario {
  std::string raiz;
};
// A instalação de onde o executável (caminho real) roda, ou nada (pasta de build, pacote do
// sistema, raiz sem permissão de escrita).
std::optional<InstalacaoUsuario> instalacao_do_executavel(const std::string& exe);

// Com a trava da raiz (uma instalação por vez), apaga as sobras de instalações interrompidas
// (.instalando-*, .current-*); desempacota o .tar.gz numa pasta irmã temporária (recusa
// caminho absoluto, "..", link que, resolvido na árvore desempacotada, sai dela, dispositivos,
// links rígidos), exige o lançador e o arquivo de versão igual a versao, grava com fsync, põe
// em <raiz>/<versão> e troca o link current de uma vez. Qualquer falha deixa a árvore
// instalada como estava. Devolve o caminho do lançador por current.
Resultado<std::string> instalar_pacote(const InstalacaoUsuario& inst, const std::string& versao,
                                       std::string_view pacote);

struct ConfigAtualizador {
  std::string url;    // modelo já preenchido (alvo, arquitetura, versão atual)
  std::string chave;  // base64 da chave pública
  VersaoSemantica atual;
  std::string plataforma;  // "linux-x86_64"
  std::optional<InstalacaoUsuario> instalacao;
  std::uint64_t limite_pacote = 512ull << 20;
  std::shared_ptr<ClienteHttp> cliente;  // nulo: CLIENTE_HTTP
};

class Atualizador {
 public:
  // Falha (Msg "Atualizador indisponível.") sem chave válida ou fora de uma instalação por usuário.
  static Resultado<Atualizador> criar(ConfigAtualizador c);
  // Pergunta ao ponto de atualização; nada quando não há versão maior.
  Tarefa<Resultado<std::optional<Lancamento>>> verificar() const;
  // Baixa o pacote (https, até limite_pacote) e só o devolve com a assinatura conferida.
  Tarefa<Resultado<std::string>> baixar(const Lancamento& l) const;
  Vazio conferir(const Lancamento& l, std::string_view bytes) const;
  // Confere e instala; devolve o lançador.
  Resultado<std::string> instalar(const Lancamento& l, std::string_view bytes) const;

 private:
  ConfigAtualizador c_;
  ChavePublica chave_;
};

using FabricaAtualizador = std::function<Resultado<Atualizador>()>;
// O atualizador do app: contexto (modelo, chave, versão) e o executável em execução.
FabricaAtualizador fabrica_do_app();

// Procura e baixa; guarda em atualizacao_pendente e emite "atualizacao-pronta".
// Resultado: nada, ou {nota, versao}.
Tarefa<Resultado<std::optional<nlohmann::json>>> verificar_atualizacao(Estado& e, FabricaAtualizador fabrica,
                                                                       bool manual);
// Tira a pendente, confere, instala e pede ao shell o reinício (que não volta no app real).
Tarefa<Vazio> instalar_atualizacao(Estado& e, FabricaAtualizador fabrica);
// O ciclo: espera atualizacao_inicio; a cada passada, com atualizar_sozinho e nada pendente,
// verifica; espera atualizacao_intervalo depois do fim da passada. Nunca termina.
Tarefa<void> ciclo_atualizacao(std::shared_ptr<Estado> e, FabricaAtualizador fabrica);

}  // namespace qv
