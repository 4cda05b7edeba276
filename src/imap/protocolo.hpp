// Camada de protocolo IMAP: enquadramento das respostas (linhas e literais), análise em
// valores e citação de argumentos. Pura: não toca rede.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::imap {

// Um valor de uma resposta: átomo, texto (entre aspas ou literal), NIL, lista ou um literal
// que passou do teto e foi pulado sem ser guardado.
struct Valor {
  enum class Tipo { Atomo, Texto, Nil, Lista, Grande };
  Tipo tipo = Tipo::Atomo;
  std::string s;             // átomo ou texto
  std::vector<Valor> itens;  // lista
  std::uint64_t tamanho = 0;  // literal pulado

  bool e_lista() const { return tipo == Tipo::Lista; }
  // Átomo ou texto (nomes de pasta vêm de qualquer das duas formas).
  bool e_texto() const { return tipo == Tipo::Atomo || tipo == Tipo::Texto; }
  // Átomo igual a 'a' sem caixa ASCII.
  bool atomo_igual(std::string_view a) const;
  std::optional<std::uint64_t> numero() const;
};

struct Resposta {
  enum class Tipo { Continuacao, NaoMarcada, Marcada };
  Tipo tipo = Tipo::NaoMarcada;
  std::string tag;     // só em Marcada
  std::string estado;  // OK, NO, BAD, BYE ou PREAUTH (maiúsculas); vazio se não for de estado
  std::string codigo;  // código entre colchetes, sem eles
  std::string texto;   // texto livre da resposta de estado ou da continuação
  std::vector<Valor> dados;  // resposta de dados: os valores depois do "*"

  // Palavra de dados em maiúsculas: "EXISTS" em "* 5 EXISTS", "LIST" em "* LIST ...".
  std::string palavra() const;
  // Número antes da palavra ("* 5 EXISTS", "* 3 FETCH").
  std::optional<std::uint64_t> numero() const;
};

// Tetos do leitor, por resposta.
struct Limites {
  std::size_t linha = 1 << 20;              // uma linha sem literais
  std::uint64_t literal = 16ull << 20;      // um literal; acima disso é pulado
  // Literais guardados mais o texto das linhas, cada pedaço com CUSTO_PEDACO a mais; passou,
  // a resposta falha e o fluxo se perde.
  std::uint64_t resposta = 80ull << 20;
  std::size_t valores = 1 << 18;            // átomos, textos e listas de uma resposta
};
// O que um pedaço (linha até um literal) custa além do seu texto.
inline constexpr std::uint64_t CUSTO_PEDACO = 128;

// Separa o fluxo do servidor em respostas completas. Literais acima do teto são pulados
// byte a byte (o fluxo continua em passo) e aparecem como Valor::Tipo::Grande.
class Enquadrador {
 public:
  explicit Enquadrador(Limites l = {}) : lim_(l) {}
  void limite_literal(std::uint64_t n) { lim_.literal = n; }
  std::uint64_t limite_literal() const { return lim_.literal; }
  // Valem a partir da próxima resposta (ou do próximo literal, para 'literal').
  void limites(const Limites& l) { lim_ = l; }
  const Limites& limites() const { return lim_; }
  void alimentar(const char* p, std::size_t n);

  enum class Estado { Falta, Pronta, Falha };
  // Pronta: r recebe a próxima resposta. Falha: 'falha' descreve (o fluxo está perdido).
  Estado proxima(Resposta& r, std::string& falha);
  // Bytes ainda não consumidos (testes).
  std::size_t pendentes() const { return buf_.size() - pos_; }

 private:
  struct Pedaco {
    std::string texto;
    bool tem_literal = false;
    bool pulado = false;
    std::uint64_t tamanho = 0;
    std::string literal;
  };
  Limites lim_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::vector<Pedaco> pedacos_;
  std::uint64_t falta_literal_ = 0;  // bytes do literal corrente ainda por ler
  bool em_literal_ = false;
  std::uint64_t guardado_ = 0;
  bool perdido_ = false;
  std::string motivo_;

  bool montar(Resposta& r, std::string& falha);
};

// Analisa uma resposta inteira (bytes crus com CRLF e literais); para testes e fuzzing.
// Devolve nullopt se estiver incompleta ou malformada (falha recebe o motivo).
std::optional<Resposta> analisar_resposta(std::string_view bruto, std::string* falha = nullptr,
                                          Limites l = {});

// String IMAP entre aspas (barra invertida e aspas escapadas); recusa CR, LF e NUL.
std::optional<std::string> citar(std::string_view s);

// Base64 padrão (com "=") e sua volta; decodificar recusa o que não for base64 válido.
std::string base64(std::string_view s);
std::optional<std::string> de_base64(std::string_view s);

}  // namespace qv::imap
