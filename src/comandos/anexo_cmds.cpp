#include "comandos/anexo_cmds.hpp"

#include <unistd.h>

#include <memory>
#include <optional>

#include "comandos/estado_cmds.hpp"
#include "comandos/mensagem_cmds.hpp"
#include "imap/imap.hpp"
#include "jmap/jmap.hpp"
#include "lib/arquivos.hpp"
#include "lib/http.hpp"
#include "lib/unicode.hpp"
#include "lib/validacao.hpp"
#include "mime/mime.hpp"

namespace qv {

using nlohmann::json;

namespace {

const char* GRANDE_PARA_BAIXAR = "Anexo grande demais para baixar pelo app.";

// The result is built in a new string, so inserted text is not searched again, even if it contains
// de. The searched text must not be empty, or pos would stop advancing.
void trocar_todos(std::string& s, std::string_view de, std::string_view para) {
  std::string r;
  std::size_t pos = 0;
  for (;;) {
    std::size_t p = s.find(de, pos);
    if (p == std::string::npos) break;
    r.append(s, pos, p - pos);
    r.append(para);
    pos = p + de.size();
  }
  r.append(s, pos);
  s = std::move(r);
}

// Conteúdo do anexo 'blob' da mensagem IMAP; o slot fica preso só durante a busca.
// maximo: tamanho acima do qual o conteúdo nem é decodificado.
Tarefa<Resultado<std::string>> anexo_imap(Estado& e, const Conta& conta, const std::string& pasta,
                                          const std::string& msg, const std::string& blob,
                                          std::optional<std::size_t> maximo) {
  // Both identifiers are checked before the fetch, so a bad request costs no network traffic.
  auto uid = uid_mensagem(msg);
  if (!uid) co_return std::move(uid).erro();
  auto ord = ordinal_anexo(blob);
  if (!ord) co_return std::move(ord).erro();
  auto bruto = co_await buscar_crua_imap(e, conta, pasta, *uid);
  if (!bruto) co_return std::move(bruto).erro();
  auto m = MensagemMime::analisar(*bruto);
  // Swapping with a temporary releases the raw message's memory at once; clear() could keep the
  // capacity.
  std::string().swap(*bruto);
  if (!m) co_return Erro::msg("Mensagem ilegível.");
  const auto& lista = m->anexos();
  // The ordinal counts from zero: with three attachments, 0 to 2 are valid. It is compared before
  // the cast to size_t.
  if (*ord >= lista.size()) co_return Erro::msg("Anexo não encontrado.");
  const ParteMime& p = lista[std::size_t(*ord)];
  if (maximo && p.tamanho() > *maximo) co_return Erro::msg("Anexo grande demais para abrir aqui. Use Baixar.");
  co_return p.conteudo();
}

json resultado_salvo(const std::string& caminho) {
  std::string nome;
  auto barra = caminho.find_last_of('/');
  std::string ultimo = barra == std::string::npos ? caminho : caminho.substr(barra + 1);
  // A file name that is not valid UTF-8 leaves nome empty.
  if (e_utf8_valido(ultimo)) nome = ultimo;
  return json{{"caminho", utf8_valido(caminho)}, {"nome", nome}};
}

// Content-Length exato, quando anunciado.
std::optional<std::uint64_t> tamanho_anunciado(const RespostaHttp& r) {
  auto v = r.cabecalho("content-length");
  // Nineteen digits reach at most 9999999999999999999, below the 64-bit maximum of
  // 18446744073709551615, so the loop needs no overflow test.
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    // A malformed value counts as not announced; the byte count kept during the transfer then
    // enforces the limit.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::uint64_t(c - '0');
  }
  return n;
}

// O que o download leva entre os retornos do curl e a corrotina.
struct Baixando {
  std::string nome;
  std::string pasta;
  // Set by the callbacks when they abort the transfer, to carry the precise reason back to the
  // coroutine.
  std::optional<Erro> erro;
  int fd = -1;
  std::string caminho;
  std::uint64_t recebidos = 0;

  // Can be called repeatedly, since each resource is marked as released. A non-empty caminho means
  // that the file is still to be deleted.
  void descartar() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!caminho.empty()) ::unlink(caminho.c_str());
    caminho.clear();
  }
  ~Baixando() { descartar(); }
};

}  // namespace

Resultado<std::uint64_t> ordinal_anexo(std::string_view blob) {
  std::string_view d = blob;
  // One leading plus sign is accepted, so "+3" gives 3.
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty() || d.size() > 20) return Erro::msg("Anexo inválido.");
  std::uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return Erro::msg("Anexo inválido.");
    std::uint64_t dig = std::uint64_t(c - '0');
    // The test comes before the multiplication, which could wrap around. With v at
    // 1844674407370955161, a final 5 gives exactly the 64-bit maximum and passes, while a final 6
    // is refused.
    if (v > (UINT64_MAX - dig) / 10) return Erro::msg("Anexo inválido.");
    v = v * 10 + dig;
  }
  return v;
}

std::string url_download_blob(const std::string& modelo, const std::string& id_conta, const std::string& blob,
                              const std::string& nome, const std::string& tipo) {
  std::string url = modelo;
  // The two identifiers go in unescaped, so blob has to pass validar_id first, as it does in
  // baixar_blob. Name and type are encoded.
  trocar_todos(url, "{accountId}", id_conta);
  trocar_todos(url, "{blobId}", blob);
  trocar_todos(url, "{name}", codificar_campo_formulario(nome));
  trocar_todos(url, "{type}", codificar_campo_formulario(tipo));
  return url;
}

