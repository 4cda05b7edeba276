// A mensagem de saída normalizada (rascunho ou envio) e seus anexos decodificados.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct AnexoEnvio {
  std::string nome;   // já limpo (nome_arquivo_limpo, 200 caracteres) ou "anexo"
  std::string tipo;   // como a página mandou, até 100 caracteres; não verificado
  std::string dados;  // bytes decodificados
};

struct Rascunho {
  std::vector<std::string> para;
  std::vector<std::string> cc;
  std::vector<std::string> cco;
  std::string assunto;
  std::string html;
  std::string texto;
  std::optional<std::string> em_resposta_a;
  std::vector<std::string> referencias;
  std::vector<AnexoEnvio> anexos;
  // Envio agendado: segundos desde 1970-01-01 UTC.
  std::optional<std::int64_t> enviar_em;
};

// Tipo MIME lido estritamente: tipo "/" subtipo e parâmetros token ou entre aspas, sem
// caracteres de controle. Serve ao compositor e ao Content-Type do envio de blobs.
struct TipoMime {
  std::string tipo;
  std::string subtipo;
  std::vector<std::pair<std::string, std::string>> parametros;
};
std::optional<TipoMime> ler_tipo_mime(std::string_view s);

// Identificador (Message-ID, In-Reply-To, References) que pode ir cru num cabeçalho: nenhum
// caractere de controle (C0, DEL, C1). Os que não podem ficam de fora da resposta.
bool id_escrevivel(std::string_view id);

}  // namespace qv
