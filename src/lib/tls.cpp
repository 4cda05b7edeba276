#include "lib/tls.hpp"

#include <map>
#include <mutex>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qv {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

Resultado<std::shared_ptr<ssl::context>> montar_contexto(const std::string& raizes_pem) {
  if (raizes_pem.empty()) return Erro::rede();
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* n = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(n, TLS1_2_VERSION) != 1) return Erro::rede();
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    // Só as raízes dadas: nunca set_default_verify_paths (repositório do sistema, SSL_CERT_FILE).
    ctx->add_certificate_authority(boost::asio::buffer(raizes_pem));
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    return ctx;
  } catch (const std::exception&) {
    return Erro::rede();
  }
}

}  // namespace

Resultado<std::shared_ptr<ssl::context>> contexto_tls_cliente(const Ambiente& amb) {
  // Um contexto por conjunto de raízes: carregar o pacote inteiro a cada conexão custa caro.
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<ssl::context>> cache;
  std::lock_guard<std::mutex> g(m);
  if (auto it = cache.find(amb.raizes_pem); it != cache.end()) return it->second;
  auto r = montar_contexto(amb.raizes_pem);
  if (!r.ok()) return r;
  cache.emplace(amb.raizes_pem, *r);
  return r;
}

Vazio preparar_tls(FluxoTls& fluxo, const std::string& host) {
  SSL* s = fluxo.native_handle();
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  if (!ec) {
    // Endereço literal: confere o IP no certificado; SNI não leva IP.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) != 1) return Erro::rede();
  } else {
    if (host.empty() || SSL_set_tlsext_host_name(s, host.c_str()) != 1) return Erro::rede();
    X509_VERIFY_PARAM* p = SSL_get0_param(s);
    X509_VERIFY_PARAM_set_hostflags(p, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(p, host.c_str(), host.size()) != 1) return Erro::rede();
  }
  fluxo.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
  if (ec) return Erro::rede();
  return {};
}

Tarefa<Vazio> conectar_tcp(tcp::socket& s, const Ambiente& amb, const std::string& host, std::uint16_t porta) {
  boost::system::error_code ec;
  if (auto it = amb.portas.find(host + ":" + std::to_string(porta)); it != amb.portas.end()) porta = it->second;
  std::vector<tcp::endpoint> destinos;
  if (auto it = amb.resolver.find(host); it != amb.resolver.end()) {
    auto ip = boost::asio::ip::make_address(it->second, ec);
    if (ec) co_return Erro::rede();
    destinos.emplace_back(ip, porta);
  } else {
    tcp::resolver res(s.get_executor());
    auto r = co_await res.async_resolve(host, std::to_string(porta),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return Erro::rede();
    for (const auto& e : r) destinos.push_back(e.endpoint());
  }
  if (destinos.empty()) co_return Erro::rede();
  co_await boost::asio::async_connect(s, destinos, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return Erro::rede();
  co_return Vazio{};
}

}  // namespace qv
