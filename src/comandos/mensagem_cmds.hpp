// Leitor de mensagens (mensagem) e as peças que ele usa; os comandos de anexo numeram os anexos
// pela mesma leitura MIME.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/erro.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"
#include "lib/registros.hpp"
#include "mime/mime.hpp"
#include "sanitizar/sanitizar.hpp"

namespace qv {

// Imagem embutida: até 5 MiB de conteúdo; todas as URLs data: de uma mensagem, até 20 MiB.
inline constexpr std::size_t MAX_IMAGEM_EMBUTIDA = 5'242'880;
inline constexpr std::size_t MAX_TOTAL_EMBUTIDO = 20'971'520;
// Quanto do HTML vai à árvore do sanitizador; o resto aparece como texto (memória limitada).
inline constexpr std::size_t MAX_HTML_ARVORE = 3'145'728;
// Corpo a partir do qual o leitor devolve ao sistema a memória da mensagem analisada.
inline constexpr std::size_t LIMIAR_DEVOLVER_MEMORIA = 256u << 10;
inline constexpr std::size_t MAX_REFERENCIAS = 50;

// Texto simples em HTML: & < > " escapados, dentro de um div pre-wrap.
std::string texto_para_html(std::string_view texto);
// Só letras e dígitos ASCII, '+', '-' e '.'.
std::string filtrar_subtipo(std::string_view s);
// Troca as referências cid: pelas imagens das partes (data:), dentro dos limites. Sem troca
// devolve o próprio texto, sem cópia.
std::string embutir_imagens_cid(const std::vector<ParteMime>& partes, std::string html);
// HTML maior que MAX_HTML_ARVORE: corta-o no ponto de corte e devolve o excedente como texto
// escapado; senão devolve vazio.
std::string separar_excedente(std::string& html);
// Sanitiza com a memória limitada: até MAX_HTML_ARVORE bytes passam pelo sanitizador (com as
// imagens cid: embutidas quando 'partes' é dado); o excedente vira texto escapado.
HtmlSanitizado sanitizar_corpo(std::string html, bool imagens, const std::vector<ParteMime>* partes);

// AnexoInfo de uma mensagem analisada (blob = posição na lista de anexos).
nlohmann::json anexos_mime(const MensagemMime& m);
// AnexoInfo de cada parte do attachments de um Email, na ordem (inline com cid incluídas).
nlohmann::json anexos_jmap(const nlohmann::json& anexos);
// Textos de uma lista de partes JMAP, tirados de bodyValues. como_html: parte cujo type não é
// text/html vira HTML pelo texto_para_html.
std::vector<std::string> textos_corpo_jmap(const nlohmann::json& partes, const nlohmann::json& valores,
                                           bool como_html = false);
// Elementos texto de um array JSON; o resto é ignorado.
std::vector<std::string> lista_textos(const nlohmann::json& v);

// UID de 32 bits em decimal, com um '+' opcional na frente.
Resultado<std::uint32_t> uid_mensagem(std::string_view msg);

// A mensagem crua pelo slot IMAP da conta (preso só durante a busca, com o prazo da operação).
Tarefa<Resultado<std::string>> buscar_crua_imap(Estado& e, const Conta& conta, std::string pasta, std::uint32_t uid);

// Do que já foi buscado ao MensagemAberta (sem rede). email_conta serve aos alertas.
Resultado<nlohmann::json> abrir_mensagem_imap(std::string bruto, const std::string& pasta, const std::string& msg,
                                             bool imagens, std::string_view email_conta);
nlohmann::json abrir_mensagem_jmap(const nlohmann::json& email, bool imagens, std::string_view email_conta);

Tarefa<Resultado<nlohmann::json>> cmd_mensagem(Estado& e, std::string id, std::string pasta, std::string msg,
                                               bool imagens);

}  // namespace qv
