/*
 * Decides what the web view does with a URL and builds the strings it passes to scripts and
 * events. Decisions rest on the scheme and the origin: decidir_navegacao sorts the URL, and the
 * functions for frame actions and load ends refine that answer with the user gesture or the kind
 * of frame. Text bound for JSON goes through utf8_valido first. No state is kept between calls.
 */
#include "plataforma/navegacao.hpp"

#include <cctype>

#include "contexto/acesso.hpp"
#include "contexto/url.hpp"
#include "qv/configuracao.hpp"

namespace qv::plataforma {

namespace {

// Texto com cada sequência UTF-8 inválida trocada por U+FFFD.
std::string utf8_valido(std::string_view s) {
  std::string r;
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Stays 0 for bytes that cannot start a sequence: stray continuations, C0, C1 and F5 upwards.
    std::size_t n = 0;
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = cont(i + k);
    if (ok && n == 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      // E0 followed by less than A0 is an overlong form; ED followed by A0 or more is a surrogate.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && n == 4) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      // F0 followed by less than 90 is overlong; F4 followed by 90 or more lies above U+10FFFF.
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      r.append(s.substr(i, n));
      i += n;
    } else {
      // Only one byte is skipped, so reading resumes at the next one: E2 82 "a" gives two U+FFFD
      // and then "a".
      r += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return r;
}

}  // namespace

std::string esquema_de(std::string_view url) {
  auto p = url.find(':');
  if (p == std::string_view::npos || p == 0) return {};
  std::string e;
  for (std::size_t i = 0; i < p; ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    bool valido = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!valido) return {};
    e += static_cast<char>(std::tolower(c));
  }
  return e;
}

bool mesma_origem(std::string_view url, std::string_view url_webmail) {
  auto a = ler_url_simples(url);
  auto b = ler_url_simples(url_webmail);
  if (!a || !b) return false;
  // ler_url_simples já normaliza a porta padrão do esquema para "".
  return a->esquema == b->esquema && a->maquina == b->maquina && a->porta == b->porta;
}

bool mesma_origem(std::string_view url) { return mesma_origem(url, cfg::MAIL_URL); }

bool pode_abrir_fora(std::string_view url) {
  auto e = esquema_de(url);
  return e == "http" || e == "https" || e == "mailto";
}

Navegacao decidir_navegacao(std::string_view url) {
  auto e = esquema_de(url);
  if (e == "blob" || e == "about" || e == ESQUEMA_LOCAL) return Navegacao::Permitir;
  // Must come before the external test, which would also accept an http or https webmail address.
  if (mesma_origem(url)) return Navegacao::Permitir;
  if (pode_abrir_fora(url)) return Navegacao::AbrirFora;
  return Navegacao::Cancelar;
}

AcaoNavegacao decidir_acao(std::string_view url, bool gesto) {
  switch (decidir_navegacao(url)) {
    case Navegacao::Permitir:
      return AcaoNavegacao::Permitir;
    case Navegacao::AbrirFora:
      return gesto ? AcaoNavegacao::AbrirFora : AcaoNavegacao::Adiar;
    case Navegacao::Cancelar:
      break;
  }
  return AcaoNavegacao::Cancelar;
}

std::optional<Navegacao> decidir_fim_de_carga(std::string_view url, bool quadro_principal) {
  auto n = decidir_navegacao(url);
  if (n == Navegacao::Permitir) return std::nullopt;
  return quadro_principal ? n : Navegacao::Cancelar;
}

std::string script_inicial(std::string_view url_webmail) {
  // Dumping as JSON quotes and escapes the URL, so a quote inside it cannot end the script's
  // string.
  return "window.__QV_MAIL__ = " +
         nlohmann::json(utf8_valido(url_webmail)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ";";
}

std::string nome_sugerido(std::string_view destino) {
  while (!destino.empty() && destino.back() == '/') destino.remove_suffix(1);
  auto p = destino.rfind('/');
  auto nome = p == std::string_view::npos ? destino : destino.substr(p + 1);
  // "/tmp/a.pdf/" gives "a.pdf"; "///" ends up empty, and "." or ".." would name a folder.
  if (nome.empty() || nome == "." || nome == "..") return "arquivo";
  return utf8_valido(nome);
}

nlohmann::json carga_baixado(bool ok, const std::string& caminho) {
  nlohmann::json j = nlohmann::json::object();
  std::string nome;
  if (!caminho.empty()) {
    auto p = caminho.rfind('/');
    nome = p == std::string::npos ? caminho : caminho.substr(p + 1);
  }
  j["caminho"] = utf8_valido(caminho);
  j["nome"] = utf8_valido(nome);
  j["ok"] = ok;
  return j;
}

}  // namespace qv::plataforma
