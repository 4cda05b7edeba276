/*
 * Checks addresses, ids and account limits, and saves new files into a folder without replacing
 * one. A save has a fixed order: criar_parcial opens a hidden temporary, the bytes are written and
 * flushed, the descriptor is closed, and publicar_parcial gives the file the name that nome_unico
 * picks. nome_unico only looks at the folder, so the no-replace rename or link is what settles a
 * race for that name. limpar_parciais recognises leftovers by the same prefix that criar_parcial
 * writes.
 */
#include "lib/validacao.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/ambiente.hpp"
#include "lib/arquivos.hpp"
#include "lib/cofre.hpp"
#include "lib/unicode.hpp"

namespace qv {

namespace {


bool e_controle(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Caracteres que não entram num nome de arquivo.
bool sai_do_nome(char32_t c) {
  if (e_controle(c)) return true;
  switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
    case 0x061C: case 0x200E: case 0x200F:
      return true;
    default:
      break;
  }
  // These ranges, with the three marks above, are Unicode direction controls. Left in, they could
  // reorder the name on screen and make its extension look like another one.
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool comeca_com(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool reservado(std::string_view nome) {
  std::string antes(nome.substr(0, nome.find('.')));
  for (char& c : antes)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (antes == "CON" || antes == "PRN" || antes == "AUX" || antes == "NUL") return true;
  // Any fourth character counts, so "COMA" is reserved as well as "COM1". Scalars are counted
  // instead of bytes because a superscript digit, as in "COM¹", takes two bytes.
  return contar_escalares(antes) == 4 && (comeca_com(antes, "COM") || comeca_com(antes, "LPT"));
}

std::string juntar(const std::string& pasta, std::string_view nome) {
  if (pasta.empty()) return std::string(nome);
  if (pasta.back() == '/') return pasta + std::string(nome);
  return pasta + "/" + std::string(nome);
}

// Tomado quando há qualquer entrada ali, até um link quebrado.
bool tomado(const std::string& caminho) {
  struct stat st {};
  // Every lstat failure reads as free, even a permission error. The rename or link in
  // publicar_parcial then reports the real problem.
  return ::lstat(caminho.c_str(), &st) == 0;
}

std::string novo_uuid() {
  const auto& a = ambiente();
  return a.uuid ? a.uuid() : uuid_v4();
}

}  // namespace

bool tem_caractere_proibido(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = proximo_escalar(s, i);
    if (e_espaco(c) || e_controle(c) || c == '"' || c == '<' || c == '>') return true;
  }
  return false;
}

bool email_valido(std::string_view bruto) {
  std::string_view s = aparar(bruto);
  if (s.size() > MAX_EMAIL_BYTES) return false;
  auto arroba = s.find('@');
  if (arroba == std::string_view::npos || s.find('@', arroba + 1) != std::string_view::npos) return false;
  if (arroba == 0) return false;
  std::string_view dominio = s.substr(arroba + 1);
  // The find comes first: once a dot was found the domain can't be empty, so front() has a
  // character to read. The '@' test above does the same for s.back() below.
  if (dominio.find('.') == std::string_view::npos || dominio.front() == '.') return false;
  if (s.back() == '.') return false;
  return !tem_caractere_proibido(s);
}

std::optional<std::string> proximo_endereco_valido(const std::vector<std::string>& lista, std::size_t& pos) {
  while (pos < lista.size()) {
    // pos moves before the check, so a rejected entry is passed over too and the next call doesn't
    // meet it again.
    std::string e = minusculas(aparar(lista[pos++]));
    if (email_valido(e)) return e;
  }
  return std::nullopt;
}

Vazio validar_nova_conta(const std::vector<Conta>& contas, bool exige_principal, std::string_view email) {
  for (const Conta& c : contas) {
    // Folding ASCII case keeps the byte length, so different sizes can't match and skip the two
    // copies. Duplicates are checked before the limit: with a full list, a repeated address still
    // gets the duplicate message.
    if (c.email.size() == email.size() && minusculas_ascii(c.email) == minusculas_ascii(email))
      return Erro::msg("Esta conta já está conectada.");
  }
  if (contas.size() >= MAX_CONTAS) return Erro::msg("Limite de 12 contas no app.");
  if (exige_principal) {
    bool tem = false;
    for (const Conta& c : contas) tem = tem || c.principal;
    if (!tem) return Erro::msg("Conecte primeiro a sua caixa do Quorvel Mail. As outras contas entram depois.");
  }
  return {};
}

bool oauth_disponivel(std::string_view provedor) {
  auto p = provedor_oauth(std::string(provedor));
  return p.ok() && !p->client_id.empty();
}

Vazio erro_smtp_host(Vazio verificacao) {
  if (verificacao.ok()) return verificacao;
  return Erro::msg("Servidor de saída (SMTP) inválido.");
}

Resultado<std::string> validar_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_ID_BYTES) return Erro::msg("Identificador inválido.");
  for (char c : id) {
    // The set has no '/', '.' or NUL, so an accepted id can't hold a path separator or be "..".
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return Erro::msg("Identificador inválido.");
  }
  return std::string(id);
}

