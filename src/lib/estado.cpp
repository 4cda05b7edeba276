/*
 * Reads, checks and writes the JSON file of accounts and preferences, and publishes the single
 * state object of the process. Loading goes from raw text through a strict parse to field-by-field
 * readers, and one bad field rejects the whole file, so the caller gets a full Config or the
 * defaults. Saving writes the names and enum words that the readers look up, so a change on one
 * side needs the same change on the other. The same strict read decides, before a save, whether
 * the old file must be copied aside.
 */
#include "lib/estado.hpp"

#include <sys/stat.h>

#include <atomic>
#include <string_view>

#include "lib/arquivos.hpp"
#include "lib/unicode.hpp"

namespace qv {

// ---------------------------------------------------------------- ConexaoCache

ConexaoCache& ConexaoCache::operator=(ConexaoCache&& o) noexcept {
  // On self-assignment the handle would be closed and then kept, so that case is skipped.
  // Otherwise the old connection closes first and the source is left null, which keeps one owner
  // per handle and a single close.
  if (this != &o) {
    if (db) sqlite3_close_v2(db);
    db = std::exchange(o.db, nullptr);
  }
  return *this;
}

ConexaoCache::~ConexaoCache() {
  // sqlite3_close_v2 puts off the real close while statements are still open, instead of failing
  // as sqlite3_close does.
  if (db) sqlite3_close_v2(db);
}

// ---------------------------------------------------------------- leitura estrita

namespace {

using json = nlohmann::json;

// Monta o valor pelo SAX recusando chave repetida no mesmo objeto.
class MontadorEstrito {
 public:
  // Holds a complete document only when sax_parse returned true; after a refusal it may be partly
  // built.
  json raiz;

