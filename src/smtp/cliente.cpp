// Troca SMTP: conexão, TLS (implícito ou STARTTLS), EHLO, AUTH, MAIL/RCPT/DATA e QUIT.
#include <unistd.h>

#include <cstring>
#include <memory>

#include <openssl/crypto.h>

#include "imap/imap.hpp"
#include "lib/ambiente.hpp"
#include "lib/base64.hpp"
#include "lib/tls.hpp"
#include "lib/unicode.hpp"
#include "smtp/smtp.hpp"

namespace qv {

namespace {

namespace ssl = asio::ssl;

// Maior linha de resposta aceita e maior número de linhas numa resposta.
constexpr std::size_t MAX_LINHA = 64 * 1024;
constexpr std::size_t MAX_LINHAS = 1000;
// Pedaço do DATA escrito por vez (cada um com o seu prazo).
constexpr std::size_t PEDACO = 256 * 1024;

// Overwrites the whole capacity, not just the length, since longer earlier contents may remain
// beyond the end. OPENSSL_cleanse is used because a plain memset before clear could be optimised
// away.
void apagar(std::string& s) {
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

Erro falha(std::string t) { return Erro::msg("SMTP: " + std::move(t)); }

// linhas has one entry per reply line, without code and separator. A reply that ler returns
// successfully has at least one.
struct Resposta {
  int codigo = 0;
  std::vector<std::string> linhas;
  std::string resumo() const { return std::to_string(codigo) + (linhas.empty() ? "" : " " + linhas.front()); }
};

// Endereço do envelope entre ângulos; recusa o que mudaria o comando.
Resultado<std::string> caminho(std::string_view e) {
  if (e.empty()) return falha("endereço vazio");
  // A space, line break or angle bracket could end the path early or begin another command. The
  // loop variable is unsigned so that bytes from 0x80 up are not negative and pass.
  for (unsigned char c : e)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>') return falha("endereço com caractere proibido");
  return "<" + std::string(e) + ">";
}

// Copia de m a partir de pos até 'max' bytes de saída, dobrando "." no começo de linha.
void pontos_em(std::string_view m, std::size_t& pos, bool& inicio, std::string& saida, std::size_t max) {
  // The limit is tested between lines, so the output may exceed max by up to one line and its
  // added dot. pos and inicio belong to the caller and carry the state from one call to the next.
  while (pos < m.size() && saida.size() < max) {
    // DATA ends at a line holding a lone dot, and the receiver strips one leading dot from other
    // lines. A line .b is therefore sent as ..b and arrives as .b.
    if (inicio && m[pos] == '.') saida += '.';
    const void* nl = std::memchr(m.data() + pos, '\n', m.size() - pos);
    // One past the LF, or the end of the message when the last line has none.
    std::size_t fim = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - m.data()) + 1 : m.size();
    saida.append(m.data() + pos, fim - pos);
    inicio = nl != nullptr;
    pos = fim;
  }
}

// DATA is closed by CRLF, dot, CRLF. A message ending in CRLF already supplies the first pair; any
// other, the empty one included, gets it added here.
std::string final_dados(std::string_view m) {
  return (m.empty() || m.size() < 2 || m.substr(m.size() - 2) != "\r\n") ? "\r\n.\r\n" : ".\r\n";
}

// One connection, in the clear until aperto_tls succeeds and encrypted from then on. Its network
// steps run through passo, which gives each a deadline, while the _direto methods do the actual
// I/O. It must be owned by a shared_ptr, because passo calls shared_from_this. Bytes received
// beyond the end of a reply wait in buf_ for the next ler.
class Conexao : public std::enable_shared_from_this<Conexao> {
 public:
  Conexao(asio::any_io_executor ex, std::shared_ptr<ssl::context> ctx, std::chrono::milliseconds prazo)
      : ctx_(std::move(ctx)), fluxo_(ex, *ctx_), prazo_(prazo) {}

