/*
 * Runs a real dovecot as a child process. The constructor builds a private folder with users,
 * maildirs and a generated configuration, then forks the server and waits until its port accepts.
 * Folder, port and uid/gid are chosen once, so a restart serves the same mailboxes at the same
 * address. Messages and folders are written straight into the maildir, without IMAP. pid_ is
 * positive only while a child is held; a failed start leaves its reason in erro_.
 */
#include "comum/arquivos.hpp"
#include "comum/dovecot.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "comum/ca.hpp"

namespace qv::teste {

namespace fs = std::filesystem;

namespace {

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket is
// closed so that dovecot can bind the number itself.
std::uint16_t porta_livre() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  std::uint16_t p = ntohs(a.sin_port);
  close(s);
  return p;
}

// Only the TCP connect is tested, with no TLS handshake: success proves that something listens,
// not that a login works.
bool aceita(std::uint16_t porta) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(porta);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

std::string ler(const std::string& p) {
  return qv::teste::ler_tudo(p);
}

void escrever(const std::string& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// A maildir é do usuário de correio (o dovecot não entrega mensagens como root).
void dono(const fs::path& p, unsigned uid, unsigned gid) { (void)!chown(p.c_str(), uid, gid); }

void dono_recursivo(const fs::path& p, unsigned uid, unsigned gid) {
  dono(p, uid, gid);
  for (auto& e : fs::recursive_directory_iterator(p)) dono(e.path(), uid, gid);
}

std::string nome_de_pasta_maildir(const std::string& pasta_imap) {
  // Maildir++: hierarquia com '.', separador IMAP '/'.
  std::string r = ".";
  // "Lists/2024" becomes ".Lists.2024". No character encoding happens here, so the name must
  // already be in its IMAP form.
  for (char c : pasta_imap) r += c == '/' ? '.' : c;
  return r;
}

// Nomes em ordem lexicográfica = ordem de chegada (o dovecot dá os UIDs nessa ordem).
std::string seis_digitos(unsigned n) {
  char b[16];
  // Without the zeros "10" would sort before "9"; the padding keeps text order equal to numeric
  // order up to 999999.
  std::snprintf(b, sizeof b, "%06u", n);
  return b;
}

}  // namespace

bool em_ci() {
  const char* c = std::getenv("CI");
  return c && std::string(c) == "true";
}

Dovecot::Dovecot(OpcoesDovecot o) : op_(std::move(o)) {
  if (passwd* pw = getpwnam("nobody")) {
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  const char* b = std::getenv("QV_BUILD");
  std::string base = (b && *b) ? std::string(b) : std::string("/tmp");
  std::string modelo = base + "/dovecot.XXXXXX";
  // mkdtemp replaces the X's in place, so modelo then holds the real path. On failure pasta_ stays
  // empty and pid_ stays -1, which makes ok() false and leaves the destructor nothing to remove.
  if (!mkdtemp(modelo.data())) {
    erro_ = "mkdtemp falhou";
    return;
  }
  pasta_ = modelo;
  // mkdtemp creates the folder with mode 0700; dovecot processes running as other users must be
  // able to pass through it.
  chmod(pasta_.c_str(), 0755);
  const auto& cert = ca_teste().servidor(op_.host);
  fs::create_directories(pasta_ + "/run");
  fs::create_directories(pasta_ + "/estado");
  fs::create_directories(pasta_ + "/casas");
  std::string usuarios;
  for (const auto& u : op_.usuarios) {
    std::string casa = pasta_ + "/casas/" + u.nome;
    for (auto sub : {"cur", "new", "tmp"}) fs::create_directories(casa + "/Maildir/" + sub);
    usuarios += u.nome + ":{PLAIN}" + u.senha + ":" + std::to_string(uid_) + ":" + std::to_string(gid_) + "::" + casa +
                "::\n";
  }
  dono_recursivo(pasta_ + "/casas", uid_, gid_);
  escrever(pasta_ + "/usuarios", usuarios);
  chmod((pasta_ + "/usuarios").c_str(), 0644);
  porta_ = porta_livre();
  std::string mb;
  if (op_.special_use) {
    mb = R"(  mailbox Drafts {
    auto = create
    special_use = \Drafts
  }
  mailbox Sent {
    auto = create
    special_use = \Sent
  }
  mailbox Trash {
    auto = create
    special_use = \Trash
  }
  mailbox Junk {
    auto = create
    special_use = \Junk
  }
  mailbox Archive {
    auto = create
    special_use = \Archive
  }
)";
  }
  std::string mecanismos = "plain login";
  std::string passdb_oauth2;
  // The mechanisms and the passdb are added together. That passdb is limited to the two token
  // mechanisms, so plain and login are still checked against the password file.
  if (!op_.introspeccao_oauth2.empty()) {
    mecanismos += " xoauth2 oauthbearer";
    escrever(pasta_ + "/oauth2.conf", "introspection_mode = post\nintrospection_url = " + op_.introspeccao_oauth2 +
                                          "\nforce_introspection = yes\nusername_attribute = email\n"
                                          "active_attribute = active\nactive_value = true\n");
    chmod((pasta_ + "/oauth2.conf").c_str(), 0644);
    passdb_oauth2 = "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + pasta_ +
                    "/oauth2.conf\n}\n";
  }
  // Port 0 disables the plaintext imap listener, leaving imaps alone. A leading '<' makes dovecot
  // read the value from that file, and a zero failure delay lets wrong-password tests finish
  // quickly.
  std::string conf = "base_dir = " + pasta_ + "/run\n" + "state_dir = " + pasta_ + "/estado\n" +
                     "log_path = " + pasta_ + "/dovecot.log\n" + "protocols = imap\n" + "listen = 127.0.0.1\n" +
                     "ssl = required\n" + "ssl_cert = <" + cert.cert_pem_arquivo + "\n" + "ssl_key = <" +
                     cert.chave_pem_arquivo + "\n" + "ssl_min_protocol = TLSv1.2\n" +
                     "auth_failure_delay = 0\n" + "auth_mechanisms = " + mecanismos + "\n" +
                     "default_internal_user = dovecot\n" + "default_login_user = dovenull\n" +
                     "first_valid_uid = 1\n" + "mail_location = maildir:~/Maildir\n" +
                     passdb_oauth2 + "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + pasta_ +
                     "/usuarios\n}\n" + "userdb {\n  driver = passwd-file\n  args = username_format=%u " + pasta_ +
                     "/usuarios\n}\n" +
                     "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n"
                     "  inet_listener imaps {\n    port = " +
                     std::to_string(porta_) + "\n    ssl = yes\n  }\n}\n" +
                     "service anvil {\n  chroot =\n}\n" +
                     "namespace inbox {\n  inbox = yes\n  separator = /\n" + mb + "}\n";
  escrever(pasta_ + "/dovecot.conf", conf);
  iniciar();
}

