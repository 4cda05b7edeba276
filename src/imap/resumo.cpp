// Resumo de uma resposta FETCH: só o bloco de cabeçalhos é analisado (GMime 3).
#include <gmime/gmime.h>

#include <cstring>
#include <mutex>

#include "imap/imap.hpp"
#include "lib/unicode.hpp"

namespace qv {

namespace {

void iniciar_gmime() {
  static std::once_flag f;
  std::call_once(f, [] { g_mime_init(); });
}

// Último cabeçalho com o nome dado (sem caixa), desdobrado; nullopt quando não há.
std::optional<std::string> ultimo_cabecalho(GMimeHeaderList* lista, const char* nome) {
  std::optional<std::string> r;
  int n = g_mime_header_list_get_count(lista);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(lista, i);
    const char* hn = g_mime_header_get_name(h);
    if (!hn || g_ascii_strcasecmp(hn, nome) != 0) continue;
    const char* bruto = g_mime_header_get_raw_value(h);
    char* d = g_mime_utils_header_unfold(bruto ? bruto : "");
    r = std::string(d ? d : "");
    g_free(d);
  }
  return r;
}

void contatos_de_lista(InternetAddressList* l, std::vector<Contato>& saida) {
  if (!l) return;
  int n = internet_address_list_length(l);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(l, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      contatos_de_lista(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), saida);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* nome = internet_address_get_name(a);
      const char* end = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      saida.push_back({utf8_valido(nome ? nome : ""), utf8_valido(end ? end : "")});
    }
  }
}

// Lista de Contato de um valor de cabeçalho de endereços (vazia quando não há ou não analisa).
std::vector<Contato> contatos_cabecalho(const std::optional<std::string>& valor) {
  std::vector<Contato> r;
  if (!valor) return r;
  InternetAddressList* l = internet_address_list_parse(nullptr, valor->c_str());
  if (!l) return r;
  contatos_de_lista(l, r);
  g_object_unref(l);
  return r;
}

