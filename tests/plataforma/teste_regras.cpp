// Regras sem janela: navegação, script inicial, cargas, estado da janela, cache e reserva.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cache/cache.hpp"
#include "plataforma/estado_janela.hpp"
#include "plataforma/inicio.hpp"
#include "plataforma/julgamento.hpp"
#include "plataforma/navegacao.hpp"
#include "plataforma/reserva.hpp"
#include "qv/configuracao.hpp"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::plataforma;

namespace {

fs::path pasta_temporaria() {
  char modelo[] = "/tmp/qv-plat-XXXXXX";
  return fs::path(::mkdtemp(modelo));
}

std::string ler(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(Navegacao, MesmaOrigem) {
  const std::string base = "https://webmail.exemplo.test/";
  struct Caso {
    const char* url;
    bool igual;
  } casos[] = {
      {"https://webmail.exemplo.test/caixa?x=1#f", true},
      {"https://WEBMAIL.exemplo.test/", true},
      {"https://webmail.exemplo.test:443/a", true},
      {"https://usuario:senha@webmail.exemplo.test/", true},
      {"http://webmail.exemplo.test/", false},
      {"https://webmail.exemplo.test:8443/", false},
      {"https://outro.exemplo.test/", false},
      {"https://webmail.exemplo.test.mal.test/", false},
      {"mailto:a@b.test", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : casos) EXPECT_EQ(mesma_origem(c.url, base), c.igual) << c.url;
}

TEST(Navegacao, Guarda) {
  std::string webmail = std::string(cfg::MAIL_URL) + "caixa";
  struct Caso {
    std::string url;
    Navegacao esperado;
  } casos[] = {
      {"quorvel://app/index.html", Navegacao::Permitir},
      {"about:blank", Navegacao::Permitir},
      {"blob:https://x.test/1234", Navegacao::Permitir},
      {webmail, Navegacao::Permitir},
      {"https://outro.exemplo.test/x", Navegacao::AbrirFora},
      {"http://outro.exemplo.test/x", Navegacao::AbrirFora},
      {"MAILTO:fulano@exemplo.test", Navegacao::AbrirFora},
      {"javascript:alert(1)", Navegacao::Cancelar},
      {"file:///etc/passwd", Navegacao::Cancelar},
      {"ftp://exemplo.test/a", Navegacao::Cancelar},
      {"tel:+5511999999999", Navegacao::Cancelar},
      {"data:text/html,oi", Navegacao::Cancelar},
  };
  for (const auto& c : casos) EXPECT_EQ(decidir_navegacao(c.url), c.esperado) << c.url;
}

// Com gesto, link de fora vai ao abridor; sem gesto, só o frame principal chega lá (na resposta
// ou na falha), e um frame interno de outra origem é só cancelado.
TEST(Navegacao, FrameInternoSemGestoNaoAbreNada) {
  std::string webmail = std::string(cfg::MAIL_URL) + "caixa";
  using A = AcaoNavegacao;
  struct Caso {
    std::string url;
    A com_gesto, sem_gesto;
    std::optional<Navegacao> fim_principal, fim_interno;
  } casos[] = {
      {webmail, A::Permitir, A::Permitir, std::nullopt, std::nullopt},
      {"about:blank", A::Permitir, A::Permitir, std::nullopt, std::nullopt},
      {"https://captcha.exemplo.test/", A::AbrirFora, A::Adiar, Navegacao::AbrirFora, Navegacao::Cancelar},
      {"mailto:fulano@exemplo.test", A::AbrirFora, A::Adiar, Navegacao::AbrirFora, Navegacao::Cancelar},
      {"javascript:alert(1)", A::Cancelar, A::Cancelar, Navegacao::Cancelar, Navegacao::Cancelar},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(decidir_acao(c.url, true), c.com_gesto) << c.url;
    EXPECT_EQ(decidir_acao(c.url, false), c.sem_gesto) << c.url;
    EXPECT_EQ(decidir_fim_de_carga(c.url, true), c.fim_principal) << c.url;
    EXPECT_EQ(decidir_fim_de_carga(c.url, false), c.fim_interno) << c.url;
  }
}

TEST(Navegacao, ScriptInicialEscapaComoJson) {
  EXPECT_EQ(script_inicial("https://webmail.exemplo.test/"), "window.__QV_MAIL__ = \"https://webmail.exemplo.test/\";");
  // Aspas, barra invertida e controle não fecham a string nem quebram a linha.
  EXPECT_EQ(script_inicial("a\"b\\c\n</script>"), "window.__QV_MAIL__ = \"a\\\"b\\\\c\\n</script>\";");
  EXPECT_EQ(script_inicial(cfg::MAIL_URL).rfind("window.__QV_MAIL__ = \"https://", 0), 0u);
}

TEST(Navegacao, CargaDeBaixadoENomeSugerido) {
  EXPECT_EQ(carga_baixado(true, "/home/u/Downloads/relatório.pdf").dump(),
            R"({"caminho":"/home/u/Downloads/relatório.pdf","nome":"relatório.pdf","ok":true})");
  EXPECT_EQ(carga_baixado(false, "").dump(), R"({"caminho":"","nome":"","ok":false})");
  // Caminho que não é UTF-8 válido: U+FFFD no lugar.
  EXPECT_EQ(carga_baixado(true, "/d/a\xff.txt")["nome"], "a\xEF\xBF\xBD.txt");
  EXPECT_EQ(nome_sugerido("/tmp/x/relatório.pdf"), "relatório.pdf");
  EXPECT_EQ(nome_sugerido(""), "arquivo");
  EXPECT_EQ(nome_sugerido("/tmp/x/"), "x");
  EXPECT_EQ(nome_sugerido(".."), "arquivo");
}

TEST(EstadoJanela, NuncaRestauraEscondidaEPrendeAosMonitores) {
  std::vector<Retangulo> telas{{0, 0, 1920, 1080}};
  EstadoJanela e;
  e.visivel = false;
  e.x = 100;
  e.y = 50;
  auto r = estado_para_restaurar(e, telas);
  EXPECT_TRUE(r.visivel);
  EXPECT_EQ(r.x, 100);
  // Posição de um monitor que não existe mais: o sistema escolhe.
  e.x = 3000;
  e.y = 200;
  r = estado_para_restaurar(e, telas);
  EXPECT_FALSE(r.x.has_value());
  e.x = 100;
  e.y = -500;
  EXPECT_FALSE(estado_para_restaurar(e, telas).y.has_value());
  // Tamanho: no mínimo 880 x 580, no máximo a maior tela.
  e.largura = 10;
  e.altura = 5000;
  r = estado_para_restaurar(e, telas);
  EXPECT_EQ(r.largura, 880);
  EXPECT_EQ(r.altura, 1080);
}

TEST(EstadoJanela, GravaELe) {
  auto d = pasta_temporaria();
  auto arq = (d / ".window-state.json").string();
  EXPECT_FALSE(ler_estado_janela(arq).has_value());
  EstadoJanela e;
  e.largura = 1000;
  e.altura = 700;
  e.x = 10;
  e.y = 20;
  e.maximizada = true;
  e.visivel = false;
  ASSERT_TRUE(gravar_estado_janela(arq, e).ok());
  EXPECT_EQ(ler_estado_janela(arq), e);
  struct stat st {};
  ASSERT_EQ(::stat(arq.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ofstream(arq) << "{lixo";
  EXPECT_FALSE(ler_estado_janela(arq).has_value());
  // Pasta que é um arquivo: erro, sem exceção.
  EXPECT_FALSE(gravar_estado_janela((d / ".window-state.json" / "x").string(), e).ok());
  fs::remove_all(d);
}

TEST(Cache, ArquivoEstragadoEApagadoComWalShmEJournal) {
  auto d = pasta_temporaria();
  auto db = (d / "cache.sqlite").string();
  std::ofstream(db) << "isto não é um banco SQLite, só lixo que ocupa mais de cem bytes............................";
  std::ofstream(db + "-wal") << "wal velho";
  std::ofstream(db + "-shm") << "shm velho";
  std::ofstream(db + "-journal") << "journal velho";
  auto r = abrir_cache_com_queda(db, [](const std::string& c) { return abrir_cache(c); });
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->db, nullptr);
  EXPECT_STRNE(sqlite3_db_filename(r->db, "main"), "");
  EXPECT_FALSE(fs::exists(db + "-journal"));
  EXPECT_NE(ler(db + "-wal"), "wal velho");
  fs::remove_all(d);
}

TEST(Cache, SemPastaGravavelCaiParaMemoria) {
  auto d = pasta_temporaria();
  std::ofstream(d / "arquivo") << "x";
  // Um arquivo onde devia haver pasta (ENOTDIR), também como root.
  auto db = (d / "arquivo" / "cache.sqlite").string();
  std::vector<std::string> tentativas;
  auto r = abrir_cache_com_queda(db, [&](const std::string& c) {
    tentativas.push_back(c);
    return abrir_cache(c);
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(tentativas, (std::vector<std::string>{db, db, ":memory:"}));
  fs::remove_all(d);
}

TEST(Reserva, NomeLivreCriadoComExclusividade) {
  auto d = pasta_temporaria();
  auto a = reservar_em_downloads(d.string(), "relatório.pdf");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, (d / "relatório.pdf").string());
  std::ofstream(*a) << "conteúdo de antes";
  auto b = reservar_em_downloads(d.string(), "relatório.pdf");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (d / "relatório (2).pdf").string());
  // O arquivo que já existia não foi tocado.
  EXPECT_EQ(ler(*a), "conteúdo de antes");
  auto c = reservar_em_downloads(d.string(), "../../etc/passwd");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(fs::path(*c).parent_path(), d);
  // Um link com o nome pedido não é seguido.
  fs::create_symlink("/tmp/nao-existe-qv", d / "link.txt");
  auto e = reservar_em_downloads(d.string(), "link.txt");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, (d / "link (2).txt").string());
  fs::remove_all(d);
}

TEST(Julgamento, PelaOrigemDoFrame) {
  const std::string webmail = std::string(cfg::MAIL_URL) + "caixa";
  const std::string local = "quorvel://app/index.html";
  using T = Julgamento::Tipo;
  struct Caso {
    std::string janela, uri, comando;
    T tipo;
    std::string texto;
  } casos[] = {
      {"main", webmail, "estado", T::Comando, ""},
      {"main", webmail, "foto", T::Recusa, "Command foto not allowed by ACL"},
      {"main", local, "foto", T::Comando, ""},
      {"main", local, "busca_unificada", T::Comando, ""},
      {"main", "https://outro.exemplo.test/", "estado", T::Recusa, "Command estado not allowed by ACL"},
      {"outra", webmail, "estado", T::Recusa, "Command estado not allowed by ACL"},
      // Nome desconhecido: o despachante responde "não encontrado".
      {"main", webmail, "nao_existe", T::Comando, ""},
      {"main", webmail, "plugin:event|listen", T::Servico, ""},
      {"main", webmail, "plugin:window|start_dragging", T::Servico, ""},
      {"main", webmail, "plugin:window|toggle_maximize", T::Servico, ""},
      {"main", local, "plugin:event|listen", T::Servico, ""},
      {"main", local, "plugin:window|start_dragging", T::Servico, ""},
      {"main", webmail, "plugin:window|close", T::Recusa, "Command plugin:window|close not allowed by ACL"},
      {"main", "https://outro.exemplo.test/", "plugin:event|listen", T::Recusa,
       "Command plugin:event|listen not allowed by ACL"},
  };
  for (const auto& c : casos) {
    auto j = julgar_chamada(c.janela, c.uri, c.comando);
    EXPECT_EQ(j.tipo, c.tipo) << c.uri << " " << c.comando;
    EXPECT_EQ(j.texto, c.texto) << c.uri << " " << c.comando;
  }
}
