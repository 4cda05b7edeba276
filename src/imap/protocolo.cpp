/*
 * Turns the raw byte stream of an IMAP connection into Resposta values. Bytes enter through
 * alimentar, and proxima cuts them into pieces, each a line with the literal that may follow it.
 * When a line ends without a literal marker, montar classifies the response; untagged data is
 * split by tokenizar and nested by arvore. Buffer position, pending literal and pieces persist
 * between calls, so a response may arrive in fragments of any size. Limits are applied while
 * reading. The remaining functions quote text and convert Base64 for commands.
 */
#include "imap/protocolo.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace qv::imap {

namespace {

char maiuscula(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

bool igual_sem_caixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (maiuscula(a[i]) != maiuscula(b[i])) return false;
  return true;
}

std::string em_maiusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = maiuscula(c);
  return r;
}

bool e_estado(std::string_view w) {
  for (auto e : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
    if (igual_sem_caixa(w, e)) return true;
  return false;
}

// Primeira palavra depois do "*" ou da tag.
std::string_view palavra_em(std::string_view linha, std::size_t& fim) {
  std::size_t i = linha.find(' ');
  if (i == std::string_view::npos) {
    fim = linha.size();
    return {};
  }
  std::size_t j = linha.find(' ', i + 1);
  if (j == std::string_view::npos) j = linha.size();
  fim = j;
  return linha.substr(i + 1, j - i - 1);
}

// "{123}" ou "{123+}" no fim da linha: o tamanho do literal que segue.
std::optional<std::uint64_t> marcador_literal(std::string_view l, std::size_t& inicio) {
  if (l.empty() || l.back() != '}') return std::nullopt;
  std::size_t a = l.rfind('{');
  if (a == std::string_view::npos) return std::nullopt;
  std::string_view n = l.substr(a + 1, l.size() - a - 2);
  if (!n.empty() && n.back() == '+') n.remove_suffix(1);
  // Nineteen digits always fit in 64 bits, so the sum below cannot overflow.
  if (n.empty() || n.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
  }
  inicio = a;
  return v;
}

// Tokens do texto de uma linha (sem os literais).
struct Token {
  enum class T { Abre, Fecha, Atomo, Texto, Literal, Grande } t;
  std::string s;
  std::uint64_t tamanho = 0;
};

// Appends to saida, so the pieces of one response can be tokenized one after another into the same
// list. Each piece must close its own quotes.
bool tokenizar(std::string_view s, std::vector<Token>& saida, std::string& falha, std::size_t teto) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (saida.size() > teto) {
      falha = "resposta com valores demais";
      return false;
    }
    char c = s[i];
    if (c == ' ') {
      ++i;
    } else if (c == '(') {
      saida.push_back({Token::T::Abre, {}});
      ++i;
    } else if (c == ')') {
      saida.push_back({Token::T::Fecha, {}});
      ++i;
    } else if (c == '"') {
      std::string t;
      ++i;
      bool fechou = false;
      while (i < s.size()) {
        char d = s[i++];
        if (d == '\\' && i < s.size()) {
          t += s[i++];
        } else if (d == '"') {
          fechou = true;
          break;
        } else {
          t += d;
        }
      }
      if (!fechou) {
        falha = "texto entre aspas sem fim";
        return false;
      }
      saida.push_back({Token::T::Texto, std::move(t)});
    } else {
      // Átomo; colchetes abrem uma seção que pode ter espaços e parênteses (BODY[HEADER.FIELDS (X)]).
      std::size_t ini = i;
      int colchetes = 0;
      // The first character is none of those that stop an atom, so at least one is consumed and
      // the outer loop always advances. Inside brackets, spaces and parentheses do not stop it.
      while (i < s.size()) {
        char d = s[i];
        if (d == '[') {
          ++colchetes;
        } else if (d == ']') {
          if (colchetes > 0) --colchetes;
        } else if (colchetes == 0 && (d == ' ' || d == '(' || d == ')' || d == '"')) {
          break;
        }
        ++i;
      }
      saida.push_back({Token::T::Atomo, std::string(s.substr(ini, i - ini))});
    }
  }
  return true;
}

