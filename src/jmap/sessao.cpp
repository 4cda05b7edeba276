/*
 * Discovers a JMAP session with a GET on the configured server, then posts batches of method calls
 * to it with the same basic credentials. URLs announced by the server go through resolver_url and
 * then the same-host check, and chamar_jmap repeats that check on the API address before it sends
 * the credentials there. The reply becomes a list of named responses, from which resposta_jmap
 * picks one by name and call id; verificar_recusas then looks inside the arguments for objects the
 * server refused. Failures travel as Erro values.
 */
#include <algorithm>
#include <utility>

#include <curl/curl.h>

#include "lib/url_curl.hpp"

#include "jmap/interno.hpp"
#include "jmap/jmap.hpp"
#include "lib/ambiente.hpp"
#include "lib/unicode.hpp"

namespace qv {

using nlohmann::json;

const std::vector<std::string> USO_JMAP = {"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail",
                                           "urn:ietf:params:jmap:submission"};
const std::vector<std::string> USO_SENHA_APP = {"urn:ietf:params:jmap:core", "urn:stalwart:jmap"};

Erro erro_resposta_jmap() { return Erro::msg("O servidor de e-mail respondeu de forma inesperada."); }

namespace {


// Um só analisador (o do curl) para verificar e para buscar. O que o WHATWG leria de outro
// jeito (barra invertida, espaço, controle, não ASCII) é recusado antes: a verificação só
// fica mais estrita.
bool caracteres_aceitos(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '\\') return false;
  return true;
}

// On success u holds the parsed URL, ready for parte() or for resolving a relative URL against it.
// With flags 0 curl neither guesses a missing scheme nor accepts one it does not support, so
// "exemplo/x" fails on a fresh handle.
bool analisar(std::string_view url, UrlCurl& u) {
  if (!u.h || url.empty() || !caracteres_aceitos(url)) return false;
  // curl wants a NUL-terminated string, which a string_view does not promise.
  std::string s(url);
  return curl_url_set(u.h, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK;
}

// Lowercased because host names compare without regard to case; url_do_servidor lowercases its
// side too. Empty when the configured address cannot be parsed, and then every URL is refused.
std::optional<std::string> host_de_referencia() {
  UrlCurl u;
  if (!analisar(ambiente().servidor_jmap, u)) return std::nullopt;
  auto h = u.parte(CURLUPART_HOST);
  if (!h) return std::nullopt;
  return minusculas_ascii(*h);
}

// Used for the host check alone: the download, upload and event templates stored in the session
// keep their braces.
std::string sem_chaves(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '{' || c == '}'; }), s.end());
  return s;
}

