// Medidas dos comandos da caixa contra o dovecot, cada uma ao lado da sua referência:
// lista (pasta de 100 e de 100 000 mensagens, e a mesma troca SELECT + FETCH feita crua),
// contatos num cache de 10 000 resumos, busca unificada em 5 contas contra a conta mais lenta.
// Rode com ./scripts/sem-tela build/bench/bench_caixa (o dovecot é o dos testes).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "../tests/imap/servidor_falso.hpp"
#include "cache/cache.hpp"
#include "comandos/caixa_cmds.hpp"
#include "comum/ambiente_teste.hpp"
#include "comum/ca.hpp"
#include "comum/dovecot.hpp"
#include "comum/rodar.hpp"
#include "imap/imap.hpp"

using namespace qv;
using namespace qv::teste;
namespace fs = std::filesystem;
using relogio = std::chrono::steady_clock;

namespace {

double ms(relogio::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Mediana de n rodadas (depois de uma de aquecimento).
double mediana(int n, const std::function<void()>& f) {
  f();
  std::vector<double> v;
  for (int i = 0; i < n; ++i) {
    auto t = relogio::now();
    f();
    v.push_back(ms(relogio::now() - t));
  }
  std::sort(v.begin(), v.end());
  // With an even n this is the upper of the two middle values: n = 30 takes v[15], the 16th
  // smallest. n must be at least 1.
  return v[v.size() / 2];
}

// The text depends only on i and palavra, so mailboxes filled with the same range hold equal
// messages. Senders repeat every 300 messages, and palavra goes into the subject, which is how the
// search benchmark plants its term.
std::string mensagem(int i, const std::string& palavra = "") {
  return "From: Bia <bia" + std::to_string(i % 300) + "@teste.test>\r\nTo: Ana <ana@teste.test>\r\nSubject: Assunto " +
         std::to_string(i) + " " + palavra + "\r\nMessage-ID: <m" + std::to_string(i) +
         "@teste.test>\r\nDate: Tue, 5 Mar 2024 09:15:00 -0300\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nCorpo da mensagem " + std::to_string(i) + ".\r\n";
}

Conta conta(const std::string& usuario, std::uint16_t porta) {
  Conta c;
  // The id equals the user name, so bench_lista can use the address both as the command's account
  // id and as the key in sessoes_imap.
  c.id = usuario;
  c.tipo = TipoConta::Imap;
  c.email = usuario;
  c.imap_host = "imap.teste.test";
  c.imap_porta = porta;
  c.usuario = usuario;
  return c;
}

// Estado com as contas e as sessões já no slot (sem cofre).
std::shared_ptr<Estado> estado(const std::vector<Conta>& contas, const std::string& cache) {
  // The logins are done here so that the measured commands find a session already open. A login
  // that fails is only printed and the state is still returned; the commands run on it then report
  // their own failure.
  auto e = std::make_shared<Estado>();
  e->config.sem_trava().contas = contas;
  auto c = abrir_cache(cache);
  if (c) e->cache.sem_trava() = std::move(c).valor();
  for (const auto& k : contas) {
    // The lambda captures nothing, so the coroutine it creates holds no reference that could
    // expire while it is suspended. The password is the one main gives to every dovecot user.
    std::function<Tarefa<Resultado<CredencialImap>>()> obter = []() -> Tarefa<Resultado<CredencialImap>> {
      co_return CredencialImap{CredencialImap::Tipo::Senha, TextoSecreto("x")};
    };
    auto s = rodar(sessao_imap_com(*e, k, obter));
    if (!s) std::fprintf(stderr, "entrada falhou: %s\n", depurar_erro(s.erro()).c_str());
  }
  return e;
}

// Cliente cru mínimo: LOGIN uma vez; cada rodada manda SELECT e um FETCH de 50 cabeçalhos.
class Cru {
 public:
  Cru(std::uint16_t porta, const std::string& usuario) : ctx_(boost::asio::ssl::context::tls_client), s_(io_, ctx_) {
    ctx_.add_certificate_authority(boost::asio::buffer(ca_teste().ca_pem));
    ctx_.set_verify_mode(boost::asio::ssl::verify_peer);
    SSL_set_tlsext_host_name(s_.native_handle(), "imap.teste.test");
    s_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), porta});
    s_.handshake(boost::asio::ssl::stream_base::client);
    linha();
    trocar("L LOGIN \"" + usuario + "\" \"x\"", "L");
  }
  void noop() { trocar("N NOOP", "N"); }
  std::uint64_t selecionar(const std::string& pasta) {
    std::string sel = trocar("S SELECT \"" + pasta + "\"", "S");
    auto p = sel.find(" EXISTS");
    auto q = sel.rfind("* ", p);
    return std::stoull(sel.substr(q + 2, p - q - 2));
  }
  void buscar(std::uint64_t n) {
    std::uint64_t ini = n > 49 ? n - 49 : 1;
    trocar("F FETCH " + std::to_string(ini) + ":" + std::to_string(n) + " (UID FLAGS INTERNALDATE BODY.PEEK[HEADER])",
           "F");
  }

 private:
  std::string linha() {
    // read_until may read past the line end. n counts only up to and including CRLF; the surplus
    // stays in buf_ and is used by the next call or by the literal reader in trocar.
    std::size_t n = boost::asio::read_until(s_, boost::asio::dynamic_buffer(buf_), "\r\n");
    std::string l = buf_.substr(0, n);
    buf_.erase(0, n);
    return l;
  }
  // Lê até a resposta marcada (literais lidos pelo tamanho).
  std::string trocar(const std::string& cmd, const std::string& tag) {
    boost::asio::write(s_, boost::asio::buffer(cmd + "\r\n"));
    std::string tudo;
    for (;;) {
      std::string l = linha();
      tudo += l;
      // The line still ends in CRLF, so a literal announcement such as "{342}" has its brace three
      // characters from the end. stoul then stops at that brace and yields 342.
      if (l.size() > 3 && l[l.size() - 3] == '}') {
        auto a = l.rfind('{');
        std::size_t n = std::stoul(l.substr(a + 1));
        // Part of the literal may already have come in with the line, so only what is lacking is
        // read. A read may bring more than n bytes; the rest remains in buf_ as the following
        // lines.
        while (buf_.size() < n) {
          char b[65536];
          std::size_t k = s_.read_some(boost::asio::buffer(b));
          buf_.append(b, k);
        }
        // The literal is dropped instead of being added to tudo, and its content never reaches the
        // tag test below, so a header line that begins like the tag cannot end the reply early.
        buf_.erase(0, n);
        continue;
      }
      // True only when the line begins with the tag and a space. It ends the exchange whatever the
      // status is, OK, NO or BAD.
      if (l.rfind(tag + " ", 0) == 0) return tudo;
    }
  }
  // The order matters: s_ is built from io_ and ctx_, so both must be declared before it; they are
  // then also destroyed after it.
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s_;
  std::string buf_;
};

