#include "comandos/contas_cmds.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "cache/cache.hpp"
#include "comandos/provedores.hpp"
#include "imap/imap.hpp"
#include "jmap/jmap.hpp"
#include "lib/ambiente.hpp"
#include "lib/cofre.hpp"
#include "lib/registros.hpp"
#include "lib/unicode.hpp"
#include "lib/validacao.hpp"
#include "oauth/oauth.hpp"

// Falso positivo do g++ 12 com o alocador de quadros das corrotinas do asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qv {

using nlohmann::json;

namespace {

std::string novo_id() {
  const auto& a = ambiente();
  return a.uuid ? a.uuid() : uuid_v4();
}

std::string normalizar_email(std::string_view s) { return minusculas(aparar(s)); }

json resposta_conta(const Conta& c) { return json::parse(json_conta_resumo(resumo_conta(c))); }

Vazio checar_lista(Estado& e, bool exige_principal, const std::string& email) {
  return e.config.com([&](Config& c) { return validar_nova_conta(c.contas, exige_principal, email); });
}

// O cofre bloqueia (D-Bus): vai ao pool.
Tarefa<Vazio> gravar_fora(std::string id, TextoSecreto segredo) {
  // The closure owns the id and the secret because it runs in the pool while the coroutine is
  // suspended.
  std::function<Vazio()> f = [id, s = std::move(segredo)] { return gravar_segredo(id, s); };
  co_return co_await bloqueante<Vazio>(std::move(f));
}

Tarefa<void> apagar_fora(std::string id) {
  std::function<bool()> f = [id] {
    apagar_segredo(id);
    return true;
  };
  co_await bloqueante<bool>(std::move(f));
}

std::chrono::system_clock::time_point agora() {
  const auto& a = ambiente();
  return a.relogio ? a.relogio() : std::chrono::system_clock::now();
}

// Ids de contas novas cujo segredo já pode estar no cofre antes de a conta entrar na lista: a
// varredura de órfãos não os toca. A reserva vale do antes de gravar até depois de acrescentar.
std::mutex m_reservas;
std::set<std::string> reservas;

struct Reserva {
  std::string id;
  explicit Reserva(std::string i) : id(std::move(i)) {
    std::lock_guard<std::mutex> g(m_reservas);
    reservas.insert(id);
  }
  Reserva(const Reserva&) = delete;
  Reserva& operator=(const Reserva&) = delete;
  ~Reserva() {
    std::lock_guard<std::mutex> g(m_reservas);
    reservas.erase(id);
  }
};

}  // namespace

// ---- adicionar_conta ----

Tarefa<Resultado<json>> cmd_adicionar_conta(Estado& e, NovaImap n) {
  auto prov = provedor_por_id(n.provedor);
  if (!prov) co_return Erro::msg("Provedor desconhecido.");
  std::string email = normalizar_email(n.email);
  if (!email_valido(email)) co_return Erro::msg("Digite um e-mail válido.");
  if (auto v = checar_lista(e, true, email); !v) co_return std::move(v).erro();

  Conta c;
  c.tipo = TipoConta::Imap;
  c.provedor = std::string(prov->id);
  if (prov->id == "outro") {
    if (n.imap_porta != 993) co_return Erro::msg("Use IMAP com TLS (porta 993).");
    if (n.smtp_porta != 465 && n.smtp_porta != 587)
      co_return Erro::msg("Use SMTP na porta 465 (TLS) ou 587 (STARTTLS).");
    c.smtp_host = minusculas(aparar(n.smtp_host));
    auto v = validar_servidor(c.smtp_host);
    if (!v) co_return erro_smtp_host(Vazio(std::move(v).erro())).erro();
    c.imap_host = minusculas(aparar(n.imap_host));
    c.imap_porta = n.imap_porta;
    c.smtp_porta = n.smtp_porta;
  } else {
    c.imap_host = std::string(prov->imap.host);
    c.imap_porta = prov->imap.porta;
    c.smtp_host = std::string(prov->smtp.host);
    c.smtp_porta = prov->smtp.porta;
  }
  c.id = novo_id();

  const std::string oauth(prov->oauth);
  const bool disponivel = !oauth.empty() && oauth_disponivel(oauth);
  if (oauth == "microsoft" && !disponivel)
    co_return Erro::msg("A entrada com a conta da Microsoft chega na próxima versão do app.");

  SegredoLogin login;
  TextoSecreto guardado;
  std::optional<TokenOAuth> token;
  if (disponivel) {
    auto r = co_await entrar_com_oauth(oauth, email);
    if (!r.ok()) co_return std::move(r).erro();
    // O endereço do provedor só vale quando é um endereço válido.
    if (email_valido(r->email)) email = r->email;
    auto vida = std::clamp<std::uint64_t>(r->validade, 60, 86400);
    token = TokenOAuth{r->token_acesso, agora() + std::chrono::seconds(vida)};
    c.autenticacao = oauth == "google" ? Autenticacao::Google : Autenticacao::Microsoft;
    login.tipo = SegredoLogin::Tipo::Token;
    login.texto = std::move(r->token_acesso);
    guardado = std::move(r->token_renovacao);
  } else {
    if (n.senha.empty()) co_return Erro::msg("Digite a senha de app da conta.");
    c.autenticacao = Autenticacao::Senha;
    login.tipo = SegredoLogin::Tipo::Senha;
    login.texto = n.senha;
    guardado = std::move(n.senha);
  }
  c.email = email;
  std::string usuario(aparar(n.usuario));
  c.usuario = usuario.empty() ? email : usuario;
  std::string nome(aparar(n.nome));
  c.nome = nome.empty() ? email : cortar_escalares(nome, 120);
  c.principal = false;
  c.app_id = std::nullopt;
  c.assinatura = "";

  auto s = co_await conectar_imap(c.imap_host, c.imap_porta, c.usuario, std::move(login));
  if (!s.ok()) co_return std::move(s).erro();
  co_await sair_imap(*s, PRAZO_LOGOUT);

  Reserva reserva(c.id);
  if (auto g = co_await gravar_fora(c.id, std::move(guardado)); !g) co_return std::move(g).erro();
  ponto_de_queda("adicionar:cofre_gravado");

  Vazio salvo;
  {
    auto trava = e.config.travar();
    Config& cfg = e.config.sem_trava();
    auto v = validar_nova_conta(cfg.contas, true, c.email);
    if (!v) {
      trava.unlock();
      co_await apagar_fora(c.id);
      co_return std::move(v).erro();
    }
    cfg.contas.push_back(clonar_conta(c));
    // O token só entra no cache quando a conta já existe.
    if (token) e.tokens_oauth.com([&](auto& m) {
        m[c.id] = std::move(*token);
        return 0;
      });
    salvo = salvar_config(cfg, e.caminho_config);
  }
  if (!salvo) co_return std::move(salvo).erro();
  co_return resposta_conta(c);
}

