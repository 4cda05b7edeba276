/*
 * Turns the JSON arguments of a command into typed C++ values, or into a single error text. A
 * public read finds the key with valor and hands the value to a reader function; a FalhaLeitura
 * thrown there becomes an empty optional plus a call to falhar. Readers of records wrap the value
 * in Campos, which finds fields by name or by position, and pass each field to the simpler
 * readers. The caller tests the optional and takes the text from erro, which keeps only the first
 * failure.
 */
#include "comandos/argumentos.hpp"

#include <limits>
#include <stdexcept>

namespace qv {

// The replace handler keeps invalid UTF-8 in a string from throwing while an error text is being
// built. Lists and objects give only their kind, without content, so [1,2] becomes just sequence.
std::string descrever_json(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

// Falha de leitura de um valor, com o motivo no estilo do leitor de JSON.
struct FalhaLeitura : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void tipo_invalido(const nlohmann::json& v, const char* esperado) {
  throw FalhaLeitura("invalid type: " + descrever_json(v) + ", expected " + esperado);
}

std::string ler_texto(const nlohmann::json& v) {
  if (!v.is_string()) tipo_invalido(v, "a string");
  return v.get<std::string>();
}

bool ler_flag(const nlohmann::json& v) {
  if (!v.is_boolean()) tipo_invalido(v, "a boolean");
  return v.get<bool>();
}

// One wrong element fails the whole list: ["a", 3] throws a text that shows integer 3, but not its
// position.
std::vector<std::string> ler_textos(const nlohmann::json& v) {
  if (!v.is_array()) tipo_invalido(v, "a sequence");
  std::vector<std::string> r;
  r.reserve(v.size());
  for (const auto& x : v) r.push_back(ler_texto(x));
  return r;
}

std::optional<std::string> ler_texto_opcional(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  return ler_texto(v);
}

// The type test passes signed and unsigned integers but not 5.0, which the JSON library holds as a
// float. The sign is tested before the cast because -1 would become 18446744073709551615. With
// maximo 65535, the value 65535 is accepted and 70000 throws, with nome as the expected type.
std::uint64_t ler_sem_sinal(const nlohmann::json& v, std::uint64_t maximo, const char* nome) {
  if (!v.is_number_integer()) tipo_invalido(v, nome);
  // Inteiro com sinal (um literal 0 em JSON montado à mão) ou sem sinal (lido de texto).
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) {
    throw FalhaLeitura("invalid value: integer `" + v.dump() + "`, expected " + nome);
  }
  auto n = v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (n > maximo) throw FalhaLeitura("invalid value: integer `" + v.dump() + "`, expected " + nome);
  return n;
}

// Unsigned values are compared with 9223372036854775807 before the cast, so 9223372036854775808
// throws instead of turning negative.
std::int64_t ler_i64(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw FalhaLeitura("invalid value: integer `" + v.dump() + "`, expected i64");
    }
    return static_cast<std::int64_t>(n);
  }
  tipo_invalido(v, "i64");
}

// Registro: objeto (campos por nome) ou lista dos valores na ordem de declaração.
class Campos {
 public:
  // The order of nomes matters, since element i of a list is the value of nomes[i]. A longer list
  // is refused here, while a shorter one fails only when exigir asks for a field beyond its end.
  // Unknown keys of an object are ignored.
  Campos(const nlohmann::json& v, const char* estrutura, std::vector<const char*> nomes)
      : v_(v), nomes_(std::move(nomes)) {
    if (!v.is_object() && !v.is_array()) tipo_invalido(v, (std::string("struct ") + estrutura).c_str());
    if (v.is_array() && v.size() > nomes_.size()) {
      throw FalhaLeitura("invalid length " + std::to_string(v.size()) + ", expected struct " + estrutura +
                         " with " + std::to_string(nomes_.size()) + " elements");
    }
    estrutura_ = estrutura;
  }
  // Campo presente (objeto: a chave existe; lista: há elemento nessa posição).
  const nlohmann::json* achar(const char* nome) const {
    if (v_.is_object()) {
      auto it = v_.find(nome);
      return it == v_.end() ? nullptr : &*it;
    }
    for (std::size_t i = 0; i < nomes_.size(); ++i) {
      if (std::string_view(nomes_[i]) == nome) return i < v_.size() ? &v_[i] : nullptr;
    }
    return nullptr;
  }
  const nlohmann::json& exigir(const char* nome) const {
    if (auto* p = achar(nome)) return *p;
    // A field absent from a list means the list is too short: three elements for Prefs fail at
    // atualizar_sozinho with invalid length 3 and 6 elements expected.
    if (v_.is_array()) {
      throw FalhaLeitura("invalid length " + std::to_string(v_.size()) + ", expected struct " + estrutura_ +
                         " with " + std::to_string(nomes_.size()) + " elements");
    }
    throw FalhaLeitura(std::string("missing field `") + nome + "`");
  }

