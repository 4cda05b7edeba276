/*
 * Sends HTTPS requests with libcurl and gives the results to coroutines. A caller awaits enviar or
 * one of the fluxo methods; montar turns the request into an easy handle, and esperar queues it
 * and suspends. One thread per working client runs laco, which drives the transfers through a
 * multi handle, where curl calls ao_cabecalho and ao_dados as the reply arrives. At the end
 * concluir posts the waiter back to its own executor, and the coroutine reads the outcome from the
 * shared Transferencia. The queues and the stop flag are guarded by m_; the map of running
 * transfers belongs to laco.
 */
#include "lib/http.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "qv/configuracao.hpp"

namespace qv {

// Case does not matter: ao_cabecalho stores names in lower case and nome is lowered here. For a
// repeated header, such as Set-Cookie, the first one received is returned; the others stay in
// cabecalhos.
std::optional<std::string> RespostaHttp::cabecalho(std::string_view nome) const {
  std::string n(nome);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [k, v] : cabecalhos)
    if (k == n) return v;
  return std::nullopt;
}

std::string agente_usuario() { return std::string("QuorvelMail/") + cfg::VERSAO + " (" + cfg::NOME_SO + ")"; }

// Works byte by byte: "a b&c" becomes "a+b%26c", since & is 0x26 and its halves, 2 and 6, index
// hex. A non-ASCII character gives one escape per UTF-8 byte. Reading bytes as unsigned keeps c >>
// 4 between 0 and 15.
std::string codificar_campo_formulario(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string saida;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      saida += static_cast<char>(c);
    } else if (c == ' ') {
      saida += '+';
    } else {
      saida += '%';
      saida += hex[c >> 4];
      saida += hex[c & 15];
    }
  }
  return saida;
}

std::string codificar_formulario(const std::vector<std::pair<std::string, std::string>>& campos) {
  std::string r;
  for (const auto& [k, v] : campos) {
    // Even an empty name and value add "=", so r is empty just before the first pair: two empty
    // pairs give "=&=".
    if (!r.empty()) r += '&';
    r += codificar_campo_formulario(k);
    r += '=';
    r += codificar_campo_formulario(v);
  }
  return r;
}

namespace {

using Manipulador = detalhe::ManipuladorMovel;

// Uma transferência: o easy handle, o que entra, o que volta e quem espera.
struct Transferencia {
  CURL* easy = nullptr;
  curl_slist* cabecalhos = nullptr;
  curl_slist* resolver = nullptr;
  std::string corpo_enviado;
  RespostaHttp resposta;
  bool fim_cabecalhos = false;
  // These three callbacks run on the curl thread, inside curl_multi_perform, so a slow one holds
  // up the client's other transfers. Returning false ends the transfer.
  std::function<bool(std::uint16_t)> ao_status;
  std::function<bool(const RespostaHttp&)> ao_cabecalhos;
  std::function<bool(std::string_view)> ao_receber;
  bool interrompido = false;  // quem chamou pediu para parar (fluxo)
  // Zero means no limit. It has no effect when ao_receber is set, because the body is then not
  // stored.
  std::size_t corpo_maximo = 0;
  // Sem prazo total: aborta quando nada chega por 'parado' (cada byte recomeça a conta).
  std::chrono::steady_clock::duration parado{};
  std::chrono::steady_clock::time_point ultimo_dado = std::chrono::steady_clock::now();
  // Written before concluir and read by the coroutine after it resumes, so it needs no lock.
  CURLcode codigo = CURLE_OK;
  // Quem espera.
  Manipulador h;
  asio::any_io_executor ex;
  asio::cancellation_slot slot;
  std::atomic<bool> completa{false};

