// Cliente HTTP compartilhado contra o servidor HTTPS falso: só https, sem redirecionar,
// prazos, raízes só do ambiente, agente de usuário, fluxos.
#include <cstdlib>

#include <gtest/gtest.h>

#include "comum/ambiente_teste.hpp"
#include "comum/ca.hpp"
#include "comum/rodar.hpp"
#include "comum/servidor_https.hpp"
#include "lib/http.hpp"

using namespace qv;
using namespace std::chrono_literals;
using qv::teste::RespostaRoteiro;
using qv::teste::rodar;

namespace {

OpcoesHttp opcoes(std::chrono::milliseconds conexao = 10s, std::chrono::milliseconds total = 45s,
                  std::chrono::milliseconds parado = 45s) {
  OpcoesHttp o;
  o.conexao = conexao;
  o.total = total;
  o.parado = parado;
  return o;
}

Resultado<RespostaHttp> enviar(std::shared_ptr<ClienteHttp> c, PedidoHttp p) { return rodar(c->enviar(std::move(p))); }

PedidoHttp get(const std::string& url) {
  PedidoHttp p;
  p.url = url;
  return p;
}

}  // namespace

TEST(Http, GetComAgenteDeUsuarioECabecalhos) {
  teste::ServidorHttps srv;
  srv.rotear([](const teste::PedidoGravado& p) {
    RespostaRoteiro r;
    r.corpo = "olá " + p.alvo;
    r.cabecalhos["X-Coisa"] = "valor";
    return r;
  });
  auto c = ClienteHttp::criar(teste::ambiente_teste(), opcoes());
  auto r = enviar(c, get(srv.base() + "/a?b=1"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->corpo, "olá /a?b=1");
  EXPECT_EQ(r->cabecalho("X-COISA"), "valor");
  auto ps = srv.pedidos();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].metodo, "GET");
  EXPECT_EQ(ps[0].cabecalhos["user-agent"], "QuorvelMail/1.0.3 (linux)");
  EXPECT_EQ(agente_usuario(), "QuorvelMail/1.0.3 (linux)");
  EXPECT_EQ(srv.sni(), std::vector<std::string>{"teste.quorvel.test"});
}

TEST(Http, PostComCorpoEAutenticacaoBasica) {
  teste::ServidorHttps srv;
  srv.rotear([](const teste::PedidoGravado&) { return RespostaRoteiro{}; });
  auto c = ClienteHttp::criar(teste::ambiente_teste(), opcoes());
  PedidoHttp p;
  p.metodo = "POST";
  p.url = srv.base() + "/jmap";
  p.cabecalhos = {{"Content-Type", "application/json"}};
  p.corpo = R"({"x":1})";
  p.basica = std::make_pair(std::string("ana@quorvel.test"), TextoSecreto("s3nh@"));
  auto r = enviar(c, p);
  ASSERT_TRUE(r.ok());
  auto ps = srv.pedidos();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].metodo, "POST");
  EXPECT_EQ(ps[0].corpo, R"({"x":1})");
  EXPECT_EQ(ps[0].cabecalhos["content-type"], "application/json");
  // base64("ana@quorvel.test:s3nh@")
  EXPECT_EQ(ps[0].cabecalhos["authorization"], "Basic YW5hQHF1b3J2ZWwudGVzdDpzM25oQA==");
  EXPECT_EQ(ps[0].cabecalhos.count("expect"), 0u);
}

TEST(Http, SoHttpsEFalhaSemContato) {
  teste::ServidorHttps srv;
  auto c = ClienteHttp::criar(teste::ambiente_teste(), opcoes());
  for (std::string url : {"http://teste.quorvel.test:" + std::to_string(srv.porta()) + "/",
                          "ftp://teste.quorvel.test:" + std::to_string(srv.porta()) + "/", std::string("nada")}) {
    auto r = enviar(c, get(url));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.erro(), Erro::rede()) << url;
  }
  EXPECT_EQ(srv.conexoes(), 0u);
}

