// Compositor MIME (GMime 3): monta a mensagem de saída de uma conta IMAP, com o envelope SMTP.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/erro.hpp"
#include "lib/rascunho.hpp"

namespace qv {

struct Envelope {
  std::string remetente;
  std::vector<std::string> destinatarios;
};

struct MensagemComposta {
  // A mensagem inteira formatada, só com CRLF (pronta para APPEND ou DATA).
  std::string bytes;
  Envelope envelope;
};

// Monta a mensagem. manter_cco: o cabeçalho Bcc fica na mensagem (rascunho, cópia de Enviados);
// os endereços Bcc vão ao envelope de qualquer jeito.
Resultado<MensagemComposta> compor_mensagem(std::string_view nome, std::string_view email,
                                            const Rascunho& r,
                                            const std::optional<std::string>& message_id,
                                            bool manter_cco);

// Sem caracteres de controle C0 nem DEL, no máximo n caracteres.
std::string texto_sem_quebras(std::string_view s, std::size_t n);
// O texto quando tem menos de 1000 bytes e nenhum CR ou LF; senão nada.
std::optional<std::string> cabecalho_valido(const std::optional<std::string>& s);
// Sem caracteres de controle, "/" e "\", no máximo n caracteres.
std::string nome_arquivo_limpo(std::string_view s, std::size_t n);


Erro erro_endereco_remetente();
Erro erro_mensagem_invalida();

}  // namespace qv
