// Proxy HTTP CONNECT de teste: a visão web acha os servidores de teste só por ele. Cada máquina
// vai a uma porta local; sem rota, a conexão cai sem resposta (servidor fora do ar).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace qv::teste {

namespace asio_proxy = boost::asio;

class ProxyConnect {
 public:
  ProxyConnect() : aceitador_(ioc_, asio_proxy::ip::tcp::endpoint(asio_proxy::ip::make_address("127.0.0.1"), 0)) {
    porta_ = aceitador_.local_endpoint().port();
    thread_ = std::thread([this] { aceitar(); });
  }
  ~ProxyConnect() {
    parado_ = true;
    boost::system::error_code ec;
    aceitador_.close(ec);
    // Destrava o accept com uma conexão qualquer.
    asio_proxy::ip::tcp::socket s(ioc_);
    s.connect(asio_proxy::ip::tcp::endpoint(asio_proxy::ip::make_address("127.0.0.1"), porta_), ec);
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard<std::mutex> g(m_);
      for (auto& s : sockets_) s->shutdown(asio_proxy::ip::tcp::socket::shutdown_both, ec);
    }
    for (auto& t : conexoes_) t.join();
  }
  std::uint16_t porta() const { return porta_; }
  // Derruba os túneis abertos com RST (uma transferência em andamento falha).
  void cortar() {
    std::lock_guard<std::mutex> g(m_);
    boost::system::error_code ec;
    for (auto& s : sockets_) {
      // connect(AF_UNSPEC) desfaz a conexão TCP com RST e mantém o descritor válido.
      sockaddr sa{};
      sa.sa_family = AF_UNSPEC;
      (void)::connect(s->native_handle(), &sa, sizeof sa);
    }
  }
  void rota(const std::string& maquina, std::uint16_t porta) {
    std::lock_guard<std::mutex> g(m_);
    rotas_[maquina] = porta;
  }

 private:
  void aceitar() {
    while (!parado_) {
      auto s = std::make_shared<asio_proxy::ip::tcp::socket>(ioc_);
      boost::system::error_code ec;
      aceitador_.accept(*s, ec);
      if (ec || parado_) return;
      guardar(s);
      conexoes_.emplace_back([this, s] { atender(s); });
    }
  }
  void atender(std::shared_ptr<asio_proxy::ip::tcp::socket> cli) {
    boost::system::error_code ec;
    asio_proxy::streambuf buf;
    asio_proxy::read_until(*cli, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::istream is(&buf);
    std::string metodo, alvo;
    is >> metodo >> alvo;
    std::string resto;
    std::getline(is, resto);
    while (std::getline(is, resto) && resto != "\r") {
    }
    std::uint16_t destino = 0;
    if (metodo == "CONNECT") {
      auto maquina = alvo.substr(0, alvo.rfind(':'));
      std::lock_guard<std::mutex> g(m_);
      auto it = rotas_.find(maquina);
      if (it != rotas_.end()) destino = it->second;
    }
    // Fora do ar: a conexão cai sem resposta, como uma rede que não alcança o servidor.
    if (destino == 0) return;
    auto srv = std::make_shared<asio_proxy::ip::tcp::socket>(ioc_);
    guardar(srv);
    srv->connect(asio_proxy::ip::tcp::endpoint(asio_proxy::ip::make_address("127.0.0.1"), destino), ec);
    if (ec) return;
    asio_proxy::write(*cli, asio_proxy::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
    if (buf.size() > 0) asio_proxy::write(*srv, buf.data(), ec);
    auto bombear = [](std::shared_ptr<asio_proxy::ip::tcp::socket> de, std::shared_ptr<asio_proxy::ip::tcp::socket> para) {
      char b[16384];
      for (;;) {
        boost::system::error_code e;
        auto n = de->read_some(asio_proxy::buffer(b), e);
        if (e) break;
        asio_proxy::write(*para, asio_proxy::buffer(b, n), e);
        if (e) break;
      }
      boost::system::error_code e;
      para->shutdown(asio_proxy::ip::tcp::socket::shutdown_both, e);
      de->shutdown(asio_proxy::ip::tcp::socket::shutdown_both, e);
    };
    std::thread ida(bombear, cli, srv);
    bombear(srv, cli);
    ida.join();
  }

  void guardar(const std::shared_ptr<asio_proxy::ip::tcp::socket>& s) {
    std::lock_guard<std::mutex> g(m_);
    sockets_.push_back(s);
  }

  asio_proxy::io_context ioc_;
  asio_proxy::ip::tcp::acceptor aceitador_;
  std::vector<std::shared_ptr<asio_proxy::ip::tcp::socket>> sockets_;
  std::uint16_t porta_ = 0;
  std::atomic<bool> parado_{false};
  std::thread thread_;
  std::vector<std::thread> conexoes_;
  std::mutex m_;
  std::map<std::string, std::uint16_t> rotas_;
};

}  // namespace qv::teste
