// assinatura_salvar com o sanitizador real e um contas.json de verdade.
#include "comum/arquivos.hpp"
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chamar.hpp"
#include "lib/unicode.hpp"

using namespace qv;
using teste::chamar;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
// Checks that saving a signature cleans the HTML, limits its length and leaves the file alone when
// the account is unknown. Each test starts from a contas.json with one account, calls the command
// through chamar and reads the file again from disk.
std::string ler(const fs::path& p) {
  return qv::teste::ler_tudo(p);
}

class Assinatura : public ::testing::Test {
 protected:
  void SetUp() override {
    char modelo[] = "/tmp/qv-assin-XXXXXX";
    // mkdtemp writes the final name over the X characters, so modelo must be a writable array.
    pasta = mkdtemp(modelo);
    e = std::make_shared<Estado>();
    e->caminho_config = (pasta / "contas.json").string();
    Conta c;
    c.id = "c1";
    c.tipo = TipoConta::Quorvel;
    c.email = "eu@quorvel.com.br";
    c.principal = true;
    c.provedor = "quorvel";
    c.assinatura = "<p>antiga</p>";
    e->config.sem_trava().contas = {c};
    // The file must exist before the command runs, because one test compares its content and time
    // with what was there before.
    ASSERT_TRUE(salvar_config(e->config.sem_trava(), e->caminho_config).ok());
  }
  void TearDown() override { fs::remove_all(pasta); }
  fs::path pasta;
  std::shared_ptr<Estado> e;
};
}  // namespace

TEST_F(Assinatura, SalvaSanitizada) {
  auto r = chamar(e, "assinatura_salvar", {{"id", "c1"}, {"html", "<p onclick=\"x()\">Oi<script>alert(1)</script></p>"}});
  ASSERT_TRUE(r.ok) << r.valor;
  EXPECT_TRUE(r.valor.is_null());
  std::string salva = ler_config(e->caminho_config).contas.at(0).assinatura;
  EXPECT_EQ(salva.find("script"), std::string::npos) << salva;
  EXPECT_EQ(salva.find("onclick"), std::string::npos) << salva;
  EXPECT_NE(salva.find("Oi"), std::string::npos) << salva;
  // Reading through the command must give the same text as the file, so memory and disk agree
  // after a save.
  EXPECT_EQ(chamar(e, "assinatura", {{"id", "c1"}}).valor, json(salva));
}

TEST_F(Assinatura, CorteNaoQuebraMarcacao) {
  // 25000 caracteres: o corte em 20000 cai dentro de uma etiqueta; a segunda passada fecha tudo.
  std::string html;
  while (contar_escalares(html) < 25000) html += "<b>ação</b> ";
  auto r = chamar(e, "assinatura_salvar", {{"id", "c1"}, {"html", html}});
  ASSERT_TRUE(r.ok) << r.valor;
  std::string salva = ler_config(e->caminho_config).contas.at(0).assinatura;
  // The small margin above 20000 leaves room for tags closed after the cut.
  EXPECT_LE(contar_escalares(salva), 20010u);
  EXPECT_GT(contar_escalares(salva), 19000u);
  auto abre = [&](const std::string& t) { std::size_t n = 0; for (auto p = salva.find(t); p != std::string::npos; p = salva.find(t, p + 1)) ++n; return n; };
  EXPECT_EQ(abre("<b>"), abre("</b>"));
  // No "<" may follow the last ">", which would be a tag cut in half.
  EXPECT_TRUE(salva.empty() || salva.back() == '>' || salva.find('<', salva.rfind('>') + 1) == std::string::npos);
}

TEST_F(Assinatura, ContaDesconhecidaNaoRegrava) {
  const std::string antes = ler(e->caminho_config);
  auto mtime = fs::last_write_time(e->caminho_config);
  // Lets the clock move on, so that a rewrite would show in the modification time even where the
  // file system keeps whole seconds.
  sleep(1);
  auto r = chamar(e, "assinatura_salvar", {{"id", "nada"}, {"html", "<p>x</p>"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, json("Conta não encontrada."));
  EXPECT_EQ(ler(e->caminho_config), antes);
  EXPECT_EQ(fs::last_write_time(e->caminho_config), mtime);
}
