/*
 * Turns message and account records into JSON for the page. Message values stay nlohmann::json
 * objects for the caller to serialize, while an account is first reduced to a ContaResumo and then
 * dumped to text here.
 */
#include "lib/registros.hpp"

namespace qv {

nlohmann::json json_contatos(const std::vector<Contato>& c) {
  nlohmann::json r = nlohmann::json::array();
  for (const Contato& k : c) r.push_back({{"nome", k.nome}, {"email", k.email}});
  return r;
}

nlohmann::json json_resumo_mensagem(const ResumoMensagem& r) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = r.id;
  j["conversa"] = r.conversa;
  j["de"] = json_contatos(r.de);
  j["para"] = json_contatos(r.para);
  j["assunto"] = r.assunto;
  j["previa"] = r.previa;
  j["data"] = r.data;
  j["lida"] = r.lida;
  j["estrela"] = r.estrela;
  j["anexo"] = r.anexo;
  // Set before the loop so that a message with no folders gives [] and not null.
  j["pastas"] = nlohmann::json::array();
  for (const auto& p : r.pastas) j["pastas"].push_back(p);
  return j;
}

ContaResumo resumo_conta(const Conta& c) {
  ContaResumo r;
  r.id = c.id;
  r.tipo = c.tipo;
  r.email = c.email;
  r.nome = c.nome;
  r.principal = c.principal;
  r.provedor = c.provedor;
  return r;
}

std::string json_conta_resumo(const ContaResumo& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["tipo"] = c.tipo == TipoConta::Quorvel ? "quorvel" : "imap";
  j["email"] = c.email;
  j["nome"] = c.nome;
  j["principal"] = c.principal;
  j["provedor"] = c.provedor;
  // Invalid UTF-8 becomes U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qv
