// Regras comuns de validação e a gravação de arquivos novos em Downloads.
#pragma once

#include <ctime>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/erro.hpp"
#include "lib/estado.hpp"

namespace qv {

inline constexpr std::size_t MAX_EMAIL_BYTES = 254;
inline constexpr std::size_t MAX_CONTAS = 12;
inline constexpr std::size_t MAX_ID_BYTES = 128;
inline constexpr std::size_t MAX_NOME_ESCALARES = 180;
// Corte extra do nome em bytes, para caber no limite do sistema de arquivos com o sufixo.
inline constexpr std::size_t MAX_NOME_BYTES = 200;
inline constexpr int TENTATIVAS_SALVAR = 20;

// Espaço Unicode, controle, aspas ou sinais de menor/maior.
bool tem_caractere_proibido(std::string_view s);
bool email_valido(std::string_view s);
// Próximo endereço aceitável de lista a partir de pos (aparado e em minúsculas); pos avança
// para depois dele. Nada quando a lista acaba.
std::optional<std::string> proximo_endereco_valido(const std::vector<std::string>& lista, std::size_t& pos);
// Duplicada, limite de contas e conta principal exigida.
Vazio validar_nova_conta(const std::vector<Conta>& contas, bool exige_principal, std::string_view email);
bool oauth_disponivel(std::string_view provedor);
// Falha da verificação do host de saída vira "Servidor de saída (SMTP) inválido.".
Vazio erro_smtp_host(Vazio verificacao);
// 1 a 128 bytes de letras e dígitos ASCII, "-" e "_".
Resultado<std::string> validar_id(std::string_view id);

// Caminho dentro da pasta com nome seguro e ainda livre (sem reservá-lo).
std::string nome_unico(const std::string& pasta, std::string_view sugestao);
// Arquivo novo, vazio e aberto para escrita (O_EXCL, sem seguir link). Quem chama fecha o fd e
// apaga o arquivo se a gravação falhar.
struct ArquivoNovo {
  int fd = -1;
  std::string caminho;
};
// Temporário nosso na pasta (nome oculto que começa com PREFIXO_PARCIAL), aberto para escrita.
// O anexo chega nele inteiro antes de ganhar o nome final: uma saída, uma falha ou uma queda
// no meio não deixam nada com o nome do anexo.
inline constexpr std::string_view PREFIXO_PARCIAL = ".quorvel-mail-parcial-";
Resultado<ArquivoNovo> criar_parcial(const std::string& pasta);
// Dá ao temporário já completo (e fechado) o nome de nome_unico(pasta, sugestao), sem nunca
// substituir um arquivo que tenha aparecido no meio tempo (escolhe de novo, até 20 vezes).
// Devolve o caminho final; em falha o temporário é apagado.
Resultado<std::string> publicar_parcial(const std::string& pasta, const std::string& temporario,
                                        std::string_view sugestao);
// Apaga os temporários nossos que uma execução anterior deixou na pasta (os modificados antes
// de 'antes_de', o início desta).
void limpar_parciais(const std::string& pasta, timespec antes_de);
// Cria um arquivo novo (nunca substitui outro) com os bytes; devolve o caminho. Os bytes vão
// primeiro a um temporário (criar_parcial, publicar_parcial).
Resultado<std::string> salvar_em_downloads(const std::string& pasta, std::string_view sugestao,
                                           std::string_view bytes);
inline Resultado<std::string> salvar_em_downloads(const std::string& pasta, std::string_view sugestao,
                                                  const std::vector<std::uint8_t>& bytes) {
  return salvar_em_downloads(pasta, sugestao,
                             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Último componente do caminho (UTF-8 inválido vira U+FFFD), ou nada.
std::optional<std::string> nome_do_arquivo(std::string_view caminho);
nlohmann::json valor_texto(std::string_view s);

}  // namespace qv