// Monta a árvore de valores (os textos são movidos); a profundidade é limitada para não
// estourar a pilha.
bool arvore(std::vector<Token>& tk, std::vector<Valor>& raiz, std::string& falha) {
  std::vector<std::vector<Valor>> pilha;
  pilha.emplace_back();
  for (auto& t : tk) {
    switch (t.t) {
      case Token::T::Abre:
        // The root counts as one level, so 64 nested lists are accepted and the 65th is refused.
        if (pilha.size() > 64) {
          falha = "listas aninhadas demais";
          return false;
        }
        pilha.emplace_back();
        break;
      case Token::T::Fecha: {
        // With only the root left there is no list to close.
        if (pilha.size() < 2) {
          falha = "parêntese sem par";
          return false;
        }
        Valor v;
        v.tipo = Valor::Tipo::Lista;
        v.itens = std::move(pilha.back());
        pilha.pop_back();
        pilha.back().push_back(std::move(v));
        break;
      }
      case Token::T::Atomo: {
        Valor v;
        // Only the bare atom means NIL; a quoted "NIL" arrives as Texto and stays text.
        v.tipo = igual_sem_caixa(t.s, "NIL") ? Valor::Tipo::Nil : Valor::Tipo::Atomo;
        if (v.tipo == Valor::Tipo::Atomo) v.s = std::move(t.s);
        pilha.back().push_back(std::move(v));
        break;
      }
      case Token::T::Texto:
      case Token::T::Literal: {
        Valor v;
        v.tipo = Valor::Tipo::Texto;
        v.s = std::move(t.s);
        pilha.back().push_back(std::move(v));
        break;
      }
      case Token::T::Grande: {
        Valor v;
        v.tipo = Valor::Tipo::Grande;
        v.tamanho = t.tamanho;
        pilha.back().push_back(std::move(v));
        break;
      }
    }
  }
  // Anything above the root here is a list that was opened and not closed.
  if (pilha.size() != 1) {
    falha = "parêntese sem par";
    return false;
  }
  raiz = std::move(pilha.front());
  return true;
}

}  // namespace

bool Valor::atomo_igual(std::string_view a) const { return tipo == Tipo::Atomo && igual_sem_caixa(s, a); }

// Reads atoms made only of digits. Quoted numbers, signs and more than 19 digits give nothing,
// which keeps the sum within 64 bits.
std::optional<std::uint64_t> Valor::numero() const {
  if (tipo != Tipo::Atomo || s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
  }
  return v;
}

// Skips leading numbers and returns the first other atom in capitals: "* 12 FETCH (...)" gives
// "FETCH". A list or text before any word gives an empty string.
std::string Resposta::palavra() const {
  for (const auto& v : dados) {
    if (v.tipo != Valor::Tipo::Atomo) return {};
    if (!v.numero()) return em_maiusculas(v.s);
  }
  return {};
}

// The number before the word, 12 in "* 12 FETCH". It needs at least two values, so a number
// standing alone does not count.
std::optional<std::uint64_t> Resposta::numero() const {
  if (dados.size() >= 2) return dados[0].numero();
  return std::nullopt;
}

void Enquadrador::alimentar(const char* p, std::size_t n) {
  // Consumed bytes are dropped only once they fill half the buffer, which avoids shifting the rest
  // on every call.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(p, n);
}

