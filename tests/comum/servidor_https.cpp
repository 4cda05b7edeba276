/*
 * Runs an in-process HTTPS server on loopback for tests, recording requests and answering them
 * from a script. One thread accepts connections and hands each to its own thread, which does the
 * TLS handshake and then loops over read, record, ask the route and write. Sockets are used in
 * blocking mode, so the io_context is never run and stopping relies on shutting descriptors down.
 * The mutex m guards the state shared by those threads and the test, and it is never held while
 * network input is awaited or the route runs. The destructor wakes the blocked threads first and
 * joins them afterwards.
 */
#include "comum/servidor_https.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "comum/ca.hpp"

namespace qv::teste {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct ServidorHttps::Impl {
  std::string host;
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor aceitador{ioc};
  std::uint16_t porta = 0;

  mutable std::mutex m;
  std::condition_variable cv;
  bool parado = false;
  std::function<RespostaRoteiro(const PedidoGravado&)> rota;
  RespostaRoteiro::Modo modo_tls = RespostaRoteiro::Modo::Normal;
  std::vector<PedidoGravado> gravados;
  std::vector<std::string> snis;
  unsigned aceitas = 0;
  std::set<int> abertos;  // descritores das conexões vivas (para destravar na parada)
  std::vector<std::thread> threads;
  std::vector<std::thread::id> terminados;  // conexões que já saíram de atender
  std::thread thread_aceitar;

  // Junta os threads das conexões que terminaram (com m travado): um servidor que vive o
  // processo todo não acumula threads sem join.
  void juntar_terminados() {
    // Joining under m cannot deadlock: a thread adds its id here as its last step under m, so once
    // this caller holds m that thread needs the lock no more.
    for (auto id : terminados) {
      auto t = std::find_if(threads.begin(), threads.end(), [&](const std::thread& x) { return x.get_id() == id; });
      if (t == threads.end()) continue;
      t->join();
      threads.erase(t);
    }
    terminados.clear();
  }

  // Espera até o servidor parar ou o tempo passar; true se parou.
  bool esperar(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> g(m);
    // The predicate covers a stop that came before the wait began, as well as spurious wakeups.
    return cv.wait_for(g, d, [&] { return parado; });
  }

