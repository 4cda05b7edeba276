// Apoio dos testes do atualizador: chaves Ed25519 de teste, assinaturas no formato do
// minisign e pacotes .tar.gz montados com a libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "comum/arquivos.hpp"

namespace qv::teste {

// Produces signed update packages in memory for the updater tests. Entries go through tar_gz to
// become one gzip-compressed tar, and a ChaveTeste then signs exactly those bytes and wraps the
// result in minisign text. The same key object carries the matching public key in the form the
// updater's configuration takes, so a test can hand over both sides. Because the signature covers
// the compressed archive, a package rebuilt or altered after signing no longer matches it.
inline std::string b64(std::string_view s) {
  // Four characters for each started group of 3 bytes: the 74-byte signature block gives 4 * (76 /
  // 3) = 100. EVP_EncodeBlock also writes a NUL after them, which falls on the string's own
  // terminator.
  std::string r(4 * ((s.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  r.resize(static_cast<std::size_t>(n));
  return r;
}

// Copies share one EVP_PKEY. montar fills the four fields together, which keeps the id inside the
// signatures equal to the one inside the public key.
struct ChaveTeste {
  std::shared_ptr<EVP_PKEY> pk;
  std::array<unsigned char, 8> id{};
  std::string pub_texto;  // arquivo .pub do minisign
  std::string config;     // base64 do .pub (o valor da configuração)

  // A chave com que a build de teste foi compilada (tests/atualizar/chave_teste.pem).
  static ChaveTeste da_build() {
    // Without QV_FONTES the key is looked up from the current directory, so the tests must then
    // run from the source root.
    const char* fontes = std::getenv("QV_FONTES");
    std::string pem = ler_tudo(std::string(fontes ? fontes : ".") + "/tests/atualizar/chave_teste.pem");
    // The BIO reads pem's memory without copying it, so pem has to outlive it; the declaration
    // order ensures that.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!k) throw std::runtime_error("chave de teste ilegível");
    return montar(k, {0x51, 0xab, 0x29, 0xc0, 0x3e, 0x7d, 0x6f, 0x14});
  }
  // Neither the key nor the id matches da_build, which makes its signatures well formed but
  // foreign to the configured key.
  static ChaveTeste nova() {
    EVP_PKEY* k = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> c(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(c.get());
    EVP_PKEY_keygen(c.get(), &k);
    std::array<unsigned char, 8> id{};
    RAND_bytes(id.data(), 8);
    return montar(k, id);
  }

  std::string assinar_bruto(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 hashes internally; it also needs the whole message in one
    // EVP_DigestSign call.
    EVP_DigestSignInit(c.get(), nullptr, nullptr, nullptr, pk.get());
    std::string s(64, '\0');
    std::size_t n = 64;
    EVP_DigestSign(c.get(), reinterpret_cast<unsigned char*>(s.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    return s;
  }

  // Texto .minisig dos dados: "ED" (BLAKE2b-512, o padrão do minisign) ou "Ed" (legado).
  std::string minisig(std::string_view dados, bool prehash = true, std::string confiavel = "timestamp:1 file:pacote") const {
    std::string alvo(dados);
    if (prehash) {
      // With prehash the signature covers this 64-byte digest, not the data itself.
      unsigned char h[64];
      unsigned int n = 0;
      EVP_Digest(dados.data(), dados.size(), h, &n, EVP_blake2b512(), nullptr);
      alvo.assign(reinterpret_cast<char*>(h), n);
    }
    std::string sig = assinar_bruto(alvo);
    std::string bloco = std::string(prehash ? "ED" : "Ed") + std::string(id.begin(), id.end()) + sig;
    // The second signature covers the raw 64 signature bytes plus the trusted comment text,
    // without its label or newline. This ties the comment to this one signature.
    std::string global = assinar_bruto(sig + confiavel);
    return "untrusted comment: assinatura de teste\n" + b64(bloco) + "\ntrusted comment: " + confiavel + "\n" +
           b64(global) + "\n";
  }
  // Valor do campo "signature" do manifesto: o .minisig em base64.
  std::string assinatura(std::string_view dados, bool prehash = true) const { return b64(minisig(dados, prehash)); }

 private:
  static ChaveTeste montar(EVP_PKEY* k, std::array<unsigned char, 8> id) {
    ChaveTeste t;
    // Takes ownership of k, which is freed with the last copy of the key.
    t.pk.reset(k, EVP_PKEY_free);
    t.id = id;
    unsigned char pub[32];
    std::size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, pub, &n);
    // 2 + 8 + 32 = 42 bytes, hence 56 base64 characters. The public key says "Ed" even when the
    // signatures say "ED".
    std::string linha = b64(std::string("Ed") + std::string(id.begin(), id.end()) + std::string(reinterpret_cast<char*>(pub), 32));
    t.pub_texto = "untrusted comment: minisign public key TESTE\n" + linha + "\n";
    t.config = b64(t.pub_texto);
    return t;
  }
};

// Uma entrada do pacote: f arquivo, d pasta, l link simbólico, h link rígido, c dispositivo.
struct Entrada {
  // The field order matters, since the tests fill entries by position. dados is written only for
  // type 'f', and alvo is read only for 'l' and 'h'.
  std::string caminho;
  char tipo = 'f';
  std::string dados;
  unsigned modo = 0644;
  std::string alvo;
};

inline std::string tar_gz(const std::vector<Entrada>& es) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  // The buffer does not grow: the finished package must fit in 8 MiB.
  std::vector<char> buf(8u << 20);
  std::size_t usado = 0;
  archive_write_open_memory(a.get(), buf.data(), buf.size(), &usado);
  for (const auto& e : es) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> en(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(en.get(), e.caminho.c_str());
    archive_entry_set_perm(en.get(), e.modo);
    switch (e.tipo) {
      case 'd': archive_entry_set_filetype(en.get(), AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(en.get(), AE_IFLNK);
        archive_entry_set_symlink(en.get(), e.alvo.c_str());
        break;
      case 'h':
        // A hard link is a regular entry that names a target and has no body of its own.
        archive_entry_set_filetype(en.get(), AE_IFREG);
        archive_entry_set_hardlink(en.get(), e.alvo.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(en.get(), AE_IFCHR);
        archive_entry_set_rdev(en.get(), makedev(1, 3));
        break;
      default:
        archive_entry_set_filetype(en.get(), AE_IFREG);
        // The tar header stores the size ahead of the body, so it must be set before
        // archive_write_header.
        archive_entry_set_size(en.get(), static_cast<la_int64_t>(e.dados.size()));
    }
    archive_write_header(a.get(), en.get());
    if (e.tipo == 'f' && !e.dados.empty()) archive_write_data(a.get(), e.dados.data(), e.dados.size());
  }
  // Closing flushes the rest of the gzip stream and brings usado to its final value, so it must
  // come before the copy below.
  archive_write_close(a.get());
  return std::string(buf.data(), usado);
}

// Pacote mínimo de uma versão: o lançador (um script que diz a versão), o arquivo de versão
// e uma pasta.
inline std::vector<Entrada> entradas_validas(const std::string& versao) {
  // The version is written inside the package too, so a test can announce one version in the
  // manifest and ship another. share/applications has no directory entry of its own, unlike
  // extensao.
  return {{"quorvel-mail", 'f', "#!/bin/sh\necho " + versao + "\n", 0755, ""},
          {"versao", 'f', versao + "\n", 0644, ""},
          {"extensao", 'd', "", 0755, ""},
          {"extensao/leia.txt", 'f', "ok", 0644, ""},
          {"share/applications/app.desktop", 'f', "[Desktop Entry]\n", 0644, ""}};
}

}  // namespace qv::teste
