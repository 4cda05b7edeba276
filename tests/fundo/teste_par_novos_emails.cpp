// Verificador de e-mails novos: textos das notificações e ciclos contra pares reais (dovecot
// para IMAP, o cofre do Secret Service) e o servidor JMAP falso do provedor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "comum/dovecot.hpp"
#include "comum/par.hpp"
#include "imap/interno.hpp"
#include "jmap/falso.hpp"
#include "lib/cofre.hpp"
#include "fundo/fundo.hpp"

using namespace qv;
using namespace qv::teste;
using namespace std::chrono_literals;

namespace {

// ---- textos ----

ResumoMensagem resumo(std::string nome, std::string email, std::string assunto, bool lida = false) {
  ResumoMensagem r;
  if (!nome.empty() || !email.empty()) r.de.push_back({std::move(nome), std::move(email)});
  r.assunto = std::move(assunto);
  r.lida = lida;
  return r;
}

TEST(Textos, Destaque) {
  struct Caso {
    std::vector<ResumoMensagem> pagina;
    std::optional<std::pair<std::string, std::string>> esperado;
  } casos[] = {
      {{resumo("Bruno", "b@x.test", "Oi")}, {{"Bruno", "Oi"}}},
      {{resumo("Lida", "l@x.test", "Velha", true), resumo("Bia", "bia@x.test", "Nova")}, {{"Bia", "Nova"}}},
      {{resumo("   ", "b@x.test", "Oi")}, {{"b@x.test", "Oi"}}},
      {{resumo(" Bruno ", "b@x.test", "Oi")}, {{" Bruno ", "Oi"}}},
      {{resumo("", "", "Oi")}, {{"Novo e-mail", "Oi"}}},
      {{resumo("Bruno", "b@x.test", " \t\u00a0")}, {{"Bruno", "(sem assunto)"}}},
      {{resumo("Bruno", "b@x.test", "")}, {{"Bruno", "(sem assunto)"}}},
      {{resumo("A", "a@x.test", "x", true)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : casos) {
    auto d = destaque_da_pagina(c.pagina);
    ASSERT_EQ(d.has_value(), c.esperado.has_value());
    if (d) {
      EXPECT_EQ(d->remetente, c.esperado->first);
      EXPECT_EQ(d->assunto, c.esperado->second);
    }
  }
}

TEST(Textos, TituloECorpo) {
  Destaque d{"Bruno", "Reunião"};
  struct Caso {
    bool com_destaque;
    std::uint64_t subida;
    const char* titulo;
    const char* corpo;
  } casos[] = {
      {true, 1, "Bruno", "Reunião\nana@x.test"},
      {true, 2, "Bruno", "Reunião\n+1 e-mails · ana@x.test"},
      {true, 3, "Bruno", "Reunião\n+2 e-mails · ana@x.test"},
      {false, 1, "Novo e-mail", "ana@x.test"},
      {false, 3, "3 e-mails novos", "ana@x.test"},
  };
  for (const auto& c : casos) {
    auto n = texto_notificacao(c.com_destaque ? std::optional<Destaque>(d) : std::nullopt, c.subida, "ana@x.test", true);
    EXPECT_EQ(n.titulo, c.titulo);
    EXPECT_EQ(n.corpo, c.corpo);
    EXPECT_TRUE(n.som);
  }
  EXPECT_FALSE(texto_notificacao(d, 1, "a", false).som);
}

// ---- ciclos ----

class ShellGravador : public Shell {
 public:
  void emitir(const std::string& evento, const nlohmann::json&) override {
    std::lock_guard<std::mutex> g(m);
    eventos.push_back(evento);
  }
  Vazio abrir_fora(const std::string&) override { return {}; }
  Vazio revelar(const std::string&) override { return {}; }
  bool janela_visivel_e_focada() override { return focada; }
  Vazio notificar(const Notificacao& n) override {
    std::lock_guard<std::mutex> g(m);
    notificacoes.push_back(n);
    return {};
  }
  Vazio definir_contador(std::optional<std::uint64_t> n) override {
    if (sem_janela) return Erro::msg("sem janela");
    std::lock_guard<std::mutex> g(m);
    contadores.push_back(n);
    return {};
  }
  void limpar() {
    std::lock_guard<std::mutex> g(m);
    eventos.clear();
    notificacoes.clear();
    contadores.clear();
  }
  std::mutex m;
  std::vector<std::string> eventos;
  std::vector<Notificacao> notificacoes;
  std::vector<std::optional<std::uint64_t>> contadores;
  std::atomic<bool> focada{false};
  std::atomic<bool> sem_janela{false};
};

// Caixa do provedor no servidor falso: não lidas da "inbox" e a primeira página.
struct CaixaFalsa {
  std::mutex m;
  std::uint64_t nao_lidas = 0;
  bool falhar = false;
  json emails = json::array();
  std::atomic<unsigned> sessoes{0};

  void instalar() {
    servidor().rotear([this](const PedidoGravado& p) {
      std::lock_guard<std::mutex> g(m);
      if (p.alvo == "/jmap/session") {
        ++sessoes;
        if (falhar) return texto(500, "");
        return resposta(sessao_json(base()));
      }
      if (p.alvo == "/jmap/api") {
        auto pedido = json::parse(p.corpo);
        std::string metodo = pedido["methodCalls"][0][0];
        if (metodo == "Mailbox/get") {
          json lista = json::array({{{"id", "cx-in"}, {"name", "Entrada"}, {"role", "inbox"},
                                     {"unreadThreads", nao_lidas}, {"totalThreads", 10}},
                                    {{"id", "cx-lixo"}, {"name", "Lixo"}, {"role", "trash"}, {"unreadThreads", 7}}});
          return metodos(json::array({json::array({"Mailbox/get", {{"accountId", "A1"}, {"list", lista}}, "m"})}));
        }
        if (metodo == "Email/query") {
          json q = {{"accountId", "A1"}, {"ids", json::array()}, {"position", 0}, {"total", emails.size()}};
          return metodos(json::array({json::array({"Email/query", q, "q"}),
                                      json::array({"Email/get", {{"accountId", "A1"}, {"list", emails}}, "g"})}));
        }
      }
      return texto(404, "");
    });
  }
};

std::string mensagem(const std::string& de, const std::string& assunto) {
  return "From: " + de + "\r\nTo: ana@teste.test\r\nSubject: " + assunto +
         "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(std::rand()) +
         "@teste.test>\r\n\r\nCorpo.\r\n";
}

class Ciclos : public ::testing::Test {
 protected:
  void SetUp() override {
    servidor();  // ambiente apontado para o servidor falso
    dv = std::make_unique<Dovecot>();
    QV_EXIGIR_PAR(dv->ok(), "dovecot: " + dv->erro());
    imap.id = "conta-imap";
    imap.tipo = TipoConta::Imap;
    imap.email = "ana@teste.test";
    imap.imap_host = dv->host();
    imap.imap_porta = dv->porta();
    imap.usuario = "ana@teste.test";
    prov.id = "conta-quorvel";
    prov.tipo = TipoConta::Quorvel;
    prov.email = "ana@quorvel.test";
    prov.principal = true;
    bool cofre = gravar_segredo(imap.id, TextoSecreto("senha-da-ana")).ok() &&
                 gravar_segredo(prov.id, TextoSecreto("s3nha")).ok();
    QV_EXIGIR_PAR(cofre, "Secret Service (rode sob scripts/sem-tela)");
    e.config.sem_trava().contas = {prov, imap};
    caixa.instalar();
    // Sessão do teste para APPEND e \Seen.
    auto s = rodar(conectar_imap(dv->host(), dv->porta(), "ana@teste.test",
                                 SegredoLogin{SegredoLogin::Tipo::Senha, TextoSecreto("senha-da-ana")}));
    ASSERT_TRUE(s.ok()) << depurar_erro(s.erro());
    teste_imap.emplace(std::move(*s));
  }
  void TearDown() override {
    apagar_segredo(imap.id);
    apagar_segredo(prov.id);
  }
  void anexar(const std::string& de, const std::string& assunto) {
    // Datas de chegada crescentes: a página sai da mais nova para a mais velha.
    char data[64];
    std::snprintf(data, sizeof data, "APPEND \"INBOX\" () \"01-Jan-2024 10:%02d:00 +0000\"", minuto++);
    auto t = rodar([](SessaoImap* s, std::string cmd, std::string m) -> Tarefa<Vazio> {
      auto r = co_await s->impl().anexar(cmd, m);
      if (!r) co_return std::move(r).erro();
      co_return Vazio{};
    }(&*teste_imap, data, mensagem(de, assunto)));
    ASSERT_TRUE(t.ok()) << depurar_erro(t.erro());
  }
  void ler(std::vector<std::string> uids) {
    auto t = rodar(marcar_imap(*teste_imap, "INBOX", std::move(uids), "lida", true));
    ASSERT_TRUE(t.ok()) << depurar_erro(t.erro());
  }
  void ciclo() {
    sh.limpar();
    rodar(v.ciclo(e, &sh));
  }
  void definir_caixa(std::uint64_t n) {
    std::lock_guard<std::mutex> g(caixa.m);
    caixa.nao_lidas = n;
  }

  std::unique_ptr<Dovecot> dv;
  Conta imap, prov;
  Estado e;
  ShellGravador sh;
  VerificadorNovos v;
  CaixaFalsa caixa;
  std::optional<SessaoImap> teste_imap;
  int minuto = 0;
};

TEST_F(Ciclos, ContagensNotificacoesEContador) {
  for (int i = 0; i < 4; ++i) anexar("\"Bruno Lima\" <bruno@x.test>", "Velha " + std::to_string(i));
  definir_caixa(2);

  // Primeiro ciclo: silencioso, um "atualizar", contador com a soma.
  ciclo();
  EXPECT_TRUE(sh.notificacoes.empty());
  EXPECT_EQ(sh.eventos, std::vector<std::string>{"atualizar"});
  EXPECT_EQ(sh.contadores, (std::vector<std::optional<std::uint64_t>>{6}));
  EXPECT_EQ(e.contagem_nao_lidas.sem_trava().at(imap.id), 4u);
  EXPECT_EQ(e.contagem_nao_lidas.sem_trava().at(prov.id), 2u);

  // Nada mudou: nem evento nem contador.
  ciclo();
  EXPECT_TRUE(sh.eventos.empty());
  EXPECT_TRUE(sh.contadores.empty());

  // IMAP 4 -> 5 depois de um APPEND.
  anexar("\"Carla\" <carla@x.test>", "Proposta");
  ciclo();
  ASSERT_EQ(sh.notificacoes.size(), 1u);
  EXPECT_EQ(sh.notificacoes[0].titulo, "Carla");
  EXPECT_EQ(sh.notificacoes[0].corpo, "Proposta\nana@teste.test");
  EXPECT_TRUE(sh.notificacoes[0].som);
  EXPECT_EQ(sh.eventos, std::vector<std::string>{"atualizar"});
  EXPECT_EQ(sh.contadores, (std::vector<std::optional<std::uint64_t>>{7}));

  // Provedor 2 -> 5 e IMAP 5 -> 3 (\Seen em dois): uma notificação, na ordem da lista.
  {
    std::lock_guard<std::mutex> g(caixa.m);
    caixa.nao_lidas = 5;
    caixa.emails = json::array({{{"id", "M9"}, {"keywords", {{"$seen", true}}}, {"subject", "lida"}},
                                {{"id", "M8"}, {"from", json::array({{{"name", "Dora"}, {"email", "d@x.test"}}})},
                                 {"subject", "Fatura"}}});
  }
  ler({"1", "2"});
  ciclo();
  ASSERT_EQ(sh.notificacoes.size(), 1u);
  EXPECT_EQ(sh.notificacoes[0].titulo, "Dora");
  EXPECT_EQ(sh.notificacoes[0].corpo, "Fatura\n+2 e-mails · ana@quorvel.test");
  EXPECT_EQ(sh.eventos.size(), 1u);
  EXPECT_EQ(sh.contadores, (std::vector<std::optional<std::uint64_t>>{8}));
}

TEST_F(Ciclos, JanelaFocadaPreferenciasEFalhas) {
  definir_caixa(1);
  ciclo();

  // Janela visível e com foco: sem notificação, mas a contagem fica guardada.
  sh.focada = true;
  definir_caixa(2);
  ciclo();
  EXPECT_TRUE(sh.notificacoes.empty());
  EXPECT_EQ(sh.eventos.size(), 1u);
  sh.focada = false;
  ciclo();
  EXPECT_TRUE(sh.notificacoes.empty());

  // Sem destaque (página sem não lidas): textos de e-mail ausente; som desligado.
  e.config.sem_trava().prefs.som = false;
  definir_caixa(5);
  ciclo();
  ASSERT_EQ(sh.notificacoes.size(), 1u);
  EXPECT_EQ(sh.notificacoes[0].titulo, "3 e-mails novos");
  EXPECT_EQ(sh.notificacoes[0].corpo, "ana@quorvel.test");
  EXPECT_FALSE(sh.notificacoes[0].som);

  // notificacoes desligado: evento e contador seguem.
  e.config.sem_trava().prefs.notificacoes = false;
  definir_caixa(6);
  ciclo();
  EXPECT_TRUE(sh.notificacoes.empty());
  EXPECT_EQ(sh.eventos.size(), 1u);
  e.config.sem_trava().prefs.notificacoes = true;

  // Falha na contagem: a última fica e ainda soma; a subida seguinte conta a partir dela.
  caixa.falhar = true;
  ciclo();
  EXPECT_TRUE(sh.eventos.empty());
  EXPECT_EQ(e.contagem_nao_lidas.sem_trava().at(prov.id), 6u);
  caixa.falhar = false;
  definir_caixa(7);
  ciclo();
  ASSERT_EQ(sh.notificacoes.size(), 1u);
  EXPECT_EQ(sh.notificacoes[0].titulo, "Novo e-mail");

  // Sem a janela o contador não muda; volta a ser posto quando ela existe.
  sh.sem_janela = true;
  definir_caixa(0);
  ciclo();
  EXPECT_TRUE(sh.contadores.empty());
  EXPECT_EQ(sh.eventos.size(), 1u);
  sh.sem_janela = false;
  ciclo();
  EXPECT_EQ(sh.contadores, (std::vector<std::optional<std::uint64_t>>{std::nullopt}));  // 0 tira o contador
}

TEST_F(Ciclos, ContaRemovidaSaiDoContador) {
  anexar("b@x.test", "um");
  definir_caixa(3);
  ciclo();
  EXPECT_EQ(sh.contadores, (std::vector<std::optional<std::uint64_t>>{4}));
  // Remoção da conta: some da lista e do mapa; o contador cai sem "atualizar".
  e.config.sem_trava().contas = {imap};
  e.contagem_nao_lidas.sem_trava().erase(prov.id);
  ciclo();
  EXPECT_TRUE(sh.eventos.empty());
  EXPECT_EQ(sh.contadores, (std::vector<std::optional<std::uint64_t>>{1}));
}

// ---- a tarefa: avisos de push durante um ciclo dão um ciclo extra ----

TEST(Tarefa, TresAvisosDuranteUmCicloDaoUmCicloExtra) {
  servidor();
  Ambiente a = ambiente();
  a.prazos.novos_inicio = 10ms;
  a.prazos.novos_intervalo = 4000ms;
  a.prazos.novos_apos_aviso = 300ms;
  definir_ambiente(a);
  auto e = std::make_shared<Estado>();
  Conta prov;
  prov.id = "conta-tarefa";
  prov.tipo = TipoConta::Quorvel;
  prov.email = "ana@quorvel.test";
  QV_EXIGIR_PAR(gravar_segredo(prov.id, TextoSecreto("s3nha")).ok(), "Secret Service (rode sob scripts/sem-tela)");
  e->config.sem_trava().contas = {prov};
  CaixaFalsa caixa;
  // Cada ciclo abre uma sessão; os avisos chegam enquanto o primeiro ciclo conta.
  std::atomic<bool> avisou{false};
  servidor().rotear([&](const PedidoGravado& p) {
    if (p.alvo == "/jmap/session") {
      if (++caixa.sessoes == 1 && !avisou.exchange(true))
        for (int i = 0; i < 3; ++i) e->aviso_push.sinalizar();
      return resposta(sessao_json(base()));
    }
    return metodos(json::array({json::array({"Mailbox/get", {{"accountId", "A1"}, {"list", json::array()}}, "m"})}));
  });
  rearmar_tarefas_de_fundo();
  lancar_fundo([e] { return vigiar_novos_emails(e); });
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(caixa.sessoes.load(), 2u);  // o ciclo extra, e nenhum outro antes dos 4 s
  parar_tarefas_de_fundo();
  apagar_segredo(prov.id);
  definir_ambiente(ambiente_teste());
}

}  // namespace