std::string nome_unico(const std::string& pasta, std::string_view sugestao) {
  // 1. Filtra e corta (180 caracteres, 200 bytes, sem partir caractere).
  std::string filtrado;
  std::size_t i = 0;
  while (i < sugestao.size()) {
    char32_t c = proximo_escalar(sugestao, i);
    if (!sai_do_nome(c)) acrescentar_utf8(filtrado, c);
  }
  filtrado = cortar_escalares(filtrado, MAX_NOME_ESCALARES, MAX_NOME_BYTES);
  // 2. Apara e tira pontos e espaços do fim.
  std::string limpo(aparar(filtrado));
  while (!limpo.empty() && (limpo.back() == '.' || limpo.back() == ' ')) limpo.pop_back();
  // 3 e 4. Nome base.
  std::string base;
  // A leading dot drops the whole suggestion, extension included: ".perfil.txt" becomes "arquivo".
  // A final name therefore can't begin with PREFIXO_PARCIAL, and limpar_parciais won't take a
  // finished download for a leftover.
  if (limpo.empty() || limpo.front() == '.')
    base = "arquivo";
  else if (reservado(limpo))
    base = "arquivo-" + limpo;
  else
    base = limpo;
  // 5. Livre?
  std::string caminho = juntar(pasta, base);
  if (!tomado(caminho)) return caminho;
  // 6. Radical e extensão (a extensão fica com o ponto).
  std::string radical = base, extensao;
  auto ponto = base.find_last_of('.');
  // Only the last dot splits the name, so a taken "a.tar.gz" becomes "a.tar (2).gz". Without a dot
  // the number goes at the end.
  if (ponto != std::string::npos && ponto != 0) {
    radical = base.substr(0, ponto);
    extensao = base.substr(ponto);
  }
  // 7. Numerados de 2 a 999.
  for (int n = 2; n <= 999; ++n) {
    caminho = juntar(pasta, radical + " (" + std::to_string(n) + ")" + extensao);
    if (!tomado(caminho)) return caminho;
  }
  // 8. Tudo tomado: um UUID, sem conferir.
  return juntar(pasta, radical + "-" + novo_uuid() + extensao);
}

Resultado<ArquivoNovo> criar_parcial(const std::string& pasta) {
  for (int tentativa = 0; tentativa < TENTATIVAS_SALVAR; ++tentativa) {
    std::string caminho = juntar(pasta, std::string(PREFIXO_PARCIAL) + sufixo_aleatorio());
    // c_str() would end at the NUL and open would create a file under a shorter path than the one
    // returned.
    if (caminho.find('\0') != std::string::npos) return erro_io();
    int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return ArquivoNovo{fd, std::move(caminho)};
    // Only a name collision is worth another random suffix. Other errors, such as a missing folder
    // or a full disk, would repeat on each try.
    if (errno != EEXIST) return erro_io();
  }
  return Erro::msg("Não foi possível salvar o arquivo.");
}