  // Error codes are ignored, so it may run on a socket that never connected or is already closed:
  // a deadline can call it before enviar_smtp does.
  void fechar() {
    boost::system::error_code ec;
    fluxo_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    fluxo_.lowest_layer().close(ec);
  }

  Tarefa<Vazio> tcp(const std::string& host, std::uint16_t porta) {
    co_return co_await passo<void>(tcp_direto(host, porta), "conexão");
  }

  Tarefa<Vazio> aperto_tls(const std::string& host) {
    if (!preparar_tls(fluxo_, host)) co_return falha("nome do servidor não serve ao TLS");
    // Nada lido antes do aperto vale depois dele.
    buf_.clear();
    auto r = co_await passo<void>(aperto_direto(), "TLS");
    // From here on reading and writing go through the TLS stream; a failed handshake leaves the
    // flag false.
    if (r) tls_ = true;
    co_return r;
  }

  // b is a view kept across suspensions, so its buffer must live until the co_await finishes.
  Tarefa<Vazio> escrever(std::string_view b) { co_return co_await passo<void>(escrever_direto(b), "escrita"); }

  Tarefa<Resultado<Resposta>> ler() { co_return co_await passo<Resposta>(ler_direto(), "resposta"); }

  // Linha (sem CRLF) e a resposta a ela.
  Tarefa<Resultado<Resposta>> comando(std::string linha, bool sensivel = false) {
    // Cópia com a capacidade certa: nenhuma realocação deixa o segredo num bloco solto.
    std::string l;
    l.reserve(linha.size() + 2);
    l.append(linha).append("\r\n");
    // linha is wiped as soon as it is copied, and l right after the write, before the result is
    // examined, so a failed write is covered too.
    if (sensivel) apagar(linha);
    auto w = co_await escrever(l);
    if (sensivel) apagar(l);
    if (!w) co_return std::move(w).erro();
    co_return co_await ler();
  }

 private:
  // Prazo de um passo (o com_prazo comum): vencido, fecha o socket, e o que estiver pendente
  // termina na hora. As falhas dos passos são Msg; Rede aqui é só o prazo.
  template <class T>
  Tarefa<Resultado<T>> passo(Tarefa<Resultado<T>> op, const char* nome) {
    // The closure holds a shared_ptr, so the connection still exists if the deadline fires.
    std::function<void()> fechar_ao_estourar = [self = shared_from_this()] { self->fechar(); };
    auto r = co_await com_prazo<T>(prazo_, std::move(op), std::move(fechar_ao_estourar));
    if (!r && r.erro().e(Erro::Tipo::Rede)) co_return falha(std::string("prazo: ") + nome);
    co_return r;
  }

  Tarefa<Vazio> tcp_direto(const std::string& host, std::uint16_t porta) {
    auto r = co_await conectar_tcp(fluxo_.next_layer(), ambiente(), host, porta);
    if (!r) co_return falha("sem conexão");
    co_return Vazio{};
  }

  Tarefa<Vazio> aperto_direto() {
    boost::system::error_code ec;
    // as_tuple delivers the error code as a value, so a refused handshake becomes an Erro instead
    // of an exception.
    std::tie(ec) = co_await fluxo_.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return falha("TLS recusado: " + ec.message());
    co_return Vazio{};
  }

  Tarefa<Vazio> escrever_direto(std::string_view b) {
    boost::system::error_code ec;
    if (tls_)
      std::tie(ec, std::ignore) =
          co_await asio::async_write(fluxo_, asio::buffer(b.data(), b.size()), asio::as_tuple(asio::use_awaitable));
    else
      std::tie(ec, std::ignore) = co_await asio::async_write(fluxo_.next_layer(), asio::buffer(b.data(), b.size()),
                                                             asio::as_tuple(asio::use_awaitable));
    // async_write completes only when all of b has gone out or an error occurred, so the byte
    // count can be ignored.
    if (ec) co_return falha("escrita falhou");
    co_return Vazio{};
  }

