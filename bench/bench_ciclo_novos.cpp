// Travada do laço principal durante ciclos do verificador de e-mails novos com 12 contas IMAP
// (dovecot, cofre real, notificações e contador de verdade no barramento). Referências medidas
// no mesmo processo: o laço parado pelo mesmo tempo sem ciclo, e as 12 trocas cruas
// (entrada + STATUS) feitas em série sem o verificador.
// Rodar sob scripts/sem-tela: bench_ciclo_novos
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "comum/ambiente_teste.hpp"
#include "comum/dovecot.hpp"
#include "comum/rodar.hpp"
#include "imap/imap.hpp"
#include "lib/cofre.hpp"
#include "fundo/fundo.hpp"
#include "plataforma/avisos_sistema.hpp"

using namespace qv;
using Relogio = std::chrono::steady_clock;

namespace {

constexpr int CONTAS = 12;

class ShellBench : public Shell {
 public:
  void emitir(const std::string&, const nlohmann::json&) override {}
  Vazio abrir_fora(const std::string&) override { return {}; }
  Vazio revelar(const std::string&) override { return {}; }
  bool janela_visivel_e_focada() override { return false; }
  Vazio notificar(const Notificacao& n) override {
    no_principal([this, n] {
      auto ini = Relogio::now();
      (void)plataforma::mostrar_notificacao(n);
      mostrar_maior = std::max(mostrar_maior, std::chrono::duration<double, std::milli>(Relogio::now() - ini).count());
    });
    return {};
  }
  // Maior tempo de uma chamada de notificação no laço (sem esperar o servidor).
  double mostrar_maior = 0;
  Vazio definir_contador(std::optional<std::uint64_t> v) override {
    no_principal([v] { (void)plataforma::publicar_contador(v); });
    return {};
  }
};

// Maior intervalo entre dois toques de 1 ms do laço principal enquanto 'feito' for falso.
double maior_travada_ms(const std::atomic<bool>& feito) {
  struct Medida {
    Relogio::time_point ultimo = Relogio::now();
    double maior = 0;
  } m;
  guint id = g_timeout_add(1, [](gpointer p) -> gboolean {
    auto* m = static_cast<Medida*>(p);
    auto agora = Relogio::now();
    m->maior = std::max(m->maior, std::chrono::duration<double, std::milli>(agora - m->ultimo).count());
    m->ultimo = agora;
    return G_SOURCE_CONTINUE;
  }, &m);
  while (!feito) g_main_context_iteration(nullptr, TRUE);
  // Segue medindo 500 ms: o que o ciclo postou no fim (notificações, contador) e as respostas.
  auto fim = Relogio::now() + std::chrono::milliseconds(500);
  while (Relogio::now() < fim) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(id);
  return m.maior;
}

std::string mensagem(int i) {
  return "From: Remetente " + std::to_string(i) + " <r@x.test>\r\nSubject: Assunto " + std::to_string(i) +
         "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nCorpo.\r\n";
}

}  // namespace

