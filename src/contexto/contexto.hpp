// Contexto do aplicativo: tudo o que fica fixo na compilação (identidade, versão, política de
// segurança das páginas locais, atualizador, ativos embutidos, ícone, catálogo e tabela de acesso).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "contexto/ativos.hpp"
#include "lib/erro.hpp"

namespace qv {

struct VersaoSemantica {
  std::uint64_t maior = 0;
  std::uint64_t menor = 0;
  std::uint64_t correcao = 0;
  std::string pre;     // vazio: sem pré-lançamento
  std::string build;   // vazio: sem metadados
  auto operator<=>(const VersaoSemantica& o) const {
    // Metadados de build não entram na ordem; pré-lançamento vem antes do lançamento.
    if (auto c = maior <=> o.maior; c != 0) return c;
    if (auto c = menor <=> o.menor; c != 0) return c;
    if (auto c = correcao <=> o.correcao; c != 0) return c;
    if (pre.empty() != o.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    return pre <=> o.pre;
  }
  bool operator==(const VersaoSemantica& o) const { return (*this <=> o) == 0; }
  std::string texto() const;
};
// "1.0.3", "2.0.0-beta.1+abc"; recusa o resto.
Resultado<VersaoSemantica> ler_versao(std::string_view s);

// Padrão de URL da origem do webmail (texto e forma compilada).
struct PadraoUrl {
  std::string texto;
  std::string protocolo;  // "https"
  std::string maquina;    // minúsculas
  std::string porta;      // "" = porta padrão do protocolo
  std::string caminho;    // "/*"
  // Aceita a URL (https, a máquina, porta 443 implícita ou explícita, qualquer caminho/busca/fragmento).
  bool aceita(std::string_view url) const;
};
Resultado<PadraoUrl> compilar_padrao_url(std::string_view texto);
// MAIL_URL + "*".
Resultado<PadraoUrl> padrao_origem_webmail();

struct Concessao {
  enum class Contexto { Local, Remoto };
  Contexto contexto = Contexto::Local;
  std::shared_ptr<const PadraoUrl> padrao;  // só no remoto
  std::vector<std::string> janelas{"main"};
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> escopo;
};
// Chave do comando ("lista", "plugin:window|start_dragging") -> concessões, em ordem de bytes.
using PoliticaDeAcesso = std::map<std::string, std::vector<Concessao>>;

struct Permissao {
  std::string id;
  std::optional<std::string> descricao;
  std::vector<std::string> permite;
  std::vector<std::string> nega;
  std::optional<std::vector<nlohmann::json>> escopo_permitido;
  std::optional<std::vector<nlohmann::json>> escopo_negado;
};
struct ConjuntoPermissoes {
  std::string id;
  std::string descricao;
  std::vector<std::string> membros;
};
struct Manifesto {
  std::optional<ConjuntoPermissoes> padrao;
  std::map<std::string, Permissao> permissoes;
  std::map<std::string, ConjuntoPermissoes> conjuntos;
  std::optional<nlohmann::json> esquema_escopo;
};
using CatalogoDePermissoes = std::map<std::string, Manifesto>;

struct InfoPacote {
  std::string nome;
  VersaoSemantica versao;
  std::string autores;
  std::string descricao;
  std::string nome_pacote;
};

// Ícone padrão das janelas (e da bandeja): RGBA, linhas de cima para baixo.
struct Icone {
  unsigned largura = 0;
  unsigned altura = 0;
  std::vector<std::uint8_t> rgba;
};

// 32 x 32, 4.096 bytes, cantos transparentes.
Icone icone_padrao();

struct ContextoApp {
  std::string nome_produto;    // "Quorvel Mail"
  std::string versao;          // "1.0.3"
  std::string identificador;   // qv::cfg::APP_ID
  // Política das páginas locais: diretiva -> fontes (ordem crescente).
  std::map<std::string, std::string> csp;
  bool congelar_prototipo = true;  // Object.freeze(Object.prototype) em toda página
  bool api_global = true;
  bool tela_cheia_elementos = true;
  std::string pasta_frontend;      // "../ui"
  std::vector<std::string> icones_pacote;
  // Configuração dos serviços: {"updater": {"endpoints", "pubkey", "windows"}}.
  nlohmann::ordered_json plugins;
  InfoPacote pacote;
  std::shared_ptr<const AtivosEmbutidos> ativos;
  Icone icone;
  CatalogoDePermissoes catalogo;
  PoliticaDeAcesso politica;
  PoliticaDeAcesso negados;
  bool julgar_comandos_app = true;

  // Texto do Content-Security-Policy de uma página HTML local (chave "/index.html").
  std::string csp_da_pagina(std::string_view chave) const;
  // O endereço de verificação do atualizador com alvo, arquitetura e versão preenchidos.
  std::string url_atualizacao() const;
  // Chave pública das atualizações (texto base64, da configuração de compilação).
  std::string chave_atualizacao() const;
};

// Alvo e arquitetura que o atualizador põe no modelo.
inline constexpr const char* ALVO_ATUALIZACAO = "linux";
const char* arquitetura_atual();

Resultado<ContextoApp> contexto_gerado(const AtivosEmbutidos& ativos);
Resultado<ContextoApp> criar_contexto(const AtivosEmbutidos& ativos);

// Dados do thread que monta o contexto (pilha de 8 MiB).
struct InicioContexto {
  const AtivosEmbutidos* ativos = nullptr;
  std::shared_ptr<std::optional<Resultado<ContextoApp>>> resultado;
};
void criar_contexto_na_thread(InicioContexto inicio);
// Sobe o thread (nome de 32 caracteres, pilha 8 MiB), espera-o e devolve o contexto.
// Sem thread: escreve "unable to create thread with 8MiB stack" e aborta.
// Falha na montagem: escreve a mensagem no stderr e termina com status 101.
std::shared_ptr<const ContextoApp> montar_contexto_ou_sair(const AtivosEmbutidos& ativos);

// O contexto do processo: definido uma vez em run(); sem definição, montado na primeira
// leitura (testes).
const ContextoApp& contexto_app();
void definir_contexto_app(std::shared_ptr<const ContextoApp> c);

}  // namespace qv
