// Chave pública e assinaturas no formato do minisign, verificadas com o OpenSSL 3.
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "atualizar/atualizar.hpp"
#include "lib/base64.hpp"

namespace qv {

namespace {

Erro invalida(const char* por) { return Erro::msg(std::string("Assinatura inválida: ") + por + "."); }

// Base64 padrão estrito e canônico; vazio não é chave nem assinatura.
std::optional<std::string> de_base64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return de_base64_estrito(s);
}

// Linhas separadas por LF (CR final tirado); a última sem LF também conta.
std::vector<std::string_view> linhas(std::string_view t) {
  // The views point into the caller's text, which must outlive them. "a\r\n\nb" gives "a", "" and
  // "b"; a final LF adds no empty line, so "a\n" gives just "a".
  std::vector<std::string_view> r;
  while (!t.empty()) {
    auto p = t.find('\n');
    std::string_view l = t.substr(0, p);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    r.push_back(l);
    if (p == std::string_view::npos) break;
    t.remove_prefix(p + 1);
  }
  return r;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool comeca(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool ed25519_confere(const ChavePublica& k, std::string_view assinatura, std::string_view msg) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, k.ed25519.data(), k.ed25519.size()), EVP_PKEY_free);
  if (!pk) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so OpenSSL requires a null digest here and the one-shot
  // EVP_DigestVerify below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
  // Only 1 means a match; 0 and negative error codes both become false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(assinatura.data()), assinatura.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view dados) {
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(dados.data(), dados.size(), h, &n, EVP_blake2b512(), nullptr) != 1 || n != 64) return std::nullopt;
  return std::string(reinterpret_cast<char*>(h), n);
}

}  // namespace

// Base64 is undone twice: once for the whole key file, then for its second line.
Resultado<ChavePublica> ler_chave_publica(std::string_view base64) {
  const Erro ruim = Erro::msg("Chave pública de atualização inválida.");
  auto texto = de_base64(base64);
  if (!texto) return ruim;
  auto ls = linhas(*texto);
  // Comentário não confiável e a linha da chave (linhas vazias no fim não contam).
  while (!ls.empty() && ls.back().empty()) ls.pop_back();
  if (ls.size() != 2 || !comeca(ls[0], "untrusted comment:")) return ruim;
  auto bruto = de_base64(ls[1]);
  // 42 bytes are 2 for the algorithm, 8 for the id and 32 for the key, which fixes the copy
  // offsets 2 and 10 below.
  if (!bruto || bruto->size() != 42 || bruto->substr(0, 2) != "Ed") return ruim;
  ChavePublica k;
  std::copy(bruto->begin() + 2, bruto->begin() + 10, k.id.begin());
  std::copy(bruto->begin() + 10, bruto->end(), k.ed25519.begin());
  return k;
}

Vazio verificar_assinatura(const ChavePublica& chave, std::string_view assinatura, std::string_view bytes) {
  std::string texto;
  // Plain text is recognised by its first words; the space and colon in them are outside the
  // base64 alphabet, so the two forms cannot be confused.
  if (comeca(assinatura, "untrusted comment:")) {
    texto = std::string(assinatura);
  } else {
    auto t = de_base64(assinatura);
    if (!t) return invalida("base64");
    texto = std::move(*t);
  }
  auto ls = linhas(texto);
  while (!ls.empty() && ls.back().empty()) ls.pop_back();
  if (ls.size() != 4 || !comeca(ls[0], "untrusted comment:") || !comeca(ls[2], "trusted comment: "))
    return invalida("formato");
  auto sig = de_base64(ls[1]);
  auto global = de_base64(ls[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
  // signature is 64 bytes alone.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return invalida("formato");
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  // Comparing ids first lets a signature made with another key be reported as such. A matching id
  // proves nothing by itself; the Ed25519 check below decides.
  if (std::memcmp(chave.id.data(), sig->data() + 2, chave.id.size()) != 0) return invalida("outra chave");
  std::string_view s64 = std::string_view(*sig).substr(10);
  bool ok = false;
  // Case matters: "Ed" signs the bytes themselves, "ED" their 64-byte BLAKE2b-512 hash.
  if (alg == "Ed") {
    ok = ed25519_confere(chave, s64, bytes);
  } else if (alg == "ED") {
    auto h = blake2b512(bytes);
    ok = h && ed25519_confere(chave, s64, *h);
  } else {
    return invalida("algoritmo");
  }
  if (!ok) return invalida("não confere");
  // A assinatura global cobre a assinatura e o comentário confiável.
  std::string coberto = std::string(s64) + std::string(ls[2].substr(17));
  // The covered data is the 64 raw signature bytes followed by the comment without its
  // 17-character prefix "trusted comment: ". A changed comment fails here even when the package
  // itself matched.
  if (!ed25519_confere(chave, *global, coberto)) return invalida("comentário confiável");
  return {};
}

}  // namespace qv