std::string texto_ou_vazio(const json& o, const char* k) {
  auto it = o.find(k);
  if (it != o.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// Tem esquema (RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"): absoluta.
bool tem_esquema(std::string_view url) {
  // The colon must end a well-formed scheme: "/a:b" is relative because it starts with a slash,
  // and "a/b:c" because of the slash before the colon. "host:8080/x" counts as absolute.
  auto dp = url.find(':');
  if (dp == std::string_view::npos || dp == 0) return false;
  auto letra = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letra(url[0])) return false;
  for (std::size_t i = 1; i < dp; ++i) {
    char c = url[i];
    if (!letra(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// URL da sessão: absoluta fica como veio; relativa é resolvida contra o endereço da sessão
// (chaves dos modelos mantidas). Vazia, ou que não se resolve, fica vazia e falha adiante.
std::string resolver_url(std::string rel, const std::string& base) {
  if (rel.empty() || tem_esquema(rel)) return rel;
  UrlCurl u;
  if (!caracteres_aceitos(rel) || !analisar(base, u)) return {};
  if (curl_url_set(u.h, CURLUPART_URL, rel.c_str(), 0) != CURLUE_OK) return {};
  return u.parte(CURLUPART_URL).value_or(std::string());
}

}  // namespace

// Accepts a URL only if it is https and its host equals the configured one. It returns the text
// read back from the parsed handle, not the input, so a caller that requests the returned value
// uses what was checked.
std::optional<std::string> url_do_servidor(std::string_view url) {
  UrlCurl u;
  if (!analisar(url, u)) return std::nullopt;
  auto esquema = u.parte(CURLUPART_SCHEME);
  if (!esquema || minusculas_ascii(*esquema) != "https") return std::nullopt;
  auto host = u.parte(CURLUPART_HOST);
  auto ref = host_de_referencia();
  if (!host || !ref || minusculas_ascii(*host) != *ref) return std::nullopt;
  return u.parte(CURLUPART_URL);
}

bool mesmo_servidor(std::string_view url) { return url_do_servidor(url).has_value(); }

namespace jmap_interno {

Erro erro_endereco_inesperado() { return Erro::msg("O servidor de e-mail respondeu com um endereço inesperado."); }

// Compact output. The replace handler turns invalid UTF-8 into U+FFFD; the default handler would
// throw in the middle of a request.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::shared_ptr<ClienteHttp> cliente_de(const SessaoJmap& s) { return s.cliente ? s.cliente : cliente_http(); }

}  // namespace jmap_interno

using namespace jmap_interno;

Tarefa<Resultado<SessaoJmap>> descobrir_sessao_jmap(std::string usuario, TextoSecreto senha) {
  PedidoHttp p;
  p.metodo = "GET";
  p.url = ambiente().servidor_jmap + "/jmap/session";
  p.basica = std::make_pair(usuario, senha);
  p.corpo_maximo = SESSAO_MAXIMA;
  auto cliente = cliente_http();
  auto r = co_await cliente->enviar(std::move(p));
  if (!r.ok()) co_return Erro::rede();
  const auto st = r->status;
  // Tested before the general range check, which would otherwise turn 402 into the generic HTTP
  // error.
  if (st == 402)
    co_return Erro::msg(
        "Esta conta usa verificação em duas etapas pelo administrador. Fale com o suporte da Quorvel.");
  if (st < 200 || st > 299) co_return erro_http(st);
  if (r->corpo_cortado) co_return Erro::rede();
  // With exceptions off, bad JSON comes back as a discarded value, tested on the next line.
  json corpo = json::parse(r->corpo, nullptr, false);
  if (corpo.is_discarded()) co_return Erro::rede();

  std::string id_conta;
  {
    const json* conta = nullptr;
    if (corpo.is_object()) {
      auto pa = corpo.find("primaryAccounts");
      if (pa != corpo.end() && pa->is_object()) {
        auto m = pa->find("urn:ietf:params:jmap:mail");
        if (m != pa->end() && m->is_string()) conta = &*m;
      }
    }
    // Covers a body that is not an object, a missing primaryAccounts and a mail entry that is not
    // a string.
    if (!conta) co_return Erro::msg("Esta conta não tem caixa de e-mail.");
    id_conta = conta->get<std::string>();
  }
  const std::string endereco = ambiente().servidor_jmap + "/jmap/session";
  std::string api = resolver_url(texto_ou_vazio(corpo, "apiUrl"), endereco);
  std::string down = resolver_url(texto_ou_vazio(corpo, "downloadUrl"), endereco);
  std::string up = resolver_url(texto_ou_vazio(corpo, "uploadUrl"), endereco);
  std::string eventos = resolver_url(texto_ou_vazio(corpo, "eventSourceUrl"), endereco);
  // These three are mandatory. A missing field became an empty string, which fails the check just
  // as a foreign host does, so no session is returned.
  if (!mesmo_servidor(api) || !mesmo_servidor(sem_chaves(down)) || !mesmo_servidor(sem_chaves(up)))
    co_return erro_endereco_inesperado();
  // The event URL is optional: a bad or missing one is blanked and the session still succeeds.
  if (!mesmo_servidor(sem_chaves(eventos))) eventos.clear();

  SessaoJmap s;
  // Keeps the capability names and drops their settings.
  if (auto c = corpo.find("capabilities"); c != corpo.end() && c->is_object())
    for (const auto& [k, v] : c->items()) s.capacidades.push_back(k);
  s.usuario = std::move(usuario);
  s.senha = std::move(senha);
  s.id_conta = std::move(id_conta);
  s.api_url = std::move(api);
  s.download_url = std::move(down);
  s.upload_url = std::move(up);
  s.event_source_url = std::move(eventos);
  s.cliente = std::move(cliente);
  co_return s;
}

// s is a reference and is not copied into the coroutine frame, so the caller must keep it alive
// until the call finishes.
Tarefa<Resultado<RespostasJmap>> chamar_jmap(const SessaoJmap& s, json chamadas, std::vector<std::string> uso) {
  auto url = url_do_servidor(s.api_url);
  if (!url) co_return erro_endereco_inesperado();
  // Must run before chamadas is moved into the body: a moved-from json is null, and the ceiling
  // would fall to the base value whatever the calls ask for.
  const std::size_t teto = teto_resposta_jmap(chamadas);
  json corpo = json::object();
  corpo["using"] = std::move(uso);
  corpo["methodCalls"] = std::move(chamadas);
  PedidoHttp p;
  p.metodo = "POST";
  p.url = std::move(*url);
  p.cabecalhos = {{"Content-Type", "application/json"}};
  p.corpo = dump(corpo);
  p.basica = std::make_pair(s.usuario, s.senha);
  p.corpo_maximo = teto;
  auto r = co_await cliente_de(s)->enviar(std::move(p));
  if (!r.ok()) co_return Erro::rede();
  if (r->status < 200 || r->status > 299) co_return erro_http(r->status);
  if (r->corpo_cortado) co_return Erro::rede();
  json b = json::parse(r->corpo, nullptr, false);
  if (b.is_discarded()) co_return Erro::rede();

  RespostasJmap respostas;
  // A reply without a methodResponses array gives an empty list, not an error; the failure shows
  // up when resposta_jmap finds nothing.
  if (!b.is_object()) co_return respostas;
  auto lista = b.find("methodResponses");
  if (lista == b.end() || !lista->is_array()) co_return respostas;
  for (const auto& resp : *lista) {
    // Each entry should be [name, arguments, call id]. Missing or mistyped parts leave the field
    // at its default, and the entry is still added.
    RespostaJmap r;
    if (resp.is_array()) {
      if (!resp.empty() && resp[0].is_string()) r.nome = resp[0].get<std::string>();
      if (resp.size() > 1) r.argumentos = resp[1];
      if (resp.size() > 2 && resp[2].is_string()) r.id = resp[2].get<std::string>();
    }
    // One method-level error fails the whole batch and drops the responses already collected,
    // although the server may have carried out the earlier calls.
    if (r.nome == "error") {
      std::string tipo = "erro";
      if (r.argumentos.is_object()) {
        auto t = r.argumentos.find("type");
        if (t != r.argumentos.end() && t->is_string()) tipo = t->get<std::string>();
      }
      co_return Erro::msg("O servidor recusou: " + utf8_valido(tipo));
    }
    respostas.push_back(std::move(r));
  }
  co_return respostas;
}

Resultado<json> resposta_jmap(const RespostasJmap& respostas, std::string_view nome, std::string_view id) {
  // Searches from the end, so when two responses share name and id the later one wins.
  for (auto it = respostas.rbegin(); it != respostas.rend(); ++it)
    if (it->nome == nome && it->id == id) return it->argumentos;
  return erro_resposta_jmap();
}

// membro names a map from id to refusal, such as "notDestroyed". Absent or null means nothing was
// refused. {"x":{"type":"notFound"}} passes, while {"x":{"type":"forbidden"}} returns an error
// ending in "forbidden".
Vazio verificar_recusas(const json& argumentos, std::string_view membro) {
  if (!argumentos.is_object()) return {};
  auto it = argumentos.find(std::string(membro));
  if (it == argumentos.end() || !it->is_object()) return {};
  for (const auto& [id, recusa] : it->items()) {
    (void)id;
    std::string tipo = "erro";
    if (recusa.is_object()) {
      auto t = recusa.find("type");
      if (t != recusa.end() && t->is_string()) tipo = t->get<std::string>();
    }
    // Id que o servidor não conhece conta como feito (já apagado, por exemplo).
    if (tipo == "notFound") continue;
    return Erro::msg("O servidor recusou: " + tipo);
  }
  return {};
}

}  // namespace qv
