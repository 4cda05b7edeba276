// Leitura de mensagens MIME (GMime 3): cabeçalhos (o último vence), corpos em UTF-8, partes e
// anexos com o conteúdo decodificado. A mesma leitura serve aos resumos, ao leitor e aos anexos,
// então a numeração dos anexos é a mesma em todos.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/rascunho.hpp"
#include "lib/registros.hpp"

namespace qv {

// Parâmetro de um Content-Type analisado (nome sem caixa; o último vence), ou nada.
std::optional<std::string> parametro_mime(const TipoMime& t, std::string_view nome);

// Bytes num charset para UTF-8; bytes inválidos e charset desconhecido viram U+FFFD.
std::string para_utf8(std::string_view bytes, std::string_view charset);
// Escapa & < > " para HTML (texto e atributo).
std::string escapar_html(std::string_view s);
// Base64 padrão com "=", sem quebras de linha.
std::string codificar_base64(std::string_view bytes);
// Texto simples de um HTML, em fluxo (memória linear): tags fora, script/style/head sem conteúdo,
// quebras nos blocos, entidades decodificadas.
std::string texto_de_html(std::string_view html);

// O que a lista tira de um bloco de cabeçalhos (o último de cada nome vence): endereços de From
// e To, Subject decodificado e se o Content-Type é multipart/mixed. Igual a ler o bloco com
// MensagemMime::analisar_cabecalhos, sem montar os objetos do GMime quando o bloco é simples.
struct CamposLista {
  std::vector<Contato> de;
  std::vector<Contato> para;
  std::string assunto;
  bool misto = false;
};
// Nada quando o GMime não lê o bloco.
std::optional<CamposLista> campos_da_lista(std::string_view bloco);

// Uma parte folha (ou uma mensagem anexada, inteira). Vale enquanto a MensagemMime viver.
class ParteMime {
 public:
  struct Impl;
  explicit ParteMime(Impl* i) : i_(i) {}
  // Último cabeçalho com o nome (sem caixa), desdobrado.
  std::optional<std::string> cabecalho(std::string_view nome) const;
  // Content-Type analisado (parâmetros decodificados, RFC 2231/2047); nada quando não há.
  std::optional<TipoMime> tipo() const;
  // Content-ID sem os sinais de menor/maior.
  std::optional<std::string> content_id() const;
  // Parâmetro filename do Content-Disposition, senão name do Content-Type.
  std::optional<std::string> nome_arquivo() const;
  // Conteúdo decodificado (base64/quoted-printable desfeitos); uma mensagem anexada, como texto.
  std::string conteudo() const;
  // Tamanho do conteúdo decodificado, sem guardá-lo.
  std::size_t tamanho() const;

 private:
  Impl* i_;
};

class MensagemMime {
 public:
  // Mensagem inteira; nada quando o GMime não lê mensagem nenhuma.
  static std::optional<MensagemMime> analisar(std::string_view bruto);
  // Só um bloco de cabeçalhos (FETCH de cabeçalhos).
  static std::optional<MensagemMime> analisar_cabecalhos(std::string_view bloco);

  MensagemMime(MensagemMime&&) noexcept;
  MensagemMime& operator=(MensagemMime&&) noexcept;
  ~MensagemMime();

  // Cabeçalho da mensagem, o último com o nome (sem caixa), desdobrado e cru.
  std::optional<std::string> cabecalho(std::string_view nome) const;
  // Texto do cabeçalho com as palavras RFC 2047 decodificadas, em UTF-8 ("" quando não há).
  std::string texto(std::string_view nome) const;
  // Caixas do cabeçalho de endereços, membros de grupos incluídos ([] quando não há).
  std::vector<Contato> enderecos(std::string_view nome) const;
  // Data em RFC 3339 na zona da própria mensagem (Z quando a zona é zero); "" quando não é data.
  std::string data(std::string_view nome) const;
  // Message-IDs do cabeçalho, sem os sinais de menor/maior, na ordem.
  std::vector<std::string> ids(std::string_view nome) const;
  // Content-Type do topo da mensagem.
  std::optional<TipoMime> tipo() const;

  // Primeiro corpo HTML; só texto -> o texto convertido em HTML. Nada sem corpo algum.
  std::optional<std::string> corpo_html() const;
  // Primeiro corpo de texto; só HTML -> o texto do HTML. Nada sem corpo algum.
  std::optional<std::string> corpo_texto() const;
  // Todas as partes folha, na ordem do documento (corpos incluídos).
  const std::vector<ParteMime>& partes() const;
  // O que não é corpo: anexos, imagens embutidas e mensagens anexadas, na ordem das partes.
  const std::vector<ParteMime>& anexos() const;

  struct Impl;

 private:
  explicit MensagemMime(std::unique_ptr<Impl> i);
  std::unique_ptr<Impl> i_;
};

}  // namespace qv
