/*
 * Turns a command name and its JSON arguments into one cmd_ call and hands the outcome to the
 * Responder. Raw text enters through despachar_texto, which parses it while watching for repeated
 * keys and passes the tree on to despachar. There the arguments are read and checked first; the
 * command then either answers on the spot or becomes a task through em_tarefa or em_tarefa_com. A
 * task answers through a shared RespostaUnica, which posts the result back to the main thread.
 * Passwords are wiped from the argument tree before their task is launched.
 */
#include "comandos/despachante.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <atomic>
#include <type_traits>
#include <utility>

#include "comandos/anexo_cmds.hpp"
#include "comandos/argumentos.hpp"
#include "comandos/atualizacao_cmds.hpp"
#include "comandos/caixa_cmds.hpp"
#include "comandos/contas_cmds.hpp"
#include "comandos/envio_cmds.hpp"
#include "comandos/estado_cmds.hpp"
#include "comandos/mensagem_cmds.hpp"
#include "comandos/perfil_cmds.hpp"
#include "lib/execucao.hpp"

#include <openssl/crypto.h>

namespace qv {

namespace {

using nlohmann::json;

// Must stay in step with the chain of comparisons in despachar: a name present there but absent
// here would still run, yet skip the repeated-field check in despachar_texto. The size is written
// out, so raising it without adding a name leaves an empty entry, and e_comando("") would then be
// true.
constexpr std::array<std::string_view, 28> NOMES{
    "estado",        "prefs_salvar",    "assinatura",       "assinatura_salvar", "abrir_link",
    "revelar",       "contatos",        "pastas",           "lista",             "entrada_unificada",
    "busca_unificada", "marcar",        "mover",            "excluir",           "pasta_lidas",
    "mensagem",      "anexo_dados",     "salvar_anexo",     "rascunho_salvar",   "enviar",
    "foto",          "foto_salvar",     "definir_nome",     "remover_conta",     "entrar_quorvel",
    "adicionar_conta", "atualizacao_verificar", "atualizacao_instalar"};

// Takes the result by value so that a large JSON answer is moved into the Responder, not copied. A
// failure goes through erro_para_ipc, which gives the page its form of the error.
void responder_invoke(const Responder& r, Resultado<json> res) {
  if (res.ok()) {
    r(true, std::move(res.valor()));
  } else {
    r(false, erro_para_ipc(res.erro()));
  }
}

// Resposta de uma tarefa: vai ao thread principal uma vez só; se a tarefa acabar sem responder,
// a página recebe um erro interno em vez de ficar esperando.
class RespostaUnica {
 public:
  explicit RespostaUnica(Responder r) : r_(std::move(r)) {}
  RespostaUnica(const RespostaUnica&) = delete;
  RespostaUnica& operator=(const RespostaUnica&) = delete;
  // Runs when the last shared_ptr to this object goes away, normally with the task's closure. If
  // nothing was sent by then, because the task was dropped or its delivery step never called
  // enviar, the page still gets an answer.
  ~RespostaUnica() {
    if (!feito_.load()) enviar(Erro::msg("Erro interno do app."));
  }
  // The atomic exchange lets the first caller through and turns later calls into no-ops. That also
  // protects r_, which is moved out here and would be empty on a second pass.
  void enviar(Resultado<json> res) {
    if (feito_.exchange(true)) return;
    no_principal([r = std::move(r_), res = std::move(res)]() mutable { responder_invoke(r, std::move(res)); });
  }