  bool null() { return valor(json(nullptr)); }
  bool boolean(bool b) { return valor(json(b)); }
  bool number_integer(json::number_integer_t n) { return valor(json(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return valor(json(n)); }
  bool number_float(json::number_float_t n, const json::string_t&) { return valor(json(n)); }
  bool string(json::string_t& s) { return valor(json(std::move(s))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return abrir(json::object()); }
  bool key(json::string_t& k) {
    json* topo = pilha_.back();
    // The DOM parser would silently keep one of two equal keys. Returning false stops the parse,
    // so {"id":"a","id":"b"} is refused as a whole.
    if (topo->contains(k)) return false;
    chave_ = std::move(k);
    return true;
  }
  bool end_object() {
    pilha_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return abrir(json::array()); }
  bool end_array() {
    pilha_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Containers still open, innermost last, as pointers into raiz. They stay valid because only the
  // innermost one grows: an array may move its elements when it grows, but by then those elements
  // are closed and off the stack.
  std::vector<json*> pilha_;
  std::string chave_;

  // Stores a value where the parse stands and returns its final address, which abrir needs for the
  // stack. For {"contas":[1]}, the object becomes raiz, the array goes in under chave_ "contas"
  // and is pushed, and 1 is appended to that array.
  json* inserir(json v) {
    if (pilha_.empty()) {
      raiz = std::move(v);
      return &raiz;
    }
    json* topo = pilha_.back();
    if (topo->is_array()) {
      topo->push_back(std::move(v));
      return &topo->back();
    }
    auto [it, novo] = topo->emplace(chave_, std::move(v));
    (void)novo;
    return &it.value();
  }
  bool valor(json v) {
    inserir(std::move(v));
    return true;
  }
  bool abrir(json v) {
    pilha_.push_back(inserir(std::move(v)));
    return true;
  }
};

// Texto JSON inteiro, lido com rigor: UTF-8 válido, sem BOM, sem chave repetida, nada depois.
std::optional<json> json_estrito(std::string_view texto) {
  if (!e_utf8_valido(texto)) return std::nullopt;
  // The library's parser skips a leading BOM by itself, so it has to be refused here.
  if (texto.size() >= 3 && texto.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  MontadorEstrito m;
  try {
    // The true argument demands the end of input after the value; the false one keeps comments a
    // syntax error.
    if (!json::sax_parse(texto, &m, json::input_format_t::json, true, false)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(m.raiz);
}

Erro invalido() { return Erro::msg("Arquivo de configuração inválido."); }

// Campos de um registro, vindo como objeto (por nome) ou como array (por posição).
class Registro {
 public:
  static Resultado<Registro> de(const json& j, std::initializer_list<const char*> campos) {
    if (!j.is_object() && !j.is_array()) return invalido();
    // A longer array has values that belong to no field. A shorter one passes, and its missing
    // tail counts as absent fields. Unknown names in an object are ignored.
    if (j.is_array() && j.size() > campos.size()) return invalido();
    return Registro(j, campos);
  }
  // nullptr quando o campo falta.
  const json* campo(const char* nome) const {
    if (j_->is_object()) {
      auto it = j_->find(nome);
      return it == j_->end() ? nullptr : &*it;
    }
    std::size_t i = 0;
    for (const char* c : campos_) {
      if (std::string_view(c) == nome) break;
      ++i;
    }
    // The position in campos_ is the index in the array. With a four-item prefs array, "som" has
    // position 5, 5 < 4 fails, and the field is reported missing.
    return i < j_->size() ? &(*j_)[i] : nullptr;
  }

 private:
  Registro(const json& j, std::initializer_list<const char*> c) : j_(&j), campos_(c.begin(), c.end()) {}
  const json* j_;
  std::vector<const char*> campos_;
};

// A missing optional field leaves destino as it was, so the struct's default survives. A field
// that is present with another type, null included, is an error even when optional.
Vazio texto(const Registro& r, const char* nome, std::string& destino, bool obrigatorio) {
  const json* v = r.campo(nome);
  if (!v) return obrigatorio ? Vazio{invalido()} : Vazio{};
  if (!v->is_string()) return invalido();
  destino = v->get<std::string>();
  return {};
}

Vazio booleano(const Registro& r, const char* nome, bool& destino, bool obrigatorio) {
  const json* v = r.campo(nome);
  if (!v) return obrigatorio ? Vazio{invalido()} : Vazio{};
  if (!v->is_boolean()) return invalido();
  destino = v->get<bool>();
  return {};
}

Vazio porta(const Registro& r, const char* nome, std::uint16_t& destino) {
  const json* v = r.campo(nome);
  if (!v) return {};
  // The parser stores non-negative integers as unsigned; the signed branch below serves negatives
  // and values built in code. 65535 passes, 65536 and -1 are refused, and so is 993.0, being a
  // float.
  if (v->is_number_unsigned()) {
    auto n = v->get<json::number_unsigned_t>();
    if (n > 65535) return invalido();
    destino = static_cast<std::uint16_t>(n);
    return {};
  }
  if (v->is_number_integer()) {
    auto n = v->get<json::number_integer_t>();
    if (n < 0 || n > 65535) return invalido();
    destino = static_cast<std::uint16_t>(n);
    return {};
  }
  return invalido();
}

// Returns from the enclosing function on failure. The do/while gives r_ its own scope, so the
// macro can be used many times in one function.
#define QV_CAMPO(expr)            \
  do {                            \
    auto r_ = (expr);             \
    if (!r_.ok()) return std::move(r_).erro(); \
  } while (0)

Resultado<Conta> ler_conta(const json& j) {
  // This order is the format of an account given as an array, so moving a name changes how such
  // input is read. The last required field, "autenticacao", is the twelfth, so an array needs 12
  // to 14 items.
  QV_TENTAR(r, Registro::de(j, {"id", "tipo", "email", "nome", "principal", "provedor", "imap_host", "imap_porta",
                                "smtp_host", "smtp_porta", "usuario", "autenticacao", "app_id", "assinatura"}));
  Conta c;
  QV_CAMPO(texto(r, "id", c.id, true));
  std::string tipo;
  QV_CAMPO(texto(r, "tipo", tipo, true));
  if (tipo == "quorvel")
    c.tipo = TipoConta::Quorvel;
  else if (tipo == "imap")
    c.tipo = TipoConta::Imap;
  else
    return invalido();
  QV_CAMPO(texto(r, "email", c.email, true));
  QV_CAMPO(texto(r, "nome", c.nome, true));
  QV_CAMPO(booleano(r, "principal", c.principal, true));
  QV_CAMPO(texto(r, "provedor", c.provedor, false));
  QV_CAMPO(texto(r, "imap_host", c.imap_host, false));
  QV_CAMPO(porta(r, "imap_porta", c.imap_porta));
  QV_CAMPO(texto(r, "smtp_host", c.smtp_host, false));
  QV_CAMPO(porta(r, "smtp_porta", c.smtp_porta));
  QV_CAMPO(texto(r, "usuario", c.usuario, false));
  std::string aut;
  QV_CAMPO(texto(r, "autenticacao", aut, true));
  if (aut == "senha")
    c.autenticacao = Autenticacao::Senha;
  else if (aut == "google")
    c.autenticacao = Autenticacao::Google;
  else if (aut == "microsoft")
    c.autenticacao = Autenticacao::Microsoft;
  else
    return invalido();
  // Null is accepted here, unlike in the other fields, because serializar_config writes null for
  // an account without app_id.
  if (const json* a = r.campo("app_id"); a && !a->is_null()) {
    if (!a->is_string()) return invalido();
    c.app_id = a->get<std::string>();
  }
  QV_CAMPO(texto(r, "assinatura", c.assinatura, false));
  return c;
}

Resultado<Config> ler_config_json(const json& j) {
  QV_TENTAR(r, Registro::de(j, {"contas", "prefs"}));
  Config c;
  const json* contas = r.campo("contas");
  if (!contas) return invalido();
  QV_TENTAR(lista, ler_contas(*contas));
  c.contas = std::move(lista);
  // Only a missing "prefs" gives the defaults; one that is present but malformed, even null,
  // rejects the accounts too.
  if (const json* p = r.campo("prefs")) {
    QV_TENTAR(prefs, ler_prefs(*p));
    c.prefs = std::move(prefs);
  } else {
    c.prefs = prefs_padrao();
  }
  return c;
}

// O texto do arquivo, ou nada quando ele não serve como Config.
std::optional<Config> config_do_texto(std::string_view texto) {
  auto j = json_estrito(texto);
  if (!j) return std::nullopt;
  auto c = ler_config_json(*j);
  if (!c.ok()) return std::nullopt;
  return std::move(c).valor();
}

const char* nome_tipo(TipoConta t) { return t == TipoConta::Quorvel ? "quorvel" : "imap"; }

const char* nome_autenticacao(Autenticacao a) {
  switch (a) {
    case Autenticacao::Senha: return "senha";
    case Autenticacao::Google: return "google";
    case Autenticacao::Microsoft: return "microsoft";
  }
  return "senha";
}

// contas.json -> contas.json.tmp (a extensão troca por json.tmp; sem extensão, acrescenta).
std::string caminho_temporario(const std::string& caminho) {
  // Only the last path component is searched for a dot, so one in a folder name is not taken for
  // an extension. For "dir/contas.json", inicio is 4 and ponto 6, so the first 10 characters,
  // "dir/contas", are kept. A leading dot, as in ".contas", is not an extension either.
  auto barra = caminho.find_last_of('/');
  std::size_t inicio = barra == std::string::npos ? 0 : barra + 1;
  std::string_view nome = std::string_view(caminho).substr(inicio);
  auto ponto = nome.find_last_of('.');
  if (nome.empty() || nome == "..") return caminho + ".json.tmp";
  if (ponto == std::string_view::npos || ponto == 0) return caminho + ".json.tmp";
  return caminho.substr(0, inicio + ponto) + ".json.tmp";
}

}  // namespace

// ---------------------------------------------------------------- Config

Prefs prefs_padrao() { return Prefs{}; }

Resultado<std::vector<Conta>> ler_contas(const nlohmann::json& j) {
  if (!j.is_array()) return invalido();
  std::vector<Conta> r;
  r.reserve(j.size());
  for (const auto& e : j) {
    QV_TENTAR(c, ler_conta(e));
    r.push_back(std::move(c));
  }
  return r;
}

Resultado<Prefs> ler_prefs(const nlohmann::json& j) {
  QV_TENTAR(r, Registro::de(j, {"tema", "imagens", "notificacoes", "atualizar_sozinho", "segundo_plano", "som"}));
  Prefs p = prefs_padrao();
  QV_CAMPO(texto(r, "tema", p.tema, true));
  QV_CAMPO(texto(r, "imagens", p.imagens, true));
  QV_CAMPO(booleano(r, "notificacoes", p.notificacoes, true));
  QV_CAMPO(booleano(r, "atualizar_sozinho", p.atualizar_sozinho, true));
  // The last two fields may be absent; they then keep the value from prefs_padrao, which is true
  // for both.
  QV_CAMPO(booleano(r, "segundo_plano", p.segundo_plano, false));
  QV_CAMPO(booleano(r, "som", p.som, false));
  return p;
}

Config ler_config(const std::string& caminho, bool* lido) {
  if (lido) *lido = false;
  Config padrao;
  padrao.prefs = prefs_padrao();
  auto texto = ler_arquivo(caminho);
  if (!texto.ok()) return padrao;
  auto c = config_do_texto(*texto);
  if (!c) return padrao;
  // Set only after the full read succeeded, so a valid file with an empty account list also gives
  // true, unlike the defaults.
  if (lido) *lido = true;
  return std::move(*c);
}

std::string serializar_config(const Config& c) {
  nlohmann::ordered_json contas = nlohmann::ordered_json::array();
  for (const Conta& k : c.contas) {
    nlohmann::ordered_json o;
    o["id"] = k.id;
    o["tipo"] = nome_tipo(k.tipo);
    o["email"] = k.email;
    o["nome"] = k.nome;
    o["principal"] = k.principal;
    o["provedor"] = k.provedor;
    o["imap_host"] = k.imap_host;
    o["imap_porta"] = k.imap_porta;
    o["smtp_host"] = k.smtp_host;
    o["smtp_porta"] = k.smtp_porta;
    o["usuario"] = k.usuario;
    o["autenticacao"] = nome_autenticacao(k.autenticacao);
    o["app_id"] = k.app_id ? nlohmann::ordered_json(*k.app_id) : nlohmann::ordered_json(nullptr);
    o["assinatura"] = k.assinatura;
    contas.push_back(std::move(o));
  }
  nlohmann::ordered_json p;
  p["tema"] = c.prefs.tema;
  p["imagens"] = c.prefs.imagens;
  p["notificacoes"] = c.prefs.notificacoes;
  p["atualizar_sozinho"] = c.prefs.atualizar_sozinho;
  p["segundo_plano"] = c.prefs.segundo_plano;
  p["som"] = c.prefs.som;
  nlohmann::ordered_json raiz;
  raiz["contas"] = std::move(contas);
  raiz["prefs"] = std::move(p);
  // With replace, invalid UTF-8 in a field is written as U+FFFD; the default handler would throw.
  return raiz.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Vazio salvar_config(const Config& c, const std::string& caminho) {
  std::string pasta = pasta_de(caminho);
  if (!pasta.empty()) {
    auto r = criar_pastas(pasta);
    if (!r.ok()) return r;
  }
  // Um arquivo que não pôde ser lido no início não some: fica ao lado, como .invalido.
  struct stat st {};
  // lstat does not follow symbolic links, so only a regular file at the path itself is considered
  // for the copy.
  if (::lstat(caminho.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto antigo = ler_arquivo(caminho);
    if (antigo.ok() && !config_do_texto(*antigo)) {
      auto r = gravar_atomico(caminho + ".invalido", *antigo);
      // If the copy fails, the save stops here and the old file is not overwritten.
      if (!r.ok()) return r;
    }
  }
  return gravar_atomico(caminho, serializar_config(c), caminho_temporario(caminho));
}

// ---------------------------------------------------------------- contas

Resultado<Conta*> buscar_conta(std::vector<Conta>& contas, const std::string& id) {
  // The pointer refers to an element of the caller's vector, so it is good only until that vector
  // is resized or destroyed. With equal ids, the first one wins.
  for (Conta& c : contas)
    if (c.id == id) return &c;
  return Erro::msg("Conta não encontrada.");
}

Conta clonar_conta(const Conta& c) { return Conta(c); }

Resultado<Conta> conta_por_id(Estado& e, const std::string& id) {
  // The copy is made while the lock is held, so the result stays usable after another thread
  // changes the list.
  return e.config.com([&](Config& cfg) -> Resultado<Conta> {
    auto c = buscar_conta(cfg.contas, id);
    if (!c.ok()) return std::move(c).erro();
    return clonar_conta(**c);
  });
}

// ---------------------------------------------------------------- estado do processo

namespace {
std::mutex trava_global;
std::shared_ptr<Estado> estado_do_processo;
// Lets estado_global read without the mutex. estado_do_processo keeps the object alive, and the
// release store paired with the acquire load makes the fully built state visible to the reader.
std::atomic<Estado*> estado_rapido{nullptr};
}  // namespace

Estado* estado_global() { return estado_rapido.load(std::memory_order_acquire); }

bool definir_estado_global(std::shared_ptr<Estado> e) {
  std::lock_guard<std::mutex> g(trava_global);
  // The first non-null state stays: a second call or a null pointer returns false and changes
  // nothing, so pointers already handed out are not invalidated by a replacement.
  if (estado_do_processo || !e) return false;
  estado_do_processo = std::move(e);
  estado_rapido.store(estado_do_processo.get(), std::memory_order_release);
  return true;
}

}  // namespace qv