Resultado<std::string> publicar_parcial(const std::string& pasta, const std::string& temporario,
                                        std::string_view sugestao) {
  for (int tentativa = 0; tentativa < TENTATIVAS_SALVAR; ++tentativa) {
    std::string caminho = nome_unico(pasta, sugestao);
    if (caminho.find('\0') != std::string::npos) break;
    // Troca de nome que nunca substitui; sem suporte no sistema de arquivos, um link novo.
    if (::renameat2(AT_FDCWD, temporario.c_str(), AT_FDCWD, caminho.c_str(), RENAME_NOREPLACE) == 0) {
      (void)sincronizar_pasta(pasta);
      return caminho;
    }
    // The name was taken between the lookup and the rename. The next pass sees the new entry and
    // moves on, for example from "a.pdf" to "a (2).pdf".
    if (errno == EEXIST) continue;
    // These three codes can mean that the kernel or file system lacks the no-replace rename, so
    // link is tried. Any other code is a real failure and ends the loop.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) break;
    // link also fails with EEXIST instead of replacing. On success the file has two names for a
    // moment, and removing the temporary one leaves the data under the final name.
    if (::link(temporario.c_str(), caminho.c_str()) == 0) {
      ::unlink(temporario.c_str());
      (void)sincronizar_pasta(pasta);
      return caminho;
    }
    if (errno == EEXIST) continue;
    break;
  }
  bool tomados = errno == EEXIST;
  ::unlink(temporario.c_str());
  if (tomados) return Erro::msg("Não foi possível salvar o arquivo.");
  return erro_io();
}

void limpar_parciais(const std::string& pasta, timespec antes_de) {
  DIR* d = ::opendir(pasta.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view nome = e->d_name;
    if (nome.substr(0, PREFIXO_PARCIAL.size()) != PREFIXO_PARCIAL) continue;
    // Só arquivos comuns (sem seguir link).
    struct stat st;
    // A failed stat skips the entry, and so does a folder or link that happens to carry the
    // prefix.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Um download que já começou nesta execução fica.
    bool antigo = st.st_mtim.tv_sec < antes_de.tv_sec ||
                  (st.st_mtim.tv_sec == antes_de.tv_sec && st.st_mtim.tv_nsec < antes_de.tv_nsec);
    if (antigo) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

Resultado<std::string> salvar_em_downloads(const std::string& pasta, std::string_view sugestao,
                                           std::string_view bytes) {
  auto a = criar_parcial(pasta);
  if (!a) return std::move(a).erro();
  // The flush comes before the rename, so the final name isn't given to data still waiting to
  // reach the disk. It is skipped when the write already failed.
  bool ok = escrever_tudo(a->fd, bytes) && ::fsync(a->fd) == 0;
  // Runs even after a failed write, so the descriptor doesn't leak. A close error counts as a
  // failed save because some file systems report late write errors only here.
  if (::close(a->fd) != 0) ok = false;
  if (!ok) {
    // Não deixa um arquivo pela metade.
    ::unlink(a->caminho.c_str());
    return erro_io();
  }
  return publicar_parcial(pasta, a->caminho, sugestao);
}

std::optional<std::string> nome_do_arquivo(std::string_view caminho) {
  // Barras e componentes "." do fim não contam.
  for (;;) {
    while (caminho.size() > 1 && caminho.back() == '/') caminho.remove_suffix(1);
    // Removing "/." can expose another slash, hence the outer loop: "/a/b/./" goes to "/a/b/.",
    // then "/a/b", and gives "b".
    if (caminho.size() >= 2 && caminho.substr(caminho.size() - 2) == "/.") {
      caminho.remove_suffix(2);
      continue;
    }
    break;
  }
  auto barra = caminho.find_last_of('/');
  std::string_view ultimo = barra == std::string_view::npos ? caminho : caminho.substr(barra + 1);
  // "/" keeps its single slash above and leaves an empty last component, so it has no name, just
  // like "." and "..".
  if (ultimo.empty() || ultimo == "." || ultimo == "..") return std::nullopt;
  return utf8_valido(ultimo);
}

nlohmann::json valor_texto(std::string_view s) { return nlohmann::json(std::string(s)); }

}  // namespace qv
