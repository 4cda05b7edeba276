/*
 * Turns a draft from the page into a mail message and either stores it in an IMAP drafts folder or
 * sends it. Both tasks look up the account and go through normalizar_rascunho, which is lenient
 * for drafts and strict for sending. Saving appends the new draft before apagar_antigo removes the
 * previous one. Sending uses JMAP for Quorvel accounts and SMTP for the others, with copia_enviada
 * afterwards for some providers. IMAP work runs with the slot's mutex held, and sessao is tested
 * once the lock is taken.
 */
#include "comandos/envio_cmds.hpp"

#include <chrono>

#include "imap/imap.hpp"
#include "jmap/jmap.hpp"
#include "lib/ambiente.hpp"
#include "lib/base64.hpp"
#include "lib/cofre.hpp"
#include "lib/unicode.hpp"
#include "lib/validacao.hpp"
#include "sanitizar/sanitizar.hpp"
#include "smtp/compor.hpp"
#include "smtp/smtp.hpp"

namespace qv {

using nlohmann::json;

namespace {

// Collects valid addresses until none is left or 200 are held. Anything beyond that is dropped
// silently, so a half-written draft can still be saved, whereas destinatarios_validos returns an
// error.
std::vector<std::string> destinatarios_de_rascunho(const std::vector<std::string>& lista) {
  std::vector<std::string> r;
  std::size_t pos = 0;
  while (r.size() < MAX_DESTINATARIOS) {
    auto e = proximo_endereco_valido(lista, pos);
    if (!e) break;
    r.push_back(std::move(*e));
  }
  return r;
}

// The clock from ambiente() is used when one is set, which lets the time be replaced; otherwise
// the system clock. The result is whole seconds since the epoch.
std::int64_t agora_segundos() {
  auto a = ambiente().relogio ? ambiente().relogio() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(a.time_since_epoch()).count();
}

// Letters, digits, dot and hyphen pass. An empty domain or one with a non-ASCII byte, such as
// "café.com", fails, and message_id_para then keeps the default domain.
bool dominio_ascii(std::string_view d) {
  if (d.empty()) return false;
  for (unsigned char c : d)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  return true;
}

// O "antigo" de um rascunho: um UID, um "mid:" ou nada.
Tarefa<void> apagar_antigo(SlotImap& slot, std::string pasta, std::string antigo, std::optional<std::uint32_t> novo) {
  if (antigo.empty()) co_return;
  if (auto uid = proximo_uid(antigo)) {
    if (novo && *uid == *novo) co_return;  // nunca o que acabou de entrar
    if (!slot.sessao) co_return;
    std::vector<std::string> ids{std::to_string(*uid)};
    auto r = co_await com_prazo(apagar_de_vez(*slot.sessao, pasta, std::move(ids)));
    (void)r;
    co_return;
  }
  // The other accepted form is what cmd_rascunho_salvar returns when it has no UID: "mid:<x@y>" is
  // searched as "<x@y>".
  if (antigo.size() < 4 || antigo.size() >= 300 || antigo.rfind("mid:", 0) != 0) co_return;
  if (!slot.sessao) co_return;
  auto achados = co_await com_prazo(uids_por_message_id(*slot.sessao, pasta, antigo.substr(4)));
  if (!achados || achados->empty()) co_return;
  std::vector<std::string> ids;
  // Leaves the new draft out of the deletion: with matches 7 and 9 and novo 9, just 7 is removed.
  // Without novo the whole list stays.
  for (auto& u : *achados)
    if (!novo || u != std::to_string(*novo)) ids.push_back(std::move(u));
  if (ids.empty() || !slot.sessao) co_return;
  auto r = co_await com_prazo(apagar_de_vez(*slot.sessao, pasta, std::move(ids)));
  (void)r;
}

// Exact provider names for which the app itself stores a copy of a message sent by SMTP.
bool guarda_enviada(const std::string& provedor) { return provedor == "icloud" || provedor == "outro"; }

// Cópia em Enviados; toda falha é engolida (a mensagem já saiu).
Tarefa<void> copia_enviada(Estado& e, Conta conta, std::string bytes) {
  auto slot = co_await sessao_imap(e, conta);
  if (!slot) co_return;
  auto guarda = co_await (*slot)->mutex.travar();
  // Tested after the lock, since another holder may have changed the session while this task
  // waited.
  if (!(*slot)->sessao) co_return;
  auto pastas = co_await com_prazo(pastas_imap(*(*slot)->sessao));
  if (!pastas) co_return;
  // Points into pastas, which must outlive the upload below. The first folder with the role "sent"
  // wins; without one, no copy is stored.
  const Pasta* enviados = nullptr;
  for (const auto& p : *pastas)
    if (!enviados && p.papel && *p.papel == "sent") enviados = &p;
  if (!enviados || !(*slot)->sessao) co_return;
  auto r = co_await com_prazo(guardar_enviada(*(*slot)->sessao, enviados->id, std::move(bytes)));
  (void)r;
}

}  // namespace

// Blank entries are dropped before counting, and the count is checked before the addresses. So 201
// filled entries give the "too many" error even when one is invalid; otherwise the first invalid
// one is named in its trimmed, lowercase form.
Resultado<std::vector<std::string>> destinatarios_validos(const std::vector<std::string>& lista) {
  std::vector<std::string> r;
  for (const auto& e : lista) {
    std::string n = minusculas(aparar(e));
    if (!n.empty()) r.push_back(std::move(n));
  }
  if (r.size() > MAX_DESTINATARIOS) return Erro::msg("Destinatários demais numa mensagem só.");
  for (const auto& e : r)
    if (!email_valido(e)) return Erro::msg("Endereço inválido: " + e);
  return r;
}

std::vector<std::string> referencias_validas(const std::vector<std::string>& lista) {
  std::vector<std::string> r;
  for (const auto& x : lista) {
    if (r.size() >= MAX_REFERENCIAS_ENVIO) break;
    // A bad reference is skipped without using up one of the 50 places. A line break inside it
    // could start a new header line in the message.
    if (x.size() >= 1000 || x.find_first_of("\r\n") != std::string::npos) continue;
    r.push_back(x);
  }
  return r;
}

// With agora = 1000, 1059 is refused and 1060 accepted; at the far end 31537000 is accepted and
// 31537001 refused.
Vazio conferir_agendamento(std::int64_t enviar_em, std::int64_t agora) {
  // Comparação pela diferença: sem estouro nas pontas do int64.
  if (enviar_em < agora || enviar_em - agora < AGENDAR_MIN)
    return Erro::msg("Escolha um horário pelo menos 1 minuto à frente.");
  if (enviar_em - agora > AGENDAR_MAX) return Erro::msg("Dá para agendar até 1 ano à frente.");
  return {};
}

// Drafts take the text between the first and second "@", sending takes what follows the last one:
// "a@b@c" gives "b" for a draft and "c" for sending. Sending also demands an ASCII domain and
// otherwise falls back to DOMINIO_PROVEDOR; a draft does so when there is no "@".
std::string message_id_para(std::string_view email, Finalidade f) {
  std::string dominio = DOMINIO_PROVEDOR;
  if (f == Finalidade::Rascunho) {
    auto a = email.find('@');
    if (a != std::string_view::npos) {
      auto b = email.find('@', a + 1);
      dominio = std::string(email.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1));
    }
  } else {
    auto a = email.rfind('@');
    std::string_view d = a == std::string_view::npos ? email : email.substr(a + 1);
    if (dominio_ascii(d)) dominio = std::string(d);
  }
  std::string uuid = ambiente().uuid ? ambiente().uuid() : uuid_v4();
  return "<" + uuid + "@" + dominio + ">";
}

