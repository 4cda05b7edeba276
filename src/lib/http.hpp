// Cliente HTTP compartilhado: um multi handle do curl num thread próprio, aguardado por corrotinas.
// Só https, nenhum redirecionamento, prazos de conexão e total, raízes embutidas.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/ambiente.hpp"
#include "lib/erro.hpp"
#include "lib/execucao.hpp"
#include "lib/texto_secreto.hpp"

namespace qv {

using Cabecalhos = std::vector<std::pair<std::string, std::string>>;

struct PedidoHttp {
  std::string metodo = "GET";
  std::string url;
  Cabecalhos cabecalhos;
  std::string corpo;
  // Autenticação básica (usuário, senha); a senha nunca vai a log.
  std::optional<std::pair<std::string, TextoSecreto>> basica;
  // Transferência longa (blobs): sem prazo total; aborta quando para de fluir
  // por Prazos::http_parado.
  bool longa = false;
  // Maior corpo lido (0 = sem teto): chegando mais, a leitura para com corpo_maximo + 1 bytes
  // guardados e corpo_cortado ligado.
  std::size_t corpo_maximo = 0;
};

struct RespostaHttp {
  std::uint16_t status = 0;
  Cabecalhos cabecalhos;  // nomes em minúsculas
  std::string corpo;
  bool corpo_cortado = false;
  std::optional<std::string> cabecalho(std::string_view nome) const;
};

struct OpcoesHttp {
  // Prazo de conexão (TCP + TLS) e total; zero = sem prazo total (fluxo de push).
  std::chrono::milliseconds conexao{10'000};
  std::chrono::milliseconds total{45'000};
  // Sem prazo total (longa ou total zero): aborta quando nada chega por este tempo.
  std::chrono::milliseconds parado{45'000};
};

class ClienteHttp {
 public:
  // Monta o cliente com as regras fixas sobre o ambiente dado. Se não der para montá-lo
  // com essas regras, todo pedido falha como Rede (nunca um cliente sem elas).
  static std::shared_ptr<ClienteHttp> criar(const Ambiente& amb, OpcoesHttp op);
  virtual ~ClienteHttp() = default;

  // Falha sem status (esquema não https, DNS, conexão, TLS, prazos, leitura) -> Rede.
  // Qualquer status HTTP, inclusive 3xx e 4xx/5xx, volta como resposta.
  virtual Tarefa<Resultado<RespostaHttp>> enviar(PedidoHttp p) = 0;

  // Corpo em fluxo: ao_receber é chamado com cada pedaço (no thread do curl; deve ser
  // rápido); devolver false interrompe. O status chega em ao_status antes do corpo.
  // Termina com o status ou Rede.
  virtual Tarefa<Resultado<std::uint16_t>> fluxo(PedidoHttp p,
                                                 std::function<bool(std::uint16_t)> ao_status,
                                                 std::function<bool(std::string_view)> ao_receber) = 0;
  // O mesmo, com os cabeçalhos: ao_cabecalhos recebe status e cabeçalhos (corpo vazio) antes
  // do corpo; devolver false interrompe sem ler o corpo.
  virtual Tarefa<Resultado<std::uint16_t>> fluxo_com_cabecalhos(
      PedidoHttp p, std::function<bool(const RespostaHttp&)> ao_cabecalhos,
      std::function<bool(std::string_view)> ao_receber);
};

// CLIENTE_HTTP: o cliente do processo, criado uma vez no primeiro uso com ambiente().
std::shared_ptr<ClienteHttp> cliente_http();

// Agente de usuário: "QuorvelMail/1.0.3 (linux)".
std::string agente_usuario();

// Um valor na forma de formulário: letras, dígitos, * - . _ ficam, espaço vira +, o resto %XX.
std::string codificar_campo_formulario(std::string_view s);
// Codificação de formulário (application/x-www-form-urlencoded), na ordem dada.
std::string codificar_formulario(const std::vector<std::pair<std::string, std::string>>& campos);

}  // namespace qv
