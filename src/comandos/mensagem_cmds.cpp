/*
 * Opens one message and builds the JSON the reader shows, from raw MIME for IMAP accounts or from
 * an Email/get reply for Quorvel accounts. cmd_mensagem picks the path, fetches the message, has
 * abrir_mensagem_imap or abrir_mensagem_jmap build the reply, and then tries to mark the message
 * as read. On both paths the HTML is first cut to a size the parser can bear, then sanitised, and
 * the cut-off part is appended as escaped text. Inline cid images are embedded on the IMAP path
 * before sanitising. Sender alerts come last because they read the finished reply.
 */
#include "comandos/mensagem_cmds.hpp"

#include <malloc.h>

#include <map>

#include "comandos/no_slot.hpp"
#include "imap/imap.hpp"
#include "jmap/jmap.hpp"
#include "lib/unicode.hpp"
#include "lib/validacao.hpp"
#include "sanitizar/alertas.hpp"

namespace qv {

using nlohmann::json;

namespace {

char minuscula(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Próximo "cid:" (sem caixa) a partir de i.
std::size_t achar_cid(std::string_view s, std::size_t i) {
  // Written as i + 4 <= size so that text shorter than four bytes ends the loop without an
  // unsigned subtraction wrapping around.
  for (; i + 4 <= s.size(); ++i) {
    if (minuscula(s[i]) == 'c' && minuscula(s[i + 1]) == 'i' && minuscula(s[i + 2]) == 'd' && s[i + 3] == ':')
      return i;
  }
  return std::string_view::npos;
}

// A cid reference may sit in a quoted or bare attribute or in a CSS url(...), so quotes, blanks,
// angle brackets and a closing parenthesis all end it.
bool fim_de_referencia(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '\'' || c == ')' || c == '<' ||
         c == '>';
}

std::string juntar(const std::vector<std::string>& v) {
  std::string r;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) r += '\n';
    r += v[i];
  }
  return r;
}

// Falls back to padrao when o is not an object, the key is missing or the value is not a string,
// so odd server data does not throw.
std::string texto_json(const json& o, const char* chave, const char* padrao = "") {
  if (!o.is_object()) return padrao;
  auto it = o.find(chave);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string(padrao);
}

// Ponto de corte do HTML grande: logo depois do último '>' antes do limite, senão numa
// fronteira de caractere.
std::size_t ponto_de_corte(std::string_view html, std::size_t limite) {
  // Searching from limite - 1 keeps the cut within the limit. With limite 100, a '>' at 70 gives
  // 71; one at 30 would give 31, under half, so the cut goes to 100 and steps back over UTF-8
  // continuation bytes. The caller must pass html longer than limite, since html[limite] is read.
  std::size_t p = html.rfind('>', limite - 1);
  if (p != std::string_view::npos && p + 1 >= limite / 2) return p + 1;
  std::size_t c = limite;
  while (c > 0 && (static_cast<unsigned char>(html[c]) & 0xC0) == 0x80) --c;
  return c;
}

}  // namespace

// pre-wrap keeps line breaks and runs of spaces visible without turning them into tags.
std::string texto_para_html(std::string_view texto) {
  return "<div style=\"white-space:pre-wrap;font-family:inherit\">" + escapar_html(texto) + "</div>";
}

// Keeps what a media subtype needs and drops the rest, so a quote or semicolon in the header
// cannot end the attribute or alter the data URL: "x-png;a" becomes "x-pnga".
std::string filtrar_subtipo(std::string_view s) {
  std::string r;
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')
      r += c;
  return r;
}

// Replaces cid: references with data URLs built from the image parts. A first pass builds a map
// keyed by lower-case Content-ID, a second copies the HTML and swaps the references it can
// resolve. If two parts share an id, the later one wins.
std::string embutir_imagens_cid(const std::vector<ParteMime>& partes, std::string html_proprio) {
  std::string_view html = html_proprio;
  // Avoids encoding any image when the HTML has no reference. html is a view of html_proprio, so
  // the string must not change while the view is in use.
  if (achar_cid(html, 0) == std::string_view::npos) return html_proprio;
  std::map<std::string, std::string> mapa;
  for (const auto& p : partes) {
    auto cid = p.content_id();
    if (!cid) continue;
    auto t = p.tipo();
    if (!t || minusculas_ascii(t->tipo) != "image") continue;
    std::string sub = t->subtipo.empty() ? std::string("png") : minusculas_ascii(t->subtipo);
    if (sub.find("svg") != std::string::npos) continue;
    // Such an id could never match, because fim_de_referencia ends a reference at these
    // characters.
    if (cid->find_first_of("\"'<> ") != std::string::npos) continue;
    std::size_t n = p.tamanho();
    if (n < 1 || n > MAX_IMAGEM_EMBUTIDA) continue;
    mapa[minusculas_ascii(*cid)] = "data:image/" + filtrar_subtipo(sub) + ";base64," + codificar_base64(p.conteudo());
  }
  if (mapa.empty()) return html_proprio;
  std::string r;
  r.reserve(html.size());
  // total counts the bytes of data URLs inserted, so an image used twice counts twice.
  std::size_t pos = 0, total = 0;
  for (;;) {
    std::size_t c = achar_cid(html, pos);
    if (c == std::string_view::npos) {
      r.append(html.substr(pos));
      break;
    }
    r.append(html.substr(pos, c - pos));
    // For src="cid:Logo@x" the scan starts after the colon and stops at the quote, so the key
    // looked up is logo@x.
    std::size_t f = c + 4;
    while (f < html.size() && !fim_de_referencia(html[f])) ++f;
    auto it = mapa.find(minusculas_ascii(html.substr(c + 4, f - c - 4)));
    // An unknown id, or an image that would exceed the total, leaves the reference as it was; a
    // smaller image further on may still fit.
    if (it != mapa.end() && total + it->second.size() <= MAX_TOTAL_EMBUTIDO) {
      r += it->second;
      total += it->second.size();
    } else {
      r.append(html.substr(c, f - c));
    }
    pos = f;
  }
  return r;
}

