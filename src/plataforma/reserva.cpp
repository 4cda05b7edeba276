#include "plataforma/reserva.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <glib.h>

namespace qv::plataforma {

namespace {

// "a.pdf" -> "a (n).pdf"; sem extensão, "a (n)".
std::string candidato(const std::string& nome, unsigned n) {
  if (n == 1) return nome;
  auto ponto = nome.rfind('.');
  if (ponto == std::string::npos || ponto == 0) return nome + " (" + std::to_string(n) + ")";
  return nome.substr(0, ponto) + " (" + std::to_string(n) + ")" + nome.substr(ponto);
}

// Nome sem separador nem controle, nunca "." ou "..".
std::string nome_seguro(std::string nome) {
  for (auto& c : nome) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
  }
  while (!nome.empty() && (nome.front() == '.' || nome.front() == ' ')) nome.erase(0, 1);
  if (nome.empty()) nome = "arquivo";
  if (nome.size() > 200) nome.resize(200);
  return nome;
}

}  // namespace

Resultado<std::string> reservar_em_downloads(const std::string& pasta, const std::string& nome) {
  if (g_mkdir_with_parents(pasta.c_str(), 0700) != 0) return erro_io();
  std::string base = nome_seguro(nome);
  for (unsigned n = 1; n < 10000; ++n) {
    std::string caminho = pasta + "/" + candidato(base, n);
    int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return caminho;
    }
    if (errno != EEXIST) return erro_io();
  }
  return erro_io();
}

}  // namespace qv::plataforma
