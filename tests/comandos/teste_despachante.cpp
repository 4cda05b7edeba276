// Despachante: nomes, leitura dos argumentos e as respostas (uma vez, no thread principal).
#include "chamar.hpp"

#include <map>
#include <set>
#include <utility>
#include <vector>

using namespace qv;
using teste::chamar;
using nlohmann::json;

namespace {
// Each call builds a fresh state without accounts, so no case inherits what another command
// changed. The path names no real accounts file, which keeps the tests away from the user's own
// data.
auto estado_vazio() {
  auto e = std::make_shared<Estado>();
  e->caminho_config = "/nao/existe/contas.json";
  return e;
}
// Expected reply when the arguments were read successfully but the command has no working body
// yet. Getting this text instead of an "invalid args" one proves that reading succeeded.
const char* INDISPONIVEL = "Este recurso ainda não está disponível neste app.";
}  // namespace

// Name lookup has to be exact: no case folding, no trimming, no prefix match. The list holds near
// misses of real names, such as a trailing space or an extra digit, plus the empty string.
TEST(Despachante, NomeDesconhecido) {
  for (const char* nome : {"Estado", "ESTADO", "estado ", "estados", "", "plugin:event|listen", "lista2"}) {
    auto r = chamar(estado_vazio(), nome);
    EXPECT_EQ(r.vezes, 1) << nome;
    // `sincrona` means that the reply arrived before the dispatcher returned; an unknown name must
    // not be queued as a task.
    EXPECT_TRUE(r.sincrona);
    EXPECT_FALSE(r.ok);
    // The name is echoed back unchanged, so the empty one yields "command  not found" with two
    // spaces in the middle.
    EXPECT_EQ(r.valor, json(std::string("command ") + nome + " not found"));
    EXPECT_FALSE(e_comando(nome));
  }
  // Positive check: without it, an `e_comando` that returned false for everything would pass the
  // loop above.
  EXPECT_TRUE(e_comando("atualizacao_instalar"));
}