 private:
  // Held by reference, and achar returns pointers into it, so the JSON must outlive this object
  // and those pointers.
  const nlohmann::json& v_;
  std::vector<const char*> nomes_;
  std::string estrutura_;
};

// The last two fields may be absent and then count as true, so a list of four elements is
// complete. A null there is not absence and fails as a wrong type.
Prefs ler_prefs_arg(const nlohmann::json& v) {
  Campos c(v, "Prefs", {"tema", "imagens", "notificacoes", "atualizar_sozinho", "segundo_plano", "som"});
  Prefs p;
  p.tema = ler_texto(c.exigir("tema"));
  p.imagens = ler_texto(c.exigir("imagens"));
  p.notificacoes = ler_flag(c.exigir("notificacoes"));
  p.atualizar_sozinho = ler_flag(c.exigir("atualizar_sozinho"));
  p.segundo_plano = c.achar("segundo_plano") ? ler_flag(*c.achar("segundo_plano")) : true;
  p.som = c.achar("som") ? ler_flag(*c.achar("som")) : true;
  return p;
}

AnexoUi ler_anexo(const nlohmann::json& v) {
  Campos c(v, "AnexoUi", {"nome", "tipo", "base64"});
  return AnexoUi{ler_texto(c.exigir("nome")), ler_texto(c.exigir("tipo")), ler_texto(c.exigir("base64"))};
}

// Absent optional fields keep the defaults of RascunhoUi. Null is accepted just for em_resposta_a
// and enviar_em; in cc, cco, referencias or anexos it throws.
RascunhoUi ler_rascunho(const nlohmann::json& v) {
  Campos c(v, "RascunhoUi",
           {"para", "cc", "cco", "assunto", "html", "texto", "em_resposta_a", "referencias", "anexos", "enviar_em"});
  RascunhoUi r;
  r.para = ler_textos(c.exigir("para"));
  if (auto* x = c.achar("cc")) r.cc = ler_textos(*x);
  if (auto* x = c.achar("cco")) r.cco = ler_textos(*x);
  r.assunto = ler_texto(c.exigir("assunto"));
  r.html = ler_texto(c.exigir("html"));
  r.texto = ler_texto(c.exigir("texto"));
  if (auto* x = c.achar("em_resposta_a")) r.em_resposta_a = ler_texto_opcional(*x);
  if (auto* x = c.achar("referencias")) r.referencias = ler_textos(*x);
  if (auto* x = c.achar("anexos")) {
    if (!x->is_array()) tipo_invalido(*x, "a sequence");
    for (const auto& a : *x) r.anexos.push_back(ler_anexo(a));
  }
  if (auto* x = c.achar("enviar_em"); x && !x->is_null()) r.enviar_em = ler_i64(*x);
  return r;
}

