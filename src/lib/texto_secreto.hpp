// Texto que guarda um segredo: o buffer inteiro é zerado antes de ser liberado.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

namespace qv {

class TextoSecreto {
 public:
  TextoSecreto() = default;
  explicit TextoSecreto(std::string_view s) : s_(s) {}
  TextoSecreto(const TextoSecreto& o) : s_(o.s_) {}
  TextoSecreto(TextoSecreto&& o) noexcept { trocar(o); }
  TextoSecreto& operator=(const TextoSecreto& o) {
    if (this != &o) {
      TextoSecreto c(o);
      trocar(c);
    }
    return *this;
  }
  TextoSecreto& operator=(TextoSecreto&& o) noexcept {
    if (this != &o) {
      zerar();
      trocar(o);
    }
    return *this;
  }
  ~TextoSecreto() { zerar(); }

  // Adota o conteúdo de uma std::string, zerando a original.
  static TextoSecreto adotar(std::string& s) {
    TextoSecreto t(s);
    OPENSSL_cleanse(s.data(), s.capacity());
    s.clear();
    return t;
  }

  std::string_view ver() const { return s_; }
  const char* c_str() const { return s_.c_str(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  bool operator==(const TextoSecreto& o) const { return s_ == o.s_; }

  // Zera toda a capacidade, não só o comprimento usado.
  void zerar() {
    if (s_.capacity() > 0) OPENSSL_cleanse(s_.data(), s_.capacity());
    s_.clear();
  }

 private:
  void trocar(TextoSecreto& o) noexcept {
    // std::string com SSO pode copiar bytes ao mover: zera a origem depois.
    s_.swap(o.s_);
    o.zerar();
  }
  std::string s_;
};

}  // namespace qv