// Compares the complete error text, because the argument name, command name and expected type are
// all part of the reply. Arguments are read in a fixed order and the first bad one ends the
// reading: `lista` with {"id": 7} complains about the type of `id`, although `pasta`, `busca` and
// `posicao` are missing too.
TEST(Despachante, ArgumentosRuins) {
  struct Caso {
    const char* comando;
    json args;
    const char* texto;
  };
  // Complete except for `posicao`, so the first case fails on that key and the next three vary its
  // value alone.
  const json base_lista = {{"id", "c1"}, {"pasta", "INBOX"}, {"busca", ""}};
  // Takes the object by value and changes the copy, so the const bases can be reused from case to
  // case.
  auto com = [](json j, const char* k, json v) {
    j[k] = std::move(v);
    return j;
  };
  // Only the four fields needed to get past the missing-field check; adding `enviar_em` makes that
  // field the one thing wrong.
  const json rasc = {{"para", json::array()}, {"assunto", ""}, {"html", ""}, {"texto", ""}};
  // All nine fields are present and well typed, so replacing `imap_porta` with 70000 fails purely
  // on range: the largest u16 is 65535.
  const json nova = {{"provedor", "outro"}, {"email", "a@b.c"}, {"senha", "x"}, {"imap_host", "h"},
                     {"imap_porta", 993}, {"smtp_host", "h"}, {"smtp_porta", 465}, {"usuario", ""}, {"nome", ""}};
  // A null argument object counts as an empty one, and keys are case-sensitive: `nalixeira` leaves
  // `naLixeira` missing. A wrong element inside a list is reported under the list's own key, as
  // with the 2 in ["1", 2]. A record may also come as an array, which is then checked by length:
  // two values against the nine of NovaImap.
  const Caso casos[] = {
      {"lista", base_lista, "invalid args `posicao` for command `lista`: command lista missing required key posicao"},
      {"lista", com(base_lista, "posicao", -1),
       "invalid args `posicao` for command `lista`: invalid value: integer `-1`, expected u64"},
      {"lista", com(base_lista, "posicao", 1.5),
       "invalid args `posicao` for command `lista`: invalid type: floating point `1.5`, expected u64"},
      {"lista", com(base_lista, "posicao", "0"),
       "invalid args `posicao` for command `lista`: invalid type: string \"0\", expected u64"},
      {"lista", json::object(), "invalid args `id` for command `lista`: command lista missing required key id"},
      {"lista", json(nullptr), "invalid args `id` for command `lista`: command lista missing required key id"},
      {"lista", {{"id", 7}}, "invalid args `id` for command `lista`: invalid type: integer `7`, expected a string"},
      {"assinatura", {{"ID", "c1"}}, "invalid args `id` for command `assinatura`: command assinatura missing required key id"},
      {"excluir", {{"id", "c"}, {"pasta", "p"}, {"ids", {"1"}}, {"nalixeira", true}, {"lixeira", "T"}},
       "invalid args `naLixeira` for command `excluir`: command excluir missing required key naLixeira"},
      {"marcar", {{"id", "c"}, {"pasta", "p"}, {"ids", {"1"}}, {"campo", "lida"}, {"valor", "true"}},
       "invalid args `valor` for command `marcar`: invalid type: string \"true\", expected a boolean"},
      {"marcar", {{"id", "c"}, {"pasta", "p"}, {"ids", {"1", 2}}, {"campo", "lida"}, {"valor", true}},
       "invalid args `ids` for command `marcar`: invalid type: integer `2`, expected a string"},
      {"mover", {{"id", "c"}, {"pasta", "p"}, {"ids", "1"}, {"destino", "x"}},
       "invalid args `ids` for command `mover`: invalid type: string \"1\", expected a sequence"},
      {"prefs_salvar", {{"prefs", {{"tema", "auto"}, {"imagens", "sempre"}, {"notificacoes", true}}}},
       "invalid args `prefs` for command `prefs_salvar`: missing field `atualizar_sozinho`"},
      {"prefs_salvar", {{"prefs", "auto"}},
       "invalid args `prefs` for command `prefs_salvar`: invalid type: string \"auto\", expected struct Prefs"},
      {"enviar", {{"id", "c"}, {"r", com(rasc, "enviar_em", 1.5)}},
       "invalid args `r` for command `enviar`: invalid type: floating point `1.5`, expected i64"},
      {"enviar", {{"id", "c"}, {"r", json::object()}}, "invalid args `r` for command `enviar`: missing field `para`"},
      {"rascunho_salvar", {{"id", "c"}, {"pasta", "D"}, {"r", rasc}, {"antigo", 5}},
       "invalid args `antigo` for command `rascunho_salvar`: invalid type: integer `5`, expected a string"},
      {"adicionar_conta", {{"n", com(nova, "imap_porta", 70000)}},
       "invalid args `n` for command `adicionar_conta`: invalid value: integer `70000`, expected u16"},
      {"adicionar_conta", {{"n", json({"outro", "a@b.c"})}},
       "invalid args `n` for command `adicionar_conta`: invalid length 2, expected struct NovaImap with 9 elements"},
      {"entrar_quorvel", {{"email", "a@b.c"}},
       "invalid args `senha` for command `entrar_quorvel`: command entrar_quorvel missing required key senha"},
  };
  for (const auto& k : casos) {
    auto r = chamar(estado_vazio(), k.comando, k.args);
    EXPECT_EQ(r.vezes, 1) << k.comando;
    EXPECT_TRUE(r.sincrona) << k.comando;
    EXPECT_FALSE(r.ok) << k.comando;
    // The arguments are printed on failure because several cases share the same command name.
    EXPECT_EQ(r.valor, json(k.texto)) << k.args.dump();
  }
}