TEST(Http, RedirecionamentoChegaAQuemChamou) {
  teste::ServidorHttps srv;
  srv.rotear([&](const teste::PedidoGravado& p) {
    RespostaRoteiro r;
    if (p.alvo == "/velho") {
      r.status = 302;
      r.cabecalhos["Location"] = "/novo";
    }
    return r;
  });
  auto c = ClienteHttp::criar(teste::ambiente_teste(), opcoes());
  auto r = enviar(c, get(srv.base() + "/velho"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->cabecalho("location"), "/novo");
  EXPECT_EQ(srv.pedidos().size(), 1u);
}

TEST(Http, StatusDeFalhaVoltaComoResposta) {
  teste::ServidorHttps srv;
  srv.rotear([](const teste::PedidoGravado&) {
    RespostaRoteiro r;
    r.status = 500;
    r.corpo = "erro";
    return r;
  });
  auto c = ClienteHttp::criar(teste::ambiente_teste(), opcoes());
  auto r = enviar(c, get(srv.base() + "/"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->corpo, "erro");
}

TEST(Http, PrazosEQuedasDaoRede) {
  struct Caso {
    const char* nome;
    RespostaRoteiro::Modo antes_tls;
    RespostaRoteiro::Modo resposta;
    OpcoesHttp op;
  } casos[] = {
      // TCP aceito, TLS nunca responde: vence o prazo de conexão (o total é longo).
      {"prazo de conexão", RespostaRoteiro::Modo::Travar, RespostaRoteiro::Modo::Normal, opcoes(300ms, 60s)},
      // Conectado, pedido lido, nada volta: vence o prazo total.
      {"prazo total", RespostaRoteiro::Modo::Normal, RespostaRoteiro::Modo::Travar, opcoes(10s, 400ms)},
      {"derrubada depois do pedido", RespostaRoteiro::Modo::Normal, RespostaRoteiro::Modo::Derrubar, opcoes()},
      {"derrubada antes do TLS", RespostaRoteiro::Modo::Derrubar, RespostaRoteiro::Modo::Normal, opcoes()},
  };
  for (const auto& k : casos) {
    teste::ServidorHttps srv;
    srv.antes_do_tls(k.antes_tls);
    srv.rotear([m = k.resposta](const teste::PedidoGravado&) {
      RespostaRoteiro r;
      r.modo = m;
      return r;
    });
    auto c = ClienteHttp::criar(teste::ambiente_teste(), k.op);
    auto t0 = std::chrono::steady_clock::now();
    auto r = enviar(c, get(srv.base() + "/"));
    // Cai pelo prazo curto do caso, não pelo longo.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << k.nome;
    ASSERT_FALSE(r.ok()) << k.nome;
    EXPECT_EQ(r.erro(), Erro::rede()) << k.nome;
    EXPECT_EQ(srv.conexoes(), 1u) << k.nome;
  }
}

TEST(Http, PrazosDoAmbienteValemNoClienteDoProcesso) {
  // cliente_http() toma os prazos do ambiente do processo.
  teste::ServidorHttps srv;
  srv.rotear([](const teste::PedidoGravado&) {
    RespostaRoteiro r;
    r.modo = RespostaRoteiro::Modo::Travar;
    return r;
  });
  definir_ambiente(teste::ambiente_teste(teste::prazos_curtos(400ms)));
  auto t0 = std::chrono::steady_clock::now();
  auto r = enviar(cliente_http(), get(srv.base() + "/"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro(), Erro::rede());
}

TEST(Http, CertificadoForaDasRaizesFalhaMesmoComSslCertFile) {
  setenv("SSL_CERT_FILE", teste::ca_estranha().ca_pem_arquivo.c_str(), 1);
  setenv("SSL_CERT_DIR", teste::ca_estranha().pasta.c_str(), 1);
  setenv("CURL_CA_BUNDLE", teste::ca_estranha().ca_pem_arquivo.c_str(), 1);
  teste::ServidorHttps srv("teste.quorvel.test", /*ca_estranha=*/true);
  srv.rotear([](const teste::PedidoGravado&) { return RespostaRoteiro{}; });
  auto c = ClienteHttp::criar(teste::ambiente_teste(), opcoes());
  auto r = enviar(c, get(srv.base() + "/"));
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  unsetenv("CURL_CA_BUNDLE");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro(), Erro::rede());
  EXPECT_TRUE(srv.pedidos().empty());

  // Nome que não está no certificado também não passa.
  teste::ServidorHttps outro("outro.teste.test");
  auto r2 = enviar(c, get("https://teste.quorvel.test:" + std::to_string(outro.porta()) + "/"));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.erro(), Erro::rede());
}

TEST(Http, SemRaizesNenhumPedidoSai) {
  // Cliente que não pôde ser montado com as regras: tudo falha como Rede.
  teste::ServidorHttps srv;
  auto amb = teste::ambiente_teste();
  amb.raizes_pem.clear();
  auto c = ClienteHttp::criar(amb, opcoes());
  auto r = enviar(c, get(srv.base() + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro(), Erro::rede());
  EXPECT_EQ(srv.conexoes(), 0u);
}

TEST(Http, PrazoDeQuemChamaAbortaATransferencia) {
  teste::ServidorHttps srv;
  srv.rotear([](const teste::PedidoGravado&) {
    RespostaRoteiro r;
    r.modo = RespostaRoteiro::Modo::Travar;
    return r;
  });
  auto c = ClienteHttp::criar(teste::ambiente_teste(), opcoes(10s, 600s));
  auto r = rodar(com_prazo<RespostaHttp>(200ms, c->enviar(get(srv.base() + "/"))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro(), Erro::rede());
  // O cliente continua servindo depois do cancelamento.
  srv.rotear([](const teste::PedidoGravado&) { return RespostaRoteiro{}; });
  auto r2 = enviar(c, get(srv.base() + "/"));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->status, 200);
}

TEST(Http, FluxoEntregaPedacosEPodeSerInterrompido) {
  teste::ServidorHttps srv;
  srv.rotear([](const teste::PedidoGravado&) {
    RespostaRoteiro r;
    r.cabecalhos["Content-Type"] = "text/event-stream";
    r.pedacos = {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"};
    r.pausa_ms = 50;
    return r;
  });
  auto c = ClienteHttp::criar(teste::ambiente_teste(), opcoes(10s, 0ms, 10s));
  std::string recebido;
  std::uint16_t status_visto = 0;
  auto r = rodar(c->fluxo(
      get(srv.base() + "/eventos"), [&](std::uint16_t s) { return status_visto = s, true; },
      [&](std::string_view p) { return recebido.append(p), true; }));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 200);
  EXPECT_EQ(status_visto, 200);
  EXPECT_EQ(recebido, "data: 1\n\ndata: 2\n\ndata: 3\n\n");

  // Quem chama para depois do primeiro pedaço: termina com o status, sem ler o resto.
  std::string parcial;
  auto r2 = rodar(c->fluxo(
      get(srv.base() + "/eventos"), [](std::uint16_t) { return true; },
      [&](std::string_view p) { return parcial.append(p), false; }));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, 200);
  EXPECT_EQ(parcial, "data: 1\n\n");
}

TEST(Http, TransferenciaLongaAbortaQuandoParaDeFluir) {
  teste::ServidorHttps srv;
  srv.rotear([](const teste::PedidoGravado&) {
    RespostaRoteiro r;
    r.pedacos = {"a", "b"};
    r.pausa_ms = 4000;
    return r;
  });
  // Prazo total curtíssimo não vale para 'longa'; o que vale é o tempo parado.
  auto c = ClienteHttp::criar(teste::ambiente_teste(), opcoes(10s, 100ms, 1s));
  auto p = get(srv.base() + "/blob");
  p.longa = true;
  auto r = enviar(c, p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.erro(), Erro::rede());
}

TEST(Http, FluxoLentoMasVivoNaoCai) {
  // Um byte a cada 2 s é pouco (média < 1 B/s), mas nunca fica 3 s sem nada: não cai.
  teste::ServidorHttps srv;
  srv.rotear([](const teste::PedidoGravado&) {
    RespostaRoteiro r;
    r.pedacos = {":", ":", ":", "fim"};
    r.pausa_ms = 2000;
    return r;
  });
  auto c = ClienteHttp::criar(teste::ambiente_teste(), opcoes(10s, 0ms, 3s));
  std::string recebido;
  auto r = rodar(c->fluxo(
      get(srv.base() + "/eventos"), [](std::uint16_t) { return true; },
      [&](std::string_view p) { return recebido.append(p), true; }));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(recebido, ":::fim");
}

TEST(Http, CodificarFormulario) {
  struct Caso {
    std::vector<std::pair<std::string, std::string>> campos;
    std::string esperado;
  } casos[] = {
      {{{"grant_type", "refresh_token"}, {"refresh_token", "1//a+b/c="}, {"client_id", ""}},
       "grant_type=refresh_token&refresh_token=1%2F%2Fa%2Bb%2Fc%3D&client_id="},
      {{{"a b", "ç&é"}}, "a+b=%C3%A7%26%C3%A9"},
      {{{"x", "-._*~"}}, "x=-._*%7E"},
      {{}, ""},
  };
  for (const auto& c : casos) EXPECT_EQ(codificar_formulario(c.campos), c.esperado);
}
