/*
 * Reads and replaces whole files with direct POSIX calls and reports failure as erro_io or false.
 * gravar_atomico fills a temporary file, syncs it, renames it over the target and then syncs the
 * folder, so a reader of the target path finds either the old content or the new, not a mixture.
 * Open descriptors belong to a small guard that closes them on early returns.
 */
#include "lib/arquivos.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qv {

namespace {

// Fecha o descritor ao sair do escopo.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership, so the caller can close the descriptor and check the result without the
  // destructor closing it again.
  int soltar() { return std::exchange(fd, -1); }
};

}  // namespace

// "a/b" gives "a", "/x" gives "/" and "x" gives an empty string.
std::string pasta_de(const std::string& caminho) {
  auto p = caminho.find_last_of('/');
  if (p == std::string::npos) return {};
  if (p == 0) return "/";
  return caminho.substr(0, p);
}

Vazio criar_pastas(const std::string& pasta) {
  if (pasta.empty() || pasta.find('\0') != std::string::npos) return pasta.empty() ? Vazio{} : Vazio{erro_io()};
  // Do começo para o fim, criando cada ancestral que falta.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 steps over a leading slash. For "/a/b" the first pass finds position 2
    // and creates "/a"; the second finds none, so substr takes all of "/a/b" and the loop ends.
    pos = pasta.find('/', pos + 1);
    std::string parte = pasta.substr(0, pos);
    if (parte.empty() || parte == "/") continue;
    if (::mkdir(parte.c_str(), 0777) != 0 && errno != EEXIST) return erro_io();
  }
  // EEXIST is also what mkdir reports when a regular file has that name, so the final path is
  // checked to be a directory.
  struct stat st {};
  if (::stat(pasta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return erro_io();
  return {};
}

bool escrever_tudo(int fd, std::string_view bytes) {
  std::size_t feito = 0;
  while (feito < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + feito, bytes.size() - feito);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept fewer bytes than asked; the next pass continues from here.
    feito += static_cast<std::size_t>(n);
  }
  return true;
}

Vazio gravar_atomico(const std::string& caminho, std::string_view bytes, const std::string& temporario) {
  std::string tmp = temporario.empty() ? caminho + ".tmp" : temporario;
  if (caminho.find('\0') != std::string::npos || tmp.find('\0') != std::string::npos) return erro_io();

  // Um temporário velho (ou um link no lugar dele) sai; uma pasta no lugar não sai e falha abaixo.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) return erro_io();
  // O_EXCL makes the open fail if something took the name after the unlink.
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd < 0) return erro_io();
  // A máscara pode ter tirado bits; o modo final é sempre 0600.
  if (::fchmod(f.fd, 0600) != 0 || !escrever_tudo(f.fd, bytes) || ::fsync(f.fd) != 0) {
    ::unlink(tmp.c_str());
    return erro_io();
  }
  // Closed by hand before the rename, because close can still report a write error and the target
  // must not be replaced then.
  if (::close(f.soltar()) != 0) {
    ::unlink(tmp.c_str());
    return erro_io();
  }
  // rename cannot cross file systems, so a custom temporario has to be on the same one as caminho.
  if (::rename(tmp.c_str(), caminho.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return erro_io();
  }
  // The rename is recorded in the folder, so that is what gets synced; a path with no slash means
  // the current directory.
  const std::string pasta = pasta_de(caminho);
  if (!sincronizar_pasta(pasta.empty() ? "." : pasta)) return erro_io();
  return {};
}

bool sincronizar_pasta(const std::string& pasta) {
  Fd d(::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return false;
  // Sistemas de arquivos sem fsync de pasta respondem EINVAL: o rename já valeu.
  return ::fsync(d.fd) == 0 || errno == EINVAL;
}

std::string sufixo_aleatorio() {
  unsigned char b[8] = {};
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    auto t = static_cast<unsigned long long>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&b);
    std::memcpy(b, &t, sizeof b);
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    // High nibble first: 0xa3 becomes "a3", and the 8 bytes give 16 digits.
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

Resultado<std::string> ler_arquivo(const std::string& caminho) {
  if (caminho.find('\0') != std::string::npos) return erro_io();
  Fd f(::open(caminho.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return erro_io();
  std::string r;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return erro_io();
    }
    if (n == 0) break;
    r.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

}  // namespace qv
