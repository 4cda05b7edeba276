// Ponto de introspecção OAuth 2 em HTTP puro no loopback, para o passdb oauth2 do dovecot:
// token conhecido -> {"active":true,"email":...}; outro -> {"active":false}.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "oauth/oauth.hpp"

namespace qv::teste {

// Answers token introspection from a background thread that handles one connection at a time and
// closes it after the reply. Tests add tokens through aceitar while the thread looks them up, so
// the map is guarded by a mutex, and the counter and stop flag are atomic. Destruction sets the
// flag, wakes the thread and joins it before the members go away.
class Introspeccao {
 public:
  Introspeccao() : ac_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Starting the thread in the body, not the initializer list, ensures that the members declared
    // after t_ already exist.
    t_ = std::thread([this] { laco(); });
  }
  ~Introspeccao() {
    parar_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket s(ioc_);
    // accept blocks, so this throwaway connection wakes it; the flag is already set, and the loop
    // returns without serving it.
    s.connect(ac_.local_endpoint(), ec);
    t_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(ac_.local_endpoint().port()) + "/introspect"; }
  void aceitar(const std::string& token, const std::string& email) {
    std::lock_guard<std::mutex> g(m_);
    tokens_[token] = email;
  }
  int consultas() const { return consultas_; }

 private:
  void laco() {
    namespace asio = boost::asio;
    while (!parar_) {
      asio::ip::tcp::socket s(ioc_);
      boost::system::error_code ec;
      ac_.accept(s, ec);
      if (ec || parar_) return;
      asio::streambuf b;
      // read_until may read beyond the blank line. n counts only the headers, and the surplus
      // becomes the start of the body.
      auto n = asio::read_until(s, b, "\r\n\r\n", ec);
      if (ec) continue;
      std::string tudo(asio::buffers_begin(b.data()), asio::buffers_end(b.data()));
      std::string cab = tudo.substr(0, n);
      std::size_t tam = 0;
      for (std::string k : {"Content-Length: ", "content-length: "})
        if (auto i = cab.find(k); i != std::string::npos) tam = std::stoul(cab.substr(i + k.size()));
      std::string corpo = tudo.substr(n);
      while (corpo.size() < tam) {
        char c[4096];
        // Asking for no more than the missing bytes ends the loop exactly at Content-Length.
        auto m = s.read_some(asio::buffer(c, std::min(sizeof c, tam - corpo.size())), ec);
        if (ec) break;
        corpo.append(c, m);
      }
      ++consultas_;
      auto f = ler_formulario(corpo);
      nlohmann::json r = {{"active", false}};
      {
        std::lock_guard<std::mutex> g(m_);
        if (auto it = tokens_.find(f["token"]); it != tokens_.end()) r = {{"active", true}, {"email", it->second}};
      }
      std::string c = r.dump();
      std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(c.size()) + "\r\nConnection: close\r\n\r\n" + c;
      asio::write(s, asio::buffer(resp), ec);
      s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    }
  }
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor ac_;
  std::thread t_;
  std::atomic<bool> parar_{false};
  std::atomic<int> consultas_{0};
  std::mutex m_;
  std::map<std::string, std::string> tokens_;
};

}  // namespace qv::teste