  ~Transferencia() {
    // The easy handle goes first because it still points at the body and the two lists, which curl
    // does not copy.
    if (easy) curl_easy_cleanup(easy);
    // O corpo pode levar segredos (formulário de token): zerado antes de liberar.
    if (corpo_enviado.capacity()) OPENSSL_cleanse(corpo_enviado.data(), corpo_enviado.capacity());
    if (cabecalhos) curl_slist_free_all(cabecalhos);
    if (resolver) curl_slist_free_all(resolver);
  }
};

// Curl calls this with one whole header line, not zero-terminated. Returning a count other than
// tam * n makes curl stop with a write error.
std::size_t ao_cabecalho(char* p, std::size_t tam, std::size_t n, void* u) {
  auto* t = static_cast<Transferencia*>(u);
  t->ultimo_dado = std::chrono::steady_clock::now();
  std::string_view linha(p, tam * n);
  if (linha.starts_with("HTTP/")) {
    // Nova linha de status (depois de um 1xx, por exemplo): recomeça os cabeçalhos.
    t->resposta.cabecalhos.clear();
    t->fim_cabecalhos = false;
    return tam * n;
  }
  while (!linha.empty() && (linha.back() == '\n' || linha.back() == '\r')) linha.remove_suffix(1);
  // A blank line ends a header block. A status below 200 is an interim reply, with the real one
  // still to come. The status is stored before the callbacks run, because correr_fluxo accepts an
  // interruption only when it is nonzero. fim_cabecalhos keeps another blank line, as after
  // trailers, from calling them again.
  if (linha.empty()) {
    long st = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &st);
    if (st >= 200 && !t->fim_cabecalhos) {
      t->fim_cabecalhos = true;
      t->resposta.status = static_cast<std::uint16_t>(st);
      if (t->ao_status && !t->ao_status(t->resposta.status)) {
        t->interrompido = true;
        return 0;
      }
      if (t->ao_cabecalhos && !t->ao_cabecalhos(t->resposta)) {
        t->interrompido = true;
        return 0;
      }
    }
    return tam * n;
  }
  // "Content-Type:  text/html " is stored as "content-type" and "text/html". A line with no colon
  // is skipped without stopping the transfer.
  auto dp = linha.find(':');
  if (dp == std::string_view::npos) return tam * n;
  std::string nome(linha.substr(0, dp));
  std::transform(nome.begin(), nome.end(), nome.begin(), [](unsigned char c) { return std::tolower(c); });
  auto valor = linha.substr(dp + 1);
  while (!valor.empty() && (valor.front() == ' ' || valor.front() == '\t')) valor.remove_prefix(1);
  while (!valor.empty() && (valor.back() == ' ' || valor.back() == '\t')) valor.remove_suffix(1);
  t->resposta.cabecalhos.emplace_back(std::move(nome), std::string(valor));
  return tam * n;
}

std::size_t ao_dados(char* p, std::size_t tam, std::size_t n, void* u) {
  auto* t = static_cast<Transferencia*>(u);
  t->ultimo_dado = std::chrono::steady_clock::now();
  std::string_view pedaco(p, tam * n);
  // Streaming leaves resposta.corpo empty. Otherwise the limit is checked before storing: with a
  // limit of 10, 8 bytes held and 5 arriving, 13 exceeds it and substr takes 10 + 1 - 8 = 3,
  // leaving 11. A body of exactly 10 is kept whole and not marked as cut.
  if (t->ao_receber) {
    if (!t->ao_receber(pedaco)) {
      t->interrompido = true;
      return 0;
    }
  } else if (t->corpo_maximo && t->resposta.corpo.size() + pedaco.size() > t->corpo_maximo) {
    // Passou do teto: guarda até um byte a mais e para.
    t->resposta.corpo.append(pedaco.substr(0, t->corpo_maximo + 1 - t->resposta.corpo.size()));
    t->resposta.corpo_cortado = true;
    t->interrompido = true;
    return 0;
  } else {
    t->resposta.corpo.append(pedaco);
  }
  return tam * n;
}

// Chamado pelo curl ao menos uma vez por segundo; não zero = aborta (Rede).
int ao_progresso(void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transferencia*>(u);
  // A parado of zero turns the check off. Received headers and body move ultimo_dado; bytes sent
  // do not.
  if (t->parado.count() > 0 && std::chrono::steady_clock::now() - t->ultimo_dado > t->parado) return 1;
  return 0;
}

