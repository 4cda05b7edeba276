// Os cinco provedores prontos da tela de nova conta.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

struct Servidor {
  std::string_view host;
  std::uint16_t porta;
};

struct Provedor {
  std::string_view id;
  std::string_view nome;
  Servidor imap;
  Servidor smtp;
  std::string_view oauth;  // "google", "microsoft" ou vazio
  std::string_view dica;
};

inline constexpr std::array<Provedor, 5> PROVEDORES{{
    {"gmail", "Gmail / Google Workspace", {"imap.gmail.com", 993}, {"smtp.gmail.com", 465}, "google",
     "Use uma senha de app criada em myaccount.google.com › Segurança › Senhas de app (com a verificação em "
     "duas etapas ligada)."},
    {"outlook", "Outlook / Microsoft 365", {"outlook.office365.com", 993}, {"smtp.office365.com", 587},
     "microsoft", "Você entra pela página da Microsoft; o app nunca vê a sua senha."},
    {"icloud", "iCloud Mail", {"imap.mail.me.com", 993}, {"smtp.mail.me.com", 587}, "",
     "Use uma senha de app criada em account.apple.com › Login e segurança."},
    {"yahoo", "Yahoo Mail", {"imap.mail.yahoo.com", 993}, {"smtp.mail.yahoo.com", 465}, "",
     "Use uma senha de app criada na Segurança da conta Yahoo."},
    {"outro", "Outro (IMAP)", {"", 993}, {"", 465}, "",
     "Servidores e portas que o seu provedor informa. Só conexões com TLS."},
}};

std::optional<Provedor> provedor_por_id(std::string_view id);

// Lista para a página: id, nome, imap [host, porta], smtp [host, porta], oauth, dica.
nlohmann::json json_provedores();

}  // namespace qv