Resultado<Rascunho> normalizar_rascunho(const RascunhoUi& ui, Finalidade f) {
  Rascunho r;
  std::uint64_t total = 0;
  for (const auto& a : ui.anexos) {
    auto dados = de_base64_estrito(a.base64);
    if (!dados) return Erro::msg("Anexo inválido.");
    // Counts decoded bytes, not base64 text, across the attachments. Exactly 26214400 bytes pass;
    // one more refuses the whole message.
    total += dados->size();
    if (total > LIMITE_ANEXOS) return Erro::msg("Os anexos passam de 25 MB.");
    AnexoEnvio e;
    e.nome = nome_arquivo_limpo(a.nome, 200);
    if (e.nome.empty()) e.nome = "anexo";
    // O tipo é conferido uma vez, aqui, pelo mesmo leitor estrito do compositor e do upload.
    e.tipo = cortar_escalares(a.tipo, 100);
    if (!ler_tipo_mime(e.tipo)) e.tipo = "application/octet-stream";
    e.dados = std::move(*dados);
    r.anexos.push_back(std::move(e));
  }
  if (f == Finalidade::Rascunho) {
    r.para = destinatarios_de_rascunho(ui.para);
    r.cc = destinatarios_de_rascunho(ui.cc);
    r.cco = destinatarios_de_rascunho(ui.cco);
  } else {
    QV_TENTAR(para, destinatarios_validos(ui.para));
    QV_TENTAR(cc, destinatarios_validos(ui.cc));
    QV_TENTAR(cco, destinatarios_validos(ui.cco));
    r.para = std::move(para);
    r.cc = std::move(cc);
    r.cco = std::move(cco);
  }
  r.assunto = texto_sem_quebras(ui.assunto, 500);
  r.html = sanitizar_html(ui.html, true).html;
  r.texto = cortar_escalares(ui.texto, 2'000'000);
  r.em_resposta_a = cabecalho_valido(ui.em_resposta_a);
  if (f == Finalidade::Envio) r.referencias = referencias_validas(ui.referencias);
  return r;
}