NovaImap ler_nova_imap(const nlohmann::json& v) {
  Campos c(v, "NovaImap",
           {"provedor", "email", "senha", "imap_host", "imap_porta", "smtp_host", "smtp_porta", "usuario", "nome"});
  NovaImap n;
  n.provedor = ler_texto(c.exigir("provedor"));
  n.email = ler_texto(c.exigir("email"));
  // The password skips ler_texto, which would return an extra plain std::string; get_ref passes on
  // the string held by the JSON. The type is tested first because get_ref would throw its own
  // exception instead of FalhaLeitura.
  const auto& s = c.exigir("senha");
  if (!s.is_string()) tipo_invalido(s, "a string");
  n.senha = TextoSecreto(s.get_ref<const std::string&>());
  n.imap_host = ler_texto(c.exigir("imap_host"));
  n.imap_porta = static_cast<std::uint16_t>(ler_sem_sinal(c.exigir("imap_porta"), 65535, "u16"));
  n.smtp_host = ler_texto(c.exigir("smtp_host"));
  n.smtp_porta = static_cast<std::uint16_t>(ler_sem_sinal(c.exigir("smtp_porta"), 65535, "u16"));
  n.usuario = ler_texto(c.exigir("usuario"));
  n.nome = ler_texto(c.exigir("nome"));
  return n;
}

}  // namespace

// Arguments that are not an object behave as if every key were missing, so required reads fail and
// texto_opcional succeeds without a value.
const nlohmann::json* LeitorArgs::valor(const char* chave) {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(chave);
  return it == args_.end() ? nullptr : &*it;
}

// Later failures are dropped, so the text names the argument that failed first even if the caller
// goes on reading.
void LeitorArgs::falhar(const char* chave, const std::string& motivo) {
  if (erro_.empty()) erro_ = "invalid args `" + std::string(chave) + "` for command `" + comando_ + "`: " + motivo;
}

// Lê um argumento obrigatório com a função dada; ausente ou com tipo errado registra a falha.
#define QV_LER_OBRIGATORIO(funcao)                                                   \
  const nlohmann::json* v = valor(chave);                                            \
  if (!v) {                                                                          \
    falhar(chave, "command " + comando_ + " missing required key " + chave);         \
    return std::nullopt;                                                             \
  }                                                                                  \
  try {                                                                              \
    return funcao(*v);                                                               \
  } catch (const FalhaLeitura& f) {                                                  \
    falhar(chave, f.what());                                                         \
    return std::nullopt;                                                             \
  }

std::optional<std::string> LeitorArgs::texto(const char* chave) { QV_LER_OBRIGATORIO(ler_texto) }
std::optional<bool> LeitorArgs::flag(const char* chave) { QV_LER_OBRIGATORIO(ler_flag) }
std::optional<std::vector<std::string>> LeitorArgs::textos(const char* chave) { QV_LER_OBRIGATORIO(ler_textos) }
std::optional<std::uint64_t> LeitorArgs::numero(const char* chave) {
  auto u64 = [](const nlohmann::json& x) { return ler_sem_sinal(x, std::numeric_limits<std::uint64_t>::max(), "u64"); };
  QV_LER_OBRIGATORIO(u64)
}
std::optional<Prefs> LeitorArgs::prefs(const char* chave) { QV_LER_OBRIGATORIO(ler_prefs_arg) }
std::optional<RascunhoUi> LeitorArgs::rascunho(const char* chave) { QV_LER_OBRIGATORIO(ler_rascunho) }
std::optional<NovaImap> LeitorArgs::nova_imap(const char* chave) { QV_LER_OBRIGATORIO(ler_nova_imap) }

// A missing key returns an explicit empty inner optional, since returning nullopt there would
// signal failure. A key set to null gives the same result, while one set to 7 records the failure
// and empties the outer optional.
std::optional<std::optional<std::string>> LeitorArgs::texto_opcional(const char* chave) {
  const nlohmann::json* v = valor(chave);
  if (!v) return std::optional<std::string>{};
  try {
    return ler_texto_opcional(*v);
  } catch (const FalhaLeitura& f) {
    falhar(chave, f.what());
    return std::nullopt;
  }
}

#undef QV_LER_OBRIGATORIO

}  // namespace qv