// ---- entrar_quorvel ----

Tarefa<Resultado<json>> cmd_entrar_quorvel(Estado& e, std::string email_digitado, TextoSecreto senha) {
  std::string email = normalizar_email(email_digitado);
  if (!email_valido(email) || senha.empty() || senha.size() > MAX_SENHA_CAIXA)
    co_return Erro::msg("Digite o e-mail e a senha da caixa.");
  if (auto v = checar_lista(e, false, email); !v) co_return std::move(v).erro();

  auto s1 = co_await descobrir_sessao_jmap(email, std::move(senha));
  senha.zerar();
  if (!s1.ok()) co_return std::move(s1).erro();
  const Erro nao_liberou = Erro::msg("O servidor de e-mail não liberou o acesso deste computador.");
  if (!tem_senha_de_app(*s1)) co_return nao_liberou;
  auto app = co_await criar_senha_de_app(*s1, ROTULO_DISPOSITIVO);
  if (!app.ok()) co_return std::move(app).erro();
  const std::string app_id = app->id;

  // Daqui em diante, qualquer falha destrói a senha de app (uma vez; pela segunda sessão, senão
  // pela primeira).
  std::optional<SessaoJmap> s2;
  auto desfazer = [&]() -> Tarefa<void> {
    const SessaoJmap& por = s2 ? *s2 : *s1;
    auto r = co_await destruir_senha_de_app(por, app_id);
    (void)r;
  };

  auto d2 = co_await descobrir_sessao_jmap(email, app->segredo);
  if (!d2.ok()) {
    co_await desfazer();
    co_return std::move(d2).erro();
  }
  s2.emplace(std::move(*d2));
  // A senha digitada (na primeira sessão) não serve mais.
  s1->senha.zerar();

  std::string nome = co_await nome_da_identidade(*s2, email);
  Conta c;
  c.id = novo_id();
  c.tipo = TipoConta::Quorvel;
  c.email = email;
  c.nome = nome;
  c.provedor = "quorvel";
  c.imap_porta = 0;
  c.smtp_porta = 0;
  c.autenticacao = Autenticacao::Senha;
  c.app_id = app_id;

  Reserva reserva(c.id);
  if (auto g = co_await gravar_fora(c.id, std::move(app->segredo)); !g) {
    co_await desfazer();
    co_return std::move(g).erro();
  }
  ponto_de_queda("entrar:cofre_gravado");

  Vazio salvo;
  {
    auto trava = e.config.travar();
    Config& cfg = e.config.sem_trava();
    auto v = validar_nova_conta(cfg.contas, false, c.email);
    if (!v) {
      trava.unlock();
      co_await apagar_fora(c.id);
      co_await desfazer();
      co_return std::move(v).erro();
    }
    c.principal = std::none_of(cfg.contas.begin(), cfg.contas.end(), [](const Conta& k) { return k.principal; });
    cfg.contas.push_back(clonar_conta(c));
    salvo = salvar_config(cfg, e.caminho_config);
  }
  // A conta já está na lista (e funciona) mesmo se o arquivo falhou: a senha de app fica.
  if (!salvo) co_return std::move(salvo).erro();
  co_await guardar_sessao_jmap(e, c.id, std::move(*s2));
  co_return resposta_conta(c);
}

