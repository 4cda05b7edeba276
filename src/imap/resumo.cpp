// Resumo de uma resposta FETCH: só o bloco de cabeçalhos é analisado.
#include <cstring>

#include "imap/imap.hpp"
#include "lib/unicode.hpp"
#include "mime/mime.hpp"

namespace qv {

namespace {

// Matches in any ASCII case and gives 0 for no match, so the result must be tested before it is
// used as an index.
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
  // The year starts in March here, so the leap day comes last. For 1970-01-01 the shifted year is
  // 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
  a -= m <= 2;
  const long long era = (a >= 0 ? a : a - 399) / 400;
  const unsigned yoe = unsigned(a - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (long long)doe - 719468;
}

// Inverse of dias_civis on the same March-based year: mp 0 is March and mp 10 is January, so
// January and February get their year back at the end.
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

// Demands exactly n digits, with no sign or space; v has a meaning only when the result is true.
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

// Input that fails a check gives an empty string. The zone is subtracted from the local time, so "
// 1-Mar-2024 01:30:00 +0200" gives "2024-02-29T23:30:00Z".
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
  // mes is 1 to 12 by now, which keeps the index in range; the table allows 29 February and the
  // last test drops it outside leap years.
  if (dia < 1 || dia > dias_mes[mes - 1] || (mes == 2 && dia == 29 && !bissexto)) return {};
  // Second 60 is a leap second and rolls over in the sum: 23:59:60 counts as 00:00:00 of the next
  // day.
  if (hh > 23 || mm > 59 || ss > 60 || zm > 59) return {};
  long long t = dias_civis(ano, unsigned(mes), unsigned(dia)) * 86400 + hh * 3600 + mm * 60 + ss;
  long long desloc = (zh * 3600 + zm * 60) * (zona[0] == '-' ? -1 : 1);
  t -= desloc;
  // Rounds down before 1970 too: t = -1 gives day -1 and resto 86399, that is 23:59:59, where
  // plain division would give day 0 and a negative time.
  long long dd = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long long resto = t - dd * 86400;
  long long a;
  unsigned m, d;
  civil_de_dias(dd, a, m, d);
  // The zone can push the year out of four digits: 31-Dec-9999 23:00:00 -0200 falls in year 10000.
  if (a < 0 || a > 9999) return {};
  char b[64];
  std::snprintf(b, sizeof b, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", a, m, d, resto / 3600, (resto / 60) % 60,
                resto % 60);
  return b;
}

std::optional<ResumoMensagem> resumo_imap(const FetchImap& f, const std::string& pasta) {
  if (!f.uid) return std::nullopt;
  if (!f.cabecalho || f.cabecalho->empty()) return std::nullopt;
  auto campos = campos_da_lista(*f.cabecalho);
  if (!campos) return std::nullopt;

  ResumoMensagem r;
  r.id = std::to_string(*f.uid);
  // The UID also serves as conversation id, so each message stands as its own conversation.
  r.conversa = r.id;
  r.de = std::move(campos->de);
  r.para = std::move(campos->para);
  r.assunto = std::move(campos->assunto);
  if (f.data_interna) r.data = data_imap_utc(*f.data_interna);
  for (const auto& fl : f.flags) {
    std::string m = minusculas_ascii(fl);
    if (m == "\\seen") r.lida = true;
    if (m == "\\flagged") r.estrela = true;
  }
  r.anexo = campos->misto;
  r.pastas = {pasta};
  return r;
}

}  // namespace qv