// Shortens html in place and returns the remainder as escaped text, or an empty string when
// nothing was cut.
std::string separar_excedente(std::string& html) {
  if (html.size() <= MAX_HTML_ARVORE) return {};
  // Corpo enorme: a árvore do parser custa dezenas de vezes o texto. Só o começo vira árvore;
  // o resto aparece como texto simples escapado, sem nada perdido.
  std::size_t corte = ponto_de_corte(html, MAX_HTML_ARVORE);
  // Must be computed before resize, since it reads the bytes that resize discards.
  std::string resto = texto_para_html(texto_de_html(std::string_view(html).substr(corte)));
  html.resize(corte);
  html.shrink_to_fit();
  return resto;
}

// resto is added after sanitising: it is already escaped by texto_para_html, and passing it
// through the parser would undo the size limit. A null partes means no images to embed.
HtmlSanitizado sanitizar_corpo(std::string html, bool imagens, const std::vector<ParteMime>* partes) {
  std::string resto = separar_excedente(html);
  if (partes) html = embutir_imagens_cid(*partes, std::move(html));
  HtmlSanitizado r = sanitizar_html_consumindo(std::move(html), imagens);
  r.html += resto;
  return r;
}

// blob is the position in anexos(), so the first attachment is "0". Whoever looks it up later must
// walk the same list in the same order.
json anexos_mime(const MensagemMime& m) {
  json r = json::array();
  const auto& lista = m.anexos();
  for (std::size_t i = 0; i < lista.size(); ++i) {
    const ParteMime& p = lista[i];
    std::string tipo = "application/octet-stream";
    // A type without a subtype keeps its main part: image alone becomes image/octet-stream.
    if (auto t = p.tipo()) tipo = t->tipo + "/" + (t->subtipo.empty() ? std::string("octet-stream") : t->subtipo);
    r.push_back({{"blob", std::to_string(i)},
                 {"nome", p.nome_arquivo().value_or("anexo")},
                 {"tipo", tipo},
                 {"tamanho", std::uint64_t(p.tamanho())}});
  }
  return r;
}

// Toda parte de attachments, imagens inline (cid) incluídas: o leitor não as embute na caixa
// Quorvel, então só assim o usuário as vê e salva.
json anexos_jmap(const json& anexos) {
  json r = json::array();
  if (!anexos.is_array()) return r;
  for (const auto& a : anexos) {
    // Stays 0 when size is missing, negative or not an integer.
    std::uint64_t tamanho = 0;
    if (a.is_object())
      if (auto s = a.find("size"); s != a.end()) {
        if (s->is_number_unsigned())
          tamanho = s->get<std::uint64_t>();
        else if (s->is_number_integer() && s->get<std::int64_t>() >= 0)
          tamanho = std::uint64_t(s->get<std::int64_t>());
      }
    r.push_back({{"blob", texto_json(a, "blobId")},
                 {"nome", texto_json(a, "name", "anexo")},
                 {"tipo", texto_json(a, "type", "application/octet-stream")},
                 {"tamanho", tamanho}});
  }
  return r;
}

