/*
 * Registers a shell script as the http/https handler, then polls the file to which it appends each
 * URL. The XDG folders must be set before GLib caches them, so the constructor does that first.
 * The socket helpers play the browser's other half, sending raw bytes to a local listener and
 * collecting the reply.
 */
#include "comum/navegador_falso.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <glib.h>

namespace qv::teste {

namespace fs = std::filesystem;

void xdg_proprio() {
  // A static initializer runs once per process, so later calls keep the same folders.
  static bool feito = [] {
    const char* b = std::getenv("QV_BUILD");
    std::string modelo = std::string(b && *b ? b : "/tmp") + "/xdg.XXXXXX";
    if (!mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp");
    fs::create_directories(modelo + "/config");
    fs::create_directories(modelo + "/dados/applications");
    setenv("XDG_CONFIG_HOME", (modelo + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (modelo + "/dados").c_str(), 1);
    return true;
  }();
  (void)feito;
}

NavegadorFalso::NavegadorFalso() {
  xdg_proprio();
  fs::path dados = g_get_user_data_dir();
  fs::path config = g_get_user_config_dir();
  arquivo_ = (dados / "urls-abertas.txt").string();
  // Instances share this file, so old URLs are dropped to match lidas_ starting at zero.
  fs::remove(arquivo_);
  auto script = dados / "navegador-falso.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << arquivo_ << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(dados / "applications");
  std::ofstream(dados / "applications" / "qv-navegador-falso.desktop")
      << "[Desktop Entry]\nType=Application\nName=Navegador falso\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=qv-navegador-falso.desktop\n"
                                             "x-scheme-handler/https=qv-navegador-falso.desktop\n";
}

std::optional<std::string> NavegadorFalso::proxima_url(std::chrono::milliseconds limite) {
  auto fim = std::chrono::steady_clock::now() + limite;
  // The do-while reads the file at least once, even with a zero limit.
  do {
    std::ifstream f(arquivo_);
    std::string linha;
    std::size_t i = 0;
    while (std::getline(f, linha)) {
      // Each pass rereads from the top and skips lines already returned: with lidas_ at 2, the
      // third line is the next result.
      if (i++ == lidas_) {
        ++lidas_;
        return linha;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < fim);
  return std::nullopt;
}

int conectar_local(std::uint16_t porta) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(porta);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

std::string trocar(int fd, const std::string& bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would kill the test.
  if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return {};
  std::string r;
  char b[4096];
  for (;;) {
    auto n = ::recv(fd, b, sizeof b, 0);
    // Zero means the peer closed and a negative value is an error; both end the read and keep what
    // arrived.
    if (n <= 0) break;
    r.append(b, static_cast<std::size_t>(n));
  }
  return r;
}

std::string pedir_local(std::uint16_t porta, const std::string& bytes) {
  int fd = conectar_local(porta);
  if (fd < 0) return {};
  auto r = trocar(fd, bytes);
  close(fd);
  return r;
}

bool aceita_local(std::uint16_t porta) {
  int fd = conectar_local(porta);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace qv::teste
