/*
 * Runs a real SMTP server as a Python child process and reads back what it saw. The constructor
 * creates a folder, writes the configuration, the script and an empty event log there, forks the
 * interpreter and blocks until the child prints its port on a pipe. After that, results come back
 * through the log: the script appends one JSON line per event, and the query methods reread the
 * file. The destructor kills the child's process group and removes the folder unless told to keep
 * it.
 */
#include "comum/smtp_teste.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "comum/arquivos.hpp"
#include "comum/ca.hpp"
#include "lib/base64.hpp"

namespace qv::teste {

namespace {

// Mode "implicito" wraps the listener in TLS, "starttls" gives aiosmtpd a context and requires the
// upgrade, and "injecao" bypasses aiosmtpd with a hand-written exchange. That exchange sends an
// extra plain line in the same sendall as the 220, before wrap_socket, so a client that keeps its
// old buffer would take it for a reply under TLS. It's also the only path that writes a "starttls"
// event. Its slices drop the verb: l[10:] turns MAIL FROM:<a@b> into <a@b>, and strip leaves a@b.
// Message bytes are logged in base64 because JSON text can't carry arbitrary bytes.
const char* const SCRIPT = R"PY(
import asyncio, base64, json, logging, socket, ssl, sys, threading
logging.basicConfig(level=logging.WARNING)
from aiosmtpd.smtp import SMTP, AuthResult

cfg = json.load(open(sys.argv[1]))
registro = open(cfg['registro'], 'a', buffering=1)
def gravar(**ev):
    registro.write(json.dumps(ev) + '\n')

ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cfg['cert'], cfg['chave'])
mecs = cfg['mecanismos']

class Manipulador:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        gravar(ev='ehlo', nome=hostname, tls=session.ssl is not None)
        session.host_name = hostname
        if not mecs:
            responses = [r for r in responses if not r[4:].upper().startswith('AUTH')]
        return responses
    async def handle_MAIL(self, server, session, envelope, address, options):
        gravar(ev='mail', de=address, autenticado=bool(session.authenticated))
        envelope.mail_from = address
        return '250 OK'
    async def handle_RCPT(self, server, session, envelope, address, options):
        gravar(ev='rcpt', para=address)
        envelope.rcpt_tos.append(address)
        return '250 OK'
    async def handle_DATA(self, server, session, envelope):
        gravar(ev='data', bytes=base64.b64encode(envelope.original_content).decode())
        return '250 OK: queued'
    async def auth_XOAUTH2(self, server, args):
        bruto = base64.b64decode(args[1]) if len(args) > 1 else b''
        ok = bruto == ('user=%s\x01auth=Bearer %s\x01\x01' % (cfg['usuario'], cfg['token'])).encode()
        gravar(ev='auth', mecanismo='XOAUTH2', ok=ok)
        if ok:
            return AuthResult(success=True)
        await server.challenge_auth(b'{"status":"401","schemes":"bearer"}')
        return AuthResult(success=False, handled=False, message='535 5.7.8 Username and Password not accepted')

def autenticador(server, session, envelope, mecanismo, dados):
    ok = dados.login == cfg['usuario'].encode() and dados.password == cfg['senha'].encode()
    gravar(ev='auth', mecanismo=mecanismo, ok=ok)
    return AuthResult(success=ok, handled=False)

def fabrica():
    kw = dict(authenticator=autenticador, hostname='smtp.teste.test', data_size_limit=64 * 1024 * 1024,
              auth_exclude_mechanism=[m for m in ('PLAIN', 'LOGIN', 'XOAUTH2') if m not in mecs])
    if cfg['modo'] == 'implicito':
        kw['auth_require_tls'] = False
    elif cfg['modo'] == 'starttls':
        kw['tls_context'] = ctx
        kw['require_starttls'] = True
    return SMTP(Manipulador(), **kw)

def injecao(s):
    # Falso: bytes em claro colados no 220 do STARTTLS; depois uma troca mínima sob TLS.
    def linha(f):
        l = f.readline()
        return l.decode(errors='replace').rstrip('\r\n')
    s.sendall(b'220 smtp.teste.test ESMTP\r\n')
    f = s.makefile('rb')
    l = linha(f); gravar(ev='ehlo', nome=l[5:], tls=False)
    s.sendall(b'250-smtp.teste.test\r\n250 STARTTLS\r\n')
    linha(f); gravar(ev='starttls')
    s.sendall(b'220 pronto\r\n250 AUTH NADA\r\n')
    t = ctx.wrap_socket(s, server_side=True)
    f = t.makefile('rb')
    l = linha(f); gravar(ev='ehlo', nome=l[5:], tls=True)
    t.sendall(b'250-smtp.teste.test\r\n250 AUTH PLAIN\r\n')
    while True:
        l = linha(f)
        u = l.upper()
        if u.startswith('AUTH'):
            gravar(ev='auth', mecanismo='PLAIN', ok=True); t.sendall(b'235 ok\r\n')
        elif u.startswith('MAIL'):
            gravar(ev='mail', de=l[10:].strip('<>')); t.sendall(b'250 ok\r\n')
        elif u.startswith('RCPT'):
            gravar(ev='rcpt', para=l[8:].strip('<>')); t.sendall(b'250 ok\r\n')
        elif u == 'DATA':
            t.sendall(b'354 vai\r\n')
            corpo = []
            while True:
                x = f.readline()
                if x == b'.\r\n' or not x:
                    break
                corpo.append(x[1:] if x.startswith(b'.') else x)
            gravar(ev='data', bytes=base64.b64encode(b''.join(corpo)).decode())
            t.sendall(b'250 ok\r\n')
        else:
            t.sendall(b'221 tchau\r\n')
            break
    t.close()

async def principal():
    if cfg['modo'] == 'injecao':
        srv = socket.socket()
        srv.bind(('127.0.0.1', 0))
        srv.listen(8)
        print(srv.getsockname()[1], flush=True)
        def servir():
            while True:
                c, _ = srv.accept()
                threading.Thread(target=lambda: injecao(c), daemon=True).start()
        threading.Thread(target=servir, daemon=True).start()
        await asyncio.Event().wait()
    loop = asyncio.get_running_loop()
    s = await loop.create_server(fabrica, '127.0.0.1', 0, ssl=ctx if cfg['modo'] == 'implicito' else None)
    print(s.sockets[0].getsockname()[1], flush=True)
    await s.serve_forever()

asyncio.run(principal())
)PY";

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the child is started.
void escrever(const std::string& caminho, const std::string& texto) {
  std::ofstream(caminho, std::ios::binary) << texto;
}

}  // namespace

