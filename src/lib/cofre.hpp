// Segredos das contas no cofre do sistema (Secret Service) e tokens de acesso OAuth em memória.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/erro.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"
#include "lib/texto_secreto.hpp"

namespace qv {

// Entrada do cofre de uma conta: atributos service (id do app) e account (id da conta).
struct EntradaCofre {
  std::string servico;
  std::string conta;
};
Resultado<EntradaCofre> entrada_cofre(const std::string& id_conta);

// Chamadas bloqueantes (D-Bus): de corrotinas, use bloqueante(); nunca no thread principal.
// Leitura nunca pede para destravar o chaveiro: coleção ou item trancado = erro do cofre.
Resultado<TextoSecreto> ler_segredo(const std::string& id_conta);
// Abre num thread à parte a conexão com o Secret Service e a sessão de transferência, que a
// libsecret guarda para as leituras seguintes (a primeira não paga por elas). Falha ignorada.
void preparar_cofre();
// Cria a entrada ou troca o segredo dela.
Vazio gravar_segredo(const std::string& id_conta, const TextoSecreto& segredo);
// Apaga a entrada; falhas são ignoradas.
void apagar_segredo(const std::string& id_conta);
// Ids de conta que têm entrada do app no cofre (trancadas também; nenhum segredo é lido).
Resultado<std::vector<std::string>> ids_no_cofre();

// Credencial para entrar no servidor de e-mail.
struct SegredoLogin {
  enum class Tipo { Senha, Token } tipo = Tipo::Senha;
  TextoSecreto texto;
};

// Senha (contas com senha) ou token de acesso (google/microsoft) da conta.
Tarefa<Resultado<SegredoLogin>> segredo_de_login(Estado& e, Conta conta);
// Token de acesso: o do cache quando vale por mais de 300 s; senão renova no provedor.
// Uma renovação por vez por conta.
Tarefa<Resultado<TextoSecreto>> token_de_acesso(Estado& e, Conta conta, TextoSecreto refresh);

struct ProvedorOAuth {
  std::string url_autorizacao;
  std::string url_token;
  std::string escopo;
  std::string client_id;
  TextoSecreto client_secret;
};
// "google" ou "microsoft"; outro nome -> Msg "Provedor sem OAuth.".
Resultado<ProvedorOAuth> provedor_oauth(const std::string& nome);

// Maior resposta de token lida (tokens e id_token cabem com folga).
inline constexpr std::size_t TOKEN_MAXIMO = 256u << 10;
// POST de formulário ao endpoint de token (campos na ordem dada; client_secret no fim quando
// não vazio). O corpo vale como JSON qualquer que seja o status; falha de envio, corpo acima de
// TOKEN_MAXIMO ou que não é JSON -> Rede. Campos e corpo são zerados.
Tarefa<Resultado<nlohmann::json>> pedir_token(const ProvedorOAuth& p,
                                              std::vector<std::pair<std::string, std::string>> campos);

// Só em compilações de teste (QV_TESTE): troca o endpoint de token de um provedor.
// Nas de produção não tem efeito.
void definir_url_token_teste(const std::string& provedor, const std::string& url);
// Só em compilações de teste: troca o provedor inteiro (endpoints e credenciais).
void definir_provedor_oauth_teste(const std::string& nome, const ProvedorOAuth& p);

}  // namespace qv