// Returns one response per call; Falta means more bytes are needed and the progress so far is
// kept. After a limit breaks the framing, perdido_ makes every later call repeat the same failure,
// because the start of the next response is no longer known.
Enquadrador::Estado Enquadrador::proxima(Resposta& r, std::string& falha) {
  if (perdido_) {
    falha = motivo_;
    return Estado::Falha;
  }
  for (;;) {
    if (em_literal_) {
      auto& pd = pedacos_.back();
      std::size_t disp = buf_.size() - pos_;
      // Takes what is available, up to the end of the literal. A skipped literal is consumed the
      // same way but not stored, so the stream stays in step.
      std::size_t n = std::size_t(std::min<std::uint64_t>(falta_literal_, disp));
      if (!pd.pulado) pd.literal.append(buf_, pos_, n);
      pos_ += n;
      falta_literal_ -= n;
      if (falta_literal_ > 0) {
        // Releases the consumed bytes at once, so a large literal does not also pile up in the
        // buffer.
        if (pos_ == buf_.size()) {
          buf_.clear();
          pos_ = 0;
        }
        return Estado::Falta;
      }
      em_literal_ = false;
      continue;
    }
    std::size_t nl = buf_.find('\n', pos_);
    if (nl == std::string::npos) {
      // Checked even without a line break, otherwise a line that does not end would make the
      // buffer grow without limit.
      if (buf_.size() - pos_ > lim_.linha) {
        perdido_ = true;
        motivo_ = falha = "linha longa demais";
        return Estado::Falha;
      }
      return Estado::Falta;
    }
    std::size_t fim = nl;
    if (fim > pos_ && buf_[fim - 1] == '\r') --fim;
    if (fim - pos_ > lim_.linha) {
      perdido_ = true;
      motivo_ = falha = "linha longa demais";
      return Estado::Falha;
    }
    Pedaco pd;
    pd.texto.assign(buf_, pos_, fim - pos_);
    pos_ = nl + 1;
    // Respostas de estado e continuações nunca trazem literais: o texto vai até o fim da linha.
    bool pode_literal = true;
    // Only the first piece can show that the response is a status or a continuation; later pieces
    // continue a data response and may carry literals.
    if (pedacos_.empty()) {
      if (!pd.texto.empty() && pd.texto[0] == '+') {
        pode_literal = false;
      } else {
        std::size_t f = 0;
        if (e_estado(palavra_em(pd.texto, f))) pode_literal = false;
      }
    }
    std::size_t ini = 0;
    std::optional<std::uint64_t> lit;
    if (pode_literal) lit = marcador_literal(pd.texto, ini);
    // Removes the marker so tokenizar does not read "{123}" as an atom.
    if (lit) pd.texto.resize(ini);
    // Cada pedaço conta no teto da resposta, também quando o literal dele é vazio ou pulado.
    guardado_ += pd.texto.size() + CUSTO_PEDACO;
    if (guardado_ > lim_.resposta) {
      perdido_ = true;
      motivo_ = falha = "resposta grande demais";
      pedacos_.clear();
      return Estado::Falha;
    }
    if (lit) {
      pd.tem_literal = true;
      pd.tamanho = *lit;
      // A literal is skipped if it exceeds its own limit or what remains of the response limit:
      // with 80 of 100 bytes used, a literal of 30 is skipped even if it alone would be allowed.
      // The response still completes, with a Grande in its place.
      pd.pulado = *lit > lim_.literal || guardado_ + *lit > lim_.resposta;
      if (!pd.pulado) {
        guardado_ += *lit;
        // Cabe no teto do comando: reservado de uma vez, sem cópias ao crescer.
        pd.literal.reserve(std::size_t(*lit));
      }
      falta_literal_ = *lit;
      em_literal_ = true;
      pedacos_.push_back(std::move(pd));
      // The loop goes on to read the literal and then the rest of the line, so a response ends
      // only at a line without a marker. An empty literal passes through with nothing to read.
      continue;
    }
    pedacos_.push_back(std::move(pd));
    bool ok = montar(r, falha);
    // Cleared whether montar succeeded or not, so the next response starts from nothing.
    pedacos_.clear();
    guardado_ = 0;
    return ok ? Estado::Pronta : Estado::Falha;
  }
}