// Parameters are taken by value because the task suspends; the shared_ptr in its frame keeps
// Estado alive meanwhile.
Tarefa<Resultado<json>> cmd_rascunho_salvar(std::shared_ptr<Estado> e, std::string id, std::string pasta,
                                            RascunhoUi ui, std::optional<std::string> antigo) {
  auto conta = conta_por_id(*e, id);
  if (!conta) co_return std::move(conta).erro();
  if (conta->tipo == TipoConta::Quorvel) co_return Erro::msg("Os rascunhos da caixa Quorvel ficam no webmail.");
  // A quote or a line break in the folder name could end a quoted IMAP string or the command line
  // early.
  if (pasta.empty() || pasta.size() > 300 || pasta.find_first_of("\r\n\"") != std::string::npos)
    co_return Erro::msg("Esta conta não tem pasta de rascunhos.");
  auto r = normalizar_rascunho(ui, Finalidade::Rascunho);
  if (!r) co_return std::move(r).erro();
  // Releases the base64 text before the network waits, as the decoded bytes are already in r.
  ui.anexos = {};
  std::string mid = message_id_para(conta->email, Finalidade::Rascunho);
  auto m = compor_mensagem(texto_sem_quebras(conta->nome, std::string::npos), conta->email, *r, mid, true);
  if (!m) co_return std::move(m).erro();
  // Os anexos decodificados já estão na mensagem formatada.
  r->anexos.clear();
  auto slot = co_await sessao_imap(*e, *conta);
  if (!slot) co_return std::move(slot).erro();
  auto guarda = co_await (*slot)->mutex.travar();
  if (!(*slot)->sessao) co_return Erro::rede();
  auto novo = co_await com_prazo(guardar_rascunho(*(*slot)->sessao, pasta, m->bytes, mid));
  if (!novo) co_return std::move(novo).erro();
  // Runs after the new draft is stored, so a failed save leaves the previous draft in place. The
  // mutex is held over both steps.
  co_await apagar_antigo(**slot, pasta, antigo.value_or(""), *novo);
  guarda.liberar();
  json res = json::object();
  // Both forms can be passed back as antigo on the next save: UID 42 gives "42", and with no UID
  // the Message-ID serves as the key.
  res["id"] = *novo ? std::to_string(**novo) : "mid:" + mid;
  co_return res;
}

Tarefa<Resultado<json>> cmd_enviar(std::shared_ptr<Estado> e, std::string id, RascunhoUi ui) {
  auto conta = conta_por_id(*e, id);
  if (!conta) co_return std::move(conta).erro();
  auto r = normalizar_rascunho(ui, Finalidade::Envio);
  if (!r) co_return std::move(r).erro();
  // O base64 da página não serve mais: os anexos decodificados estão no Rascunho.
  ui.anexos = {};
  if (ui.enviar_em) {
    if (conta->tipo == TipoConta::Imap)
      co_return Erro::msg("O envio agendado é da caixa Quorvel. Nas outras contas, envie na hora.");
    if (auto v = conferir_agendamento(*ui.enviar_em, agora_segundos()); !v) co_return std::move(v).erro();
    r->enviar_em = ui.enviar_em;
  }
  // Tested on the normalised lists, so fields holding nothing but blanks count as empty.
  if (r->para.empty() && r->cc.empty() && r->cco.empty()) co_return Erro::msg("Coloque pelo menos um destinatário.");

  if (conta->tipo == TipoConta::Quorvel) {
    auto s = co_await sessao_jmap(*e, clonar_conta(*conta));
    if (!s) co_return std::move(s).erro();
    auto v = co_await enviar_jmap(*s, *r);
    if (!v) co_return std::move(v).erro();
    co_return json(nullptr);
  }

  // O segredo (senha, ou o token de acesso do refresh token) é zerado ao sair, em toda saída.
  auto segredo = co_await segredo_de_login(*e, clonar_conta(*conta));
  if (!segredo) co_return std::move(segredo).erro();
  std::string mid = message_id_para(conta->email, Finalidade::Envio);
  std::string nome = texto_sem_quebras(conta->nome, std::string::npos);
  auto envio = compor_mensagem(nome, conta->email, *r, mid, false);
  if (!envio) co_return std::move(envio).erro();
  std::string copia;
  if (guarda_enviada(conta->provedor)) {
    // Composed under the same Message-ID as the sent message, and before sending, so a failure
    // here stops the command while nothing has gone out. It must also precede the clearing of
    // r->anexos.
    auto c = compor_mensagem(nome, conta->email, *r, mid, true);
    if (!c) co_return std::move(c).erro();
    copia = std::move(c->bytes);
  }
  r->anexos.clear();

  ConfigSmtp cfg;
  cfg.host = conta->smtp_host;
  cfg.porta = conta->smtp_porta;
  cfg.usuario = conta->usuario;
  cfg.segredo = std::move(*segredo);
  auto v = co_await enviar_smtp(std::move(cfg), envio->envelope, envio->bytes);
  if (!v) co_return erro_envio_smtp(v.erro());
  // clear alone keeps the capacity; shrink_to_fit asks for the memory back before the copy is
  // uploaded.
  envio->bytes.clear();
  envio->bytes.shrink_to_fit();

  if (guarda_enviada(conta->provedor)) co_await copia_enviada(*e, clonar_conta(*conta), std::move(copia));
  co_return json(nullptr);
}

}  // namespace qv