  void aceitar() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(ioc);
      aceitador.accept(s, ec);
      // The lock is taken only after accept returns. The parado check precedes the ec check
      // because the destructor's shutdown makes accept fail, and that failure must end the loop
      // rather than retry it.
      std::lock_guard<std::mutex> g(m);
      if (parado) return;
      if (ec) continue;
      ++aceitas;
      juntar_terminados();
      // Registered in the same locked section that checked parado, so the destructor either finds
      // this descriptor in abertos or this loop sees parado and drops the socket.
      abertos.insert(s.native_handle());
      // The new thread cannot report itself in terminados before it is stored in threads, because
      // atender needs m and this thread still holds it.
      threads.emplace_back([this, s = std::move(s)]() mutable { atender(std::move(s)); });
    }
  }

  // Owns one connection from accept to close. The TLS mode is read once at the start, so a later
  // antes_do_tls affects new connections only. Both Derrubar modes match neither branch and go
  // straight to the close.
  void atender(tcp::socket s) {
    int fd = s.native_handle();
    try {
      RespostaRoteiro::Modo antes;
      {
        std::lock_guard<std::mutex> g(m);
        antes = modo_tls;
      }
      if (antes == RespostaRoteiro::Modo::Travar) {
        esperar(std::chrono::hours(1));
      } else if (antes == RespostaRoteiro::Modo::Normal) {
        // O fluxo só usa o socket: o descritor segue nosso até sair de `abertos`.
        ssl::stream<tcp::socket&> fluxo(s, ctx);
        fluxo.handshake(ssl::stream_base::server);
        conversar(fluxo);
      }
    } catch (const std::exception&) {
      // Conexão caiu ou o cliente desistiu: nada a fazer.
    }
    std::lock_guard<std::mutex> g(m);
    // Erasing and closing share one locked section. Closed first without the lock, the descriptor
    // number could be reused by the system, and the destructor would shut down an unrelated file.
    abertos.erase(fd);
    boost::system::error_code ec;
    s.close(ec);
    terminados.push_back(std::this_thread::get_id());
  }

  void conversar(ssl::stream<tcp::socket&>& fluxo) {
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // turn must find here.
    boost::beast::flat_buffer buf;
    for (;;) {
      // Corpos grandes (envios de até 8 MiB e um pouco mais): teto bem acima do padrão de 1 MB.
      http::request_parser<http::string_body> leitor;
      // 64u << 20 is 67,108,864 bytes. The parser is built anew for each request, so the limit is
      // set each time.
      leitor.body_limit(64u << 20);
      boost::system::error_code ec;
      http::read(fluxo, buf, leitor, ec);
      if (ec) return;
      auto pedido = leitor.release();
      PedidoGravado pg;
      pg.metodo = std::string(pedido.method_string());
      pg.alvo = std::string(pedido.target());
      for (const auto& c : pedido) {
        std::string n(c.name_string());
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return std::tolower(ch); });
        // Names are lowercased so tests can look them up in one form. A repeated header keeps its
        // last value.
        pg.cabecalhos[n] = std::string(c.value());
      }
      pg.corpo = pedido.body();
      std::function<RespostaRoteiro(const PedidoGravado&)> r;
      {
        std::lock_guard<std::mutex> g(m);
        // Recorded before the route is called, so a test can see a request that is then stalled or
        // dropped.
        gravados.push_back(pg);
        // The route is copied and called outside m, so it may itself call pedidos() or rotear(),
        // which lock m. Requests on different connections can run it at the same time.
        r = rota;
      }
      RespostaRoteiro resp;
      if (r) {
        resp = r(pg);
      } else {
        resp.status = 404;
      }
      switch (resp.modo) {
        case RespostaRoteiro::Modo::Travar:
          esperar(std::chrono::hours(1));
          return;
        case RespostaRoteiro::Modo::Derrubar:
        case RespostaRoteiro::Modo::DerrubarNoTls:
          // Sem close_notify: só derruba o TCP.
          fluxo.next_layer().shutdown(tcp::socket::shutdown_both, ec);
          return;
        case RespostaRoteiro::Modo::Normal:
          break;
      }
      if (resp.gerado) {
        // Header first, then the body by hand in blocks. With gerado = 150000 the loop writes
        // 65536, 65536 and 18928 bytes, reusing a single block.
        http::response<http::empty_body> cab{static_cast<http::status>(resp.status), pedido.version()};
        for (const auto& [n, v] : resp.cabecalhos) cab.set(n, v);
        bool em_pedacos = !resp.tamanho_anunciado;
        if (em_pedacos)
          cab.chunked(true);
        else
          cab.content_length(*resp.tamanho_anunciado);
        http::response_serializer<http::empty_body> ser{cab};
        http::write_header(fluxo, ser, ec);
        if (ec) return;
        const std::string bloco(65536, 'x');
        std::uint64_t resta = resp.gerado;
        while (resta > 0) {
          std::size_t n = std::size_t(std::min<std::uint64_t>(resta, bloco.size()));
          if (em_pedacos)
            asio::write(fluxo, http::make_chunk(asio::buffer(bloco.data(), n)), ec);
          else
            asio::write(fluxo, asio::buffer(bloco.data(), n), ec);
          if (ec) return;
          resta -= n;
        }
        // Returns before the final chunk, so a chunked client never sees the end of the body. With
        // an announced size larger than gerado, the client keeps waiting for the difference.
        if (resp.travar_depois) {
          esperar(std::chrono::hours(1));
          return;
        }
        if (em_pedacos) asio::write(fluxo, http::make_chunk_last(), ec);
        if (ec) return;
      } else if (!resp.pedacos.empty()) {
        http::response<http::empty_body> cab{static_cast<http::status>(resp.status), pedido.version()};
        for (const auto& [n, v] : resp.cabecalhos) cab.set(n, v);
        cab.chunked(true);
        http::response_serializer<http::empty_body> ser{cab};
        // These writes take no error code, so a dropped client raises an exception that atender
        // catches.
        http::write_header(fluxo, ser);
        for (const auto& p : resp.pedacos) {
          asio::write(fluxo, http::make_chunk(asio::buffer(p)));
          // The pause also follows the last piece. If the server stops during it, the body is left
          // without its final chunk.
          if (resp.pausa_ms && esperar(std::chrono::milliseconds(resp.pausa_ms))) return;
        }
        asio::write(fluxo, http::make_chunk_last());
      } else {
        http::response<http::string_body> res{static_cast<http::status>(resp.status), pedido.version()};
        for (const auto& [n, v] : resp.cabecalhos) res.set(n, v);
        res.body() = resp.corpo;
        // Called after the body is set, since it derives the length header from it.
        res.prepare_payload();
        http::write(fluxo, res);
      }
      // Otherwise the loop reads the next request on the same connection, and a route changed
      // meanwhile applies to it.
      if (!pedido.keep_alive()) {
        fluxo.shutdown(ec);
        return;
      }
    }
  }
};