void curl_global() {
  static std::once_flag uma;
  std::call_once(uma, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// O motor: um multi handle num thread próprio. Pedidos e cancelamentos entram por filas
// com trava curta; o thread acorda com curl_multi_wakeup.
class ClienteCurl final : public ClienteHttp, public std::enable_shared_from_this<ClienteCurl> {
 public:
  // Without a multi handle or root certificates the object still exists, but no thread starts and
  // montar refuses its requests, so callers get Rede.
  ClienteCurl(const Ambiente& amb, OpcoesHttp op)
      : raizes_(amb.raizes_pem), resolver_(amb.resolver), op_(op), agente_(agente_usuario()) {
    curl_global();
    multi_ = curl_multi_init();
    if (!multi_ || raizes_.empty()) {
      quebrado_ = true;
      return;
    }
    // Started in the constructor body because laco uses m_ and the queues, which are declared
    // after thread_ and constructed later.
    thread_ = std::thread([this] { laco(); });
  }

  // The flag is set before the wakeup so that laco finds it, and the join comes before the cleanup
  // because laco uses multi_ until it returns.
  ~ClienteCurl() override {
    {
      std::lock_guard<std::mutex> g(m_);
      parar_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    if (multi_) curl_multi_cleanup(multi_);
  }

  // eu keeps the client alive while the coroutine is suspended. The body starts running when
  // awaited, so the caller must hold the client until then. A 404 or 500 still counts as a
  // response; Rede means that the request could not be built or the transfer failed.
  Tarefa<Resultado<RespostaHttp>> enviar(PedidoHttp p) override {
    auto eu = shared_from_this();
    auto t = std::make_shared<Transferencia>();
    t->corpo_maximo = p.corpo_maximo;
    if (!montar(*t, p)) co_return Erro::rede();
    co_await esperar(t);
    // Passing the body limit also reaches here as a curl error. corpo_cortado tells it from a real
    // failure, so the cut reply is returned.
    if (t->codigo != CURLE_OK && !(t->resposta.corpo_cortado && t->resposta.status != 0)) co_return Erro::rede();
    co_return std::move(t->resposta);
  }

  Tarefa<Resultado<std::uint16_t>> fluxo(PedidoHttp p, std::function<bool(std::uint16_t)> ao_status,
                                         std::function<bool(std::string_view)> ao_receber) override {
    auto t = std::make_shared<Transferencia>();
    t->ao_status = std::move(ao_status);
    t->ao_receber = std::move(ao_receber);
    co_return co_await correr_fluxo(std::move(t), std::move(p));
  }

  Tarefa<Resultado<std::uint16_t>> fluxo_com_cabecalhos(PedidoHttp p,
                                                        std::function<bool(const RespostaHttp&)> ao_cabecalhos,
                                                        std::function<bool(std::string_view)> ao_receber) override {
    auto t = std::make_shared<Transferencia>();
    t->ao_cabecalhos = std::move(ao_cabecalhos);
    t->ao_receber = std::move(ao_receber);
    co_return co_await correr_fluxo(std::move(t), std::move(p));
  }

 private:
  // Corpo em fluxo: termina com o status (também quando quem chamou interrompeu) ou Rede.
  Tarefa<Resultado<std::uint16_t>> correr_fluxo(std::shared_ptr<Transferencia> t, PedidoHttp p) {
    auto eu = shared_from_this();
    if (!montar(*t, p)) co_return Erro::rede();
    co_await esperar(t);
    // A callback that returns false also shows up as a curl error, but with a status already
    // received it is a normal end. Cancelling the wait does not set interrompido, so it ends in
    // Rede.
    if (t->codigo != CURLE_OK && !(t->interrompido && t->resposta.status != 0)) co_return Erro::rede();
    co_return t->resposta.status;
  }

  // Aplica as regras fixas; qualquer opção recusada = pedido não sai (Rede).
  bool montar(Transferencia& t, PedidoHttp& p) {
    if (quebrado_) return false;
    // Só https, conferido antes de qualquer contato.
    CURLU* u = curl_url();
    if (!u) return false;
    std::string host, porta;
    bool ok = curl_url_set(u, CURLUPART_URL, p.url.c_str(), 0) == CURLUE_OK;
    if (ok) {
      char *esq = nullptr, *h = nullptr, *pt = nullptr;
      // CURLU_DEFAULT_PORT gives 443 when the URL names no port; the CURLOPT_RESOLVE entry below
      // needs a number. Parts not obtained stay null, which curl_free accepts.
      ok = curl_url_get(u, CURLUPART_SCHEME, &esq, 0) == CURLUE_OK && std::string_view(esq) == "https" &&
           curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
           curl_url_get(u, CURLUPART_PORT, &pt, CURLU_DEFAULT_PORT) == CURLUE_OK;
      if (h) host = h;
      if (pt) porta = pt;
      curl_free(esq);
      curl_free(h);
      curl_free(pt);
    }
    curl_url_cleanup(u);
    if (!ok) return false;

    // From here on t owns what is allocated, so the early returns leave the release to its
    // destructor.
    t.easy = curl_easy_init();
    if (!t.easy) return false;
    CURL* e = t.easy;
    auto longo = [](std::chrono::milliseconds d) { return static_cast<long>(d.count()); };
    bool r = true;
    // One refused option turns r false for good; the remaining options are still set, but the
    // request is not sent.
    auto opt = [&](CURLcode c) { r = r && c == CURLE_OK; };
    opt(curl_easy_setopt(e, CURLOPT_URL, p.url.c_str()));
    opt(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
    opt(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    // A redirect comes back to the caller as a 3xx response.
    opt(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    opt(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    opt(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
    opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    opt(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    // Raízes só do ambiente; sem pasta nem arquivo do sistema (nem SSL_CERT_FILE).
    curl_blob raizes{const_cast<char*>(raizes_.data()), raizes_.size(), CURL_BLOB_COPY};
    opt(curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &raizes));
    opt(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
    opt(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr));
    // An empty string, unlike null, also makes curl ignore the proxy environment variables.
    opt(curl_easy_setopt(e, CURLOPT_PROXY, ""));
    opt(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, longo(op_.conexao)));
    if (p.longa || op_.total.count() == 0) {
      // Sem prazo total; aborta quando nada chega por op_.parado.
      opt(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L));
      t.parado = op_.parado;
      t.ultimo_dado = std::chrono::steady_clock::now();
      opt(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
      opt(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, ao_progresso));
      opt(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t));
    } else {
      opt(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, longo(op_.total)));
    }
    opt(curl_easy_setopt(e, CURLOPT_USERAGENT, agente_.c_str()));
    if (auto it = resolver_.find(host); it != resolver_.end()) {
      // For host a.test and no port in the URL, the entry is "a.test:443:" followed by the mapped
      // address. The URL keeps its name, so the certificate is still checked against a.test.
      std::string linha = host + ":" + porta + ":" + it->second;
      t.resolver = curl_slist_append(nullptr, linha.c_str());
      opt(curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolver));
    }
    for (const auto& [n, v] : p.cabecalhos) {
      // A line break would start another header, and a colon in the name would move the split, so
      // the whole request is refused.
      if (n.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
        return false;
      std::string linha = n + ": " + v;
      t.cabecalhos = curl_slist_append(t.cabecalhos, linha.c_str());
    }
    // An empty Expect stops curl from adding "Expect: 100-continue" to larger bodies and waiting
    // for an interim reply.
    t.cabecalhos = curl_slist_append(t.cabecalhos, "Expect:");
    opt(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.cabecalhos));
    if (p.basica) {
      opt(curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)));
      opt(curl_easy_setopt(e, CURLOPT_USERNAME, p.basica->first.c_str()));
      opt(curl_easy_setopt(e, CURLOPT_PASSWORD, p.basica->second.c_str()));
    }
    const std::string& m = p.metodo;
    if (m == "GET") {
      opt(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    } else if (m == "HEAD") {
      opt(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
    } else {
      if (m.empty() || m.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) return false;
      t.corpo_enviado = std::move(p.corpo);
      // Moving a short string copies its bytes and may leave them in the source buffer, so that is
      // wiped too.
      if (p.corpo.capacity()) OPENSSL_cleanse(p.corpo.data(), p.corpo.capacity());
      // Curl keeps this pointer without copying, so corpo_enviado must not change during the
      // transfer. The size is passed separately because the body may contain zero bytes.
      opt(curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.corpo_enviado.data()));
      opt(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.corpo_enviado.size())));
      // PUT, for example, is sent like a POST with the method word replaced.
      if (m != "POST") opt(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str()));
    }
    opt(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, ao_cabecalho));
    // Curl holds a plain pointer to t; the shared_ptr in laco's map keeps it valid while the
    // transfer runs.
    opt(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
    opt(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, ao_dados));
    opt(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
    opt(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
    return r;
  }

  // Entrega a transferência ao thread do curl e espera a conclusão, que é postada de volta
  // ao executor de quem chamou. Cancelar a espera aborta a transferência.
  Tarefa<void> esperar(std::shared_ptr<Transferencia> t) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [this, t](auto h) {
          // The executor and slot are read before h is moved away. The slot is armed before t is
          // queued, since from then on laco may complete it and the coroutine may resume on
          // another thread.
          t->ex = asio::get_associated_executor(h, contexto_trabalho().get_executor());
          t->slot = asio::get_associated_cancellation_slot(h);
          t->h = Manipulador(std::move(h));
          if (t->slot.is_connected()) {
            std::weak_ptr<Transferencia> fraca = t;
            std::weak_ptr<ClienteCurl> cli = weak_from_this();
            t->slot.assign([fraca, cli](asio::cancellation_type) {
              auto tt = fraca.lock();
              auto c = cli.lock();
              if (tt && c) c->cancelar(tt);
            });
          }
          {
            std::lock_guard<std::mutex> g(m_);
            if (!parar_) {
              novos_.push_back(t);
              curl_multi_wakeup(multi_);
              return;
            }
          }
          // laco may already have emptied the queue for the last time, so the transfer is
          // completed here, outside the lock, and ends in Rede.
          t->codigo = CURLE_ABORTED_BY_CALLBACK;
          concluir(t);
        },
        asio::use_awaitable);
  }

  // Just leaves a request: the handle itself is removed by laco, on the curl thread.
  void cancelar(const std::shared_ptr<Transferencia>& t) {
    std::lock_guard<std::mutex> g(m_);
    cancelados_.push_back(t);
    curl_multi_wakeup(multi_);
  }

  // O slot de cancelamento é de quem espera: não é limpo daqui (outro thread). O manipulador
  // que fica lá só segura weak_ptr; cancelar uma transferência já concluída não faz nada.
  static void concluir(const std::shared_ptr<Transferencia>& t) {
    // The first call wins, because the handler can be called only once.
    if (t->completa.exchange(true)) return;
    auto ex = t->ex;
    // h owns the suspended coroutine, which holds t, which holds h. Moving h out breaks that
    // cycle. After this post the coroutine may already be taking resposta, so callers must set
    // codigo beforehand.
    asio::post(ex, [h = std::move(t->h)]() mutable { h(boost::system::error_code{}); });
  }

  void laco() {
    std::unordered_map<CURL*, std::shared_ptr<Transferencia>> ativos;
    for (;;) {
      std::vector<std::shared_ptr<Transferencia>> novos, cancelados;
      bool parar;
      {
        std::lock_guard<std::mutex> g(m_);
        // Swapping keeps the lock short; curl and its callbacks run without it.
        novos.swap(novos_);
        cancelados.swap(cancelados_);
        parar = parar_;
      }
      if (parar) {
        // Queued transfers join the active ones so that a single loop can complete both and leave
        // no waiter suspended.
        for (auto& t : novos) ativos.emplace(t->easy, t), curl_multi_add_handle(multi_, t->easy);
        for (auto& [e, t] : ativos) {
          curl_multi_remove_handle(multi_, e);
          t->codigo = CURLE_ABORTED_BY_CALLBACK;
          concluir(t);
        }
        return;
      }
      for (auto& t : novos) {
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          t->codigo = CURLE_FAILED_INIT;
          concluir(t);
          continue;
        }
        ativos.emplace(t->easy, t);
      }
      // Runs after the new transfers are added, so one queued and cancelled in the same round is
      // found. One that has already finished is no longer in ativos and is skipped.
      for (auto& t : cancelados) {
        auto it = ativos.find(t->easy);
        if (it == ativos.end()) continue;
        curl_multi_remove_handle(multi_, t->easy);
        ativos.erase(it);
        t->codigo = CURLE_ABORTED_BY_CALLBACK;
        concluir(t);
      }
      int correndo = 0;
      curl_multi_perform(multi_, &correndo);
      int resto = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &resto)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = ativos.find(msg->easy_handle);
        if (it == ativos.end()) continue;
        // t is copied before the erase drops the map's reference, and the result is read before
        // curl_multi_remove_handle, which invalidates msg.
        auto t = it->second;
        t->codigo = msg->data.result;
        curl_multi_remove_handle(multi_, msg->easy_handle);
        ativos.erase(it);
        concluir(t);
      }
      // Sleeps for up to a second, or until there is socket activity or a wakeup. A wakeup sent
      // before the poll starts is remembered, so a request queued after the swap does not wait.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  std::string raizes_;
  std::map<std::string, std::string> resolver_;
  OpcoesHttp op_;
  std::string agente_;
  // Other threads use it just for curl_multi_wakeup, which curl allows from outside; laco does the
  // rest until the join.
  CURLM* multi_ = nullptr;
  bool quebrado_ = false;
  std::thread thread_;
  std::mutex m_;
  bool parar_ = false;
  std::vector<std::shared_ptr<Transferencia>> novos_, cancelados_;
};

}  // namespace