  Tarefa<Resultado<Resposta>> ler_direto() {
    Resposta r;
    auto v = co_await ler_sem_prazo(r);
    if (!v) co_return std::move(v).erro();
    co_return r;
  }

  Tarefa<Vazio> ler_sem_prazo(Resposta& r) {
    // Start of the line not yet parsed. Consumed bytes are erased only when more data is needed or
    // the reply ends, not after each line.
    std::size_t inicio = 0;
    for (;;) {
      auto fim = buf_.find('\n', inicio);
      if (fim == std::string::npos) {
        // Stops a line that never ends: with more than 64 KiB pending and no LF, nothing further
        // is read.
        if (buf_.size() - inicio > MAX_LINHA) co_return falha("linha de resposta longa demais");
        buf_.erase(0, inicio);
        inicio = 0;
        char tmp[16 * 1024];
        boost::system::error_code ec;
        std::size_t n = 0;
        if (tls_)
          std::tie(ec, n) = co_await fluxo_.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
        else
          std::tie(ec, n) =
              co_await fluxo_.next_layer().async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
        // The peer closing the connection also arrives as an error code, so a reply cut in half
        // fails here.
        if (ec) co_return falha("conexão perdida");
        buf_.append(tmp, n);
        continue;
      }
      std::string_view l(buf_.data() + inicio, fim - inicio);
      inicio = fim + 1;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      bool digitos = l.size() >= 3 && l[0] >= '2' && l[0] <= '5' && l[1] >= '0' && l[1] <= '9' && l[2] >= '0' &&
                     l[2] <= '9';
      // After the three digits only the end of the line, a space or a hyphen may follow; this also
      // rejects codes outside 200 to 599.
      if (!digitos || (l.size() > 3 && l[3] != ' ' && l[3] != '-')) co_return falha("resposta malformada");
      int c = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
      // Lines of one reply must repeat its code: 250- followed by 550 is malformed.
      if (!r.linhas.empty() && c != r.codigo) co_return falha("resposta malformada");
      r.codigo = c;
      // A line with no text still adds an empty entry, so linhas matches the number of lines and
      // ehlo can skip the first.
      r.linhas.emplace_back(l.size() > 4 ? l.substr(4) : std::string_view());
      // A space or a bare code marks the last line, a hyphen announces more: 250-SIZE continues,
      // 250 HELP ends the reply. Whatever follows stays in buf_.
      if (l.size() == 3 || l[3] == ' ') {
        buf_.erase(0, inicio);
        co_return Vazio{};
      }
      if (r.linhas.size() > MAX_LINHAS) co_return falha("resposta longa demais");
    }
  }

