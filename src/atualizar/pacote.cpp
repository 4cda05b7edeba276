// Instalação por usuário: desempacotar o .tar.gz com segurança, pôr a versão no lugar e
// trocar o link current de uma vez.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include <openssl/rand.h>

#include "atualizar/atualizar.hpp"
#include "lib/arquivos.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t LIMITE_DESEMPACOTADO = 2ull << 30;
// Passos (componentes, inclusive através de outros links) na resolução de um link.
constexpr int PASSOS_DE_LINK = 4096;
constexpr int SALTOS_DE_LINK = 40;

Erro pacote_ruim(const std::string& por) { return Erro::msg("Pacote de atualização inválido: " + por + "."); }

// Sole owner of a descriptor. A move leaves -1 in the source, so the descriptor is closed once.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test, moving an object onto itself would close the descriptor it is meant to
    // keep.
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};


// Caminho relativo normalizado em componentes; recusa absoluto, "..", vazio e controles.
std::optional<std::vector<std::string>> componentes(std::string_view p) {
  if (p.empty() || p.front() == '/') return std::nullopt;
  std::vector<std::string> r;
  while (!p.empty()) {
    auto i = p.find('/');
    std::string_view c = p.substr(0, i);
    // ".." is refused rather than resolved, so even "a/../b" fails.
    if (c == "..") return std::nullopt;
    for (unsigned char ch : c)
      if (ch < 0x20 || ch == 0x7f) return std::nullopt;
    // Empty pieces and "." vanish: "./bin//x" gives "bin" and "x". A bare "./" gives an empty
    // vector, which differs from nullopt and which desempacotar accepts for a folder.
    if (!c.empty() && c != ".") r.emplace_back(c);
    if (i == std::string_view::npos) break;
    p.remove_prefix(i + 1);
  }
  return r;
}

// Alvo de link simbólico: relativo e, resolvido a partir da pasta do link, dentro da árvore.
bool link_dentro(const std::vector<std::string>& onde, std::string_view alvo) {
  if (alvo.empty() || alvo.front() == '/') return false;
  // For a link at bin/x the depth starts at 1. The target "../lib/y" goes 0, 1, 2 and passes;
  // "../../y" reaches -1 and is refused, whatever follows. The path must have at least one
  // component, which desempacotar checks before calling.
  long prof = static_cast<long>(onde.size()) - 1;  // pasta do link
  while (!alvo.empty()) {
    auto i = alvo.find('/');
    std::string_view c = alvo.substr(0, i);
    if (c == "..") {
      if (--prof < 0) return false;
    } else if (!c.empty() && c != ".") {
      ++prof;
    }
    if (i == std::string_view::npos) break;
    alvo.remove_prefix(i + 1);
  }
  return true;
}

// Onde a resolução de um alvo termina: numa pasta da árvore (pilha de componentes), num
// arquivo dela, num ponto em que o sistema pararia (nome que não existe, arquivo no meio) ou
// fora da árvore.
enum class Fim { Dentro, Arquivo, Parou, Fora };

