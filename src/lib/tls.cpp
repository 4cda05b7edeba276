#include "lib/tls.hpp"

#include "lib/execucao.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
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

namespace {

// Um contexto por conjunto de raízes: carregar o pacote inteiro a cada conexão custa caro.
// A trava fica presa durante a montagem: quem chega no meio espera a que já corre.
Resultado<std::shared_ptr<ssl::context>> contexto_de(const std::string& raizes_pem) {
  // Nunca destruídos: um thread de preparo pode seguir durante a saída do processo.
  static auto* m = new std::mutex;
  static auto* cache = new std::map<std::string, std::shared_ptr<ssl::context>>;
  std::lock_guard<std::mutex> g(*m);
  if (auto it = cache->find(raizes_pem); it != cache->end()) return it->second;
  auto r = montar_contexto(raizes_pem);
  if (!r.ok()) return r;
  cache->emplace(raizes_pem, *r);
  return r;
}

}  // namespace

Resultado<std::shared_ptr<ssl::context>> contexto_tls_cliente(const Ambiente& amb) {
  return contexto_de(amb.raizes_pem);
}

void preparar_contexto_tls(const Ambiente& amb) {
  asio::post(pool_bloqueante(), [pem = amb.raizes_pem] { (void)contexto_de(pem); });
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

namespace {

// getaddrinfo direto, sem o resolvedor do Boost 1.81: aquele não se cancela, e fechar o
// socket não o interrompe. Só usa o que é seu (roda num thread que pode sobreviver à espera).
Resultado<std::vector<tcp::endpoint>> resolver_nome(const std::string& host, std::uint16_t porta) {
  addrinfo dicas{};
  dicas.ai_family = AF_UNSPEC;
  dicas.ai_socktype = SOCK_STREAM;
  dicas.ai_protocol = IPPROTO_TCP;
  addrinfo* lista = nullptr;
  std::string servico = std::to_string(porta);
  if (::getaddrinfo(host.c_str(), servico.c_str(), &dicas, &lista) != 0) return Erro::rede();
  std::vector<tcp::endpoint> v;
  for (addrinfo* a = lista; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    v.push_back(ep);
  }
  ::freeaddrinfo(lista);
  return v;
}

}  // namespace

Tarefa<Vazio> conectar_tcp(tcp::socket& s, const Ambiente& amb, const std::string& host, std::uint16_t porta) {
  boost::system::error_code ec;
  if (auto it = amb.portas.find(host + ":" + std::to_string(porta)); it != amb.portas.end()) porta = it->second;
  std::vector<tcp::endpoint> destinos;
  if (auto it = amb.resolver.find(host); it != amb.resolver.end()) {
    auto ip = boost::asio::ip::make_address(it->second, ec);
    if (ec) co_return Erro::rede();
    destinos.emplace_back(ip, porta);
  } else {
    // Num thread próprio: o prazo de quem chama (cancelamento) termina a espera na hora.
    std::function<Resultado<std::vector<tcp::endpoint>>()> resolver = [host, porta] {
      return resolver_nome(host, porta);
    };
    std::optional<Resultado<std::vector<tcp::endpoint>>> r;
    try {
      r.emplace(co_await em_thread_proprio<Resultado<std::vector<tcp::endpoint>>>(std::move(resolver)));
    } catch (...) {
    }
    if (!r) co_return Erro::rede();
    if (!*r) co_return r->erro();
    destinos = std::move(**r);
  }
  if (destinos.empty()) co_return Erro::rede();
  co_await boost::asio::async_connect(s, destinos, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return Erro::rede();
  co_return Vazio{};
}

}  // namespace qv