namespace {

// Grava o SNI durante o aperto de mão (antes de o cliente terminar o dele).
int ao_sni(SSL* s, int*, void* arg) {
  auto* impl = static_cast<ServidorHttps::Impl*>(arg);
  const char* n = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
  // Runs inside the handshake on the connection's thread. atender has released m by then, and
  // must, since this locks it again.
  std::lock_guard<std::mutex> g(impl->m);
  impl->snis.emplace_back(n ? n : "");
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

ServidorHttps::ServidorHttps(const std::string& host, bool estranha) : impl_(std::make_unique<Impl>()) {
  SSL_CTX_set_tlsext_servername_callback(impl_->ctx.native_handle(), ao_sni);
  // A raw pointer is enough: Impl sits on the heap at a fixed address, and the destructor joins
  // the threads before it is freed.
  SSL_CTX_set_tlsext_servername_arg(impl_->ctx.native_handle(), impl_.get());
  impl_->host = host;
  auto cert = (estranha ? ca_estranha() : ca_teste()).servidor(host);
  impl_->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  impl_->ctx.use_certificate_chain_file(cert.cert_pem_arquivo);
  impl_->ctx.use_private_key_file(cert.chave_pem_arquivo, ssl::context::pem);
  // Port 0 lets the system choose a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->aceitador.open(ep.protocol());
  impl_->aceitador.set_option(tcp::acceptor::reuse_address(true));
  impl_->aceitador.bind(ep);
  impl_->aceitador.listen();
  impl_->porta = impl_->aceitador.local_endpoint().port();
  // Started last, once certificate, host and port are set. Host and port do not change afterwards,
  // so their getters need no lock.
  impl_->thread_aceitar = std::thread([p = impl_.get()] { p->aceitar(); });
}

// Order matters: set parado and shut the sockets down under m, wake the waits in esperar, join the
// accepting thread so no connection is added, then join the connection threads.
ServidorHttps::~ServidorHttps() {
  {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->parado = true;
    // shutdown destrava accept() e read() bloqueados em outros threads.
    ::shutdown(impl_->aceitador.native_handle(), SHUT_RDWR);
    for (int fd : impl_->abertos) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  impl_->thread_aceitar.join();
  std::vector<std::thread> ts;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    // Moved out so the joins happen without m, which each connection thread still needs in order
    // to finish.
    ts.swap(impl_->threads);
  }
  for (auto& t : ts) t.join();
}

std::uint16_t ServidorHttps::porta() const { return impl_->porta; }
const std::string& ServidorHttps::host() const { return impl_->host; }
std::string ServidorHttps::base() const { return "https://" + impl_->host + ":" + std::to_string(impl_->porta); }

void ServidorHttps::rotear(std::function<RespostaRoteiro(const PedidoGravado&)> f) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->rota = std::move(f);
}

void ServidorHttps::antes_do_tls(RespostaRoteiro::Modo m) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->modo_tls = m;
}

std::vector<PedidoGravado> ServidorHttps::pedidos() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->gravados;
}

std::vector<std::string> ServidorHttps::sni() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->snis;
}

unsigned ServidorHttps::conexoes() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->aceitas;
}

// Clears the recorded requests only; SNI names and the connection count keep growing.
void ServidorHttps::limpar() {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->gravados.clear();
}

}  // namespace qv::teste