// These arguments are all readable, so the command becomes a task: the reply must come after the
// dispatcher has returned, yet still on the main thread.
TEST(Despachante, TarefasRespondemDepoisNoThreadPrincipal) {
  const json rasc = {{"para", {"a@b.c"}}, {"assunto", "oi"}, {"html", ""}, {"texto", ""}};
  // Positional form of the record: nine values in field order, with 0 accepted for both ports at
  // the reading stage.
  const json nova_lista = json::array({"gmail", "a@b.c", "", "", 0, "", 0, "", ""});
  struct Caso {
    const char* comando;
    json args;
  };
  // Covers the limits of what reading accepts: an unknown key (`extra`) is ignored,
  // 18446744073709551615 is the largest u64 and still fits `posicao`, null stands for no
  // arguments, and the optional `antigo` may be absent or null.
  const Caso casos[] = {
      {"pastas", {{"id", "c"}}},
      {"lista", {{"id", "c"}, {"pasta", "INBOX"}, {"posicao", 0}, {"busca", ""}, {"extra", 1}}},
      {"lista", {{"id", "c"}, {"pasta", "INBOX"}, {"posicao", 18446744073709551615ull}, {"busca", ""}}},
      {"entrada_unificada", json(nullptr)},
      {"busca_unificada", {{"busca", "x"}}},
      {"pasta_lidas", {{"id", "c"}, {"pasta", "INBOX"}}},
      {"rascunho_salvar", {{"id", "c"}, {"pasta", "Drafts"}, {"r", rasc}}},
      {"rascunho_salvar", {{"id", "c"}, {"pasta", "Drafts"}, {"r", rasc}, {"antigo", nullptr}}},
      {"enviar", {{"id", "c"}, {"r", json::array({{"a@b.c"}, json::array(), json::array(), "s", "", ""})}}},
      {"adicionar_conta", {{"n", nova_lista}}},
  };
  // Comandos já prontos, sem contas: a resposta de verdade (ok, valor).
  const std::map<std::string, std::pair<bool, json>> prontos = {
      {"pastas", {false, "Conta não encontrada."}},
      {"lista", {false, "Conta não encontrada."}},
      {"entrada_unificada", {true, {{"itens", json::array()}}}},
      {"busca_unificada", {true, {{"itens", json::array()}}}},
      {"pasta_lidas", {false, "Conta não encontrada."}},
  };
  for (const auto& k : casos) {
    auto r = chamar(estado_vazio(), k.comando, k.args);
    EXPECT_EQ(r.vezes, 1) << k.comando;
    EXPECT_FALSE(r.sincrona) << k.comando;
    EXPECT_TRUE(r.no_principal) << k.comando;
    // A command found in `prontos` must give its listed reply; one not found there must fail with
    // INDISPONIVEL. So `busca_unificada` expects ok with an empty list, while `enviar` expects
    // failure and the fixed text. A command that gains a working body needs an entry in the map.
    auto p = prontos.find(k.comando);
    EXPECT_EQ(r.ok, p != prontos.end() && p->second.first) << k.comando;
    EXPECT_EQ(r.valor, p == prontos.end() ? json(INDISPONIVEL) : p->second.second) << k.comando;
  }
  // foto_salvar sem base64 já é comando de verdade: tarefa, resposta no principal.
  auto f = chamar(estado_vazio(), "foto_salvar", {{"id", "c"}});
  EXPECT_FALSE(f.sincrona);
  EXPECT_TRUE(f.no_principal);
  EXPECT_EQ(f.valor, json("Conta não encontrada."));
  // Fora de uma instalação por usuário (o executável de teste) o atualizador não existe.
  for (const char* c : {"atualizacao_verificar", "atualizacao_instalar"}) {
    auto r = chamar(estado_vazio(), c, json::object());
    EXPECT_EQ(r.vezes, 1) << c;
    EXPECT_FALSE(r.sincrona) << c;
    EXPECT_FALSE(r.ok) << c;
  }
  // The loop above checks how the failure is delivered; these two calls pin the texts, which
  // differ between checking and installing.
  EXPECT_EQ(chamar(estado_vazio(), "atualizacao_verificar", json::object()).valor, json("Atualizador indisponível."));
  EXPECT_EQ(chamar(estado_vazio(), "atualizacao_instalar", json::object()).valor, json("Nenhuma atualização baixada."));
}