// A failed mkdtemp, pipe, fork or child start doesn't throw: it leaves a text in erro_ and pid_ at
// -1, so a test has to check ok() before using the port.
ServidorSmtp::ServidorSmtp(OpcoesSmtp o) : op_(std::move(o)) {
  std::string modelo = "/tmp/qv-smtp-XXXXXX";
  if (const char* b = std::getenv("QV_BUILD")) modelo = std::string(b) + "/qv-smtp-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so modelo then holds the real folder name. On failure
  // pasta_ stays empty and the destructor removes nothing.
  if (!mkdtemp(modelo.data())) {
    erro_ = "mkdtemp falhou";
    return;
  }
  pasta_ = modelo;
  auto cert = ca_teste().servidor(op_.host);
  nlohmann::json cfg = {{"registro", pasta_ + "/eventos.jsonl"}, {"cert", cert.cert_pem_arquivo},
                        {"chave", cert.chave_pem_arquivo},   {"mecanismos", op_.mecanismos},
                        {"modo", op_.modo},                   {"usuario", op_.usuario},
                        {"senha", op_.senha},                 {"token", op_.token}};
  escrever(pasta_ + "/cfg.json", cfg.dump());
  escrever(pasta_ + "/servidor.py", SCRIPT);
  escrever(pasta_ + "/eventos.jsonl", "");
  int tubo[2];
  if (pipe(tubo) != 0) {
    erro_ = "pipe falhou";
    return;
  }
  pid_t p = fork();
  if (p < 0) {
    erro_ = "fork falhou";
    return;
  }
  if (p == 0) {
    // Gives the child its own process group, so the destructor's kill(-pid_) reaches its
    // descendants in that group but not the test. The group exists before the port is read,
    // because this call precedes the exec.
    setpgid(0, 0);
    dup2(tubo[1], 1);
    close(tubo[0]);
    close(tubo[1]);
    std::string log = pasta_ + "/saida.log";
    FILE* f = fopen(log.c_str(), "a");
    if (f) dup2(fileno(f), 2);
    std::string script = pasta_ + "/servidor.py", conf = pasta_ + "/cfg.json";
    execl("/usr/bin/python3", "python3", script.c_str(), conf.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit avoids running the test process's exit handlers in the
    // forked copy.
    _exit(127);
  }
  // The parent must drop its copy of the write end: otherwise a child that dies early would give
  // no end of file and the read below would block for good.
  close(tubo[1]);
  pid_ = p;
  // A primeira linha da saída é a porta.
  std::string linha;
  char c;
  while (read(tubo[0], &c, 1) == 1 && c != '\n') linha += c;
  close(tubo[0]);
  // A line of 40123 gives port 40123; a child that printed nothing leaves an empty text, which
  // atoi turns into 0, and that counts as a failed start.
  porta_ = static_cast<std::uint16_t>(std::atoi(linha.c_str()));
  if (porta_ == 0) {
    erro_ = "aiosmtpd não subiu: " + ler_tudo(pasta_ + "/saida.log");
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // The child is already reaped, so this keeps the destructor from signalling a number the
    // system may have reused.
    pid_ = -1;
  }
}

ServidorSmtp::~ServidorSmtp() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!pasta_.empty() && !std::getenv("QV_MANTER_SMTP")) {
    std::error_code ec;
    std::filesystem::remove_all(pasta_, ec);
  }
}

std::vector<nlohmann::json> ServidorSmtp::eventos() const {
  std::vector<nlohmann::json> r;
  std::istringstream in(ler_tudo(pasta_ + "/eventos.jsonl"));
  std::string l;
  while (std::getline(in, l)) {
    if (l.empty()) continue;
    // The script may be writing while this reads. With exceptions off, a half-written last line
    // becomes a discarded value, which is skipped and can be picked up by a later call.
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_discarded()) continue;
    r.push_back(std::move(j));
  }
  return r;
}

std::vector<std::string> ServidorSmtp::mensagens() const {
  std::vector<std::string> r;
  // A record whose base64 doesn't decode becomes "?" instead of being dropped, so positions still
  // match the data events.
  for (const auto& j : eventos("data")) r.push_back(de_base64_estrito(j.value("bytes", "")).value_or("?"));
  return r;
}

std::vector<nlohmann::json> ServidorSmtp::eventos(const std::string& ev) const {
  std::vector<nlohmann::json> r;
  for (auto& j : eventos())
    if (j.value("ev", "") == ev) r.push_back(std::move(j));
  return r;
}

}  // namespace qv::teste