  std::shared_ptr<ssl::context> ctx_;
  FluxoTls fluxo_;
  std::chrono::milliseconds prazo_;
  bool tls_ = false;
  std::string buf_;
};

// Both bounds are inclusive. A transport error passes through unchanged; a code outside the range
// becomes an error naming the step and quoting the first reply line.
Vazio esperar(const Resultado<Resposta>& r, int minimo, int maximo, const char* passo) {
  if (!r) return r.erro();
  if (r->codigo < minimo || r->codigo > maximo) return falha(std::string(passo) + " recusado: " + r->resumo());
  return {};
}

Tarefa<Resultado<std::vector<std::string>>> ehlo(Conexao& c, const std::string& nome) {
  auto r = co_await c.comando("EHLO " + nome);
  if (auto v = esperar(r, 250, 250, "EHLO"); !v) co_return std::move(v).erro();
  // The first line is the server's greeting, not a capability. A successful reply has at least one
  // line, so begin() + 1 is valid.
  std::vector<std::string> linhas(r->linhas.begin() + 1, r->linhas.end());
  co_return linhas;
}

// The keyword must stand alone or be followed by a space, in any ASCII case: size 1000 matches
// SIZE, STARTTLSX does not match STARTTLS.
bool oferece(const std::vector<std::string>& linhas, std::string_view palavra) {
  for (const auto& l : linhas) {
    std::string u = minusculas_ascii(l);
    std::string p = minusculas_ascii(palavra);
    if (u == p || u.rfind(p + " ", 0) == 0) return true;
  }
  return false;
}

// Any mechanism other than PLAIN and LOGIN is handled as XOAUTH2, so the caller must rule out the
// empty name first, as trocar does.
Tarefa<Vazio> autenticar(Conexao& c, const std::string& mecanismo, const std::string& usuario,
                         const SegredoLogin& segredo) {
  // A view into segredo, which must not be wiped until this coroutine is done.
  std::string_view s = segredo.texto.ver();
  if (mecanismo == "PLAIN") {
    // NUL separates the fields of PLAIN, so one inside a value would shift the border between user
    // and password.
    if (usuario.find('\0') != std::string::npos || s.find('\0') != std::string_view::npos)
      co_return falha("usuário ou senha com NUL");
    std::string bruto;
    // Exact size, so no reallocation leaves a copy of the password behind: user ana and a 5-byte
    // password need 3 + 5 + 2 = 10 bytes.
    bruto.reserve(usuario.size() + s.size() + 2);
    bruto.append(1, '\0').append(usuario).append(1, '\0').append(s);
    std::string linha = "AUTH PLAIN ";
    // Base64 turns 3 bytes into 4 and rounds up, which the 8 spare bytes cover: 10 bytes give 16
    // characters, while 10 * 4 / 3 is only 13.
    linha.reserve(linha.size() + bruto.size() * 4 / 3 + 8);
    std::string b = para_base64(bruto);
    linha += b;
    apagar(bruto);
    apagar(b);
    auto r = co_await c.comando(std::move(linha), true);
    co_return esperar(r, 235, 235, "AUTH PLAIN");
  }
  if (mecanismo == "LOGIN") {
    // The server prompts twice with 334, first for the user, then for the password. The text of
    // the prompts is not examined.
    auto r = co_await c.comando("AUTH LOGIN");
    if (auto v = esperar(r, 334, 334, "AUTH LOGIN"); !v) co_return v;
    std::string u = para_base64(usuario);
    r = co_await c.comando(std::move(u), true);
    if (auto v = esperar(r, 334, 334, "AUTH LOGIN (usuário)"); !v) co_return v;
    std::string b = para_base64(s);
    r = co_await c.comando(std::move(b), true);
    apagar(b);
    co_return esperar(r, 235, 235, "AUTH LOGIN (senha)");
  }
  // XOAUTH2
  if (usuario.find('\x01') != std::string::npos || s.find('\x01') != std::string_view::npos)
    co_return falha("usuário ou token com 0x01");
  std::string bruto;
  // The fixed parts take 5 + 1 + 12 + 2 = 20 bytes, so 24 avoids a reallocation that would leave
  // the token in a released block.
  bruto.reserve(usuario.size() + s.size() + 24);
  // The literal is split after \x01 because a hex escape would otherwise take the a of auth as one
  // more digit.
  bruto.append("user=").append(usuario).append("\x01" "auth=Bearer ").append(s).append("\x01\x01");
  std::string b = para_base64(bruto);
  apagar(bruto);
  std::string linha;
  linha.reserve(b.size() + 16);
  linha.append("AUTH XOAUTH2 ").append(b);
  apagar(b);
  auto r = co_await c.comando(std::move(linha), true);
  if (r && r->codigo == 334) {
    // Recusa com desafio de erro (JSON em base64): resposta vazia e o servidor fecha com 5xx.
    auto fim = co_await c.comando("");
    (void)fim;
    // The error quotes the 334 reply; the outcome of the empty answer is discarded.
    co_return falha("AUTH XOAUTH2 recusado: " + r->resumo());
  }
  co_return esperar(r, 235, 235, "AUTH XOAUTH2");
}

// Runs the whole dialogue in order; early returns leave the closing to enviar_smtp. The other
// arguments are taken by value and live in the coroutine frame, but mensagem is a reference the
// caller must keep alive.
Tarefa<Vazio> trocar(std::shared_ptr<Conexao> cx, ConfigSmtp cfg, Envelope env, const std::string& mensagem) {
  Conexao& c = *cx;
  // On port 465 TLS comes before the greeting. On any other port STARTTLS is mandatory, and
  // without it the exchange stops before any credential is sent.
  const bool implicito = cfg.porta == 465;
  if (auto r = co_await c.tcp(cfg.host, cfg.porta); !r) co_return r;
  if (implicito)
    if (auto r = co_await c.aperto_tls(cfg.host); !r) co_return r;
  auto saudacao = co_await c.ler();
  if (auto v = esperar(saudacao, 220, 220, "saudação"); !v) co_return v;
  std::string nome = cfg.saudacao.empty() ? nome_saudacao("") : cfg.saudacao;
  auto caps = co_await ehlo(c, nome);
  if (!caps) co_return std::move(caps).erro();
  if (!implicito) {
    if (!oferece(*caps, "STARTTLS")) co_return falha("servidor sem STARTTLS");
    auto r = co_await c.comando("STARTTLS");
    if (auto v = esperar(r, 220, 220, "STARTTLS"); !v) co_return v;
    if (auto t = co_await c.aperto_tls(cfg.host); !t) co_return t;
    // What was announced before TLS is thrown away and asked again, since it arrived unencrypted
    // and many servers offer AUTH only afterwards.
    caps = co_await ehlo(c, nome);
    if (!caps) co_return std::move(caps).erro();
  }
  auto mecanismo = escolher_mecanismo(mecanismos_auth(*caps), cfg.segredo.tipo);
  if (mecanismo.empty()) co_return falha("nenhum mecanismo AUTH que sirva");
  if (auto a = co_await autenticar(c, mecanismo, cfg.usuario, cfg.segredo); !a) co_return a;
  // Only after the login, because autenticar reads the secret through a view; nothing below needs
  // it.
  cfg.segredo.texto.zerar();

  auto de = caminho(env.remetente);
  if (!de) co_return std::move(de).erro();
  auto m = co_await c.comando("MAIL FROM:" + *de);
  if (auto v = esperar(m, 250, 250, "MAIL"); !v) co_return v;
  if (env.destinatarios.empty()) co_return falha("sem destinatários");
  // One refused recipient ends the exchange before DATA, so the message never goes to just part of
  // the list. 251 means the server will forward it and counts as accepted.
  for (const auto& d : env.destinatarios) {
    auto p = caminho(d);
    if (!p) co_return std::move(p).erro();
    auto r = co_await c.comando("RCPT TO:" + *p);
    if (auto v = esperar(r, 250, 251, "RCPT"); !v) co_return v;
  }
  auto d = co_await c.comando("DATA");
  if (auto v = esperar(d, 354, 354, "DATA"); !v) co_return v;
  std::string pedaco;
  // The extra 8 KiB absorb the line by which pontos_em may pass the limit; a longer line only
  // causes a reallocation.
  pedaco.reserve(PEDACO + 8 * 1024);
  std::size_t pos = 0;
  // The message begins at a line start, so a dot as its very first byte is doubled too.
  bool inicio = true;
  while (pos < mensagem.size()) {
    pedaco.clear();
    pontos_em(mensagem, pos, inicio, pedaco, PEDACO);
    if (auto w = co_await c.escrever(pedaco); !w) co_return w;
  }
  if (auto w = co_await c.escrever(final_dados(mensagem)); !w) co_return w;
  // The 354 only invited the data; this reply decides whether the message was accepted.
  auto fim = co_await c.ler();
  if (auto v = esperar(fim, 250, 250, "mensagem"); !v) co_return v;
  // A mensagem foi aceita: o QUIT é cortesia, seu resultado não conta.
  auto q = co_await c.comando("QUIT");
  (void)q;
  co_return Vazio{};
}

}  // namespace

std::string nome_saudacao(std::string_view maquina) {
  std::string m(maquina);
  if (m.empty()) {
    // The array is zeroed and its last byte withheld from gethostname, so even a truncated name is
    // terminated.
    char b[256] = {};
    if (gethostname(b, sizeof b - 1) == 0) m = b;
  }
  // 253 is the longest textual DNS name.
  bool ok = !m.empty() && m.size() <= 253 && m.front() != '-' && m.front() != '.';
  for (unsigned char c : m)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      ok = false;
  // SMTP accepts an address literal in EHLO where no usable name exists. A name such as meu_pc
  // falls back to it because of the underscore.
  return ok ? m : "[127.0.0.1]";
}

std::vector<std::string> mecanismos_auth(const std::vector<std::string>& linhas) {
  std::vector<std::string> r;
  for (const auto& l : linhas) {
    std::string u = l;
    for (char& ch : u)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    // Accepts both AUTH PLAIN LOGIN and AUTH=PLAIN; in either form the names begin at index 5. The
    // length test keeps u[4] within the string.
    if (u.rfind("AUTH", 0) != 0 || u.size() < 5 || (u[4] != ' ' && u[4] != '=')) continue;
    std::size_t i = 5;
    while (i < u.size()) {
      while (i < u.size() && u[i] == ' ') ++i;
      std::size_t f = u.find(' ', i);
      if (f == std::string::npos) f = u.size();
      if (f > i) r.push_back(u.substr(i, f - i));
      i = f;
    }
  }
  // Names are in uppercase, which the exact comparison in escolher_mecanismo needs. Duplicates are
  // kept.
  return r;
}

// A token is used only with XOAUTH2 and never falls back to a password mechanism. For the other
// types PLAIN is preferred to LOGIN; an empty result means nothing fits.
std::string escolher_mecanismo(const std::vector<std::string>& oferecidos, SegredoLogin::Tipo tipo) {
  auto tem = [&](std::string_view m) {
    for (const auto& o : oferecidos)
      if (o == m) return true;
    return false;
  };
  if (tipo == SegredoLogin::Tipo::Token) return tem("XOAUTH2") ? "XOAUTH2" : "";
  if (tem("PLAIN")) return "PLAIN";
  if (tem("LOGIN")) return "LOGIN";
  return "";
}

// Encodes a whole message in one piece with the same helpers trocar uses, npos meaning no limit.
// The text .a becomes ..a followed by CRLF, dot, CRLF.
std::string com_pontos(std::string_view m) {
  std::string r;
  std::size_t pos = 0;
  bool inicio = true;
  pontos_em(m, pos, inicio, r, std::string::npos);
  r += final_dados(m);
  return r;
}

// The argument is ignored on purpose of the signature alone: whatever failed, the result is the
// same fixed text, without the server's reply.
Erro erro_envio_smtp(const Erro&) { return Erro::msg("O servidor de envio recusou a mensagem."); }

// The host is checked before any socket is opened. mensagem is held by reference until the
// coroutine ends.
Tarefa<Vazio> enviar_smtp(ConfigSmtp cfg, Envelope envelope, const std::string& mensagem) {
  if (auto v = validar_servidor(cfg.host); !v) co_return falha("servidor inválido");
  if (auto n = nome_tls(cfg.host); !n) co_return falha("nome do servidor não serve ao TLS");
  auto ctx = contexto_tls_cliente(ambiente());
  if (!ctx) co_return falha("sem configuração TLS");
  auto ex = co_await asio::this_coro::executor;
  auto cx = std::make_shared<Conexao>(ex, *ctx, cfg.prazo);
  // Starts as an error, so an exception swallowed below is reported as a failed send.
  Vazio r = falha("troca interrompida");
  try {
    r = co_await trocar(cx, std::move(cfg), std::move(envelope), mensagem);
  } catch (...) {
  }
  // Reached after success, error and exception alike, so the socket does not stay open in any of
  // these cases.
  cx->fechar();
  co_return r;
}

}  // namespace qv