// Goes through `despachar_texto` with raw text because a `json` object holds one value per key, so
// a repeated key would be lost before it reached the dispatcher.
TEST(Despachante, TextoComChaveRepetidaNoRegistro) {
  auto e = estado_vazio();
  struct Caso {
    const char* nome;
    const char* texto;
    const char* erro;  // nulo: passa da leitura (comando ainda indisponível)
  };
  // A repeated field inside a record is an error, but a repeated key at the top level is
  // tolerated. The same key in two sibling objects, `k` under `x` and under `y`, is no repetition.
  // The `pastas` cases show this by getting as far as the account lookup.
  const Caso casos[] = {
      {"enviar", R"({"id":"c","r":{"para":[],"para":["a@b.c"],"assunto":"","html":"","texto":""}})",
       "invalid args `r` for command `enviar`: duplicate field `para`"},
      {"prefs_salvar", R"({"prefs":{"tema":"auto","tema":"claro","imagens":"sempre","notificacoes":true,"atualizar_sozinho":true}})",
       "invalid args `prefs` for command `prefs_salvar`: duplicate field `tema`"},
      {"pastas", R"({"id":"a","id":"b"})", "Conta não encontrada."},
      {"pastas", R"({"id":"a","x":{"k":1},"y":{"k":2}})", "Conta não encontrada."},
  };
  for (const auto& k : casos) {
    // `pastas` replies from a task, so workers must be running before the text is dispatched.
    iniciar_trabalhadores(2);
    bool respondeu = false;
    // Starts as true so that the later check for false can pass only if the callback really
    // delivered a failure.
    bool ok = true;
    json valor;
    despachar_texto(e, k.nome, k.texto, [&](bool o, json v) {
      respondeu = true;
      ok = o;
      valor = std::move(v);
    });
    // The clock counts microseconds, so the limit is 5,000,000 ahead. Iterating the default main
    // context delivers the queued reply; FALSE keeps each pass from blocking, so the deadline is
    // tested again even when nothing arrives.
    gint64 limite = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!respondeu && g_get_monotonic_time() < limite) g_main_context_iteration(nullptr, FALSE);
    // Stops the test on a timeout, since `ok` and `valor` would hold just their initial values.
    ASSERT_TRUE(respondeu) << k.texto;
    EXPECT_FALSE(ok);
    EXPECT_EQ(valor, json(k.erro ? k.erro : INDISPONIVEL)) << k.texto;
  }
  bool respondeu = false;
  // Malformed text is refused even for `estado`, which needs no arguments. Only the prefix is
  // compared because the rest depends on the parser. No main loop runs before the check below, so
  // the reply has to come during the call.
  despachar_texto(e, "estado", "{nao e json", [&](bool o, json v) {
    respondeu = true;
    EXPECT_FALSE(o);
    EXPECT_TRUE(v.get<std::string>().starts_with("invalid args: ")) << v;
  });
  EXPECT_TRUE(respondeu);
}

