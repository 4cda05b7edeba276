/*
 * Changes an account's name and reads, sends or removes its profile picture. Commands look the
 * account up by id and, for provider accounts, open the JMAP session whose user and password also
 * authenticate the picture requests. IMAP accounts get a local name only and no picture. The state
 * is held by shared_ptr, so it outlives the suspensions. Failures come back as errors, while null
 * means done or, when reading, nothing to show.
 */
#include "comandos/perfil_cmds.hpp"

#include "jmap/jmap.hpp"
#include "lib/base64.hpp"
#include "lib/http.hpp"
#include "lib/unicode.hpp"

namespace qv {

namespace {

using nlohmann::json;

constexpr std::size_t FOTO_MAXIMA = 2'097'152;
constexpr std::size_t ENVIO_MAXIMO = 8'388'608;

bool controle(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Resposta de um POST do endpoint de fotos: 4xx/5xx falham, o resto vale.
Vazio status_de_foto(std::uint16_t st) {
  if (st >= 400 && st <= 599) return erro_http(st);
  return {};
}

PedidoHttp pedido_foto(const SessaoJmap& s, std::string metodo, const char* acao) {
  PedidoHttp p;
  p.metodo = std::move(metodo);
  p.url = ambiente().origem_webmail + "/app.php?acao=" + acao;
  p.basica = std::make_pair(s.usuario, s.senha);
  return p;
}

// Tipo da foto: o primeiro Content-Type como veio; ausente ou com bytes fora do ASCII visível
// (e tab), image/webp.
std::string tipo_da_foto(const RespostaHttp& r) {
  auto v = r.cabecalho("content-type");
  if (!v) return "image/webp";
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return "image/webp";
  return *v;
}

}  // namespace

// Control characters are dropped without counting towards the 120, and the source bytes of each
// scalar are copied together, so a multi-byte letter is not split. "Zé", a BEL and " B" become "Zé
// B": 4 scalars in 5 bytes.
std::string nome_para_guardar(std::string_view nome) {
  std::string_view aparado = aparar(nome);
  std::string r;
  std::size_t n = 0;
  for (std::size_t i = 0; i < aparado.size() && n < 120;) {
    std::size_t ini = i;
    char32_t c = proximo_escalar(aparado, i);
    if (controle(c)) continue;
    r.append(aparado.substr(ini, i - ini));
    ++n;
  }
  return r;
}

Tarefa<Resultado<json>> cmd_definir_nome(std::shared_ptr<Estado> e, std::string id, std::string nome) {
  auto c = conta_por_id(*e, id);
  if (!c) co_return std::move(c).erro();
  std::string guardado = nome_para_guardar(nome);
  // Tested after the filtering, so a name of nothing but spaces or controls stops here, before the
  // server is contacted.
  if (guardado.empty()) co_return Erro::msg("Digite um nome.");
  if (c->tipo == TipoConta::Quorvel) {
    auto s = co_await sessao_jmap(*e, *c);
    if (!s) co_return std::move(s).erro();
    // The server goes first: if it refuses the name, the local config stays untouched.
    auto r = co_await definir_nome_jmap(*s, guardado);
    if (!r) co_return std::move(r).erro();
  }
  // Locked only after the network calls, so no co_await runs with the config held; the guard lasts
  // until the save is over.
  auto trava = e->config.travar();
  Config& cfg = e->config.sem_trava();
  for (auto& x : cfg.contas) {
    if (x.id != id) continue;
    x.nome = guardado;
    auto g = salvar_config(cfg, e->caminho_config);
    if (!g) co_return std::move(g).erro();
    break;
  }
  co_return json(nullptr);
}

Tarefa<Resultado<json>> cmd_foto(std::shared_ptr<Estado> e, std::string id) {
  auto c = conta_por_id(*e, id);
  if (!c) co_return std::move(c).erro();
  if (c->tipo == TipoConta::Imap) co_return json(nullptr);
  auto s = co_await sessao_jmap(*e, *c);
  if (!s) co_return std::move(s).erro();
  auto p = pedido_foto(*s, "GET", "foto");
  // Nunca o corpo inteiro: no máximo 2 MiB + 1 byte.
  p.corpo_maximo = FOTO_MAXIMA;
  auto r = co_await cliente_http()->enviar(std::move(p));
  if (!r) co_return Erro::rede();
  // Has to precede status_de_foto, which would turn this 404 into an error instead of "no
  // picture".
  if (r->status == 404) co_return json(nullptr);
  if (auto st = status_de_foto(r->status); !st) co_return std::move(st).erro();
  // Sem seguir redirecionamentos, o corpo de um 3xx não é a imagem.
  if (r->status >= 300 && r->status <= 399) co_return json(nullptr);
  std::string tipo = tipo_da_foto(*r);
  // The whole header text is compared, so "image/jpeg; x=1" also gives null, while a missing
  // header passes as image/webp.
  if (tipo != "image/webp" && tipo != "image/jpeg") co_return json(nullptr);
  if (r->corpo_cortado || r->corpo.size() > FOTO_MAXIMA) co_return json(nullptr);
  co_return json("data:" + tipo + ";base64," + para_base64(r->corpo));
}

Tarefa<Resultado<json>> cmd_foto_salvar(std::shared_ptr<Estado> e, std::string id, std::optional<std::string> b64) {
  auto c = conta_por_id(*e, id);
  if (!c) co_return std::move(c).erro();
  if (c->tipo == TipoConta::Imap) co_return Erro::msg("Foto de perfil só nas caixas do Quorvel Mail.");
  // A sessão vem antes de medir a imagem.
  auto s = co_await sessao_jmap(*e, *c);
  if (!s) co_return std::move(s).erro();
  PedidoHttp p;
  if (!b64) {
    p = pedido_foto(*s, "POST", "foto-remover");
  } else {
    auto bytes = de_base64_estrito(*b64);
    if (!bytes) co_return Erro::msg("Imagem inválida.");
    // Measured on the decoded bytes: exactly 8,388,608 still passes, which is 11,184,812
    // characters of base64.
    if (bytes->size() > ENVIO_MAXIMO) co_return Erro::msg("A imagem passou de 8 MB.");
    p = pedido_foto(*s, "POST", "foto-salvar");
    p.cabecalhos = {{"Content-Type", "image/jpeg"}};
    p.corpo = std::move(*bytes);
  }
  // Só o status conta: do corpo basta um pouco.
  p.corpo_maximo = 64u << 10;
  auto r = co_await cliente_http()->enviar(std::move(p));
  if (!r) co_return Erro::rede();
  if (auto st = status_de_foto(r->status); !st) co_return std::move(st).erro();
  co_return json(nullptr);
}

}  // namespace qv
