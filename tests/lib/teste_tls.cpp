// TLS de cliente: só as raízes do ambiente, cadeia e nome verificados, resolvedor de teste.
#include <cstdlib>

#include <gtest/gtest.h>

#include "comum/ambiente_teste.hpp"
#include "comum/ca.hpp"
#include "comum/rodar.hpp"
#include "comum/servidor_https.hpp"
#include "lib/tls.hpp"

using namespace qv;
using qv::teste::rodar;
using tcp = boost::asio::ip::tcp;

namespace {

// Conecta e faz o aperto de mão TLS com 'host'.
Tarefa<Vazio> apertar(Ambiente amb, std::string host, std::uint16_t porta) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto c = co_await conectar_tcp(s, amb, host, porta);
  if (!c.ok()) co_return c;
  auto ctx = contexto_tls_cliente(amb);
  if (!ctx.ok()) co_return ctx.erro();
  FluxoTls f(std::move(s), **ctx);
  auto p = preparar_tls(f, host);
  if (!p.ok()) co_return p;
  boost::system::error_code ec;
  co_await f.async_handshake(FluxoTls::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Erro::rede();
  co_return Vazio{};
}

}  // namespace

TEST(Tls, ApertoComACaDeTesteENomeCerto) {
  teste::ServidorHttps srv("teste.quorvel.test");
  auto r = rodar(apertar(teste::ambiente_teste(), "teste.quorvel.test", srv.porta()));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(srv.sni(), std::vector<std::string>{"teste.quorvel.test"});
}

TEST(Tls, RecusaCadeiaOuNomeErrados) {
  auto amb = teste::ambiente_teste();
  struct Caso {
    const char* nome;
    std::string host_cert;
    bool ca_estranha;
    std::string host_cliente;
  } casos[] = {
      {"nome diferente do certificado", "outro.teste.test", false, "teste.quorvel.test"},
      {"CA fora das raízes", "teste.quorvel.test", true, "teste.quorvel.test"},
      {"IP sem SAN de IP", "teste.quorvel.test", false, "127.0.0.1"},
  };
  for (const auto& c : casos) {
    teste::ServidorHttps srv(c.host_cert, c.ca_estranha);
    auto r = rodar(apertar(amb, c.host_cliente, srv.porta()));
    ASSERT_FALSE(r.ok()) << c.nome;
    EXPECT_EQ(r.erro(), Erro::rede()) << c.nome;
  }
}

TEST(Tls, RepositorioDoSistemaESslCertFileNaoValem) {
  // A CA estranha no SSL_CERT_FILE/SSL_CERT_DIR não pode passar a valer.
  setenv("SSL_CERT_FILE", teste::ca_estranha().ca_pem_arquivo.c_str(), 1);
  setenv("SSL_CERT_DIR", teste::ca_estranha().pasta.c_str(), 1);
  teste::ServidorHttps srv("teste.quorvel.test", true);
  // Raízes com outro texto: contexto novo, montado já com as variáveis definidas.
  auto amb = teste::ambiente_teste();
  amb.raizes_pem.push_back('\n');
  auto r = rodar(apertar(amb, "teste.quorvel.test", srv.porta()));
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  EXPECT_FALSE(r.ok());
}

TEST(Tls, SemRaizesOContextoNaoSeMonta) {
  auto amb = teste::ambiente_teste();
  amb.raizes_pem.clear();
  auto r = contexto_tls_cliente(amb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro(), Erro::rede());
}

TEST(Tls, NomeQueNaoResolveDaRede) {
  auto r = rodar([]() -> Tarefa<Vazio> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_return co_await conectar_tcp(s, teste::ambiente_teste(), "nao-existe.invalid", 443);
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro(), Erro::rede());
}

TEST(Tls, PortaFechadaDaRede) {
  // Porta livre que ninguém escuta: conexão recusada.
  std::uint16_t porta;
  {
    teste::ServidorHttps srv;
    porta = srv.porta();
  }
  auto r = rodar(apertar(teste::ambiente_teste(), "teste.quorvel.test", porta));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro(), Erro::rede());
}

// Preparado antes (raízes embutidas mais a CA de teste, como no app): a conexão usa o mesmo
// contexto, montado uma vez, e o aperto funciona com ele.
TEST(Tls, ContextoPreparadoEOMesmoDaConexao) {
  auto amb = teste::ambiente_teste();
  amb.raizes_pem = raizes_embutidas() + "\n" + amb.raizes_pem;
  preparar_contexto_tls(amb);
  auto a = contexto_tls_cliente(amb);
  ASSERT_TRUE(a.ok());
  auto b = contexto_tls_cliente(amb);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get());
  teste::ServidorHttps srv("teste.quorvel.test");
  EXPECT_TRUE(rodar(apertar(amb, "teste.quorvel.test", srv.porta())).ok());
}