int mes_ingles(std::string_view m) {
  static const char* nomes[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (m.size() != 3) return 0;
  std::string b = minusculas_ascii(m);
  for (int i = 0; i < 12; ++i)
    if (b == nomes[i]) return i + 1;
  return 0;
}

// Dias desde 1970-01-01 (calendário gregoriano proléptico).
long long dias_civis(long long a, unsigned m, unsigned d) {
  a -= m <= 2;
  const long long era = (a >= 0 ? a : a - 399) / 400;
  const unsigned yoe = unsigned(a - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (long long)doe - 719468;
}

void civil_de_dias(long long z, long long& a, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  a = (long long)yoe + era * 400 + (m <= 2);
}

bool digitos(std::string_view s, std::size_t n, int& v) {
  if (s.size() != n) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string data_imap_utc(std::string_view s) {
  // "dd-Mon-yyyy hh:mm:ss +zzzz", o dia pode ter um espaço na frente.
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  auto h1 = s.find('-');
  if (h1 == std::string_view::npos) return {};
  auto h2 = s.find('-', h1 + 1);
  auto e1 = s.find(' ', h1);
  if (h2 == std::string_view::npos || e1 == std::string_view::npos || h2 > e1) return {};
  auto e2 = s.find(' ', e1 + 1);
  if (e2 == std::string_view::npos) return {};
  int dia = 0, ano = 0, hh = 0, mm = 0, ss = 0, zh = 0, zm = 0;
  std::string_view sd = s.substr(0, h1);
  if (!(digitos(sd, 1, dia) || digitos(sd, 2, dia))) return {};
  int mes = mes_ingles(s.substr(h1 + 1, h2 - h1 - 1));
  if (!mes || !digitos(s.substr(h2 + 1, e1 - h2 - 1), 4, ano)) return {};
  std::string_view hora = s.substr(e1 + 1, e2 - e1 - 1);
  std::string_view zona = s.substr(e2 + 1);
  if (hora.size() != 8 || hora[2] != ':' || hora[5] != ':') return {};
  if (!digitos(hora.substr(0, 2), 2, hh) || !digitos(hora.substr(3, 2), 2, mm) || !digitos(hora.substr(6, 2), 2, ss))
    return {};
  if (zona.size() != 5 || (zona[0] != '+' && zona[0] != '-')) return {};
  if (!digitos(zona.substr(1, 2), 2, zh) || !digitos(zona.substr(3, 2), 2, zm)) return {};
  static const int dias_mes[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool bissexto = (ano % 4 == 0 && ano % 100 != 0) || ano % 400 == 0;
  if (dia < 1 || dia > dias_mes[mes - 1] || (mes == 2 && dia == 29 && !bissexto)) return {};
  if (hh > 23 || mm > 59 || ss > 60 || zm > 59) return {};
  long long t = dias_civis(ano, unsigned(mes), unsigned(dia)) * 86400 + hh * 3600 + mm * 60 + ss;
  long long desloc = (zh * 3600 + zm * 60) * (zona[0] == '-' ? -1 : 1);
  t -= desloc;
  long long dd = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long long resto = t - dd * 86400;
  long long a;
  unsigned m, d;
  civil_de_dias(dd, a, m, d);
  if (a < 0 || a > 9999) return {};
  char b[64];
  std::snprintf(b, sizeof b, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", a, m, d, resto / 3600, (resto / 60) % 60,
                resto % 60);
  return b;
}

std::optional<ResumoMensagem> resumo_imap(const FetchImap& f, const std::string& pasta) {
  if (!f.uid) return std::nullopt;
  if (!f.cabecalho || f.cabecalho->empty()) return std::nullopt;
  iniciar_gmime();
  std::string bloco = *f.cabecalho;
  // Só cabeçalhos: garante a linha em branco que encerra o bloco.
  if (bloco.find("\r\n\r\n") == std::string::npos && bloco.find("\n\n") == std::string::npos) bloco += "\r\n\r\n";
  GMimeStream* st = g_mime_stream_mem_new_with_buffer(bloco.data(), bloco.size());
  GMimeParser* p = g_mime_parser_new_with_stream(st);
  g_object_unref(st);
  // Como parte, a lista guarda todos os cabeçalhos na ordem (como mensagem, os Content-* vão
  // para a parte de dentro).
  GMimeObject* msg = g_mime_parser_construct_part(p, nullptr);
  g_object_unref(p);
  if (!msg) return std::nullopt;
  GMimeHeaderList* cab = g_mime_object_get_header_list(msg);

  ResumoMensagem r;
  r.id = std::to_string(*f.uid);
  r.conversa = r.id;
  r.de = contatos_cabecalho(ultimo_cabecalho(cab, "From"));
  r.para = contatos_cabecalho(ultimo_cabecalho(cab, "To"));
  if (auto a = ultimo_cabecalho(cab, "Subject")) {
    char* d = g_mime_utils_header_decode_text(nullptr, a->c_str());
    r.assunto = utf8_valido(d ? d : "");
    g_free(d);
  }
  if (f.data_interna) r.data = data_imap_utc(*f.data_interna);
  for (const auto& fl : f.flags) {
    std::string m = minusculas_ascii(fl);
    if (m == "\\seen") r.lida = true;
    if (m == "\\flagged") r.estrela = true;
  }
  if (auto ct = ultimo_cabecalho(cab, "Content-Type")) {
    GMimeContentType* t = g_mime_content_type_parse(nullptr, ct->c_str());
    if (t) {
      const char* ty = g_mime_content_type_get_media_type(t);
      const char* su = g_mime_content_type_get_media_subtype(t);
      r.anexo = ty && su && g_ascii_strcasecmp(ty, "multipart") == 0 && g_ascii_strcasecmp(su, "mixed") == 0;
      g_object_unref(t);
    }
  }
  r.pastas = {pasta};
  g_object_unref(msg);
  return r;
}

}  // namespace qv