bool Dovecot::iniciar() {
  pid_t p = fork();
  if (p < 0) {
    erro_ = "fork falhou";
    return false;
  }
  if (p == 0) {
    // The child leads its own process group, so parar can later signal its descendants through the
    // negative pid.
    setpgid(0, 0);
    int nulo = open("/dev/null", O_RDWR);
    if (nulo >= 0) {
      dup2(nulo, 0);
      dup2(nulo, 1);
    }
    int log = open((pasta_ + "/saida.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) dup2(log, 2);
    std::string conf = pasta_ + "/dovecot.conf";
    // -F keeps the master in the foreground, so the forked pid remains the one to wait for and
    // signal. exec returns only on failure, and _exit then ends the child without running the
    // test's exit handlers.
    execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = p;
  auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < fim) {
    int st = 0;
    // An early death is checked before the port, so a bad configuration is reported at once
    // instead of after 15 seconds. Clearing pid_ prevents a later signal to a reaped pid.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      erro_ = "dovecot saiu: " + ler(pasta_ + "/saida.log") + ler(pasta_ + "/dovecot.log");
      return false;
    }
    if (aceita(porta_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  parar();
  erro_ = "dovecot não abriu a porta: " + ler(pasta_ + "/saida.log") + ler(pasta_ + "/dovecot.log");
  return false;
}

void Dovecot::parar() {
  if (pid_ <= 0) return;
  // pid_ becomes -1 once the master is reaped, but the group number is still needed below.
  pid_t grupo = pid_;
  kill(pid_, SIGTERM);
  // Allows about 5 seconds (100 waits of 50 ms) for a clean exit before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Processos filhos que sobraram (sessões imap abertas) estão no mesmo grupo.
  kill(-grupo, SIGKILL);
  pid_ = -1;
  // Espera a porta liberar (os filhos saem logo depois do mestre).
  for (int i = 0; i < 100 && aceita(porta_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

bool Dovecot::reiniciar() {
  parar();
  return iniciar();
}

Dovecot::~Dovecot() {
  parar();
  // The mere presence of the variable, even empty, keeps the folder for inspection. The error_code
  // overload reports removal failures without throwing.
  if (!pasta_.empty() && !std::getenv("QV_MANTER_DOVECOT")) {
    std::error_code ec;
    fs::remove_all(pasta_, ec);
  }
}

std::string Dovecot::maildir(const std::string& usuario, const std::string& pasta_imap) const {
  std::string m = pasta_ + "/casas/" + usuario + "/Maildir";
  if (pasta_imap.empty() || pasta_imap == "INBOX") return m;
  return m + "/" + nome_de_pasta_maildir(pasta_imap);
}

void Dovecot::criar_pasta(const std::string& usuario, const std::string& pasta_imap) {
  std::string d = maildir(usuario, pasta_imap);
  for (auto sub : {"cur", "new", "tmp"}) fs::create_directories(d + "/" + sub);
  dono_recursivo(d, uid_, gid_);
}

void Dovecot::depositar(const std::string& usuario, const std::string& pasta_imap, const std::string& bruto,
                        std::time_t chegada, const std::string& flags) {
  std::string d = maildir(usuario, pasta_imap);
  if (!fs::exists(d + "/cur")) criar_pasta(usuario, pasta_imap);
  // The timestamp is fixed, so the counter, shared by all users and folders, makes names unique:
  // the first is 1700000000.M000001P<pid>.teste.
  std::string nome = std::string("1700000000.M") + seis_digitos(++contador_) + "P" +
                     std::to_string(getpid()) + ".teste";
  std::string arq = d + "/cur/" + nome + ":2," + flags;
  escrever(arq, bruto);
  dono(arq, uid_, gid_);
  if (chegada) {
    // Dovecot takes a maildir message's arrival date from the file's mtime, so this must follow
    // the write. Zero keeps the current time.
    timeval tv[2] = {{chegada, 0}, {chegada, 0}};
    utimes(arq.c_str(), tv);
  }
}

}  // namespace qv::teste
