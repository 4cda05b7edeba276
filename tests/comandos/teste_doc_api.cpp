// A tabela de comandos de docs/api-da-pagina.md confere com o despachante: todos os nomes, e
// cada argumento na ordem e com o tipo em que o despachante o lê. Nenhum corpo de comando roda:
// cada chamada falha na leitura de um argumento.
#include <cstdlib>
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

}  // namespace