// Falha aqui é de análise: o enquadramento continua em passo (a próxima resposta pode ser lida).
bool Enquadrador::montar(Resposta& r, std::string& falha) {
  r = Resposta{};
  const std::string& l0 = pedacos_.front().texto;
  if (l0.empty()) {
    falha = "linha vazia";
    return false;
  }
  if (l0[0] == '+') {
    r.tipo = Resposta::Tipo::Continuacao;
    // The space after '+' is optional: "+ abc" and "+abc" give "abc", and a lone "+" gives empty
    // text.
    r.texto = l0.size() > 1 && l0[1] == ' ' ? l0.substr(2) : l0.substr(1);
    return true;
  }
  std::size_t esp = l0.find(' ');
  if (esp == std::string::npos || esp == 0) {
    falha = "resposta sem conteúdo";
    return false;
  }
  std::string tag = l0.substr(0, esp);
  if (tag == "*") {
    r.tipo = Resposta::Tipo::NaoMarcada;
  } else {
    r.tipo = Resposta::Tipo::Marcada;
    r.tag = tag;
  }
  std::size_t fim = 0;
  std::string_view w = palavra_em(l0, fim);
  if (e_estado(w)) {
    r.estado = em_maiusculas(w);
    std::string_view resto = std::string_view(l0).substr(fim);
    if (!resto.empty() && resto[0] == ' ') resto.remove_prefix(1);
    // For "* OK [UIDNEXT 7] ready", codigo becomes "UIDNEXT 7" and texto "ready". Without a
    // bracket the whole rest is texto.
    if (!resto.empty() && resto[0] == '[') {
      std::size_t f = resto.find(']');
      if (f == std::string_view::npos) {
        falha = "código de resposta sem fim";
        return false;
      }
      r.codigo = std::string(resto.substr(1, f - 1));
      resto.remove_prefix(f + 1);
      if (!resto.empty() && resto[0] == ' ') resto.remove_prefix(1);
    }
    r.texto = std::string(resto);
    return true;
  }
  if (r.tipo == Resposta::Tipo::Marcada) {
    falha = "resposta marcada sem OK, NO ou BAD";
    return false;
  }
  std::vector<Token> tk;
  for (std::size_t i = 0; i < pedacos_.size(); ++i) {
    std::string_view t = pedacos_[i].texto;
    // Only the first piece carries the "* " prefix; the others start right after a literal.
    if (i == 0) t.remove_prefix(esp + 1);
    if (!tokenizar(t, tk, falha, lim_.valores)) return false;
    if (pedacos_[i].tem_literal) {
      if (pedacos_[i].pulado) {
        Token g{Token::T::Grande, {}};
        g.tamanho = pedacos_[i].tamanho;
        tk.push_back(std::move(g));
      } else {
        tk.push_back({Token::T::Literal, std::move(pedacos_[i].literal)});
      }
    }
    // Repeated here because tokenizar checks before adding each token and does not count the
    // literal appended above.
    if (tk.size() > lim_.valores) {
      falha = "resposta com valores demais";
      return false;
    }
  }
  return arvore(tk, r.dados, falha);
}

// One-shot form for a complete response held in memory. Only the first response is read, and bytes
// after it are ignored; falha may be null when the reason is not wanted.
std::optional<Resposta> analisar_resposta(std::string_view bruto, std::string* falha, Limites l) {
  Enquadrador e(l);
  e.alimentar(bruto.data(), bruto.size());
  Resposta r;
  std::string f;
  auto st = e.proxima(r, f);
  if (st == Enquadrador::Estado::Pronta) return r;
  if (falha) *falha = st == Enquadrador::Estado::Falta ? "resposta incompleta" : f;
  return std::nullopt;
}

// Makes an IMAP quoted string: a"b becomes "a\"b". CR, LF and NUL cannot appear inside one even
// escaped, so they give nothing instead of a string that would break the command line.
std::optional<std::string> citar(std::string_view s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    if (c == '\\' || c == '"') r += '\\';
    r += c;
  }
  r += '"';
  return r;
}

std::string base64(std::string_view s) {
  // Each group of up to three bytes gives four characters, and EVP_EncodeBlock also writes a final
  // NUL, hence the + 1. Five bytes reserve 9 and resize leaves 8.
  std::string r(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  r.resize(std::size_t(n));
  return r;
}

// Strict decoder: the length must be a multiple of four, and line breaks or spaces are refused.
// Empty input gives an empty string.
std::optional<std::string> de_base64(std::string_view s) {
  static const std::string alfabeto = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (s.size() % 4 != 0) return std::nullopt;
  std::string r;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    unsigned v = 0;
    int validos = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + std::size_t(k)];
      if (c == '=') {
        // "=" só no fim do último grupo, e só nas duas últimas posições.
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        for (int m = k; m < 4; ++m)
          if (s[i + std::size_t(m)] != '=') return std::nullopt;
        break;
      }
      auto p = alfabeto.find(c);
      if (p == std::string::npos) return std::nullopt;
      // Places each 6-bit value from the top of a 24-bit group: shifts 18, 12, 6 and 0.
      v |= unsigned(p) << (18 - 6 * k);
      ++validos;
    }
    r += char((v >> 16) & 0xff);
    // The number of real characters decides the bytes: two give one byte, three give two and four
    // give three.
    if (validos > 2) r += char((v >> 8) & 0xff);
    if (validos > 3) r += char(v & 0xff);
  }
  return r;
}

}  // namespace qv::imap