// Mínimo, mediana e máximo.
struct Faixa {
  double min, med, max;
};
Faixa faixa(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// Cada rodada mede todas as variantes, em ordem que alterna de uma rodada para a outra; as
// razões são por rodada. O comando é medido até a resposta (a gravação do cache, que vem
// depois dela, roda fora do tempo medido); a referência é a troca crua com as mesmas idas e
// voltas: NOOP + FETCH com a pasta já selecionada, NOOP + SELECT + FETCH quando ela muda.
void bench_lista(Dovecot& dv, const std::string& pasta) {
  const std::string u100 = "b100@teste.test", u100k = "b100k@teste.test";
  auto e = estado({conta(u100, dv.porta()), conta(u100k, dv.porta())}, pasta + "/lista.sqlite");
  Cru c100(dv.porta(), u100), c100k(dv.porta(), u100k);
  std::uint64_t n100 = c100.selecionar("INBOX"), n100k = c100k.selecionar("INBOX");
  auto nosso = [&](const std::string& id, const std::string& p) {
    auto t = relogio::now();
    auto r = rodar(cmd_lista_adiando(*e, id, p, 0, ""));
    double d = ms(relogio::now() - t);
    if (!r || r->resposta["itens"].size() != 50) std::fprintf(stderr, "lista falhou\n");
    if (r && r->gravar) e->cache.com(r->gravar);
    return d;
  };
  auto cru = [&](Cru& c, std::uint64_t n) {
    auto t = relogio::now();
    c.noop();
    c.buscar(n);
    return ms(relogio::now() - t);
  };
  // Troca de pasta a cada chamada: INBOX e Outra, as duas com 100 mensagens.
  bool na_outra = false;
  auto nosso_troca = [&] {
    na_outra = !na_outra;
    return nosso(u100, na_outra ? "Outra" : "INBOX");
  };
  bool cru_na_outra = false;
  auto cru_troca = [&] {
    cru_na_outra = !cru_na_outra;
    auto t = relogio::now();
    c100.noop();
    auto n = c100.selecionar(cru_na_outra ? "Outra" : "INBOX");
    c100.buscar(n);
    return ms(relogio::now() - t);
  };
  for (int i = 0; i < 3; ++i) (void)nosso(u100, "INBOX"), (void)nosso(u100k, "INBOX"), (void)cru(c100, n100);
  std::vector<double> r100, r100k, r_paginas, r_troca, t_nosso100, t_cru100, t_nosso100k, t_cru100k;
  const int RODADAS = 40;
  for (int k = 0; k < RODADAS; ++k) {
    double a100 = 0, b100 = 0, a100k = 0, b100k = 0, at = 0, bt = 0;
    if (k % 2 == 0) {
      a100 = nosso(u100, "INBOX"), b100 = cru(c100, n100), a100k = nosso(u100k, "INBOX"), b100k = cru(c100k, n100k);
      at = nosso_troca(), bt = cru_troca();
    } else {
      bt = cru_troca(), at = nosso_troca();
      b100k = cru(c100k, n100k), a100k = nosso(u100k, "INBOX"), b100 = cru(c100, n100), a100 = nosso(u100, "INBOX");
    }
    // A troca deixa a conta de 100 na Outra ou na INBOX: a próxima rodada volta à INBOX.
    c100.selecionar("INBOX");
    r100.push_back(a100 / b100);
    r100k.push_back(a100k / b100k);
    r_paginas.push_back(a100k / a100);
    r_troca.push_back(at / bt);
    t_nosso100.push_back(a100), t_cru100.push_back(b100), t_nosso100k.push_back(a100k), t_cru100k.push_back(b100k);
  }
  auto imprimir = [](const char* nome, const std::vector<double>& v, const char* meta) {
    auto f = faixa(v);
    std::printf("%s: min %.2f, mediana %.2f, max %.2f (%s)\n", nome, f.min, f.med, f.max, meta);
  };
  std::printf("lista, %d rodadas alternadas; medianas: 100 %.2f ms (cru %.2f), 100000 %.2f ms (cru %.2f)\n", RODADAS,
              faixa(t_nosso100).med, faixa(t_cru100).med, faixa(t_nosso100k).med, faixa(t_cru100k).med);
  imprimir("lista 100 / cru (NOOP + FETCH)", r100, "meta <= 1.5");
  imprimir("lista 100000 / cru (NOOP + FETCH)", r100k, "meta <= 1.5");
  imprimir("lista 100000 / lista 100", r_paginas, "meta <= 1.2");
  imprimir("lista com troca de pasta / cru (NOOP + SELECT + FETCH)", r_troca, "meta <= 1.5");
}

void bench_contatos(const std::string& pasta) {
  auto e = std::make_shared<Estado>();
  auto c = abrir_cache(pasta + "/contatos.sqlite");
  e->cache.sem_trava() = std::move(c).valor();
  // 10 000 resumos em 100 pastas de 100 (o cache guarda a primeira página de cada pasta).
  for (int p = 0; p < 100; ++p) {
    std::vector<nlohmann::json> rs;
    for (int i = 0; i < 100; ++i) {
      // n runs from 0 to 9999 without repeating, but names use n % 700, so each person appears in
      // 14 or 15 summaries and the command has duplicates to deal with.
      int n = p * 100 + i;
      ResumoMensagem r;
      r.id = std::to_string(n);
      r.de = {{"Pessoa " + std::to_string(n % 700), "pessoa" + std::to_string(n % 700) + "@exemplo.com.br"}};
      r.para = {{"Ana Souza", "ana@exemplo.com.br"}, {"Érica Lima", "erica" + std::to_string(n % 50) + "@exemplo.com.br"}};
      r.assunto = "Relatório de vendas " + std::to_string(n);
      r.previa = "Segue o relatório da semana com os números.";
      char d[32];
      // Days stay within 1 to 28, valid in every month: n = 59 gives 2024-12-04T10:59:00Z. The 20
      // characters and the terminator fit in d.
      std::snprintf(d, sizeof d, "2024-%02d-%02dT10:%02d:00Z", 1 + n % 12, 1 + n % 28, n % 60);
      r.data = d;
      rs.push_back(json_resumo_mensagem(r));
    }
    (void)cache_gravar(e->cache.sem_trava(), "c" + std::to_string(p % 5), "P" + std::to_string(p), rs);
  }
  // Three cases: "pessoa1" begins 111 of the 700 names (1, 10 to 19, 100 to 199), "éri" differs in
  // case from the stored "Érica", and "ninguém" occurs in no summary.
  for (const char* termo : {"pessoa1", "éri", "ninguém"}) {
    double t = mediana(50, [&] {
      auto r = cmd_contatos(*e, termo);
      if (!r) std::fprintf(stderr, "contatos falhou\n");
    });
    std::printf("contatos '%s' em 10 000 resumos: %.2f ms (meta < 20)\n", termo, t);
  }
}

void bench_busca(Dovecot& dv, const std::string& pasta) {
  std::vector<Conta> contas;
  for (int i = 1; i <= 5; ++i) contas.push_back(conta("s" + std::to_string(i) + "@teste.test", dv.porta()));
  auto todas = estado(contas, pasta + "/busca5.sqlite");
  double uma_max = 0;
  for (std::size_t i = 0; i < contas.size(); ++i) {
    // Each account is also searched from a state of its own, with a separate cache file. The
    // slowest of these medians is the floor that the five-account search is compared with.
    auto so = estado({contas[i]}, pasta + "/busca1-" + std::to_string(i) + ".sqlite");
    double t = mediana(15, [&] { (void)rodar(cmd_busca_unificada(*so, "cometa")); });
    uma_max = std::max(uma_max, t);
  }
  double t5 = mediana(15, [&] {
    auto r = rodar(cmd_busca_unificada(*todas, "cometa"));
    // A search that lost an account would look faster than it is, so a nonzero failure count is
    // reported too.
    if (!r || (*r)["falhas"] != 0) std::fprintf(stderr, "busca falhou\n");
  });
  std::printf("busca_unificada 5 contas: %.2f ms; conta mais lenta sozinha: %.2f ms; razão %.2f (meta <= 1.3)\n", t5,
              uma_max, t5 / uma_max);

  // Duas contas que demoram 3 s cada na busca: juntas levam ~3 s, não 6.
  auto lenta = [](ConexaoFalsa& c, const Comando& cmd) {
    // Only the search is delayed; login and the other commands go to the standard script, so the 3
    // seconds fall entirely inside the measured call.
    if (cmd.texto.rfind("UID SEARCH", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      ok(c, cmd);
      return true;
    }
    return roteiro_padrao(c, cmd);
  };
  // Declared before duas, so the servers outlive the sessions connected to them.
  ServidorImapFalso f1(lenta), f2(lenta);
  auto duas = estado({conta("l1", f1.porta()), conta("l2", f2.porta())}, pasta + "/lentas.sqlite");
  // Started after estado has logged in, and measured once without warm-up, since the delays
  // outweigh the noise.
  auto t = relogio::now();
  (void)rodar(cmd_busca_unificada(*duas, "cometa"));
  std::printf("busca_unificada com 2 contas de 3 s: %.0f ms (soma seria 6000)\n", ms(relogio::now() - t));
}

}  // namespace

// Argumento opcional: contatos, lista ou busca (padrão: todas).
int main(int argc, char** argv) {
  std::string so = argc > 1 ? argv[1] : "";
  auto quer = [&](const char* p) { return so.empty() || so == p; };
  definir_ambiente(ambiente_teste());
  char modelo[] = "/tmp/qv-bench-caixa-XXXXXX";
  if (!mkdtemp(modelo)) return 1;
  std::string pasta = modelo;
  if (quer("contatos")) bench_contatos(pasta);
  if (quer("lista") || quer("busca")) {
    OpcoesDovecot o;
    o.usuarios = {{"b100@teste.test", "x"}, {"b100k@teste.test", "x"}};
    for (int i = 1; i <= 5; ++i) o.usuarios.push_back({"s" + std::to_string(i) + "@teste.test", "x"});
    Dovecot dv(o);
    if (!dv.ok()) {
      std::fprintf(stderr, "dovecot não subiu: %s\n", dv.erro().c_str());
      return 1;
    }
    if (quer("lista")) {
      dv.criar_pasta("b100@teste.test", "Outra");
      for (int i = 0; i < 100; ++i) {
        dv.depositar("b100@teste.test", "INBOX", mensagem(i), 1700000000 + i);
        dv.depositar("b100@teste.test", "Outra", mensagem(i), 1700000000 + i);
      }
      for (int i = 0; i < 100000; ++i) dv.depositar("b100k@teste.test", "INBOX", mensagem(i), 1700000000 + i);
      bench_lista(dv, pasta);
    }
    if (quer("busca")) {
      // Contas de tamanhos diferentes (a mais lenta é a maior).
      for (int k = 1; k <= 5; ++k)
        for (int i = 0; i < 1000 * k; ++i)
          dv.depositar("s" + std::to_string(k) + "@teste.test", "INBOX", mensagem(i, i % 40 == 0 ? "cometa" : ""),
                       1700000000 + i);
      bench_busca(dv, pasta);
    }
  }
  fs::remove_all(pasta);
  return 0;
}