 private:
  Responder r_;
  std::atomic<bool> feito_{false};
};

// Roda o corpo como tarefa nos trabalhadores; 'entregar' recebe o valor de um resultado bom
// (falhas e exceções respondem aqui), e a resposta volta no thread principal. Com 'cancelar', a
// tarefa pode desistir (só leituras).
template <class F, class Entregar>
void em_tarefa_com(Responder r, F corpo, Entregar entregar, const std::shared_ptr<Cancelamento>& cancelar) {
  using Res = typename std::invoke_result_t<F&>::value_type;
  // Shared, not unique, because the closure below may be copied or moved on its way to a worker;
  // the fallback answer must wait for the last holder.
  auto resposta = std::make_shared<RespostaUnica>(std::move(r));
  auto tarefa = [resposta, corpo = std::move(corpo), entregar = std::move(entregar)]() mutable -> Tarefa<void> {
    // Starts out as an error, so a throw from corpo leaves a valid failure to report and the catch
    // block has nothing to do.
    Res res = Erro::msg("Erro interno do app.");
    try {
      // Checked before corpo is called: a read cancelled while still queued answers
      // TEXTO_CANCELADA without touching the network or the cache.
      if (co_await tarefa_cancelada()) res = Erro::msg(TEXTO_CANCELADA);
      else res = co_await corpo();
    } catch (...) {
      // Nenhuma exceção sai do comando; a resposta é o erro interno.
    }
    // Failures end here, so entregar can rely on receiving a good value.
    if (!res) co_return resposta->enviar(std::move(res).erro());
    entregar(*resposta, std::move(res.valor()));
  };
  // Launching through the Cancelamento ties the task to it; without one, the task has no link to
  // the page's cancellation and runs on.
  if (cancelar) cancelar->lancar(std::move(tarefa));
  else lancar(std::move(tarefa));
}

// Shorthand for commands whose good value is already the JSON to send. Leaving out cancelar is how
// despachar marks a command that changes something: it must not stop halfway.
template <class F>
void em_tarefa(Responder r, F corpo, const std::shared_ptr<Cancelamento>& cancelar = nullptr) {
  em_tarefa_com(std::move(r), std::move(corpo), [](RespostaUnica& resp, json v) { resp.enviar(std::move(v)); },
                cancelar);
}

// Apaga do objeto de argumentos a cópia de uma senha já lida.
void zerar_texto(json* v) {
  // Accepts null and non-string values, so callers can pass the result of achar unchecked.
  if (!v || !v->is_string()) return;
  auto& s = v->get_ref<std::string&>();
  // OPENSSL_cleanse is used because a plain memset just before clear could be optimised away. It
  // has to come before clear, which sets the size to zero and would leave nothing to overwrite.
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// The pointer aims into j itself, so wiping through it changes the original tree; it stays valid
// while that entry is not removed.
json* achar(json& j, const char* chave) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(chave);
  return it == j.end() ? nullptr : &*it;
}

// Lê o texto dos argumentos e acha a primeira chave repetida dentro de um registro
// (objeto abaixo do objeto de fora): devolve o argumento e o campo.
struct Repetida {
  // Key of the outermost object under which the repetition was found, however deep it lies.
  std::string argumento;
  std::string campo;
};

}  // namespace

bool e_comando(std::string_view nome) { return std::find(NOMES.begin(), NOMES.end(), nome) != NOMES.end(); }

// Every branch returns, so at most one command runs. Within a branch the arguments are all read
// before r is moved into a task, because args_ruins answers through that same r.
void despachar(std::shared_ptr<Estado> e, const std::string& nome, json args, Responder r,
               std::shared_ptr<Cancelamento> leituras) {
  // L reports the error of a failed read, so the QV_ARG macro returns at once when a read fails.
  // The macro declares a variable that is dereferenced later, and it contains a return, so it
  // needs a braced block around it.
  LeitorArgs L(args, nome);
  auto args_ruins = [&] { r(false, json(L.erro())); };
  // Lê o argumento ou responde o erro e sai.
#define QV_ARG(var, leitura) \
  auto var = L.leitura;      \
  if (!var) return args_ruins()

  try {
    // ---- no thread principal ----
    if (nome == "estado") return responder_invoke(r, cmd_estado(*e));
    if (nome == "prefs_salvar") {
      QV_ARG(p, prefs("prefs"));
      return responder_invoke(r, cmd_prefs_salvar(*e, *p));
    }
    if (nome == "assinatura") {
      QV_ARG(id, texto("id"));
      return responder_invoke(r, cmd_assinatura(*e, *id));
    }
    if (nome == "assinatura_salvar") {
      QV_ARG(id, texto("id"));
      QV_ARG(html, texto("html"));
      return responder_invoke(r, cmd_assinatura_salvar(*e, *id, *html));
    }
    if (nome == "abrir_link") {
      QV_ARG(url, texto("url"));
      return responder_invoke(r, cmd_abrir_link(*url));
    }
    if (nome == "revelar") {
      QV_ARG(caminho, texto("caminho"));
      return responder_invoke(r, cmd_revelar(*caminho));
    }
    if (nome == "contatos") {
      QV_ARG(busca, texto("busca"));
      return responder_invoke(r, cmd_contatos(*e, *busca));
    }

    // ---- tarefas ----
    if (nome == "pastas") {
      QV_ARG(id, texto("id"));
      // The lambda holds e by value: cmd_pastas takes Estado by reference, and this copy of the
      // shared_ptr keeps the object alive while the task runs.
      return em_tarefa(std::move(r), [e, id = *id] { return cmd_pastas(*e, id); }, leituras);
    }
    if (nome == "lista") {
      QV_ARG(id, texto("id"));
      QV_ARG(pasta, texto("pasta"));
      QV_ARG(posicao, numero("posicao"));
      QV_ARG(busca, texto("busca"));
      // A página recebe a lista antes da gravação do cache.
      auto entregar = [e](RespostaUnica& resp, ListaAdiada l) {
        // Capturing resp by reference works because entregar_lista calls the callback before it
        // returns.
        entregar_lista(*e, std::move(l), [&resp](json v) { resp.enviar(std::move(v)); });
      };
      // Uses em_tarefa_com because the body yields a ListaAdiada, a reply plus a pending cache
      // write, and not plain JSON.
      return em_tarefa_com(std::move(r), [e, id = *id, pasta = *pasta, pos = *posicao, busca = *busca] {
        return cmd_lista_adiando(*e, id, pasta, pos, busca);
      }, std::move(entregar), leituras);
    }
    if (nome == "entrada_unificada")
      return em_tarefa(std::move(r), [e] { return cmd_entrada_unificada(*e); }, leituras);
    if (nome == "busca_unificada") {
      QV_ARG(busca, texto("busca"));
      return em_tarefa(std::move(r), [e, busca = *busca] { return cmd_busca_unificada(*e, busca); }, leituras);
    }
    if (nome == "marcar") {
      QV_ARG(id, texto("id"));
      QV_ARG(pasta, texto("pasta"));
      QV_ARG(ids, textos("ids"));
      QV_ARG(campo, texto("campo"));
      QV_ARG(valor, flag("valor"));
      // No leituras here or in the other changing commands: cancelling the page's reads must not
      // interrupt a change on the server.
      return em_tarefa(std::move(r), [e, id = *id, pasta = *pasta, ids = *ids, campo = *campo, valor = *valor] {
        return cmd_marcar(*e, id, pasta, ids, campo, valor);
      });
    }
    if (nome == "mover") {
      QV_ARG(id, texto("id"));
      QV_ARG(pasta, texto("pasta"));
      QV_ARG(ids, textos("ids"));
      QV_ARG(destino, texto("destino"));
      return em_tarefa(std::move(r), [e, id = *id, pasta = *pasta, ids = *ids, destino = *destino] {
        return cmd_mover(*e, id, pasta, ids, destino);
      });
    }
    if (nome == "excluir") {
      QV_ARG(id, texto("id"));
      QV_ARG(pasta, texto("pasta"));
      QV_ARG(ids, textos("ids"));
      QV_ARG(na_lixeira, flag("naLixeira"));
      QV_ARG(lixeira, texto("lixeira"));
      return em_tarefa(std::move(r), [e, id = *id, pasta = *pasta, ids = *ids, nl = *na_lixeira, lixeira = *lixeira] {
        return cmd_excluir(*e, id, pasta, ids, nl, lixeira);
      });
    }
    if (nome == "pasta_lidas") {
      QV_ARG(id, texto("id"));
      QV_ARG(pasta, texto("pasta"));
      return em_tarefa(std::move(r), [e, id = *id, pasta = *pasta] { return cmd_pasta_lidas(*e, id, pasta); });
    }
    if (nome == "mensagem") {
      QV_ARG(id, texto("id"));
      QV_ARG(pasta, texto("pasta"));
      QV_ARG(msg, texto("msg"));
      QV_ARG(imagens, flag("imagens"));
      return em_tarefa(std::move(r), [e, id = *id, pasta = *pasta, msg = *msg, imagens = *imagens]() {
        return cmd_mensagem(*e, id, pasta, msg, imagens);
      }, leituras);
    }
    if (nome == "anexo_dados") {
      QV_ARG(id, texto("id"));
      QV_ARG(pasta, texto("pasta"));
      QV_ARG(msg, texto("msg"));
      QV_ARG(blob, texto("blob"));
      return em_tarefa(std::move(r), [e, id = *id, pasta = *pasta, msg = *msg, blob = *blob]() {
        return cmd_anexo_dados(*e, id, pasta, msg, blob);
      }, leituras);
    }
    if (nome == "salvar_anexo") {
      QV_ARG(id, texto("id"));
      QV_ARG(pasta, texto("pasta"));
      QV_ARG(msg, texto("msg"));
      QV_ARG(blob, texto("blob"));
      // The argument is called nome, just like the command; the separate variable name keeps the
      // two apart.
      QV_ARG(nome_arq, texto("nome"));
      QV_ARG(tipo, texto("tipo"));
      return em_tarefa(std::move(r), [e, id = *id, pasta = *pasta, msg = *msg, blob = *blob, nome_arq = *nome_arq,
                                      tipo = *tipo]() {
        return cmd_salvar_anexo(*e, id, pasta, msg, blob, nome_arq, tipo);
      });
    }
    if (nome == "rascunho_salvar") {
      QV_ARG(id, texto("id"));
      QV_ARG(pasta, texto("pasta"));
      QV_ARG(rasc, rascunho("r"));
      // Two levels: the outer check fails on a bad argument, while the value inside is itself
      // optional and may be empty without being an error.
      QV_ARG(antigo, texto_opcional("antigo"));
      // The captures are moved out again when the body runs, hence mutable. This works because
      // em_tarefa_com calls corpo a single time; a second call would see emptied strings and an
      // emptied draft.
      return em_tarefa(std::move(r), [e, id = std::move(*id), pasta = std::move(*pasta), rasc = std::move(*rasc),
                                      antigo = std::move(*antigo)]() mutable {
        return cmd_rascunho_salvar(e, std::move(id), std::move(pasta), std::move(rasc), std::move(antigo));
      });
    }
    if (nome == "enviar") {
      QV_ARG(id, texto("id"));
      QV_ARG(rasc, rascunho("r"));
      return em_tarefa(std::move(r), [e, id = std::move(*id), rasc = std::move(*rasc)]() mutable {
        return cmd_enviar(e, std::move(id), std::move(rasc));
      });
    }
    if (nome == "foto") {
      QV_ARG(id, texto("id"));
      return em_tarefa(std::move(r), [e, id = *id] { return cmd_foto(e, id); }, leituras);
    }
    if (nome == "foto_salvar") {
      QV_ARG(id, texto("id"));
      QV_ARG(b64, texto_opcional("base64"));
      return em_tarefa(std::move(r), [e, id = *id, b = *b64] { return cmd_foto_salvar(e, id, b); });
    }
    if (nome == "definir_nome") {
      QV_ARG(id, texto("id"));
      QV_ARG(nome_conta, texto("nome"));
      return em_tarefa(std::move(r), [e, id = *id, n = *nome_conta] { return cmd_definir_nome(e, id, n); });
    }
    if (nome == "remover_conta") {
      QV_ARG(id, texto("id"));
      return em_tarefa(std::move(r), [e, id = std::move(*id)]() { return cmd_remover_conta(*e, id); });
    }
    if (nome == "entrar_quorvel") {
      QV_ARG(email, texto("email"));
      auto senha = L.texto("senha");
      if (!senha) return args_ruins();
      TextoSecreto segredo = TextoSecreto::adotar(*senha);
      // The reader handed out its own text, so the tree still holds the password; it is wiped
      // before the task is launched.
      zerar_texto(achar(args, "senha"));
      auto tarefa = [e, email = std::move(*email), segredo = std::move(segredo)]() {
        return cmd_entrar_quorvel(*e, email, segredo);
      };
      return em_tarefa(std::move(r), std::move(tarefa));
    }
    if (nome == "adicionar_conta") {
      QV_ARG(n, nova_imap("n"));
      // The record may arrive as an object or as an array. In an array the password is the third
      // element, so [a, b, c] wipes c, while an array of two gives null, which zerar_texto
      // ignores. It comes after nova_imap, which needs the text.
      if (json* nj = achar(args, "n")) zerar_texto(nj->is_array() ? (nj->size() > 2 ? &(*nj)[2] : nullptr) : achar(*nj, "senha"));
      auto tarefa = [e, nova = std::move(*n)]() { return cmd_adicionar_conta(*e, nova); };
      return em_tarefa(std::move(r), std::move(tarefa));
    }
    if (nome == "atualizacao_verificar")
      return em_tarefa(std::move(r), [e]() { return cmd_atualizacao_verificar(e); });
    if (nome == "atualizacao_instalar")
      return em_tarefa(std::move(r), [e]() { return cmd_atualizacao_instalar(e); });
  } catch (const std::exception&) {
    // Covers throws on this thread, such as from a synchronous command. Throws inside a task body
    // are caught in em_tarefa_com.
    return r(false, json("Erro interno do app."));
  }
#undef QV_ARG
  // Reached when no name matched.
  r(false, json("command " + nome + " not found"));
}

void despachar_texto(std::shared_ptr<Estado> e, const std::string& nome, std::string_view args_json, Responder r,
                     std::shared_ptr<Cancelamento> leituras) {
  // Stack with one set of seen keys per object currently open. Arrays push nothing, so two array
  // elements may both have the key x without counting as a repetition.
  std::vector<std::set<std::string>> abertos;
  std::string chave_de_fora;
  std::optional<Repetida> repetida;
  // The check has to happen during parsing, since the finished tree keeps a single value per key.
  // For {"id":"a","r":{"para":[],"para":[]}}, id and r arrive at depth 1 and para at depth 2; the
  // second para fails to insert, giving argument r and field para.
  auto observar = [&](int profundidade, json::parse_event_t ev, json& valor) {
    switch (ev) {
      case json::parse_event_t::object_start: abertos.emplace_back(); break;
      case json::parse_event_t::object_end: abertos.pop_back(); break;
      case json::parse_event_t::key: {
        std::string k = valor.get<std::string>();
        if (profundidade == 1) chave_de_fora = k;
        // Keys at depth 1 are inserted too but never reported, and the first repetition found is
        // the one kept.
        if (!abertos.empty() && !abertos.back().insert(k).second && profundidade > 1 && !repetida) {
          repetida = Repetida{chave_de_fora, k};
        }
        break;
      }
      default: break;
    }
    // True tells the parser to keep the value; false would drop it from the tree.
    return true;
  };
  json args;
  try {
    args = json::parse(args_json, observar);
  } catch (const json::parse_error& ex) {
    return r(false, json(std::string("invalid args: ") + ex.what()));
  }
  // An unknown name skips this message and gets the "not found" answer from despachar instead.
  if (repetida && e_comando(nome)) {
    return r(false, json("invalid args `" + repetida->argumento + "` for command `" + nome +
                         "`: duplicate field `" + repetida->campo + "`"));
  }
  despachar(std::move(e), nome, std::move(args), std::move(r), std::move(leituras));
}

}  // namespace qv
