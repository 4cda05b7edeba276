// Transporte da sessão, entrada (LOGIN ou XOAUTH2) e o mapeamento de falhas.
#include <arpa/inet.h>

#include <openssl/crypto.h>

#include "imap/interno.hpp"
#include "lib/unicode.hpp"

namespace qv {

namespace {

// Opens an authenticated IMAP session and carries commands over it. conectar_imap checks the host
// name, connects, does the TLS handshake and logs in, with a deadline for each network step. After
// that a command enters through comando or anexar, which write a tagged line; ler_ate then loops
// over ler until the answer with that tag arrives, handing untagged answers first to registrar and
// then to the command's collector. Tags, reader limits and the selected-folder record are shared
// in Impl, so one command must finish before the next starts. An exchange that breaks off part way
// closes the transport.
const char* const SERVIDOR_INVALIDO = "Servidor IMAP inválido.";
const char* const TLS_FALHOU = "Não foi possível abrir uma conexão segura com o servidor IMAP.";

// CR or LF would end the command line early, and NUL can't stand in a quoted string. com_01 adds
// 0x01, which separates the fields of the XOAUTH2 text.
bool tem_controle_proibido(std::string_view s, bool com_01 = false) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0' || (com_01 && c == '\x01')) return true;
  return false;
}

// Apaga o conteúdo de uma string (linha com segredo).
void apagar(std::string& s) {
  // OPENSSL_cleanse is not optimised away, as a plain memset before a clear could be.
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

// Apaga a string ao sair do escopo, também quando um cancelamento lança no meio.
struct ApagarAoSair {
  std::string* s;
  ~ApagarAoSair() {
    if (s) apagar(*s);
  }
};

}  // namespace

namespace imap {

// Status answers such as "* OK ..." carry an estado and don't match, so collectors pick out data
// answers like SEARCH, STATUS or FETCH.
bool quer_palavra(const Resposta& r, std::string_view palavra) {
  return r.tipo == Resposta::Tipo::NaoMarcada && r.estado.empty() && r.palavra() == palavra;
}

Erro excesso(std::string_view o_que) {
  return erro_imap(FalhaImap::de_texto("resposta além do que o comando pede: " + std::string(o_que)));
}

Coletor coletar_busca(std::set<std::uint32_t>& uids, const std::uint64_t& contagem) {
  // Both references are used while the command runs and must outlive it. registrar runs before the
  // collector, so an EXISTS arriving during the search already raises the cap. With 10 messages in
  // the folder, 1034 distinct UIDs pass and 1035 fail.
  return [&uids, &contagem](Resposta& r) -> Vazio {
    if (!quer_palavra(r, "SEARCH")) return {};
    // Starts after the word SEARCH itself. A number above 32 bits is skipped rather than cut down
    // to a wrong UID, and the set merges repeats across several SEARCH answers.
    for (std::size_t i = 1; i < r.dados.size(); ++i)
      if (auto n = r.dados[i].numero(); n && *n <= 4294967295ull) uids.insert(std::uint32_t(*n));
    // Cada UID achado é de uma mensagem da pasta.
    if (uids.size() > contagem + MARGEM_BUSCA) return excesso("SEARCH");
    return {};
  };
}

bool mesma_pasta(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Only INBOX ignores case: "Inbox" equals "INBOX", but "Lixo" and "lixo" are two folders.
  return a.size() == 5 && minusculas_ascii(a) == "inbox" && minusculas_ascii(b) == "inbox";
}

Coletor coletar_status(std::string pasta, std::uint64_t& nao_lidas, std::uint64_t* total) {
  return [pasta = std::move(pasta), &nao_lidas, total](Resposta& x) -> Vazio {
    if (!quer_palavra(x, "STATUS")) return {};
    if (x.dados.size() < 3 || !x.dados[1].e_texto() || !x.dados[2].e_lista()) return {};
    if (!mesma_pasta(x.dados[1].s, pasta)) return {};
    const auto& it = x.dados[2].itens;
    // Names and values alternate: (MESSAGES 231 UNSEEN 7) gives nao_lidas 7 and, if asked for,
    // total 231. Testing i + 1 keeps a list of odd length in bounds. A missing item leaves its
    // output untouched, so the caller sets the starting value.
    for (std::size_t i = 0; i + 1 < it.size(); i += 2) {
      auto v = it[i + 1].numero();
      if (!v) continue;
      if (it[i].atomo_igual("UNSEEN")) nao_lidas = *v;
      if (total && it[i].atomo_igual("MESSAGES")) *total = *v;
    }
    return {};
  };
}

}  // namespace imap

Erro erro_imap(FalhaImap f) {
  if (f.tipo == FalhaImap::Tipo::Io) return Erro::rede();
  // ler_ate builds the text from state, code and message, as in "NO [AUTHENTICATIONFAILED] ...".
  // The code is matched exactly; the phrases below are compared in lower case, for servers that
  // send no code.
  if (f.texto.find("AUTHENTICATIONFAILED") != std::string::npos) return Erro::credencial();
  std::string m = minusculas(f.texto);
  for (auto p : {"invalid credentials", "authenticate failed", "login failed", "authentication failed"})
    if (m.find(p) != std::string::npos) return Erro::credencial();
  return Erro::msg("O servidor IMAP recusou o pedido.");
}

// ---- sessão e transporte ----

SessaoImap::SessaoImap(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}
SessaoImap::SessaoImap(SessaoImap&&) noexcept = default;
SessaoImap& SessaoImap::operator=(SessaoImap&&) noexcept = default;
SessaoImap::~SessaoImap() {
  // impl_ is null after a move, so the moved-from object has nothing to close.
  if (impl_) impl_->fechar();
}
bool SessaoImap::aberta() const { return impl_ && impl_->aberto; }

// The stream is built from *ctx, not *c, because c has already been moved from. ctx must stay
// declared before fluxo for this to hold.
SessaoImap::Impl::Impl(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> c)
    : ctx(std::move(c)), fluxo(ex, *ctx), buf(64 * 1024) {}

// Can be called again on a closed socket: the error_code overloads report the failure instead of
// throwing. No TLS shutdown is exchanged.
void SessaoImap::Impl::fechar() {
  aberto = false;
  boost::system::error_code ec;
  fluxo.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  fluxo.lowest_layer().close(ec);
}

Tarefa<Resultado<imap::Resposta>> SessaoImap::Impl::ler() {
  for (;;) {
    imap::Resposta r;
    std::string f;
    // One read may bring several answers or a piece of one, so the reader is drained before the
    // socket is touched. Complete answers already received are still delivered after aberto turns
    // false.
    auto st = enq.proxima(r, f);
    if (st == imap::Enquadrador::Estado::Pronta) co_return r;
    if (st == imap::Enquadrador::Estado::Falha) {
      // Fora de passo: nada mais lido desta conexão é confiável.
      fechar();
      co_return erro_imap(FalhaImap::de_texto("resposta malformada: " + f));
    }
    if (!aberto) co_return Erro::rede();
    boost::system::error_code ec;
    std::size_t n = 0;
    try {
      // as_tuple turns I/O errors into values, but a cancelled coroutine can still throw at
      // co_await; the catch sends that down the same error path.
      std::tie(ec, n) = co_await fluxo.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    } catch (...) {
      ec = asio::error::operation_aborted;
    }
    if (ec) {
      // E/S falhou, conexão acabou ou o prazo cancelou a leitura: o transporte fecha.
      fechar();
      co_return Erro::rede();
    }
    enq.alimentar(buf.data(), n);
  }
}

// bytes is a view, so its owner must keep it alive until the write ends. A failed write closes the
// session because part of the data may already have gone out.
Tarefa<Vazio> SessaoImap::Impl::escrever(std::string_view bytes) {
  if (!aberto) co_return Erro::rede();
  boost::system::error_code ec;
  try {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(fluxo, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  } catch (...) {
    ec = asio::error::operation_aborted;
  }
  if (ec) {
    fechar();
    co_return Erro::rede();
  }
  co_return Vazio{};
}

void SessaoImap::Impl::registrar(const imap::Resposta& r) {
  if (r.tipo != imap::Resposta::Tipo::NaoMarcada || !r.estado.empty()) return;
  auto n = r.numero();
  if (!n) return;
  std::string w = r.palavra();
  // EXISTS states the new total and EXPUNGE removes one message: from 12, two EXPUNGE give 10,
  // then "11 EXISTS" sets 11. The test for zero keeps the unsigned count from wrapping.
  if (w == "EXISTS") {
    existe = *n;
  } else if (w == "EXPUNGE") {
    if (existe > 0) --existe;
  }
}

Tarefa<Resultado<imap::Troca>> SessaoImap::Impl::ler_ate(const std::string& tag, const imap::Pedido& p) {
  imap::Troca t;
  for (;;) {
    auto r = co_await ler();
    if (!r) co_return std::move(r).erro();
    auto& resp = *r;
    switch (resp.tipo) {
      case imap::Resposta::Tipo::Continuacao: {
        // The command has no line to give, and the server would go on waiting for one, so the
        // session can't be kept.
        if (!p.cont) {
          fechar();
          co_return erro_imap(FalhaImap::de_texto("continuação inesperada do servidor"));
        }
        auto linha = p.cont(resp);
        if (!linha) {
          fechar();
          co_return std::move(linha).erro();
        }
        // cont returns the line without CRLF. This copy may hold the token, so it is wiped after
        // the write, before the result is looked at.
        linha->append("\r\n");
        auto w = co_await escrever(*linha);
        apagar(*linha);
        if (!w) co_return std::move(w).erro();
        break;
      }
      case imap::Resposta::Tipo::Marcada:
        if (resp.tag != tag) break;  // resposta velha de outro comando: descartada
        // NO and BAD complete the exchange, so the session stays open for the next command. Code
        // and text are kept because erro_imap searches them for credential words.
        if (resp.estado != "OK") {
          std::string txt = resp.estado;
          if (!resp.codigo.empty()) txt += " [" + resp.codigo + "]";
          txt += " " + resp.texto;
          co_return erro_imap(FalhaImap::de_texto(std::move(txt)));
        }
        t.final = std::move(resp);
        co_return t;
      case imap::Resposta::Tipo::NaoMarcada:
        registrar(resp);
        // O coletor fica com o que o comando pediu; o resto (avisos, FETCH não pedido) some.
        if (p.coletor) {
          // When the collector refuses, more answers to this command may still be on the way,
          // hence the close.
          auto c = p.coletor(resp);
          if (!c) {
            fechar();
            co_return std::move(c).erro();
          }
        }
        break;
    }
  }
}

Tarefa<Resultado<imap::Troca>> SessaoImap::Impl::fechando_se_lancar(Tarefa<Resultado<imap::Troca>> t) {
  try {
    co_return co_await std::move(t);
  } catch (...) {
  }
  // Comando interrompido entre o envio e a resposta marcada: a conexão saiu de passo.
  fechar();
  co_return Erro::rede();
}

Tarefa<Resultado<imap::Troca>> SessaoImap::Impl::comando(std::string cmd, imap::Pedido p) {
  return fechando_se_lancar(trocar(std::move(cmd), std::move(p)));
}

Tarefa<Resultado<imap::Troca>> SessaoImap::Impl::comando(std::string cmd) {
  imap::Pedido p;
  return comando(std::move(cmd), std::move(p));
}

Tarefa<Resultado<imap::Troca>> SessaoImap::Impl::anexar(std::string cmd, std::string_view pasta,
                                                        const std::string& bytes) {
  // anexar is not a coroutine, so this runs at the call, before the APPEND is sent, and the record
  // is dropped even if the append fails. bytes is held by reference and must outlive the exchange.
  mexeu_em(pasta);
  return fechando_se_lancar(anexar_literal(std::move(cmd), bytes));
}

void SessaoImap::Impl::mexeu_em(std::string_view pasta) {
  if (selecionada && imap::mesma_pasta(*selecionada, pasta)) selecionada.reset();
}

Tarefa<Resultado<imap::Troca>> SessaoImap::Impl::trocar(std::string cmd, imap::Pedido p) {
  std::string tag = "A" + std::to_string(++tags);
  // Montada sem temporários: a linha do LOGIN leva a senha, e só ela é apagada depois.
  std::string linha;
  // The 3 is the space plus CRLF. With the exact size reserved the appends don't reallocate, which
  // would leave a copy of the password in freed memory.
  linha.reserve(tag.size() + cmd.size() + 3);
  linha.append(tag).append(" ").append(cmd).append("\r\n");
  ApagarAoSair apaga_linha{p.sensivel ? &linha : nullptr};
  // The command is wiped once copied, and the line once written, without waiting for the answer.
  // apaga_linha covers a write that throws.
  if (p.sensivel) apagar(cmd);
  auto w = co_await escrever(linha);
  if (p.sensivel) apagar(linha);
  if (!w) co_return std::move(w).erro();
  imap::Limites antes = enq.limites();
  // These limits hold for this command and the former ones come back after the answer. If ler_ate
  // throws they stay, but fechando_se_lancar then closes the session.
  enq.limites(p.tetos);
  auto r = co_await ler_ate(tag, p);
  enq.limites(antes);
  co_return r;
}

Tarefa<Resultado<imap::Troca>> SessaoImap::Impl::anexar_literal(std::string cmd, const std::string& bytes) {
  std::string tag = "A" + std::to_string(++tags);
  // A literal is announced by its byte count: 1500 bytes give a line ending in {1500}. The content
  // may go out only after the server's continuation.
  std::string linha = tag + " " + cmd + " {" + std::to_string(bytes.size()) + "}\r\n";
  auto w = co_await escrever(linha);
  if (!w) co_return std::move(w).erro();
  imap::Pedido p;
  imap::Limites antes = enq.limites();
  enq.limites(p.tetos);
  for (;;) {
    auto r = co_await ler();
    if (!r) co_return std::move(r).erro();
    if (r->tipo == imap::Resposta::Tipo::Continuacao) break;
    registrar(*r);
    // The server ended the command before any byte of the message was sent, so even an OK is
    // reported as an error. The exchange is complete and the session stays open.
    if (r->tipo == imap::Resposta::Tipo::Marcada && r->tag == tag) {
      enq.limites(antes);
      std::string txt = r->estado == "OK" ? std::string("o servidor não pediu o literal do APPEND") : r->estado;
      if (!r->codigo.empty()) txt += " [" + r->codigo + "]";
      if (!r->texto.empty()) txt += " " + r->texto;
      co_return erro_imap(FalhaImap::de_texto(std::move(txt)));
    }
  }
  auto w2 = co_await escrever(bytes);
  if (!w2) co_return std::move(w2).erro();
  // The literal is part of the command line, which still needs its own CRLF before the server
  // answers.
  auto w3 = co_await escrever("\r\n");
  if (!w3) co_return std::move(w3).erro();
  auto fim = co_await ler_ate(tag, p);
  enq.limites(antes);
  co_return fim;
}

Tarefa<Resultado<std::uint64_t>> SessaoImap::Impl::selecionar(std::string_view pasta, bool reusar) {
  auto q = imap::citar(pasta);
  if (!q) co_return erro_imap(FalhaImap::de_texto("nome de pasta com CR, LF ou NUL"));
  // registrar keeps existe current while the folder is selected, so the count comes back without
  // any traffic.
  if (reusar && selecionada && imap::mesma_pasta(*selecionada, pasta)) co_return existe;
  // SELECT tira a pasta anterior antes de tentar a nova: falhou, nenhuma fica selecionada.
  selecionada.reset();
  existe = 0;
  auto t = co_await comando("SELECT " + *q);
  if (!t) co_return std::move(t).erro();
  // Recorded only after the server's OK. existe was filled by registrar from the EXISTS that came
  // during the SELECT.
  selecionada = std::string(pasta);
  co_return existe;
}

// ---- servidor e TLS ----

Resultado<std::string> validar_servidor(const std::string& host) {
  auto ruim = [] { return Erro::msg(SERVIDOR_INVALIDO); };
  if (host.empty() || host.size() > 253) return ruim();
  for (unsigned char c : host) {
    // Leaving out ':' also rules out IPv6 addresses and a port glued to the name.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return ruim();
  }
  if (minusculas_ascii(host) == "localhost") return ruim();
  unsigned char b4[4];
  // inet_pton takes the four-part form only. A shortened one such as 10.1 gets through here and is
  // refused by nome_tls for its numeric last label.
  if (inet_pton(AF_INET, host.c_str(), b4) == 1) return ruim();
  return host;
}

Resultado<std::string> nome_tls(const std::string& host) {
  auto ruim = [] { return Erro::msg(SERVIDOR_INVALIDO); };
  std::vector<std::string_view> rotulos;
  std::string_view s = host;
  if (s.empty()) return ruim();
  std::size_t i = 0;
  for (;;) {
    std::size_t p = s.find('.', i);
    rotulos.push_back(s.substr(i, p == std::string_view::npos ? std::string_view::npos : p - i));
    if (p == std::string_view::npos) break;
    i = p + 1;
  }
  for (auto r : rotulos) {
    // "a..b" splits into "a", "" and "b" and fails on the empty label. This must come before the
    // digit test below, which would take an empty label for a number.
    if (r.empty() || r.size() > 63 || r.front() == '-' || r.back() == '-') return ruim();
  }
  // Último rótulo numérico (ou 0x...) faz o texto ser lido como endereço por quem resolve.
  auto u = rotulos.back();
  bool numerico = true;
  for (char c : u)
    if (c < '0' || c > '9') numerico = false;
  if (numerico) return ruim();
  if (u.size() >= 2 && u[0] == '0' && (u[1] == 'x' || u[1] == 'X')) return ruim();
  return host;
}

Resultado<std::shared_ptr<asio::ssl::context>> config_tls() { return contexto_tls_cliente(ambiente()); }

// ---- conexão e entrada ----

namespace {

Tarefa<Vazio> aperto_tls(SessaoImap::Impl& im) {
  boost::system::error_code ec;
  try {
    std::tie(ec) = co_await im.fluxo.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  } catch (...) {
    ec = asio::error::operation_aborted;
  }
  if (ec) {
    bool cancelado = ec == asio::error::operation_aborted;
    im.fechar();
    // Cancelado = prazo estourado (o prazo devolve Rede de qualquer modo).
    if (cancelado) co_return Erro::rede();
    co_return Erro::msg(TLS_FALHOU);
  }
  co_return Vazio{};
}

Tarefa<Vazio> entrar(SessaoImap::Impl& im, std::string usuario, CredencialImap cred) {
  if (cred.tipo == CredencialImap::Tipo::Senha) {
    // Must come before the two citar calls, whose results are used without a check.
    if (tem_controle_proibido(usuario) || tem_controle_proibido(cred.texto.ver()))
      co_return erro_imap(FalhaImap::de_texto("usuário ou senha com CR, LF ou NUL"));
    auto u = imap::citar(usuario);
    auto p = imap::citar(cred.texto.ver());
    std::string cmd;
    // 7 is "LOGIN " plus the space between the strings, so cmd doesn't grow and leave a copy
    // behind. sensivel makes trocar wipe it later.
    cmd.reserve(7 + u->size() + p->size());
    cmd.append("LOGIN ").append(*u).append(" ").append(*p);
    apagar(*p);
    imap::Pedido pd;
    pd.sensivel = true;
    auto t = co_await im.comando(std::move(cmd), std::move(pd));
    if (!t) co_return std::move(t).erro();
    co_return Vazio{};
  }
  if (tem_controle_proibido(usuario, true))
    co_return erro_imap(FalhaImap::de_texto("usuário com CR, LF, NUL ou 0x01"));
  std::string inicial;
  // 20 is "user=" (5), "auth=Bearer " (12) and three 0x01, so the token isn't left behind by a
  // reallocation.
  inicial.reserve(usuario.size() + cred.texto.size() + 20);
  inicial.append("user=").append(usuario).append("\x01" "auth=Bearer ").append(cred.texto.ver()).append("\x01\x01");
  std::string linha = imap::base64(inicial);
  apagar(inicial);
  cred.texto.zerar();
  // linha is captured by reference and stays in this frame until comando returns. ler_ate receives
  // a copy and wipes that one itself.
  auto cont = [&linha](const imap::Resposta& r) -> Resultado<std::string> {
    // O texto da continuação só precisa ser base64 válido; o conteúdo não é usado.
    if (!imap::de_base64(r.texto)) return erro_imap(FalhaImap::de_texto("continuação que não é base64"));
    return linha;
  };
  imap::Pedido pd;
  pd.cont = cont;
  auto t = co_await im.comando("AUTHENTICATE XOAUTH2", std::move(pd));
  apagar(linha);
  if (!t) co_return std::move(t).erro();
  co_return Vazio{};
}

}  // namespace

Tarefa<Resultado<SessaoImap>> conectar_imap(std::string host, std::uint16_t porta, std::string usuario,
                                            CredencialImap segredo) {
  CredencialImap cred = std::move(segredo);
  auto v = validar_servidor(host);
  if (!v) co_return std::move(v).erro();
  auto n = nome_tls(host);
  if (!n) co_return std::move(n).erro();
  const Ambiente& amb = ambiente();
  auto ctx = config_tls();
  if (!ctx) co_return std::move(ctx).erro();
  auto ex = co_await asio::this_coro::executor;
  // Impl sits on the heap, so the references given to the steps below stay valid. Ownership passes
  // to SessaoImap once the login has succeeded.
  auto im = std::make_unique<SessaoImap::Impl>(ex, *ctx);
  {
    auto& sock = im->fluxo.next_layer();
    auto tcp = co_await imap::prazo_fechando<void>(amb.prazos.imap_tcp, *im, conectar_tcp(sock, amb, host, porta));
    if (!tcp) {
      im->fechar();
      co_return Erro::rede();
    }
  }
  // The host name has to be set on the stream before the handshake that uses it.
  auto p = preparar_tls(im->fluxo, host);
  if (!p) {
    im->fechar();
    co_return Erro::msg(SERVIDOR_INVALIDO);
  }
  auto h = co_await imap::prazo_fechando<void>(amb.prazos.imap_tls, *im, aperto_tls(*im));
  if (!h) {
    im->fechar();
    co_return std::move(h).erro();
  }
  auto e = co_await imap::prazo_fechando<void>(amb.prazos.imap_entrada, *im,
                                               entrar(*im, std::move(usuario), std::move(cred)));
  if (!e) {
    im->fechar();
    co_return std::move(e).erro();
  }
  co_return SessaoImap(std::move(im));
}

}  // namespace qv
