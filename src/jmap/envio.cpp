/*
 * Sends a draft over JMAP: it finds the Drafts and Sent folders and the sending identity, uploads
 * the attachments one by one, then creates the message and submits it in a single request. The
 * folder ids, identity and blob ids gathered on the way feed that last request, so a failure in an
 * earlier step returns before any message exists on the server. The message is created in Drafts,
 * and the server moves it to Sent only if the submission succeeds. Helpers build the JSON pieces
 * and turn a refused creation into text for the user.
 */
#include <cstdio>
#include <ctime>

#include "jmap/interno.hpp"
#include "jmap/jmap.hpp"
#include "lib/unicode.hpp"

namespace qv {

using nlohmann::json;
using namespace jmap_interno;

// The range test comes first so that the year always fills exactly four digits; 0 gives
// "1970-01-01T00:00:00Z".
std::optional<std::string> data_holduntil(std::int64_t segundos) {
  if (segundos < -62167219200LL || segundos > 253402300799LL) return std::nullopt;  // anos 0000 a 9999
  std::time_t t = static_cast<std::time_t>(segundos);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::nullopt;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf);
}

namespace {

// Replaces every occurrence and resumes after the inserted text, so a por that contains de is not
// expanded again. de must not be empty: it would match at every position and the loop would not
// end.
std::string substituir(std::string s, std::string_view de, std::string_view por) {
  std::size_t i = 0;
  while ((i = s.find(de, i)) != std::string::npos) {
    s.replace(i, de.size(), por);
    i += por.size();
  }
  return s;
}

// Content-Type do upload: o tipo do anexo só quando é um tipo MIME válido, sem controles.
std::string tipo_do_upload(const std::string& tipo) {
  return ler_tipo_mime(tipo) ? tipo : "application/octet-stream";
}

// Uploads one attachment and returns the blobId by which the message refers to it. The account id
// goes into the URL template first, and the finished URL is then checked against the JMAP server,
// because the request carries the user's password.
Tarefa<Resultado<std::string>> enviar_blob(const SessaoJmap& s, const AnexoEnvio& a) {
  auto url = url_do_servidor(substituir(s.upload_url, "{accountId}", s.id_conta));
  if (!url) co_return Erro::msg("Endereço de envio inesperado.");
  PedidoHttp p;
  p.metodo = "POST";
  p.url = std::move(*url);
  p.cabecalhos = {{"Content-Type", tipo_do_upload(a.tipo)}};
  p.corpo = a.dados;
  p.basica = std::make_pair(s.usuario, s.senha);
  // Anexos grandes: sem o prazo total; aborta só quando a transferência para.
  p.longa = true;
  // Caps the answer, not the attachment; an answer over the cap ends below as a network error.
  p.corpo_maximo = UPLOAD_MAXIMO;
  auto r = co_await cliente_de(s)->enviar(std::move(p));
  if (!r.ok()) co_return Erro::rede();
  // The status is tested before the body, so an HTTP error is reported as such even when its body
  // was cut or is not JSON.
  if (r->status < 200 || r->status > 299) co_return erro_http(r->status);
  if (r->corpo_cortado) co_return Erro::rede();
  // With false as the last argument, bad JSON gives a discarded value instead of an exception.
  json b = json::parse(r->corpo, nullptr, false);
  if (b.is_discarded()) co_return Erro::rede();
  if (b.is_object()) {
    auto it = b.find("blobId");
    if (it != b.end() && it->is_string()) co_return it->get<std::string>();
  }
  co_return Erro::msg("O servidor não aceitou o anexo.");
}

json enderecos(const std::vector<std::string>& lista) {
  json r = json::array();
  for (const auto& e : lista) r.push_back({{"email", e}});
  return r;
}

// Ids de mensagem vão sem os sinais de menor e maior (tira um par, se a página mandou).
std::string sem_colchetes(const std::string& id) {
  // The size test keeps front and back off an empty string and the subtraction from wrapping. Only
  // one pair goes: "<<x>>" becomes "<x>".
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') return id.substr(1, id.size() - 2);
  return id;
}

// Descrição da recusa de uma criação, ou o texto padrão.
std::optional<std::string> recusa(const RespostasJmap& respostas, const char* metodo, const char* chamada,
                                  const char* criacao) {
  // nullopt means that no refusal was found, which is also the result when the answer itself is
  // missing; the caller must therefore check that the answer is there before it trusts a nullopt.
  auto a = resposta_jmap(respostas, metodo, chamada);
  if (!a.ok() || !a->is_object()) return std::nullopt;
  auto nc = a->find("notCreated");
  if (nc == a->end() || !nc->is_object()) return std::nullopt;
  auto e = nc->find(criacao);
  if (e == nc->end() || !e->is_object()) return std::nullopt;
  auto d = e->find("description");
  if (d != e->end() && d->is_string()) return d->get<std::string>();
  return std::string("verifique os destinatários");
}

}  // namespace