// Resolve alvo a partir da pasta pilha como o kernel faria, seguindo os links já gravados
// na árvore (sem nunca sair dela: tudo por *at com O_NOFOLLOW a partir de raiz).
Fim resolver_link(int raiz, std::vector<std::string>& pilha, std::string_view alvo, int& saltos, int& passos) {
  if (alvo.empty() || alvo.front() == '/') return Fim::Fora;
  while (!alvo.empty()) {
    if (++passos > PASSOS_DE_LINK) return Fim::Fora;
    auto i = alvo.find('/');
    std::string c(alvo.substr(0, i));
    alvo.remove_prefix(i == std::string_view::npos ? alvo.size() : i + 1);
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (pilha.empty()) return Fim::Fora;
      pilha.pop_back();
      continue;
    }
    std::string rel = ".";
    for (const auto& p : pilha) rel += "/" + p;
    rel += "/" + c;
    struct stat st {};
    if (::fstatat(raiz, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fim::Parou;
    if (S_ISLNK(st.st_mode)) {
      if (++saltos > SALTOS_DE_LINK) return Fim::Fora;
      char buf[4096];
      auto n = ::readlinkat(raiz, rel.c_str(), buf, sizeof buf);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return Fim::Fora;
      // O alvo do link vale a partir da pasta do link (a pilha atual).
      Fim f = resolver_link(raiz, pilha, std::string_view(buf, static_cast<std::size_t>(n)), saltos, passos);
      if (f == Fim::Arquivo) return alvo.empty() ? Fim::Arquivo : Fim::Parou;
      if (f != Fim::Dentro) return f;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return alvo.empty() ? Fim::Arquivo : Fim::Parou;
    pilha.push_back(std::move(c));
  }
  return Fim::Dentro;
}

// Todo link do pacote, resolvido na árvore pronta, fica dentro dela: um link que passa por
// outro (a -> ., b -> a/..) não escapa, nem um criado antes do link por onde passa.
bool links_dentro(int raiz, const std::vector<std::vector<std::string>>& links) {
  for (const auto& cs : links) {
    std::vector<std::string> pilha(cs.begin(), cs.end() - 1);
    std::string rel = ".";
    for (const auto& p : cs) rel += "/" + p;
    char buf[4096];
    auto n = ::readlinkat(raiz, rel.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
    int saltos = 1, passos = 0;
    if (resolver_link(raiz, pilha, std::string_view(buf, static_cast<std::size_t>(n)), saltos, passos) == Fim::Fora)
      return false;
  }
  return true;
}

// O arquivo "versao" do pacote (dentro dos bytes assinados) diz a versão que ele leva.
bool versao_do_pacote_confere(int raiz, const std::string& versao) {
  Fd f(::openat(raiz, ARQUIVO_VERSAO, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 256) return false;
  char buf[257];
  auto n = ::read(f.fd, buf, sizeof buf);
  if (n < 0 || n > 256) return false;
  std::string_view t(buf, static_cast<std::size_t>(n));
  if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  return t == versao;
}

// Abre (criando) a pasta dos componentes dados sob raiz, sem seguir link em nenhum passo.
Resultado<Fd> abrir_pasta(int raiz, const std::vector<std::string>& cs, std::size_t n) {
  // The duplicate gives the result its own descriptor, so raiz stays open for later entries. With
  // n equal to 0 the result is the root itself.
  Fd atual(::dup(raiz));
  if (atual.fd < 0) return erro_io();
  for (std::size_t i = 0; i < n; ++i) {
    // EEXIST is accepted because an earlier entry may have created the folder. The openat below
    // then refuses the name if it is a link or an ordinary file.
    if (::mkdirat(atual.fd, cs[i].c_str(), 0755) != 0 && errno != EEXIST) return erro_io();
    Fd prox(::openat(atual.fd, cs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (prox.fd < 0) return pacote_ruim("caminho passa por um link");
    // The move closes the previous level, so the descriptors held do not grow with the depth of
    // the path.
    atual = std::move(prox);
  }
  return atual;
}

// Desempacota em pasta (vazia, nossa); exige o lançador executável e a versão dada no
// arquivo de versão do pacote.
Vazio desempacotar(std::string_view pacote, const std::string& pasta, const std::string& versao) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return pacote_ruim("leitor");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), pacote.data(), pacote.size()) != ARCHIVE_OK) return pacote_ruim("não é tar.gz");
  Fd raiz(::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (raiz.fd < 0) return erro_io();
  // Pastas tocadas (caminho relativo), para o fsync no fim sem manter um descritor por arquivo.
  std::set<std::string> pastas_tocadas;
  // A pasta dos n primeiros componentes e todas acima dela (cada uma ganhou uma entrada).
  auto tocar = [&pastas_tocadas](const std::vector<std::string>& cs, std::size_t n) {
    std::string r = ".";
    for (std::size_t i = 0; i < n; ++i) {
      r += "/" + cs[i];
      pastas_tocadas.insert(r);
    }
  };
  std::uint64_t total = 0;
  std::vector<std::vector<std::string>> links;
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    const char* nome = archive_entry_pathname(e);
    auto cs = componentes(nome ? nome : "");
    if (!cs) return pacote_ruim(std::string("caminho recusado: ") + (nome ? nome : ""));
    if (archive_entry_hardlink(e)) return pacote_ruim("link rígido");
    auto tipo = archive_entry_filetype(e);
    if (cs->empty()) {
      if (tipo == AE_IFDIR) continue;  // "./"
      return pacote_ruim("caminho vazio");
    }
    if (tipo == AE_IFDIR) {
      QV_TENTAR(d, abrir_pasta(raiz.fd, *cs, cs->size()));
      tocar(*cs, cs->size());
      continue;
    }
    QV_TENTAR(pai, abrir_pasta(raiz.fd, *cs, cs->size() - 1));
    const std::string& folha = cs->back();
    if (tipo == AE_IFLNK) {
      const char* alvo = archive_entry_symlink(e);
      if (!alvo || !link_dentro(*cs, alvo)) return pacote_ruim("link para fora do pacote");
      if (::symlinkat(alvo, pai.fd, folha.c_str()) != 0) return pacote_ruim("entrada repetida");
      links.push_back(*cs);
      tocar(*cs, cs->size() - 1);
      continue;
    }
    if (tipo != AE_IFREG) return pacote_ruim("tipo de arquivo recusado");
    mode_t modo = (archive_entry_perm(e) & 0100) ? 0755 : 0644;
    Fd f(::openat(pai.fd, folha.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modo));
    if (f.fd < 0) return errno == EEXIST ? pacote_ruim("entrada repetida") : erro_io();
    const void* bloco = nullptr;
    size_t tam = 0;
    la_int64_t pos = 0;
    int r;
    while ((r = archive_read_data_block(a.get(), &bloco, &tam, &pos)) == ARCHIVE_OK) {
      total += tam;
      if (total > LIMITE_DESEMPACOTADO) return pacote_ruim("grande demais");
      if (::lseek(f.fd, pos, SEEK_SET) < 0 || !escrever_tudo(f.fd, {static_cast<const char*>(bloco), tam}))
        return erro_io();
    }
    if (r != ARCHIVE_EOF) return pacote_ruim("dados corrompidos");
    if (::fchmod(f.fd, modo) != 0 || ::fsync(f.fd) != 0) return erro_io();
    tocar(*cs, cs->size() - 1);
  }
  if (rc != ARCHIVE_EOF) return pacote_ruim("tar corrompido");
  if (!links_dentro(raiz.fd, links)) return pacote_ruim("link para fora do pacote");

  struct stat st {};
  if (::fstatat(raiz.fd, LANCADOR, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return pacote_ruim("sem o lançador");
  // Um pacote legítimo de outra versão (repetido sob um manifesto mais novo) não entra.
  if (!versao_do_pacote_confere(raiz.fd, versao)) return pacote_ruim("versão do pacote diferente da anunciada");
  for (const auto& p : pastas_tocadas) {
    Fd d(::openat(raiz.fd, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d.fd < 0 || ::fsync(d.fd) != 0) return erro_io();
  }
  if (::fsync(raiz.fd) != 0) return erro_io();
  return {};
}

// Sobras de instalações interrompidas (nossas): pastas .instalando-* e links .current-* da
// raiz. Só com a trava da raiz, então nenhuma delas é de uma instalação em andamento.
void limpar_sobras(const std::string& raiz) {
  std::error_code ec;
  std::vector<fs::path> sobras;
  for (fs::directory_iterator it(raiz, ec), fim; !ec && it != fim; it.increment(ec)) {
    std::string n = it->path().filename().string();
    auto tipo = it->symlink_status(ec).type();
    if (ec) break;
    if ((n.starts_with(".instalando-") && tipo == fs::file_type::directory) ||
        (n.starts_with(".current-") && tipo == fs::file_type::symlink))
      sobras.push_back(it->path());
  }
  // remove_all não segue os links de dentro da pasta.
  for (const auto& p : sobras) fs::remove_all(p, ec);
}

// The version becomes one folder name under the root, so slashes are refused. A leading dot is
// reserved for the temporary names and "current" for the link. For example, "1.2.0-rc.1+5" passes
// and "../x" does not.
bool versao_como_pasta(const std::string& v) {
  if (v.empty() || v == "." || v == ".." || v == "current" || v.front() == '.') return false;
  for (char c : v) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<InstalacaoUsuario> instalacao_do_executavel(const std::string& exe) {
  std::error_code ec;
  fs::path e(exe);
  if (e.filename() != LANCADOR) return std::nullopt;
  // Resolving links turns a start through current/ into the real version folder, whose parent is
  // the root.
  fs::path pasta = fs::canonical(e.parent_path(), ec);
  if (ec) return std::nullopt;
  fs::path raiz = pasta.parent_path();
  fs::path atual = raiz / "current";
  if (!fs::is_symlink(fs::symlink_status(atual, ec)) || ec) return std::nullopt;
  // The installation is recognised only when current leads to the very folder of this executable.
  // A version that is no longer current gives nullopt.
  if (fs::canonical(atual, ec) != pasta || ec) return std::nullopt;
  // Creating folders and swapping the link need write access to the root.
  if (::access(raiz.c_str(), W_OK) != 0) return std::nullopt;
  return InstalacaoUsuario{raiz.string()};
}

Resultado<std::string> instalar_pacote(const InstalacaoUsuario& inst, const std::string& versao, std::string_view pacote) {
  if (!versao_como_pasta(versao)) return pacote_ruim("versão");
  const std::string raiz = inst.raiz;
  const std::string destino = raiz + "/" + versao;
  std::error_code ec;
  // Uma instalação por vez na raiz (também contra o script de instalação); a trava some
  // com o processo, então a de uma instalação morta não fica.
  Fd trava(::open(raiz.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (trava.fd < 0) return erro_io();
  if (::flock(trava.fd, LOCK_EX | LOCK_NB) != 0) return pacote_ruim("outra instalação em andamento");
  limpar_sobras(raiz);
  // Nunca por cima da versão em uso.
  if (fs::exists(raiz + "/current", ec) && fs::equivalent(raiz + "/current", destino, ec))
    return pacote_ruim("versão já em uso");

  const std::string tmp = raiz + "/.instalando-" + sufixo_aleatorio();
  if (::mkdir(tmp.c_str(), 0755) != 0) return erro_io();
  auto desfazer = [&] { fs::remove_all(tmp, ec); };
  if (auto r = desempacotar(pacote, tmp, versao); !r) {
    desfazer();
    return std::move(r).erro();
  }
  // Sobra de uma tentativa anterior da mesma versão (não é a em uso): sai antes.
  if (fs::symlink_status(destino, ec).type() != fs::file_type::not_found) fs::remove_all(destino, ec);
  if (::rename(tmp.c_str(), destino.c_str()) != 0) {
    desfazer();
    return erro_io();
  }
  // Link novo com nome temporário e rename por cima de current: a troca é atômica.
  const std::string link_tmp = raiz + "/.current-" + sufixo_aleatorio();
  if (::symlink(versao.c_str(), link_tmp.c_str()) != 0 || ::rename(link_tmp.c_str(), (raiz + "/current").c_str()) != 0) {
    ::unlink(link_tmp.c_str());
    return erro_io();
  }
  ::fsync(trava.fd);
  return raiz + "/current/" + LANCADOR;
}

}  // namespace qv
