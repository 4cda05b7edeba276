// O atualizador (verificar, baixar, conferir, instalar) e o fluxo do app em volta dele.
#include <unistd.h>

#include <cstdlib>

#include <curl/curl.h>

#include "atualizar/atualizar.hpp"
#include "lib/ambiente.hpp"
#include "lib/arquivos.hpp"
#include "lib/shell.hpp"
#include "qv/configuracao.hpp"

namespace qv {

using nlohmann::json;

namespace {

// Fetches a release manifest, downloads the package, checks its signature and installs it, with
// the app's flow built on top. A factory makes a new Atualizador for each operation.
// verificar_atualizacao leaves the checked package in the state's pending slot and announces it,
// and instalar_atualizacao later takes it from there, checks it again and restarts into the new
// launcher. ciclo_atualizacao repeats the first half on a timer while the preference is on.
const char* INDISPONIVEL = "Atualizador indisponível.";

// Lets curl parse the address instead of comparing a prefix. With no flags set, an address without
// a scheme is refused. esq starts as null, so freeing it is valid even when parsing failed.
bool e_https(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  char* esq = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &esq, 0) == CURLUE_OK && std::string_view(esq) == "https";
  curl_free(esq);
  curl_url_cleanup(u);
  return ok;
}

std::string exe_atual() {
  char buf[4096];
  auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink does not write a terminator, so the length it returned delimits the text. On failure
  // the function gives an empty path.
  return std::string(buf, static_cast<std::size_t>(n));
}

Tarefa<void> dormir(std::chrono::milliseconds t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  // Receives the timer's error so that a cancelled wait ends without the timer throwing.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// The only place that checks the key, the installation and the address. The methods below use
// c_.instalacao, c_.cliente and chave_ without testing them again. Without a client of its own it
// uses the shared one.
Resultado<Atualizador> Atualizador::criar(ConfigAtualizador c) {
  auto k = ler_chave_publica(c.chave);
  if (!k || !c.instalacao || c.url.empty()) return Erro::msg(INDISPONIVEL);
  if (!c.cliente) c.cliente = cliente_http();
  Atualizador a;
  a.c_ = std::move(c);
  a.chave_ = *k;
  return a;
}

Tarefa<Resultado<std::optional<Lancamento>>> Atualizador::verificar() const {
  PedidoHttp p;
  p.url = c_.url;
  p.cabecalhos = {{"Accept", "application/json"}};
  p.corpo_maximo = MANIFESTO_MAXIMO;
  auto r = co_await c_.cliente->enviar(std::move(p));
  // A manifest cut at the size limit counts as a network failure and never reaches the parser.
  if (!r || r->corpo_cortado) co_return Erro::rede();
  // 204 is the server's way to say there is nothing new: a success with an empty optional, unlike
  // the error returned for statuses outside 200 to 299.
  if (r->status == 204) co_return std::optional<Lancamento>();
  if (r->status < 200 || r->status > 299) co_return erro_http(r->status);
  co_return ler_manifesto(r->corpo, c_.atual, c_.plataforma);
}

Tarefa<Resultado<std::string>> Atualizador::baixar(const Lancamento& l) const {
  // Checked before any request is made, because the address comes from the manifest and not from
  // the app's configuration.
  if (!e_https(l.url)) co_return Erro::msg("Endereço do pacote inesperado.");
  PedidoHttp p;
  p.url = l.url;
  p.cabecalhos = {{"Accept", "application/octet-stream"}};
  p.longa = true;
  // The buffer and the flag are shared with the callback, which holds its own references and so
  // can outlast this frame.
  auto bytes = std::make_shared<std::string>();
  auto excedeu = std::make_shared<bool>(false);
  const std::uint64_t limite = c_.limite_pacote;
  auto ao_status = [](std::uint16_t st) { return st >= 200 && st <= 299; };
  auto ao_receber = [bytes, excedeu, limite](std::string_view d) {
    // Tested before appending, so the buffer never goes past the limit. With a limit of 100 and 80
    // bytes held, a piece of 30 is refused and a piece of 20 still fits.
    if (bytes->size() + d.size() > limite) {
      *excedeu = true;
      return false;
    }
    bytes->append(d);
    return true;
  };
  auto r = co_await c_.cliente->fluxo(std::move(p), ao_status, ao_receber);
  if (!r) co_return Erro::rede();
  if (*excedeu) co_return Erro::msg("Pacote de atualização grande demais.");
  if (*r < 200 || *r > 299) co_return erro_http(*r);
  // The signature is checked here, so a caller receives either bytes that passed or an error.
  if (auto v = conferir(l, *bytes); !v) co_return std::move(v).erro();
  co_return std::move(*bytes);
}

Vazio Atualizador::conferir(const Lancamento& l, std::string_view bytes) const {
  return verificar_assinatura(chave_, l.assinatura, bytes);
}

Resultado<std::string> Atualizador::instalar(const Lancamento& l, std::string_view bytes) const {
  // Repeats the check of baixar on the very bytes about to be written, so installing does not
  // depend on where the caller got them.
  if (auto v = conferir(l, bytes); !v) return std::move(v).erro();
  return instalar_pacote(*c_.instalacao, l.versao, bytes);
}

// The returned function captures nothing and reads the app context on each call, so each operation
// works with the current configuration.
FabricaAtualizador fabrica_do_app() {
  return []() -> Resultado<Atualizador> {
    const ContextoApp& ctx = contexto_app();
    ConfigAtualizador c;
    c.url = ctx.url_atualizacao();
    c.chave = ctx.chave_atualizacao();
    c.atual = ctx.pacote.versao;
    c.plataforma = std::string(ALVO_ATUALIZACAO) + "-" + arquitetura_atual();
    c.instalacao = instalacao_do_executavel(exe_atual());
    if constexpr (cfg::TESTE) {
      // Só em builds de teste: o ponto de atualização falso e a CA de teste.
      if (const char* u = std::getenv("QV_TESTE_URL_ATUALIZACAO"); u && *u) c.url = u;
      if (const char* ca = std::getenv("QV_TESTE_CA_ATUALIZACAO"); ca && *ca) {
        // Built on the first call that finds the variable set and reused afterwards; a later
        // change of the variable has no effect. If the file cannot be read, the roots stay as they
        // were.
        static std::shared_ptr<ClienteHttp> cliente = [ca] {
          Ambiente a = ambiente();
          if (auto pem = ler_arquivo(ca)) a.raizes_pem += "\n" + *pem;
          return ClienteHttp::criar(a, OpcoesHttp{a.prazos.http_conexao, a.prazos.http_total, a.prazos.http_parado});
        }();
        c.cliente = cliente;
      }
    }
    return Atualizador::criar(std::move(c));
  };
}

// manual affects only a failed check: an automatic pass turns it into "nothing new". An
// unavailable updater or a failed download is returned as an error in both modes.
Tarefa<Resultado<std::optional<json>>> verificar_atualizacao(Estado& e, FabricaAtualizador fabrica, bool manual) {
  auto at = fabrica();
  if (!at) co_return Erro::msg(INDISPONIVEL);
  auto v = co_await at->verificar();
  if (!v) {
    if (manual) co_return Erro::msg("Não foi possível procurar atualizações agora.");
    co_return std::optional<json>();
  }
  if (!*v) co_return std::optional<json>();
  Lancamento l = std::move(**v);
  auto bytes = co_await at->baixar(l);
  if (!bytes) co_return Erro::msg("Não foi possível baixar a atualização.");

  json anuncio = {{"nota", l.nota}, {"versao", l.versao}};
  AtualizacaoBaixada nova{l.versao, l.nota, l.para_json(), std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
  bytes->clear();
  // Stored before the event is emitted, so whoever reacts to it by installing at once finds the
  // package.
  e.atualizacao_pendente.com([&](std::optional<AtualizacaoBaixada>& p) { p = std::move(nova); });
  if (Shell* s = shell()) s->emitir("atualizacao-pronta", anuncio);
  co_return std::optional<json>(std::move(anuncio));
}

Tarefa<Vazio> instalar_atualizacao(Estado& e, FabricaAtualizador fabrica) {
  // Takes the package and empties the slot in one step, so a second request finds nothing to
  // install. If a later step fails, the package is gone and has to be downloaded again.
  auto pendente =
      e.atualizacao_pendente.com([](std::optional<AtualizacaoBaixada>& p) { return std::exchange(p, std::nullopt); });
  if (!pendente) co_return Erro::msg("Nenhuma atualização baixada.");
  const Erro invalida = Erro::msg("A atualização não pôde ser instalada (assinatura ou pacote inválido).");
  auto at = fabrica();
  if (!at) co_return Erro::msg(INDISPONIVEL);
  auto l = Lancamento::de_json(pendente->descritor);
  if (!l) co_return invalida;
  // std::function needs a callable that can be copied, and the work runs on another thread, so the
  // three objects are shared instead of moved into the lambda.
  auto p = std::make_shared<AtualizacaoBaixada>(std::move(*pendente));
  auto atualizador = std::make_shared<Atualizador>(std::move(*at));
  auto lancamento = std::make_shared<Lancamento>(std::move(*l));
  // Desempacotar e gravar com fsync: no pool bloqueante.
  std::function<Resultado<std::string>()> instalar = [p, atualizador, lancamento]() {
    std::string_view bytes(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size());
    return atualizador->instalar(*lancamento, bytes);
  };
  auto lancador = co_await bloqueante<Resultado<std::string>>(instalar);
  // The detailed reason is replaced by one message that covers both a bad signature and a bad
  // package.
  if (!lancador) co_return invalida;
  Shell* s = shell();
  // The new version is already on disk here; only the restart is missing, and the message says so.
  if (!s) co_return Erro::msg("A atualização foi instalada; abra o app de novo para usá-la.");
  // No app real não volta: o processo vira o lançador novo.
  if (auto r = s->reiniciar(*lancador); !r)
    co_return Erro::msg("A atualização foi instalada; abra o app de novo para usá-la.");
  co_return Vazio{};
}

// Endless by design, so it holds the state through a shared_ptr and the factory by value. The
// first wait keeps the check away from startup.
Tarefa<void> ciclo_atualizacao(std::shared_ptr<Estado> e, FabricaAtualizador fabrica) {
  co_await dormir(ambiente().prazos.atualizacao_inicio);
  while (true) {
    // Read again on each pass, so switching the preference takes effect at the next one without
    // restarting the loop.
    bool ligado = e->config.com([](Config& c) { return c.prefs.atualizar_sozinho; });
    if (ligado) {
      // While a package waits to be installed, the pass makes no request and does not replace it.
      bool vazio = e->atualizacao_pendente.com([](std::optional<AtualizacaoBaixada>& p) { return !p.has_value(); });
      // Falhas da passada automática não são relatadas.
      if (vazio) (void)co_await verificar_atualizacao(*e, fabrica, false);
    }
    co_await dormir(ambiente().prazos.atualizacao_intervalo);
  }
}

}  // namespace qv