TEST(Despachante, SeteNoThreadQueChamaEVinteEUmaComoTarefa) {
  // Os 28 nomes com argumentos válidos: só estes sete respondem antes de despachar voltar.
  const std::set<std::string> sincronos{"estado",     "prefs_salvar", "assinatura", "assinatura_salvar",
                                        "abrir_link", "revelar",      "contatos"};
  const json prefs = {{"tema", "auto"}, {"imagens", "perguntar"}, {"notificacoes", true}, {"atualizar_sozinho", true}};
  const json rasc = {{"para", {"a@b.c"}}, {"assunto", "oi"}, {"html", ""}, {"texto", ""}};
  const json nova = json::array({"gmail", "a@b.c", "", "", 0, "", 0, "", ""});
  // One readable call per command. The values are picked so the bodies stop early: no account `c`
  // exists, `ftp` is a refused link type and the path to reveal does not exist.
  const std::vector<std::pair<std::string, json>> chamadas = {
      {"estado", json::object()},
      {"prefs_salvar", {{"prefs", prefs}}},
      {"assinatura", {{"id", "x"}}},
      {"assinatura_salvar", {{"id", "x"}, {"html", "<b>a</b>"}}},
      {"abrir_link", {{"url", "ftp://exemplo.com/"}}},
      {"revelar", {{"caminho", "/nao/existe/arquivo"}}},
      {"contatos", {{"busca", "a"}}},
      {"pastas", {{"id", "c"}}},
      {"lista", {{"id", "c"}, {"pasta", "INBOX"}, {"posicao", 0}, {"busca", ""}}},
      {"entrada_unificada", json::object()},
      {"busca_unificada", {{"busca", "x"}}},
      {"marcar", {{"id", "c"}, {"pasta", "INBOX"}, {"ids", {"1"}}, {"campo", "lida"}, {"valor", true}}},
      {"mover", {{"id", "c"}, {"pasta", "INBOX"}, {"ids", {"1"}}, {"destino", "Arq"}}},
      {"excluir", {{"id", "c"}, {"pasta", "INBOX"}, {"ids", {"1"}}, {"naLixeira", true}, {"lixeira", "Trash"}}},
      {"pasta_lidas", {{"id", "c"}, {"pasta", "INBOX"}}},
      {"mensagem", {{"id", "c"}, {"pasta", "INBOX"}, {"msg", "1"}, {"imagens", false}}},
      {"anexo_dados", {{"id", "c"}, {"pasta", "INBOX"}, {"msg", "1"}, {"blob", "2"}}},
      {"salvar_anexo",
       {{"id", "c"}, {"pasta", "INBOX"}, {"msg", "1"}, {"blob", "2"}, {"nome", "a.txt"}, {"tipo", "text/plain"}}},
      {"rascunho_salvar", {{"id", "c"}, {"pasta", "Drafts"}, {"r", rasc}}},
      {"enviar", {{"id", "c"}, {"r", rasc}}},
      {"foto", {{"id", "c"}}},
      {"foto_salvar", {{"id", "c"}, {"base64", nullptr}}},
      {"definir_nome", {{"id", "c"}, {"nome", "N"}}},
      {"remover_conta", {{"id", "c"}}},
      {"entrar_quorvel", {{"email", "a@b.c"}, {"senha", "s"}}},
      {"adicionar_conta", {{"n", nova}}},
      {"atualizacao_verificar", json::object()},
      {"atualizacao_instalar", json::object()},
  };
  // Guards the table itself: a new command has to be added here, and to `sincronos` if it replies
  // during the call.
  ASSERT_EQ(chamadas.size(), 28u);
  for (const auto& [nome, args] : chamadas) {
    EXPECT_TRUE(e_comando(nome)) << nome;
    auto r = chamar(estado_vazio(), nome, args);
    EXPECT_EQ(r.vezes, 1) << nome;
    EXPECT_TRUE(r.no_principal) << nome;
    // Checks both directions: a listed name that becomes a task fails, and so does an unlisted one
    // that replies during the call.
    EXPECT_EQ(r.sincrona, sincronos.count(nome) == 1) << nome;
    // Nenhum nome dos 28 cai no texto de comando desconhecido nem no de argumentos.
    const std::string texto = r.valor.is_string() ? r.valor.get<std::string>() : "";
    // A reply that is not a string became "" above and passes both text checks, since neither
    // error can take that form.
    EXPECT_EQ(texto.find("not found"), std::string::npos) << nome << ": " << texto;
    // With start position 0, `rfind` can match only at the beginning, so a result of 0 means that
    // the text starts with "invalid args".
    EXPECT_NE(texto.rfind("invalid args", 0), 0u) << nome << ": " << texto;
  }
}