Tarefa<Resultado<std::string>> baixar_blob(const SessaoJmap& s, std::string blob, std::string nome, std::string tipo) {
  if (auto v = validar_id(blob); !v) co_return std::move(v).erro();
  auto url = url_do_servidor(url_download_blob(s.download_url, s.id_conta, blob, nome, tipo));
  if (!url) co_return Erro::msg("Endereço de anexo inesperado.");

  PedidoHttp p;
  p.url = std::move(*url);
  p.basica = std::make_pair(s.usuario, s.senha);
  // Sem corte total enquanto os dados fluem; aborta quando param.
  p.longa = true;
  auto d = std::make_shared<Baixando>();
  d->nome = std::move(nome);
  auto ao_cabecalhos = [d](const RespostaHttp& r) {
    if (r.status < 200 || r.status >= 300) {
      // Só 2xx é o anexo: um 3xx não é seguido e seu corpo não é salvo.
      d->erro = r.status == 401 ? Erro::credencial() : Erro::servidor(r.status);
      return false;
    }
    if (auto n = tamanho_anunciado(r); n && *n > MAX_DOWNLOAD_BLOB) {
      d->erro = Erro::msg(GRANDE_PARA_BAIXAR);
      return false;
    }
    d->pasta = pasta_downloads_usuario();
    if (d->pasta.empty()) {
      d->erro = Erro::msg("Pasta Downloads não encontrada.");
      return false;
    }
    // O corpo vai a um temporário nosso; o nome do anexo só no fim, com tudo recebido.
    auto a = criar_parcial(d->pasta);
    if (!a) {
      d->erro = a.erro();
      return false;
    }
    d->fd = a->fd;
    d->caminho = std::move(a->caminho);
    return true;
  };
  auto ao_receber = [d](std::string_view pedaco) {
    // Cada pedaço vai direto ao arquivo: o corpo nunca fica inteiro na memória.
    d->recebidos += pedaco.size();
    if (d->recebidos > MAX_DOWNLOAD_BLOB) {
      d->erro = Erro::msg(GRANDE_PARA_BAIXAR);
      return false;
    }
    if (d->fd < 0 || !escrever_tudo(d->fd, pedaco)) {
      d->erro = erro_io();
      return false;
    }
    return true;
  };
  auto r = co_await s.cliente->fluxo_com_cabecalhos(std::move(p), std::move(ao_cabecalhos), std::move(ao_receber));
  if (d->erro) {
    d->descartar();
    co_return *d->erro;
  }
  if (!r || d->fd < 0) {
    d->descartar();
    co_return r ? Erro::rede() : std::move(r).erro();
  }
  auto fechar = [d]() -> Resultado<std::string> {
    bool ok = ::fsync(d->fd) == 0;
    if (::close(d->fd) != 0) ok = false;
    d->fd = -1;
    if (!ok) return erro_io();
    auto final = publicar_parcial(d->pasta, d->caminho, d->nome);
    d->caminho.clear();  // publicado, ou já apagado na falha
    return final;
  };
  auto caminho = co_await bloqueante<Resultado<std::string>>(fechar);
  if (!caminho) {
    d->descartar();
    co_return std::move(caminho).erro();
  }
  co_return std::move(*caminho);
}

Tarefa<Resultado<json>> cmd_anexo_dados(Estado& e, std::string id, std::string pasta, std::string msg,
                                        std::string blob) {
  auto conta = conta_por_id(e, id);
  if (!conta) co_return std::move(conta).erro();
  if (conta->tipo != TipoConta::Imap) co_return Erro::msg("Os anexos da caixa Quorvel abrem pelo webmail.");
  // The result is held in memory and returned as base64, so this path passes a size limit; saving
  // to disk passes none.
  auto c = co_await anexo_imap(e, *conta, pasta, msg, blob, MAX_ANEXO_PAGINA);
  if (!c) co_return std::move(c).erro();
  co_return json(codificar_base64(*c));
}

Tarefa<Resultado<json>> cmd_salvar_anexo(Estado& e, std::string id, std::string pasta, std::string msg,
                                         std::string blob, std::string nome, std::string tipo) {
  auto conta = conta_por_id(e, id);
  if (!conta) co_return std::move(conta).erro();
  if (conta->tipo == TipoConta::Quorvel) {
    auto s = co_await sessao_jmap(e, clonar_conta(*conta));
    if (!s) co_return std::move(s).erro();
    auto caminho = co_await baixar_blob(*s, std::move(blob), std::move(nome), std::move(tipo));
    if (!caminho) co_return std::move(caminho).erro();
    co_return resultado_salvo(*caminho);
  }
  auto c = co_await anexo_imap(e, *conta, pasta, msg, blob, std::nullopt);
  if (!c) co_return std::move(c).erro();
  std::string dados = std::move(*c);
  std::string downloads = pasta_downloads_usuario();
  if (downloads.empty()) co_return Erro::msg("Pasta Downloads não encontrada.");
  // Capturing by reference works because the coroutine waits for the result, which keeps
  // downloads, nome and dados alive meanwhile.
  auto gravar = [&]() -> Resultado<std::string> { return salvar_em_downloads(downloads, nome, dados); };
  auto caminho = co_await bloqueante<Resultado<std::string>>(gravar);
  if (!caminho) co_return std::move(caminho).erro();
  co_return resultado_salvo(*caminho);
}

}  // namespace qv