// Parts without a string partId are skipped. A part whose value is missing still adds an empty
// string, which juntar turns into an empty line.
std::vector<std::string> textos_corpo_jmap(const json& partes, const json& valores, bool como_html) {
  std::vector<std::string> r;
  if (!partes.is_array()) return r;
  for (const auto& p : partes) {
    if (!p.is_object()) continue;
    auto id = p.find("partId");
    if (id == p.end() || !id->is_string()) continue;
    std::string v;
    if (valores.is_object())
      if (auto e = valores.find(id->get<std::string>()); e != valores.end()) v = texto_json(*e, "value");
    // Sem HTML o servidor põe a parte de texto em htmlBody: ela entra escapada, com as quebras.
    if (como_html && !aparar(v).empty())
      if (auto t = p.find("type"); t != p.end() && t->is_string()) {
        std::string_view ty = t->get_ref<const std::string&>();
        // Parameters are cut off before comparing, so "text/html; charset=utf-8" still counts as
        // HTML. A part with no type is left as it is and goes to the sanitiser as HTML.
        if (minusculas_ascii(aparar(ty.substr(0, ty.find(';')))) != "text/html") v = texto_para_html(v);
      }
    r.push_back(std::move(v));
  }
  return r;
}

std::vector<std::string> lista_textos(const json& v) {
  std::vector<std::string> r;
  if (!v.is_array()) return r;
  for (const auto& e : v)
    if (e.is_string()) r.push_back(e.get<std::string>());
  return r;
}

// Turns the page's text id into an IMAP uid, so a malformed id is refused before any session is
// used.
Resultado<std::uint32_t> uid_mensagem(std::string_view msg) {
  auto u = proximo_uid(msg);
  if (!u) return Erro::msg("Mensagem inválida.");
  return *u;
}

Resultado<json> abrir_mensagem_imap(std::string bruto, const std::string& pasta, const std::string& msg,
                                    bool imagens, std::string_view email_conta) {
  auto m = MensagemMime::analisar(bruto);
  // O GMime guarda a própria cópia: a crua sai da memória já.
  std::string().swap(bruto);
  if (!m) return Erro::msg("Não foi possível ler a mensagem.");
  json r = json::object();
  r["anexos"] = anexos_mime(*m);
  json mj = json::object();
  mj["id"] = msg;
  mj["conversa"] = msg;
  mj["de"] = json_contatos(m->enderecos("From"));
  mj["para"] = json_contatos(m->enderecos("To"));
  mj["assunto"] = m->texto("Subject");
  mj["data"] = m->data("Date");
  // Set without reading the flag, because cmd_mensagem goes on to mark the message as read.
  mj["lida"] = true;
  mj["estrela"] = false;
  // Needs r["anexos"] to be filled already.
  mj["anexo"] = !r["anexos"].empty();
  mj["pastas"] = json::array({pasta});
  r["m"] = std::move(mj);
  r["cc"] = json_contatos(m->enderecos("Cc"));
  r["cco"] = json_contatos(m->enderecos("Bcc"));
  r["responderPara"] = json_contatos(m->enderecos("Reply-To"));
  auto ids = m->ids("Message-ID");
  // With several Message-ID values the last one is used, wrapped in an array to match the list the
  // JMAP path returns.
  r["messageId"] = ids.empty() ? json::array() : json::array({ids.back()});
  auto refs = m->ids("References");
  // Drops the excess from the end, keeping the first MAX_REFERENCIAS ids.
  if (refs.size() > MAX_REFERENCIAS) refs.resize(MAX_REFERENCIAS);
  r["referencias"] = refs;
  r["texto"] = m->corpo_texto().value_or("");
  {
    // O corpo por último, cada etapa liberando a anterior: a mensagem analisada sai da memória
    // depois de embutir as imagens, antes do sanitizador.
    std::string html;
    if (auto h = m->corpo_html())
      html = std::move(*h);
    else
      html = texto_para_html(r["texto"].get_ref<const std::string&>());
    // Cutting comes before embedding, so the size limit applies to the markup alone and the cut
    // cannot fall inside a data URL.
    std::string resto = separar_excedente(html);
    html = embutir_imagens_cid(m->partes(), std::move(html));
    // Measured now because html is moved away below.
    const bool grande = html.size() >= LIMIAR_DEVOLVER_MEMORIA;
    // m must not be read after this; headers, text and parts were all taken above.
    m.reset();
    // O que o GMime soltou de um corpo grande volta ao sistema: a árvore do sanitizador não cabe
    // nos buracos. Pequeno, não vale varrer todas as arenas do heap.
    if (grande) malloc_trim(0);
    HtmlSanitizado s = sanitizar_html_consumindo(std::move(html), imagens);
    s.html += resto;
    std::string().swap(resto);
    r["html"] = std::move(s.html);
    r["bloqueadas"] = s.bloqueadas;
  }
  r["alertas"] = alertas_remetente(r, email_conta);
  return r;
}

