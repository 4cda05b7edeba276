// Servidor IMAP falso e roteirizado (TLS com a CA de teste), para o que um servidor real não
// faz sob encomenda: travar, derrubar no TLS, saudações estranhas, respostas fora de hora.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::teste {

struct CaTeste;

class ConexaoFalsa {
 public:
  virtual ~ConexaoFalsa() = default;
  // Linha do cliente sem CRLF; nullopt quando o cliente fechou.
  virtual std::optional<std::string> linha() = 0;
  virtual void enviar(const std::string& bytes) = 0;
  // Fica lendo e descartando até o cliente fechar (um servidor que travou).
  virtual void travar() = 0;
  virtual void fechar() = 0;
  // Verdadeiro depois que uma leitura ou escrita falhou (o cliente fechou).
  virtual bool fechada() const { return false; }
};

struct Comando {
  std::string tag;
  std::string texto;  // sem a tag
};

class ServidorImapFalso {
 public:
  enum class Modo { Normal, SemTls, ResetNoTls };
  // Responde um comando; devolve falso para encerrar a conexão.
  using Roteiro = std::function<bool(ConexaoFalsa&, const Comando&)>;

  // 'saudacao' vazia = não saúda. 'roteiro' recebe cada comando (roteiro_padrao serve de resto).
  explicit ServidorImapFalso(Roteiro roteiro, std::string saudacao = "* OK falso pronto", Modo modo = Modo::Normal,
                             std::string host = "imap.teste.test", const CaTeste* ca = nullptr);
  ~ServidorImapFalso();
  std::uint16_t porta() const;
  const std::string& host() const;
  // Comandos recebidos, na ordem, de todas as conexões.
  std::vector<std::string> comandos() const;
  // Conexões aceitas e conexões que o cliente já fechou.
  int conexoes() const;
  int fechadas() const;
  void limpar();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Respostas prontas: LOGIN, NOOP, SELECT ("* 3 EXISTS"), FETCH e UID SEARCH (sem dados) dão OK;
// o resto dá BAD.
bool roteiro_padrao(ConexaoFalsa& c, const Comando& cmd);
void ok(ConexaoFalsa& c, const Comando& cmd, const std::string& texto = "feito");

}  // namespace qv::teste