// ---- remover_conta ----

namespace {

// Caches em memória e linhas do cache de uma conta (sem servidor nem cofre).
Tarefa<void> varrer(Estado& e, std::string id) {
  co_await esquecer_sessao_jmap(e, id);
  co_await esquecer_slot_imap(e, id, PRAZO_LOGOUT);
  e.tokens_oauth.com([&](auto& m) { return m.erase(id); });
  e.contagem_nao_lidas.com([&](auto& m) { return m.erase(id); });
  e.cache.com([&](ConexaoCache& c) {
    auto r = cache_apagar_conta(c, id);
    return r.ok();
  });
}

// A senha de app no servidor (caixa do provedor): precisa do segredo do cofre, então vem antes.
Tarefa<void> destruir_no_servidor(Estado& e, Conta c) {
  if (c.tipo != TipoConta::Quorvel) co_return;
  Conta copia = clonar_conta(c);
  auto s = co_await sessao_jmap(e, std::move(copia));
  if (s.ok() && c.app_id) {
    auto r = co_await destruir_senha_de_app(*s, *c.app_id);
    (void)r;
  }
}

}  // namespace

Tarefa<Resultado<json>> cmd_remover_conta(Estado& e, std::string id) {
  std::vector<Conta> remover;
  bool principal = false;
  {
    auto trava = e.config.travar();
    auto& contas = e.config.sem_trava().contas;
    auto achada = buscar_conta(contas, id);
    if (!achada.ok()) co_return std::move(achada).erro();
    principal = (*achada)->principal;
    if (principal) {
      for (const auto& k : contas) remover.push_back(clonar_conta(k));
    } else {
      remover.push_back(clonar_conta(**achada));
    }
  }
  std::set<std::string> ids;
  for (const auto& k : remover) {
    ids.insert(k.id);
    co_await destruir_no_servidor(e, clonar_conta(k));
  }

  // A lista é gravada antes de o cofre perder os segredos: uma queda aqui deixa no máximo um
  // segredo órfão (apagado no próximo início), nunca uma conta sem segredo.
  // Contas que entraram na lista durante a limpeza saem junto com a principal.
  std::vector<Conta> novas;
  Vazio salvo;
  {
    auto trava = e.config.travar();
    Config& cfg = e.config.sem_trava();
    if (principal) {
      for (auto& k : cfg.contas)
        if (!ids.count(k.id)) novas.push_back(clonar_conta(k));
      cfg.contas.clear();
    } else {
      std::erase_if(cfg.contas, [&](const Conta& k) { return k.id == id; });
    }
    salvo = salvar_config(cfg, e.caminho_config);
  }
  ponto_de_queda("remover:lista_salva");
  for (const auto& k : novas) {
    ids.insert(k.id);
    co_await destruir_no_servidor(e, clonar_conta(k));
  }
  // Sem o arquivo gravado, ele ainda lista as contas: os segredos ficam (o próximo início, se a
  // lista gravada já não as tiver, apaga-os como órfãos).
  if (salvo)
    for (const auto& k : ids) co_await apagar_fora(k);
  // Outra tarefa pode ter trazido de volta algo das contas removidas durante a limpeza.
  for (const auto& k : ids) co_await varrer(e, k);
  e.cache.com([](ConexaoCache& c) { return cache_compactar(c).ok(); });

  if (!salvo) co_return std::move(salvo).erro();
  co_return json(nullptr);
}

// ---- segredos órfãos ----

Tarefa<Resultado<std::size_t>> apagar_segredos_orfaos(Estado& e) {
  std::function<Resultado<std::vector<std::string>>()> ler = [] { return ids_no_cofre(); };
  auto no_cofre = co_await bloqueante<Resultado<std::vector<std::string>>>(std::move(ler));
  if (!no_cofre) co_return std::move(no_cofre).erro();
  // Reservas antes da lista: uma reserva só some depois de a conta entrar nela.
  std::vector<std::string> orfaos;
  e.config.com([&](Config& c) {
    std::lock_guard<std::mutex> g(m_reservas);
    for (const auto& id : *no_cofre) {
      if (reservas.count(id)) continue;
      if (std::none_of(c.contas.begin(), c.contas.end(), [&](const Conta& k) { return k.id == id; }))
        orfaos.push_back(id);
    }
    return 0;
  });
  for (const auto& id : orfaos) co_await apagar_fora(id);
  co_return orfaos.size();
}

}  // namespace qv