json abrir_mensagem_jmap(const json& email, bool imagens, std::string_view email_conta) {
  // Static because campo returns a reference, which must outlive the call when a field is missing.
  static const json nada;
  auto campo = [&](const char* k) -> const json& {
    if (!email.is_object()) return nada;
    auto it = email.find(k);
    return it == email.end() ? nada : *it;
  };
  json r = json::object();
  r["anexos"] = anexos_jmap(campo("attachments"));
  r["m"] = json_resumo_mensagem(resumo_jmap(email));
  r["cc"] = json_contatos(contatos_jmap(campo("cc")));
  r["responderPara"] = json_contatos(contatos_jmap(campo("replyTo")));
  std::string html = juntar(textos_corpo_jmap(campo("htmlBody"), campo("bodyValues"), true));
  std::string texto = juntar(textos_corpo_jmap(campo("textBody"), campo("bodyValues")));
  r["messageId"] = lista_textos(campo("messageId"));
  r["referencias"] = lista_textos(campo("references"));
  // A message without usable HTML is shown from its plain text.
  if (aparar(html).empty()) html = texto_para_html(texto);
  HtmlSanitizado s = sanitizar_corpo(std::move(html), imagens, nullptr);
  r["html"] = std::move(s.html);
  r["bloqueadas"] = s.bloqueadas;
  // Comes after the fallback above, which still needs texto.
  r["texto"] = utf8_valido(texto);
  r["alertas"] = alertas_remetente(r, email_conta);
  return r;
}

Tarefa<Resultado<std::string>> buscar_crua_imap(Estado& e, const Conta& conta, std::string pasta, std::uint32_t uid) {
  // The folder name is moved into the closure, which then owns it while the session works.
  auto op = [pasta = std::move(pasta), uid](SessaoImap& s) { return com_prazo(buscar_mensagem_inteira(s, pasta, uid)); };
  co_return co_await no_slot<std::string>(e, clonar_conta(conta), op);
}

Tarefa<Resultado<json>> cmd_mensagem(Estado& e, std::string id, std::string pasta, std::string msg, bool imagens) {
  auto conta = conta_por_id(e, id);
  if (!conta) co_return std::move(conta).erro();

  if (conta->tipo == TipoConta::Quorvel) {
    auto s = co_await sessao_jmap(e, clonar_conta(*conta));
    if (!s) co_return std::move(s).erro();
    // msg comes from the page and goes into the request, so its form is checked first.
    if (auto v = validar_id(msg); !v) co_return std::move(v).erro();
    // The properties must cover what abrir_mensagem_jmap and resumo_jmap read: a field not
    // requested would simply come out empty.
    json args = {{"accountId", s->id_conta},
                 {"ids", json::array({msg})},
                 {"properties", {"id", "threadId", "mailboxIds", "keywords", "from", "to", "cc", "replyTo", "subject",
                                 "receivedAt", "preview", "hasAttachment", "htmlBody", "textBody", "attachments",
                                 "bodyValues", "messageId", "references"}},
                 {"fetchHTMLBodyValues", true},
                 {"fetchTextBodyValues", true},
                 {"maxBodyValueBytes", 5000000}};
    json chamadas = json::array({json::array({"Email/get", std::move(args), "g"})});
    auto r = co_await chamar_jmap(*s, std::move(chamadas), USO_JMAP);
    if (!r) co_return std::move(r).erro();
    auto g = resposta_jmap(*r, "Email/get", "g");
    if (!g) co_return std::move(g).erro();
    // Points into g, so g has to stay alive until the message has been built.
    const json* lista = nullptr;
    if (g->is_object())
      if (auto it = g->find("list"); it != g->end() && it->is_array() && !it->empty()) lista = &*it;
    if (!lista) co_return Erro::msg("Mensagem não encontrada.");
    json aberta = abrir_mensagem_jmap((*lista)[0], imagens, conta->email);
    // Avoids a second request for a message already read. The reply keeps lida as it was before
    // opening.
    if (!aberta["m"].value("lida", false)) {
      // Falha ao marcar não impede a leitura.
      std::vector<std::string> ids{msg};
      std::string campo = "lida";
      auto marcada = co_await marcar_jmap(*s, std::move(ids), std::move(campo), true);
      (void)marcada;
    }
    co_return aberta;
  }

  auto uid = uid_mensagem(msg);
  if (!uid) co_return std::move(uid).erro();
  auto bruto = co_await buscar_crua_imap(e, *conta, pasta, *uid);
  if (!bruto) co_return std::move(bruto).erro();
  auto aberta = abrir_mensagem_imap(std::move(*bruto), pasta, msg, imagens, conta->email);
  // A message that could not be parsed returns here and is not marked as read.
  if (!aberta) co_return aberta;
  // Marcar como lida: sessão, slot vazio, falha, prazo ou cancelamento não desfazem a leitura.
  auto marcar = [pasta, msg](SessaoImap& s) {
    return com_prazo(marcar_imap(s, pasta, std::vector<std::string>{msg}, std::string("lida"), true));
  };
  (void)co_await no_slot<void>(e, clonar_conta(*conta), marcar);
  co_return aberta;
}

}  // namespace qv