// Fallback for clients that do not override it: the callback gets a response with no headers, so
// cabecalho finds nothing there.
Tarefa<Resultado<std::uint16_t>> ClienteHttp::fluxo_com_cabecalhos(
    PedidoHttp p, std::function<bool(const RespostaHttp&)> ao_cabecalhos,
    std::function<bool(std::string_view)> ao_receber) {
  // Quem não vê os cabeçalhos entrega só o status.
  auto ao_status = [f = std::move(ao_cabecalhos)](std::uint16_t st) {
    RespostaHttp r;
    r.status = st;
    return f(r);
  };
  co_return co_await fluxo(std::move(p), std::move(ao_status), std::move(ao_receber));
}

std::shared_ptr<ClienteHttp> ClienteHttp::criar(const Ambiente& amb, OpcoesHttp op) {
  // The object must live in a shared_ptr, because its methods call shared_from_this and
  // weak_from_this.
  return std::make_shared<ClienteCurl>(amb, op);
}

std::shared_ptr<ClienteHttp> cliente_http() {
  // Criado uma vez, no primeiro uso, e nunca destruído (vive até o fim do processo).
  static std::shared_ptr<ClienteHttp>* c = [] {
    // The time limits are read once, so later changes to them do not reach this client.
    const Ambiente& a = ambiente();
    OpcoesHttp op;
    op.conexao = a.prazos.http_conexao;
    op.total = a.prazos.http_total;
    op.parado = a.prazos.http_parado;
    return new std::shared_ptr<ClienteHttp>(ClienteHttp::criar(a, op));
  }();
  return *c;
}

}  // namespace qv