int main() {
  definir_ambiente(teste::ambiente_teste());
  teste::OpcoesDovecot o;
  o.usuarios.clear();
  for (int i = 0; i < CONTAS; ++i) o.usuarios.push_back({"u" + std::to_string(i) + "@teste.test", "senha" + std::to_string(i)});
  teste::Dovecot dv(o);
  if (!dv.ok()) {
    std::fprintf(stderr, "dovecot não subiu: %s\n", dv.erro().c_str());
    return 1;
  }
  Estado e;
  for (int i = 0; i < CONTAS; ++i) {
    Conta c;
    c.id = "bench-" + std::to_string(i);
    c.email = o.usuarios[i].nome;
    c.imap_host = dv.host();
    c.imap_porta = dv.porta();
    c.usuario = c.email;
    if (!gravar_segredo(c.id, TextoSecreto(o.usuarios[i].senha)).ok()) {
      std::fprintf(stderr, "cofre indisponível (rode sob scripts/sem-tela)\n");
      return 1;
    }
    e.config.sem_trava().contas.push_back(c);
  }
  iniciar_trabalhadores();
  // Como no app: as capacidades do servidor de notificações são pedidas no início.
  plataforma::preparar_notificacoes();
  ShellBench sh;
  VerificadorNovos v;

  auto ciclo_medido = [&](double& travada) {
    std::atomic<bool> feito{false};
    auto ini = Relogio::now();
    std::thread t([&] {
      teste::rodar(v.ciclo(e, &sh));
      feito = true;
    });
    travada = maior_travada_ms(feito);
    t.join();
    return std::chrono::duration<double, std::milli>(Relogio::now() - ini).count();
  };

  // Referência crua: 12 entradas + STATUS em série, sem o verificador.
  auto ini = Relogio::now();
  for (int i = 0; i < CONTAS; ++i) {
    auto s = teste::rodar(conectar_imap(dv.host(), dv.porta(), o.usuarios[i].nome,
                                        SegredoLogin{SegredoLogin::Tipo::Senha, TextoSecreto(o.usuarios[i].senha)}));
    if (!s) return 1;
    auto n = teste::rodar(nao_vistas_entrada(*s));
    if (!n) return 1;
  }
  double cru_ms = std::chrono::duration<double, std::milli>(Relogio::now() - ini).count();

  auto ocioso = [&](double ms) {
    std::atomic<bool> feito{false};
    std::thread espera([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(ms)));
      feito = true;
    });
    double t = maior_travada_ms(feito);
    espera.join();
    return t;
  };
  auto mediana = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

  double trav_primeiro = 0;
  double t_primeiro = ciclo_medido(trav_primeiro);  // entra nas 12 contas, sem notificação
  // Rodadas alternadas: ciclo com 12 subidas (12 listagens, 12 notificações, contador) e o
  // laço parado pelo mesmo tempo, sem ciclo (a referência).
  constexpr int RODADAS = 5;
  std::vector<double> trav_ciclo, trav_ocioso, tempos;
  for (int r = 0; r < RODADAS; ++r) {
    for (int i = 0; i < CONTAS; ++i) dv.depositar(o.usuarios[i].nome, "", mensagem(r * 100 + i));
    double trav = 0;
    double t = ciclo_medido(trav);
    tempos.push_back(t);
    trav_ciclo.push_back(trav);
    trav_ocioso.push_back(ocioso(t));
  }
  double med_ciclo = mediana(trav_ciclo), med_ocioso = mediana(trav_ocioso);

  std::printf("ciclo 12 contas (entrada)        : %8.1f ms, maior travada do laço %6.2f ms\n", t_primeiro, trav_primeiro);
  std::printf("ciclo 12 subidas (mediana de %d)  : %8.1f ms, maior travada do laço %6.2f ms (pior %6.2f)\n", RODADAS,
              mediana(tempos), med_ciclo, *std::max_element(trav_ciclo.begin(), trav_ciclo.end()));
  std::printf("referência: laço ocioso (mediana): %8s    maior travada do laço %6.2f ms (pior %6.2f)\n", "", med_ocioso,
              *std::max_element(trav_ocioso.begin(), trav_ocioso.end()));
  std::printf("maior chamada de notificação     : %8.1f ms\n", sh.mostrar_maior);
  std::printf("referência: 12 trocas cruas      : %8.1f ms\n", cru_ms);
  std::printf("razões: travada ciclo/ocioso %.2f; ciclo de entrada/cru %.2f; travada < 16 ms: %s\n",
              med_ciclo / std::max(med_ocioso, 0.001), t_primeiro / std::max(cru_ms, 0.001),
              med_ciclo < 16.0 ? "sim" : "não");
  for (int i = 0; i < CONTAS; ++i) apagar_segredo("bench-" + std::to_string(i));
  return 0;
}
