#include "contexto/url.hpp"

#include <glib.h>

#include <cctype>

namespace qv {

namespace {
std::string minusc(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}
std::string porta_padrao(const std::string& esquema) {
  if (esquema == "https" || esquema == "wss") return "443";
  if (esquema == "http" || esquema == "ws") return "80";
  return {};
}
}  // namespace

std::optional<UrlSimples> ler_url_simples(std::string_view t) {
  // Espaços e controles nas pontas não são aceitos: as URIs vêm normalizadas do web view.
  auto dp = t.find(':');
  if (dp == std::string_view::npos || dp == 0) return std::nullopt;
  UrlSimples u;
  for (std::size_t i = 0; i < dp; ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  u.esquema = minusc(t.substr(0, dp));
  std::string_view resto = t.substr(dp + 1);
  if (!resto.starts_with("//")) return std::nullopt;
  resto.remove_prefix(2);
  auto fim_aut = resto.find_first_of("/?#\\");
  std::string_view aut = resto.substr(0, fim_aut);
  std::string_view depois = fim_aut == std::string_view::npos ? std::string_view{} : resto.substr(fim_aut);
  // The last @ decides, so "a@b@c" gives host c; the user part is thrown away.
  if (auto arroba = aut.rfind('@'); arroba != std::string_view::npos) aut.remove_prefix(arroba + 1);
  std::string_view maquina = aut, porta;
  if (!aut.empty() && aut.front() == '[') {
    auto f = aut.find(']');
    if (f == std::string_view::npos) return std::nullopt;
    maquina = aut.substr(0, f + 1);
    std::string_view r = aut.substr(f + 1);
    if (!r.empty()) {
      if (r.front() != ':') return std::nullopt;
      porta = r.substr(1);
    }
  } else if (auto c = aut.rfind(':'); c != std::string_view::npos) {
    maquina = aut.substr(0, c);
    porta = aut.substr(c + 1);
  }
  if (maquina.empty()) return std::nullopt;
  for (char c : maquina) {
    unsigned char uc = static_cast<unsigned char>(c);
    if (uc <= 0x20 || c == '%' || c == '<' || c == '>' || c == '^' || c == '|') return std::nullopt;
  }
  u.maquina = minusc(maquina);
  // Porta: só dígitos, até 65535; a padrão do esquema some (como na serialização padrão).
  if (!porta.empty()) {
    // Five digits at most keep n at 99999 or below, so it can't overflow before the range check.
    if (porta.size() > 5) return std::nullopt;
    unsigned long n = 0;
    for (char c : porta) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n > 65535) return std::nullopt;
    // Going through the number drops leading zeros, so "0443" on https becomes "443" and is then
    // cleared.
    u.porta = std::to_string(n);
    if (u.porta == porta_padrao(u.esquema)) u.porta.clear();
  }
  // The fragment is cut first because it may hold a question mark: "/a#b?c" has fragment "b?c" and
  // no query.
  auto cerq = depois.find('#');
  if (cerq != std::string_view::npos) {
    u.fragmento = std::string(depois.substr(cerq + 1));
    depois = depois.substr(0, cerq);
  }
  auto interr = depois.find('?');
  if (interr != std::string_view::npos) {
    u.busca = std::string(depois.substr(interr + 1));
    depois = depois.substr(0, interr);
  }
  u.caminho = depois.empty() ? "/" : std::string(depois);
  return u;
}

std::string filtrar_mailto(const std::string& url) {
  if (url.size() < 7 || minusc(std::string_view(url).substr(0, 7)) != "mailto:") return url;
  auto q = url.find('?');
  if (q == std::string::npos) return url;
  std::string base = url.substr(0, q);
  std::string busca = url.substr(q + 1);
  if (auto f = busca.find('#'); f != std::string::npos) busca.erase(f);
  std::string saida;
  std::size_t ini = 0;
  while (ini <= busca.size()) {
    auto fim = busca.find('&', ini);
    std::string par = busca.substr(ini, fim == std::string::npos ? std::string::npos : fim - ini);
    std::string nome = par.substr(0, par.find('='));
    // The name is decoded before the comparison, so "%62cc" counts as bcc; a malformed escape
    // gives null, then an empty name, and the pair is dropped.
    gchar* dec = g_uri_unescape_string(nome.c_str(), nullptr);
    std::string n = dec ? minusc(dec) : std::string();
    g_free(dec);
    if (n == "to" || n == "cc" || n == "bcc" || n == "subject" || n == "body" || n == "in-reply-to") {
      saida += (saida.empty() ? "" : "&") + par;
    }
    if (fim == std::string::npos) break;
    ini = fim + 1;
  }
  // Without surviving pairs the question mark goes too: "mailto:a@b?attach=x" becomes
  // "mailto:a@b".
  return saida.empty() ? base : base + "?" + saida;
}

}  // namespace qv
