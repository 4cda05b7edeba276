// A tabela de comandos de docs/api-da-pagina.md confere com o despachante: todos os nomes, e
// cada argumento na ordem e com o tipo em que o despachante o lê. Nenhum corpo de comando roda:
// cada chamada falha na leitura de um argumento.
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "chamar.hpp"
#include "comum/arquivos.hpp"

namespace {

using nlohmann::json;

struct Arg {
  std::string chave;
  std::string tipo;
};

struct Linha {
  std::string comando;
  std::vector<Arg> args;
};

std::vector<Linha> ler_tabela() {
  const char* fontes = std::getenv("QV_FONTES");
  EXPECT_NE(fontes, nullptr);
  std::string doc = qv::teste::ler_tudo(std::string(fontes ? fontes : ".") + "/docs/api-da-pagina.md");
  auto inicio = doc.find("### Os 28 comandos");
  EXPECT_NE(inicio, std::string::npos) << "seção da tabela de comandos";
  std::istringstream in(doc.substr(inicio == std::string::npos ? doc.size() : inicio));
  std::vector<Linha> linhas;
  std::string l;
  static const std::regex linha(R"(^\| `([a-z_]+)` \| ([^|]+) \|)");
  static const std::regex arg(R"(`([A-Za-z_]+)`: ([^;]+))");
  std::getline(in, l);
  // Até a próxima seção.
  while (std::getline(in, l) && l.rfind("## ", 0) != 0 && l.rfind("### ", 0) != 0) {
    std::smatch m;
    if (!std::regex_search(l, m, linha)) continue;
    Linha x{m[1], {}};
    std::string cel = m[2];
    for (std::sregex_iterator it(cel.begin(), cel.end(), arg), fim; it != fim; ++it) {
      std::string tipo = (*it)[2];
      while (!tipo.empty() && tipo.back() == ' ') tipo.pop_back();
      x.args.push_back({(*it)[1], tipo});
    }
    linhas.push_back(std::move(x));
  }
  return linhas;
}

// Um valor válido do tipo descrito na doc.
json valido(const std::string& tipo) {
  if (tipo == "texto") return "x";
  if (tipo == "texto opcional") return nullptr;
  if (tipo == "flag") return true;
  if (tipo == "lista de textos") return json::array();
  if (tipo == "número") return 0;
  if (tipo == "registro `Prefs`")
    return {{"tema", "auto"}, {"imagens", "perguntar"}, {"notificacoes", true}, {"atualizar_sozinho", true},
            {"segundo_plano", true}, {"som", true}};
  if (tipo == "registro `RascunhoUi`") return {{"para", json::array()}, {"assunto", ""}, {"html", ""}, {"texto", ""}};
  if (tipo == "registro `NovaImap`")
    return json::array({"outro", "a@b.test", "s", "imap.b.test", 993, "smtp.b.test", 465, "", ""});
  ADD_FAILURE() << "tipo desconhecido na doc: " << tipo;
  return nullptr;
}

TEST(DocApi, ListaOs28ComandosDoDespachante) {
  auto linhas = ler_tabela();
  std::set<std::string> nomes;
  for (const auto& x : linhas) {
    EXPECT_TRUE(qv::e_comando(x.comando)) << x.comando << " está na doc mas o despachante não conhece";
    nomes.insert(x.comando);
  }
  EXPECT_EQ(linhas.size(), 28u);
  EXPECT_EQ(nomes.size(), 28u) << "comando repetido na tabela";
}

TEST(DocApi, ArgumentosNaOrdemENoTipoDoDespachante) {
  auto e = std::make_shared<qv::Estado>();
  for (const auto& x : ler_tabela()) {
    if (x.args.empty()) continue;  // sem argumentos o corpo rodaria
    json args = json::object();
    for (const auto& a : x.args) {
      // Faltando este (e os seguintes): o despachante aponta exatamente esta chave.
      if (a.tipo != "texto opcional") {
        auto r = qv::teste::chamar(e, x.comando, args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.valor, "invalid args `" + a.chave + "` for command `" + x.comando + "`: command " + x.comando +
                               " missing required key " + a.chave)
            << x.comando;
      }
      args[a.chave] = valido(a.tipo);
    }
    // Todos presentes, o último com um tipo que nenhum aceita: recusado por ele, o corpo não roda.
    args[x.args.back().chave] = json::array({1.5});
    auto r = qv::teste::chamar(e, x.comando, args);
    EXPECT_FALSE(r.ok);
    auto prefixo = "invalid args `" + x.args.back().chave + "` for command `" + x.comando + "`: ";
    EXPECT_EQ(r.valor.get<std::string>().rfind(prefixo, 0), 0u) << r.valor.dump();
  }
}

// Na forma posicional um registro é a lista dos campos na ordem documentada.
TEST(DocApi, RegistroNaFormaPosicional) {
  auto e = std::make_shared<qv::Estado>();
  auto r = qv::teste::chamar(e, "enviar", {{"id", "x"}, {"r", json::array({json::array(), json::array(), json::array(), 5})}});
  EXPECT_EQ(r.valor, "invalid args `r` for command `enviar`: invalid type: integer `5`, expected a string")
      << r.valor.dump();
}

std::string ler_doc() {
  const char* fontes = std::getenv("QV_FONTES");
  return qv::teste::ler_tudo(std::string(fontes ? fontes : ".") + "/docs/api-da-pagina.md");
}

// A linha da tabela dos 28 comandos de um comando.
std::string linha_do_comando(const std::string& doc, const std::string& comando) {
  auto i = doc.find("| `" + comando + "` | ");
  if (i == std::string::npos) return "";
  return doc.substr(i, doc.find('\n', i) - i);
}

// Todo texto de falha que o código dos comandos pode dar está na doc, exato. Ficam de fora só
// os que nenhuma chamada da página alcança.
TEST(DocApi, TextosDeFalhaDoCodigoEstaoNaDoc) {
  namespace fs = std::filesystem;
  // Quebras de linha da doc contam como um espaço.
  const std::string doc = std::regex_replace(ler_doc(), std::regex("\n *"), " ");
  const std::set<std::string> internos = {
      "Arquivo de configuração inválido.",        // leitura de contas.json no início
      "Endereço de avisos inesperado.",           // vigia de push
      "Provedor sem OAuth.",                      // só com nome de provedor que a tabela não tem
      "Reinício indisponível.",                   // shell do app
      "Chave pública de atualização inválida.",   // vira "Não foi possível baixar a atualização."
      "Descritor de atualização inválido.",       // idem
      "Manifesto de atualização inválido.",       // vira "Não foi possível procurar atualizações agora."
      "Pacote de atualização grande demais.",     // vira "Não foi possível baixar a atualização."
      "Pacote de atualização inválido",           // idem
      "Assinatura inválida",                      // idem
      "Endereço do pacote inesperado.",           // idem
      "Versão inválida.",                         // idem
      "Padrão de URL inválido.",                  // configuração da compilação
      "A atualização foi instalada; abra o app de novo para usá-la.",  // o app reinicia
      "Retorno inválido.",                        // resposta ao navegador, não à página
      "URL de login inválida.",                   // configuração da compilação
      "SMTP",                                     // vira "O servidor de envio recusou a mensagem."
  };
  static const std::regex msg(R"re(Erro::msg\((?:std::string\()?"([^"]+)")re");
  static const std::regex constante(R"re(const char\*(?: const)? [A-Z_]+ = "([^"]+)")re");
  const char* fontes = std::getenv("QV_FONTES");
  std::set<std::string> faltando;
  for (const char* m : {"comandos", "imap", "jmap", "smtp", "lib", "oauth", "atualizar", "cache", "mime", "sanitizar"}) {
    for (const auto& f : fs::recursive_directory_iterator(std::string(fontes ? fontes : ".") + "/src/" + m)) {
      if (f.path().extension() != ".cpp") continue;
      std::string texto = qv::teste::ler_tudo(f.path().string());
      for (const auto* re : {&msg, &constante}) {
        for (std::sregex_iterator it(texto.begin(), texto.end(), *re), fim; it != fim; ++it) {
          std::string t = (*it)[1];
          // "Endereço inválido: " + o endereço: vale o começo.
          while (!t.empty() && (t.back() == ' ' || t.back() == ':')) t.pop_back();
          // Frases (com espaço, começando em maiúscula); nomes e alfabetos não.
          if (t.find(' ') == std::string::npos && t != "SMTP") continue;
          if (!((t[0] >= 'A' && t[0] <= 'Z') || static_cast<unsigned char>(t[0]) >= 0xC3)) continue;
          if (internos.count(t) || doc.find(t) != std::string::npos) continue;
          faltando.insert(t + "  (" + f.path().filename().string() + ")");
        }
      }
    }
  }
  for (const auto& t : faltando) ADD_FAILURE() << "texto de falha fora da doc: " << t;
  for (const auto& i : internos) EXPECT_EQ(doc.find(i + "\""), std::string::npos) << "interno na doc: " << i;
}

// Os textos das regras da lista de contas, como a página os recebe, estão na linha de
// adicionar_conta; e os nove campos de NovaImap são exigidos também quando os servidores não
// contam.
TEST(DocApi, AdicionarContaRegrasDaLista) {
  const std::string linha = linha_do_comando(ler_doc(), "adicionar_conta");
  ASSERT_FALSE(linha.empty());
  auto conta = [](std::string id, qv::TipoConta t, std::string email, bool principal) {
    qv::Conta c;
    c.id = std::move(id);
    c.tipo = t;
    c.email = std::move(email);
    c.principal = principal;
    return c;
  };
  const json gmail = json::array({"gmail", "novo@x.test", "s", "", 0, "", 0, "", ""});
  std::vector<qv::Conta> doze{conta("q", qv::TipoConta::Quorvel, "q@quorvel.test", true)};
  for (int i = 1; i < 12; ++i) doze.push_back(conta("c" + std::to_string(i), qv::TipoConta::Imap, "c" + std::to_string(i) + "@x.test", false));
  const struct {
    std::vector<qv::Conta> contas;
    json n;
  } casos[] = {
      {{}, gmail},
      {{conta("i", qv::TipoConta::Imap, "i@x.test", false)}, gmail},
      {doze, gmail},
      {{conta("q", qv::TipoConta::Quorvel, "q@quorvel.test", true)},
       json::array({"gmail", "Q@Quorvel.test", "s", "", 0, "", 0, "", ""})},
  };
  std::set<std::string> vistos;
  for (const auto& c : casos) {
    auto e = std::make_shared<qv::Estado>();
    e->config.sem_trava().contas = c.contas;
    auto r = qv::teste::chamar(e, "adicionar_conta", {{"n", c.n}});
    ASSERT_FALSE(r.ok);
    const std::string t = r.valor.get<std::string>();
    vistos.insert(t);
    EXPECT_NE(linha.find("\"" + t + "\""), std::string::npos) << "fora da linha de adicionar_conta: " << t;
  }
  EXPECT_EQ(vistos.size(), 3u);
  // Provedor pronto, sem imap_host: recusado na leitura, antes de qualquer regra.
  auto e = std::make_shared<qv::Estado>();
  json sem_host = {{"provedor", "gmail"}, {"email", "a@x.test"}, {"senha", "s"}, {"imap_porta", 0},
                   {"smtp_host", ""}, {"smtp_porta", 0}, {"usuario", ""}, {"nome", ""}};
  auto r = qv::teste::chamar(e, "adicionar_conta", {{"n", sem_host}});
  EXPECT_EQ(r.valor, "invalid args `n` for command `adicionar_conta`: missing field `imap_host`");
  EXPECT_NE(ler_doc().find("**Os nove campos são obrigatórios**"), std::string::npos);
}

// provedores[].oauth é texto, e cada valor que o estado dá está escrito na linha de estado.
TEST(DocApi, EstadoOauthDosProvedoresETexto) {
  const std::string linha = linha_do_comando(ler_doc(), "estado");
  auto r = qv::teste::chamar(std::make_shared<qv::Estado>(), "estado");
  ASSERT_TRUE(r.ok) << r.valor;
  ASSERT_EQ(r.valor["provedores"].size(), 5u);
  for (const auto& p : r.valor["provedores"]) {
    ASSERT_TRUE(p["oauth"].is_string()) << p.dump();
    EXPECT_NE(linha.find("`\"" + p["oauth"].get<std::string>() + "\"`"), std::string::npos) << p.dump();
  }
  EXPECT_NE(linha.find("`oauth`: texto"), std::string::npos);
}

// Uma chave repetida não chega ao despachante pelo invoke (JSON.stringify não a escreve): a doc
// não promete nada sobre ela.
TEST(DocApi, SemPromessaQueAPaginaNaoAlcanca) {
  EXPECT_EQ(ler_doc().find("duplicate field"), std::string::npos);
}

}  // namespace
