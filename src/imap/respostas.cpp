/*
 * Picks the known items out of a FETCH response. itens_fetch walks the first list as name and
 * value pairs and returns pointers into the response, which must therefore outlive the result;
 * fetch_imap copies the texts out of it.
 */
#include "imap/respostas.hpp"

namespace qv::imap {

namespace {

std::string chave(const std::string& s) {
  std::string k;
  for (char c : s) k += (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  // BODY[]<0> -> BODY[]
  auto f = k.rfind(']');
  if (f != std::string::npos && f + 1 < k.size() && k[f + 1] == '<') k.resize(f + 1);
  return k;
}

}  // namespace

ItensFetch itens_fetch(const Resposta& r) {
  ItensFetch f;
  const Valor* lista = nullptr;
  for (const auto& v : r.dados)
    if (v.e_lista()) {
      lista = &v;
      break;
    }
  if (!lista) return f;
  const auto& it = lista->itens;
  // Steps by name and value, leaving out a last name that has no value.
  for (std::size_t i = 0; i + 1 < it.size(); i += 2) {
    if (it[i].tipo != Valor::Tipo::Atomo) break;
    std::string k = chave(it[i].s);
    const Valor& v = it[i + 1];
    if (k == "UID") {
      // A larger number leaves uid unset instead of being cut to 32 bits.
      if (auto n = v.numero(); n && *n <= 4294967295ull) f.uid = std::uint32_t(*n);
    } else if (k == "FLAGS") {
      if (v.e_lista())
        for (const auto& fl : v.itens)
          if (fl.e_texto()) f.flags.push_back(fl.s);
    } else if (k == "INTERNALDATE") {
      f.data_interna = &v;
    } else if (k == "BODY[HEADER]" || k == "RFC822.HEADER" || k.rfind("BODY[HEADER.FIELDS", 0) == 0) {
      f.cabecalho = &v;
    } else if (k == "BODY[]" || k == "RFC822") {
      f.corpo_inteiro = &v;
    }
  }
  return f;
}

FetchImap fetch_imap(const Resposta& r) {
  auto it = itens_fetch(r);
  FetchImap f;
  f.uid = it.uid;
  f.flags = it.flags;
  // NIL, a list or a skipped literal leaves the field unset.
  if (it.data_interna && it.data_interna->e_texto()) f.data_interna = it.data_interna->s;
  if (it.cabecalho && it.cabecalho->e_texto()) f.cabecalho = it.cabecalho->s;
  return f;
}

}  // namespace qv::imap
