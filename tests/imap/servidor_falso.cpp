#include "servidor_falso.hpp"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "comum/ca.hpp"

namespace qv::teste {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class ConexaoTls : public ConexaoFalsa {
 public:
  explicit ConexaoTls(asio::ssl::stream<tcp::socket&>& s) : s_(s) {}
  std::optional<std::string> linha() override {
    boost::system::error_code ec;
    std::size_t n = asio::read_until(s_, asio::dynamic_buffer(buf_), "\r\n", ec);
    if (ec) return std::nullopt;
    std::string l = buf_.substr(0, n - 2);
    buf_.erase(0, n);
    return l;
  }
  void enviar(const std::string& b) override {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(b), ec);
  }
  void travar() override {
    while (linha()) {
    }
  }
  // Só derruba a conexão: o descritor fica aberto até o fim de atender (o destrutor do servidor
  // pode ainda dar shutdown nele; fechado, o número poderia já ser de outro arquivo).
  void fechar() override {
    boost::system::error_code ec;
    s_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  asio::ssl::stream<tcp::socket&>& s_;
  std::string buf_;
};

}  // namespace

struct ServidorImapFalso::Impl {
  Roteiro roteiro;
  std::string saudacao;
  Modo modo;
  std::string host;
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acc{io};
  std::thread aceitador;
  mutable std::mutex m;
  std::vector<std::thread> threads;
  std::vector<int> fds;
  std::vector<std::string> comandos;
  std::atomic<int> conexoes{0}, fechadas{0};
  std::atomic<bool> parando{false};

  // Tira o descritor da lista antes de fechá-lo.
  void esquecer(int fd) {
    std::lock_guard<std::mutex> g(m);
    std::erase(fds, fd);
  }

  void atender(tcp::socket& s) {
    ++conexoes;
    if (modo == Modo::SemTls) {
      char b[4096];
      boost::system::error_code ec;
      while (!ec) s.read_some(asio::buffer(b), ec);
      ++fechadas;
      return;
    }
    if (modo == Modo::ResetNoTls) {
      char b[16];
      boost::system::error_code ec;
      s.read_some(asio::buffer(b), ec);
      s.set_option(asio::socket_base::linger(true, 0), ec);
      esquecer(s.native_handle());
      s.close(ec);
      return;
    }
    asio::ssl::stream<tcp::socket&> st(s, ctx);
    boost::system::error_code ec;
    st.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    ConexaoTls c(st);
    if (!saudacao.empty()) c.enviar(saudacao + "\r\n");
    while (auto l = c.linha()) {
      Comando cmd;
      auto esp = l->find(' ');
      cmd.tag = l->substr(0, esp);
      cmd.texto = esp == std::string::npos ? "" : l->substr(esp + 1);
      {
        std::lock_guard<std::mutex> g(m);
        comandos.push_back(cmd.texto);
      }
      if (!roteiro(c, cmd)) {
        c.fechar();
        return;
      }
    }
    ++fechadas;
  }
};

ServidorImapFalso::ServidorImapFalso(Roteiro roteiro, std::string saudacao, Modo modo, std::string host,
                                     const CaTeste* ca)
    : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  i.roteiro = std::move(roteiro);
  i.saudacao = std::move(saudacao);
  i.modo = modo;
  i.host = std::move(host);
  auto cert = (ca ? *ca : ca_teste()).servidor(i.host);
  i.ctx.use_certificate_chain_file(cert.cert_pem_arquivo);
  i.ctx.use_private_key_file(cert.chave_pem_arquivo, asio::ssl::context::pem);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  i.acc.open(ep.protocol());
  i.acc.set_option(tcp::acceptor::reuse_address(true));
  i.acc.bind(ep);
  i.acc.listen();
  i.aceitador = std::thread([&i] {
    for (;;) {
      tcp::socket s(i.io);
      boost::system::error_code ec;
      i.acc.accept(s, ec);
      if (ec || i.parando) return;
      std::lock_guard<std::mutex> g(i.m);
      i.fds.push_back(s.native_handle());
      i.threads.emplace_back([&i, s = std::move(s)]() mutable {
        i.atender(s);
        i.esquecer(s.native_handle());
        boost::system::error_code e;
        s.close(e);
      });
    }
  });
}

ServidorImapFalso::~ServidorImapFalso() {
  auto& i = *impl_;
  i.parando = true;
  boost::system::error_code ec;
  // Acorda o accept bloqueado; o aceitador só fecha depois que o thread dele terminou.
  ::shutdown(i.acc.native_handle(), SHUT_RDWR);
  i.aceitador.join();
  i.acc.close(ec);
  std::vector<std::thread> ts;
  {
    std::lock_guard<std::mutex> g(i.m);
    for (int fd : i.fds) ::shutdown(fd, SHUT_RDWR);
    ts = std::move(i.threads);
  }
  for (auto& t : ts) t.join();
}

std::uint16_t ServidorImapFalso::porta() const { return impl_->acc.local_endpoint().port(); }
const std::string& ServidorImapFalso::host() const { return impl_->host; }
std::vector<std::string> ServidorImapFalso::comandos() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->comandos;
}
int ServidorImapFalso::conexoes() const { return impl_->conexoes; }
int ServidorImapFalso::fechadas() const { return impl_->fechadas; }
void ServidorImapFalso::limpar() {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->comandos.clear();
}

void ok(ConexaoFalsa& c, const Comando& cmd, const std::string& texto) { c.enviar(cmd.tag + " OK " + texto + "\r\n"); }

bool roteiro_padrao(ConexaoFalsa& c, const Comando& cmd) {
  const auto& t = cmd.texto;
  if (t.rfind("LOGIN ", 0) == 0 || t == "NOOP") {
    ok(c, cmd);
  } else if (t.rfind("SELECT ", 0) == 0) {
    c.enviar("* 3 EXISTS\r\n* 0 RECENT\r\n");
    ok(c, cmd, "[READ-WRITE] SELECT feito");
  } else if (t.rfind("FETCH ", 0) == 0 || t.rfind("UID FETCH ", 0) == 0 || t.rfind("UID SEARCH ", 0) == 0) {
    ok(c, cmd);
  } else {
    c.enviar(cmd.tag + " BAD comando desconhecido\r\n");
  }
  return true;
}

}  // namespace qv::teste
