/*
 * Creates throwaway certificate authorities and server certificates for the tests by running the
 * openssl command. Each CA is built on first use in its own folder, under a temporary directory
 * that belongs to the process. Server certificates are then signed on request and remembered by CA
 * folder and host, so later requests reuse the same files.
 */
#include "comum/arquivos.hpp"
#include "comum/ca.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <openssl/rand.h>

namespace qv::teste {

namespace fs = std::filesystem;

namespace {

// Roda o openssl da linha de comando sem shell; falha = exceção (só em testes).
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change between here and execvp.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork falhou");
  if (pid == 0) {
    int nulo = open("/dev/null", O_WRONLY);
    if (nulo >= 0) {
      dup2(nulo, 1);
      dup2(nulo, 2);
    }
    execvp("openssl", argv.data());
    // Reached only if execvp fails. _exit skips the exit handlers and static destructors copied
    // from the parent, and the parent sees 127 and throws.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::string cmd;
    for (auto& a : args) cmd += a + " ";
    throw std::runtime_error("openssl falhou: " + cmd);
  }
}

std::string ler(const std::string& p) {
  return qv::teste::ler_tudo(p);
}

std::string serial_aleatorio() {
  unsigned char b[8];
  RAND_bytes(b, sizeof b);
  // Clears the top bit so that the 64-bit serial reads as a positive number: a first byte of 0xff
  // becomes 0x7f.
  b[0] &= 0x7f;
  static const char* h = "0123456789abcdef";
  std::string s = "0x";
  for (auto c : b) {
    s += h[c >> 4];
    s += h[c & 15];
  }
  return s;
}

// Pasta própria deste processo (testes rodam em paralelo); apagada na saída.
struct PastaTemporaria {
  std::string caminho;
  pid_t dono = getpid();
  PastaTemporaria() {
    const char* b = std::getenv("QV_BUILD");
    std::string base = (b && *b) ? std::string(b) : std::string("/tmp");
    std::string modelo = base + "/teste-ca.XXXXXX";
    if (!mkdtemp(modelo.data())) {
      // A failed mkdtemp may have altered the template, so the second attempt starts from a new
      // one.
      modelo = "/tmp/teste-ca.XXXXXX";
      if (!mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp falhou");
    }
    caminho = modelo;
  }
  ~PastaTemporaria() {
    // Um filho (fork) que sai normalmente não apaga a pasta do pai.
    if (getpid() != dono) return;
    std::error_code ec;
    fs::remove_all(caminho, ec);
  }
};

const std::string& pasta_base() {
  // Created on the first call and deleted when the process exits, so paths handed out stay valid
  // until then.
  static PastaTemporaria p;
  return p.caminho;
}

CaTeste criar_ca(const std::string& nome) {
  CaTeste ca;
  ca.pasta = pasta_base() + "/" + nome;
  fs::create_directories(ca.pasta);
  ca.ca_pem_arquivo = ca.pasta + "/ca.pem";
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           ca.pasta + "/ca.key", "-out", ca.ca_pem_arquivo, "-days", "30", "-subj", "/CN=" + nome, "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  ca.ca_pem = ler(ca.ca_pem_arquivo);
  return ca;
}

std::mutex m_certs;
std::map<std::pair<std::string, std::string>, CertServidor> certs;

}  // namespace

CertServidor CaTeste::servidor(const std::string& host) const {
  // The lock is held while openssl runs, so two threads asking for the same host cannot write the
  // same files at once.
  std::lock_guard<std::mutex> g(m_certs);
  // The folder is part of the key because both CAs may issue a certificate for the same host.
  auto chave = std::make_pair(pasta, host);
  if (auto it = certs.find(chave); it != certs.end()) return it->second;
  std::string base = pasta + "/" + host;
  // The temporary stream closes at the end of the statement, so the extensions are on disk before
  // openssl reads them.
  std::ofstream(base + ".ext") << "subjectAltName=DNS:" << host
                               << "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment"
                                  "\nextendedKeyUsage=serverAuth\n";
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key",
           "-out", base + ".csr", "-subj", "/CN=" + host});
  openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca_pem_arquivo, "-CAkey", pasta + "/ca.key", "-set_serial",
           serial_aleatorio(), "-days", "30", "-out", base + ".pem", "-extfile", base + ".ext"});
  CertServidor c{base + ".pem", base + ".key"};
  certs.emplace(chave, c);
  return c;
}

const CaTeste& ca_teste() {
  // Initialisation of a local static runs once even with several threads; if openssl throws, the
  // next call tries again.
  static const CaTeste ca = criar_ca("Quorvel Teste CA");
  return ca;
}

const CaTeste& ca_estranha() {
  static const CaTeste ca = criar_ca("CA Estranha");
  return ca;
}

}  // namespace qv::teste