// Success means that the server accepted both creations; with a scheduled time the message may
// still be waiting to go out.
Tarefa<Vazio> enviar_jmap(const SessaoJmap& s, const Rascunho& r) {
  auto pastas = co_await pastas_jmap(s);
  if (!pastas.ok()) co_return std::move(pastas).erro();
  std::optional<std::string> rascunhos, enviados;
  for (const auto& p : *pastas)
    if (!rascunhos && p.papel && *p.papel == "drafts") rascunhos = p.id;
  // Both folders are required before anything is uploaded, since the final request creates the
  // message in one and moves it to the other.
  if (!rascunhos) co_return Erro::msg("Esta caixa não tem Rascunhos.");
  for (const auto& p : *pastas)
    if (!enviados && p.papel && *p.papel == "sent") enviados = p.id;
  if (!enviados) co_return Erro::msg("Esta caixa não tem Enviados.");

  // Identidade de envio: a primeira com o endereço da conta (ASCII sem caixa).
  json id_identidade;
  std::string nome_identidade;
  {
    // Without an ids argument, Identity/get returns all the identities of the account.
    json chamadas = json::array({json::array({"Identity/get", {{"accountId", s.id_conta}}, "i"})});
    auto ri = co_await chamar_jmap(s, std::move(chamadas), USO_JMAP);
    if (!ri.ok()) co_return std::move(ri).erro();
    auto i = resposta_jmap(*ri, "Identity/get", "i");
    if (!i.ok()) co_return std::move(i).erro();
    bool achou = false;
    const std::string usuario = minusculas_ascii(s.usuario);
    if (i->is_object()) {
      auto lista = i->find("list");
      if (lista != i->end() && lista->is_array()) {
        for (const auto& id : *lista) {
          if (!id.is_object()) continue;
          auto em = id.find("email");
          if (em == id.end() || !em->is_string() || minusculas_ascii(em->get<std::string>()) != usuario) continue;
          auto idv = id.find("id");
          // achou, and not this id, records the match, because an identity without an id leaves
          // null here. The name is optional too and stays empty in the From field if absent.
          id_identidade = idv != id.end() ? *idv : json(nullptr);
          auto nm = id.find("name");
          if (nm != id.end() && nm->is_string()) nome_identidade = nm->get<std::string>();
          achou = true;
          break;
        }
      }
    }
    if (!achou) co_return Erro::msg("Esta caixa não tem identidade de envio.");
  }

  json anexos = json::array();
  for (const auto& a : r.anexos) {
    // The uploads run in sequence and the first failure ends the send, so a message never goes out
    // with an attachment missing.
    auto blob = co_await enviar_blob(s, a);
    if (!blob.ok()) co_return std::move(blob).erro();
    anexos.push_back({{"blobId", *blob}, {"type", a.tipo}, {"name", a.nome}, {"disposition", "attachment"}});
  }

  // Sem "bcc" no objeto: o servidor transmite a mensagem montada dele. Cópias ocultas vão só
  // no envelope. Listas vazias ficam de fora (nada de cabeçalho vazio).
  json email = {
      {"mailboxIds", {{*rascunhos, true}}},
      {"keywords", {{"$draft", true}, {"$seen", true}}},
      {"from", json::array({{{"name", nome_identidade}, {"email", s.usuario}}})},
      {"subject", r.assunto},
      {"bodyValues", {{"t", {{"value", r.texto}}}, {"h", {{"value", r.html}}}}},
      {"textBody", json::array({{{"partId", "t"}, {"type", "text/plain"}}})},
      {"htmlBody", json::array({{{"partId", "h"}, {"type", "text/html"}}})},
      {"attachments", std::move(anexos)},
  };
  if (!r.para.empty()) email["to"] = enderecos(r.para);
  if (!r.cc.empty()) email["cc"] = enderecos(r.cc);
  // The references are sent only for a reply; without em_resposta_a they are ignored.
  if (r.em_resposta_a) {
    email["inReplyTo"] = json::array({sem_colchetes(*r.em_resposta_a)});
    json refs = json::array();
    for (const auto& id : r.referencias) refs.push_back(sem_colchetes(id));
    if (!refs.empty()) email["references"] = std::move(refs);
  }

  // "#e" stands for the id the server will give to the message created as "e" in the same request.
  json envio = {{"emailId", "#e"}, {"identityId", id_identidade.is_null() ? json(nullptr) : id_identidade}};
  std::optional<std::string> quando;
  if (r.enviar_em) {
    quando = data_holduntil(*r.enviar_em);
    // An invalid time stops here, before Email/set, instead of sending the message at once.
    if (!quando) co_return Erro::msg("Data de envio inválida.");
  }
  // Envelope explícito quando agendado ou com cópias ocultas: To, Cc e Bcc, nessa ordem.
  if (quando || !r.cco.empty()) {
    json rcpt = json::array();
    for (const auto* lista : {&r.para, &r.cc, &r.cco})
      for (const auto& e : *lista) rcpt.push_back({{"email", e}});
    json de = {{"email", s.usuario}, {"parameters", nullptr}};
    // The hold time is a parameter of the sender address, so a scheduled message needs an envelope
    // even without hidden copies.
    if (quando) de["parameters"] = {{"HOLDUNTIL", *quando}};
    envio["envelope"] = {{"mailFrom", std::move(de)}, {"rcptTo", std::move(rcpt)}};
  }

  // In a JMAP patch null removes an entry and true adds one: the message leaves Drafts, enters
  // Sent and loses its draft mark, while $seen and any other folder stay as they are.
  json patch = {{"mailboxIds/" + *rascunhos, nullptr}, {"mailboxIds/" + *enviados, true}, {"keywords/$draft", nullptr}};
  // Email/set must come first, because calls run in order and the submission refers to its result.
  // The patch is keyed by "#s", the submission, and is applied only if that succeeds; otherwise
  // the message stays in Drafts.
  json chamadas = json::array(
      {json::array({"Email/set", {{"accountId", s.id_conta}, {"create", {{"e", std::move(email)}}}}, "c"}),
       json::array({"EmailSubmission/set",
                    {{"accountId", s.id_conta},
                     {"create", {{"s", std::move(envio)}}},
                     {"onSuccessUpdateEmail", {{"#s", std::move(patch)}}}},
                    "s"})});
  auto rr = co_await chamar_jmap(s, std::move(chamadas), USO_JMAP);
  if (!rr.ok()) co_return std::move(rr).erro();
  // Sob "s" vem também o Email/set implícito: cada resposta é achada por nome e id.
  if (!resposta_jmap(*rr, "Email/set", "c").ok() || !resposta_jmap(*rr, "EmailSubmission/set", "s").ok())
    co_return erro_resposta_jmap();
  // The message is checked before the submission: if "e" was refused, "#e" points to nothing and
  // the submission fails as a consequence, so the first refusal is the one that explains the
  // problem.
  if (auto d = recusa(*rr, "Email/set", "c", "e")) co_return Erro::msg("Mensagem recusada: " + *d);
  if (auto d = recusa(*rr, "EmailSubmission/set", "s", "s")) co_return Erro::msg("Envio recusado: " + *d);
  co_return Vazio{};
}

}  // namespace qv
