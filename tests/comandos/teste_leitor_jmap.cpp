// mensagem e salvar_anexo numa conta quorvel, pelo despachante, contra o servidor JMAP falso:
// Email/get, marcação de lida e o download de blobs em fluxo.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "chamar.hpp"
#include "comum/casa.hpp"
#include "comum/arquivos.hpp"
#include "jmap/falso.hpp"
#include "lib/http.hpp"

using namespace qv;
using namespace qv::teste;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One temporary home serves every test here, so files saved by one test stay in Downloads until
// SetUp removes them.
const CasaTemporaria CASA("qv-leitor");

// Directory iteration has no fixed order, so the names are sorted to let a test compare them with
// a literal list. A missing Downloads folder throws instead of giving an empty list.
std::vector<std::string> baixados() {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(CASA / "Downloads")) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

// Pico de memória residente (kB) desde a última zerada.
long pico_kb() {
  std::ifstream f("/proc/self/status");
  std::string l;
  // The label "VmHWM:" has 6 characters. stol then skips the blanks, reads the number and stops at
  // " kB". If the label is not found the result is -1.
  while (std::getline(f, l))
    if (l.rfind("VmHWM:", 0) == 0) return std::stol(l.substr(6));
  return -1;
}
// Writing 5 to clear_refs brings VmHWM back down to the memory resident now. The temporary stream
// closes at the end of the statement, so the reset is done before the caller reads the peak.
void zerar_pico() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The body holds one remote image, which is what makes "bloqueadas" 1 in
// MensagemMarcaSoAsNaoLidas.
json email_lido(bool lida) {
  return {{"id", "E1"},
          {"threadId", "T1"},
          {"keywords", lida ? json{{"$seen", true}} : json::object()},
          {"from", {{{"name", "Bia"}, {"email", "bia@fora.test"}}}},
          {"subject", "Oi"},
          {"htmlBody", {{{"partId", "1"}}}},
          {"textBody", {{{"partId", "1"}}}},
          {"bodyValues", {{"1", {{"value", "<p>olá</p><img src=\"https://imagens.test/x.png\">"}}}}},
          {"attachments", json::array()}};
}

// The call id "g" matches the one the command sends, which MensagemMarcaSoAsNaoLidas checks.
RespostaRoteiro email_get(json lista) {
  return metodos(json::array({json::array({"Email/get", {{"accountId", "A1"}, {"list", std::move(lista)}}, "g"})}));
}

// Each test starts with a fresh Estado holding one Quorvel account whose JMAP session is already
// stored. The command therefore goes straight to its own request, and the request counts in the
// tests rely on that.
class LeitorJmap : public ::testing::Test {
 protected:
  void SetUp() override {
    servidor();
    servidor().limpar();
    e = std::make_shared<Estado>();
    e->caminho_config = (CASA / "config" / "contas.json").string();
    Conta q;
    q.id = "q1";
    q.tipo = TipoConta::Quorvel;
    q.email = "ana@quorvel.test";
    q.principal = true;
    q.provedor = "quorvel";
    e->config.sem_trava().contas = {q};
    SessaoJmap s = sessao_teste();
    // Transferência parada por 1,5 s já é falha (o prazo de produção é 45 s).
    OpcoesHttp op;
    op.parado = std::chrono::milliseconds(1500);
    s.cliente = ClienteHttp::criar(ambiente(), op);
    // modelo_download is read only here. A test that sets it must call SetUp() again, because
    // gtest has already run SetUp once before the test body.
    if (modelo_download) s.download_url = *modelo_download;
    rodar(guardar_sessao_jmap(*e, "q1", s));
    // A leftover file would break the checks for an empty folder and would turn an expected
    // "x.bin" into a numbered name.
    for (const auto& a : fs::directory_iterator(CASA / "Downloads")) fs::remove_all(a.path());
  }
  void TearDown() override { servidor().rotear([](const PedidoGravado&) { return texto(404, ""); }); }

  // pasta and msg go empty: the download address is built from the account, blob, name and type
  // alone.
  Resposta salvar(const std::string& blob, const std::string& nome, const std::string& tipo = "application/pdf") {
    return chamar(e, "salvar_anexo",
                  {{"id", "q1"}, {"pasta", ""}, {"msg", ""}, {"blob", blob}, {"nome", nome}, {"tipo", tipo}});
  }
  // Rota de download: responde o roteiro dado; a API responde 500.
  void downloads(RespostaRoteiro r) {
    // The route runs after downloads() has returned, so the lambda keeps its own copy of r.
    servidor().rotear([r](const PedidoGravado& p) {
      // rfind with position 0 is a prefix test: it matches only at the start of the target.
      if (p.alvo.rfind("/jmap/download/", 0) == 0) return r;
      return texto(500, "");
    });
  }

  std::shared_ptr<Estado> e;
  std::optional<std::string> modelo_download;
};

// Without com_tamanho no size is announced, so the client cannot refuse from the headers and has
// to count the bytes as they arrive.
RespostaRoteiro gerado(std::uint64_t n, bool com_tamanho) {
  RespostaRoteiro r;
  r.gerado = n;
  if (com_tamanho) r.tamanho_anunciado = n;
  r.cabecalhos["Content-Type"] = "application/pdf";
  return r;
}

}  // namespace

// Primeiro no arquivo: o pico de memória ainda não foi puxado por outro caso.
TEST_F(LeitorJmap, DownloadSemTamanhoGrandeDemaisNaoCresceAMemoria) {
  // 62,914,561 is 60 MiB plus one byte, the smallest size that must be refused.
  downloads(gerado(62'914'561, false));
  // The reset has to come before the first reading; an older, higher peak would hide any growth
  // during the download.
  zerar_pico();
  long antes = pico_kb();
  auto r = salvar("B1", "grande.bin");
  // The peaks are in kB and the limit below is in bytes, hence the factor 1024. Holding the whole
  // body would add about 61,440 kB, while a quarter of it, 15,360 kB, is the most allowed.
  long depois = pico_kb();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.valor, "Anexo grande demais para baixar pelo app.");
  EXPECT_TRUE(baixados().empty());
#ifndef __SANITIZE_ADDRESS__
  // O corpo vai para o arquivo aos pedaços: o processo não cresce o tamanho do anexo.
  // (Sob ASan a quarentena do alocador segura a memória liberada: o pico não diz nada.)
  EXPECT_LT((depois - antes) * 1024, 62'914'561 / 4) << antes << " kB -> " << depois << " kB";
#else
  (void)antes;
  (void)depois;
#endif
}

// The limit is inclusive: 62,914,560 bytes are saved with or without an announced size, and one
// byte more is refused.
TEST_F(LeitorJmap, DownloadsNoLimite) {
  struct Caso {
    const char* nome;
    std::uint64_t bytes;
    bool com_tamanho;
    bool salva;
  } casos[] = {{"anunciado_no_limite", 62'914'560, true, true},
               {"anunciado_acima", 62'914'561, true, false},
               {"chunked_no_limite", 62'914'560, false, true}};
  for (const auto& c : casos) {
    // Running SetUp again empties Downloads. Otherwise the x.bin of the first case would fail the
    // empty-folder check of the second and change the saved name in the third.
    SetUp();
    downloads(gerado(c.bytes, c.com_tamanho));
    auto r = salvar("B1", "x.bin");
    if (c.salva) {
      ASSERT_TRUE(r.ok) << c.nome << ": " << r.valor;
      EXPECT_EQ(r.valor["nome"], "x.bin");
      EXPECT_EQ(fs::file_size(r.valor["caminho"].get<std::string>()), c.bytes) << c.nome;
    } else {
      EXPECT_EQ(r.valor, "Anexo grande demais para baixar pelo app.") << c.nome;
      EXPECT_TRUE(baixados().empty()) << c.nome;
    }
  }
}

TEST_F(LeitorJmap, DownloadPedidoENomes) {
  RespostaRoteiro ok;
  ok.corpo = "%PDF-1.4 conteúdo";
  downloads(ok);
  auto r1 = salvar("B_1", "relatório final.pdf");
  ASSERT_TRUE(r1.ok) << r1.valor;
  auto p = servidor().pedidos();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].metodo, "GET");
  // The name is encoded from its UTF-8 bytes, so "ó" becomes %C3%B3, and the slash inside the type
  // becomes %2F so that it cannot be read as a separator.
  EXPECT_EQ(p[0].alvo, "/jmap/download/A1/B_1/relat%C3%B3rio+final.pdf?accept=application%2Fpdf");
  // Recorded headers are looked up in lower case, here and in the X- checks below; a name with
  // capitals would find nothing.
  EXPECT_EQ(p[0].cabecalhos["authorization"], AUT_ANA);
  EXPECT_EQ(r1.valor, (json{{"caminho", (CASA / "Downloads" / "relatório final.pdf").string()},
                            {"nome", "relatório final.pdf"}}));
  EXPECT_EQ(ler_tudo(r1.valor["caminho"].get<std::string>()), "%PDF-1.4 conteúdo");
  // O mesmo nome de novo: outro arquivo. Nome que sobe pastas: nome seguro.
  auto r2 = salvar("B_1", "relatório final.pdf");
  EXPECT_EQ(r2.valor["nome"], "relatório final (2).pdf");
  auto r3 = salvar("B_1", "../../.bashrc");
  EXPECT_EQ(r3.valor["nome"], "arquivo");
  EXPECT_FALSE(fs::exists(CASA / ".bashrc"));
  // The numbered copy sorts first because, after "relatório final", its space (0x20) comes before
  // the dot (0x2E).
  EXPECT_EQ(baixados(), (std::vector<std::string>{"arquivo", "relatório final (2).pdf", "relatório final.pdf"}));
  // Nome e tipo nunca viram cabeçalho.
  auto r4 = salvar("B_1", "a\r\nX-Injetado: 1", "text/plain\r\nX-Outro: 2");
  ASSERT_TRUE(r4.ok);
  auto ult = servidor().pedidos().back();
  EXPECT_EQ(ult.cabecalhos.count("x-injetado") + ult.cabecalhos.count("x-outro"), 0u);
}

TEST_F(LeitorJmap, DownloadFalhas) {
  // The redirect must not be followed: the 302 itself is the error, and its HTML body must not be
  // saved as the attachment.
  RespostaRoteiro redir = texto(302, "<html>não é o anexo</html>");
  redir.cabecalhos["Location"] = "https://outro.test/x";
  RespostaRoteiro parado;
  // 100 bytes of an announced 1000 arrive and then the transfer stalls. The 1.5 s limit set in
  // SetUp ends the wait, and the partial file must not remain.
  parado.gerado = 100;
  parado.tamanho_anunciado = 1000;
  parado.travar_depois = true;
  struct Caso {
    const char* nome;
    RespostaRoteiro resposta;
    std::string erro;
  } casos[] = {
      {"404", texto(404, "nada"), "O servidor de e-mail respondeu com erro (404)."},
      {"302", redir, "O servidor de e-mail respondeu com erro (302)."},
      {"401", texto(401, ""), "E-mail ou senha incorretos."},
      {"500", texto(500, ""), "O servidor de e-mail respondeu com erro (500)."},
      {"parado", parado, "Sem conexão com o servidor de e-mail. Confira a internet."},
      {"derrubado", [] {
         RespostaRoteiro d;
         d.modo = RespostaRoteiro::Modo::Derrubar;
         return d;
       }(), "Sem conexão com o servidor de e-mail. Confira a internet."},
  };
  // There is no SetUp between cases, so a file left by one failure would show up in that case's
  // own check.
  for (const auto& c : casos) {
    downloads(c.resposta);
    auto r = salvar("B1", "x.pdf");
    EXPECT_FALSE(r.ok) << c.nome;
    EXPECT_EQ(r.valor, c.erro) << c.nome;
    EXPECT_TRUE(baixados().empty()) << c.nome;
  }
  // Clearing the recorded requests makes the final check speak for "a/b" alone: an id with a slash
  // is refused before anything is sent.
  servidor().limpar();
  auto id = salvar("a/b", "x.pdf");
  EXPECT_EQ(id.valor, "Identificador inválido.");
  EXPECT_TRUE(servidor().pedidos().empty());
}

TEST_F(LeitorJmap, DownloadEmOutroHostNaoSai) {
  modelo_download = "https://outro.quorvel.test/jmap/download/{accountId}/{blobId}/{name}?accept={type}";
  // This second run stores the session again, now with the download address on another host.
  SetUp();
  downloads(texto(200, "x"));
  auto r = salvar("B1", "x.pdf");
  EXPECT_EQ(r.valor, "Endereço de anexo inesperado.");
  // The host is compared before the request goes out, so the session's Authorization header never
  // reaches the fake server for this blob.
  EXPECT_TRUE(servidor().pedidos().empty());
  auto d = chamar(e, "anexo_dados", {{"id", "q1"}, {"pasta", ""}, {"msg", "1"}, {"blob", "0"}});
  EXPECT_EQ(d.valor, "Os anexos da caixa Quorvel abrem pelo webmail.");
}

TEST_F(LeitorJmap, MensagemMarcaSoAsNaoLidas) {
  json args = {{"id", "q1"}, {"pasta", "ignorada"}, {"msg", "E1"}, {"imagens", false}};
  {
    // Replies are used in order: the first answers Email/get, the second the Email/set that marks
    // the message as read.
    Roteiro rt({email_get({email_lido(false)}), metodos(json::array({json::array({"Email/set", {{"updated", {{"E1", nullptr}}}}, "m"})}))});
    auto r = chamar(e, "mensagem", args);
    ASSERT_TRUE(r.ok) << r.valor;
    EXPECT_EQ(r.valor["m"]["lida"], false);  // como veio
    EXPECT_EQ(r.valor["bloqueadas"], 1);
    EXPECT_TRUE(r.valor["alertas"].is_array());
    auto p = servidor().pedidos();
    ASSERT_EQ(p.size(), 2u);
    auto get = json::parse(p[0].corpo)["methodCalls"][0];
    EXPECT_EQ(get[0], "Email/get");
    EXPECT_EQ(get[2], "g");
    EXPECT_EQ(get[1]["ids"], json::array({"E1"}));
    EXPECT_EQ(get[1]["maxBodyValueBytes"], 5000000);
    // The exact count fails when a property is added to or dropped from the request, so this
    // number has to follow such a change.
    EXPECT_EQ(get[1]["properties"].size(), 18u);
    EXPECT_EQ(get[1]["fetchHTMLBodyValues"], true);
    auto set = json::parse(p[1].corpo)["methodCalls"][0];
    EXPECT_EQ(set[0], "Email/set");
    // The patch path touches just $seen. Sending a whole keywords object would erase the message's
    // other keywords, such as a flag.
    EXPECT_EQ(set[1]["update"]["E1"], (json{{"keywords/$seen", true}}));
  }
  {
    Roteiro rt({email_get({email_lido(true)})});
    auto r = chamar(e, "mensagem", args);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(servidor().pedidos().size(), 1u);  // já lida: nenhum Email/set
  }
  {
    // A marcação falha: a mensagem vem mesmo assim.
    Roteiro rt({email_get({email_lido(false)}), texto(500, "")});
    auto r = chamar(e, "mensagem", args);
    ASSERT_TRUE(r.ok) << r.valor;
    EXPECT_EQ(r.valor["m"]["id"], "E1");
  }
  {
    // An Email/get answer with an empty list means the message does not exist; the next block has
    // no method answer at all, which is a different error.
    Roteiro rt({email_get(json::array())});
    EXPECT_EQ(chamar(e, "mensagem", args).valor, "Mensagem não encontrada.");
  }
  {
    Roteiro rt({metodos(json::array())});
    EXPECT_EQ(chamar(e, "mensagem", args).valor, "O servidor de e-mail respondeu de forma inesperada.");
  }
  servidor().limpar();
  args["msg"] = "E 1";
  EXPECT_EQ(chamar(e, "mensagem", args).valor, "Identificador inválido.");
  // msg is still the invalid "E 1", yet the error is about the account: the account is looked up
  // before the message id is checked.
  args["id"] = "nao-existe";
  EXPECT_EQ(chamar(e, "mensagem", args).valor, "Conta não encontrada.");
  EXPECT_TRUE(servidor().pedidos().empty());
}

// Como um servidor RFC 8621 de fábrica responde: partes com todas as propriedades padrão.
json parte(const char* id, const char* tipo, json extra = json::object()) {
  // blobId is derived from the part id, so part "2" has blob "B2", the value the attachment checks
  // and the download expect.
  json p = {{"partId", id},  {"blobId", std::string("B") + id}, {"size", 40},        {"name", nullptr},
            {"type", tipo},  {"charset", "utf-8"},               {"disposition", nullptr}, {"cid", nullptr},
            {"language", nullptr}, {"location", nullptr}};
  // Keys in extra replace the defaults above, which is how a part gets its name, cid or size.
  p.update(extra);
  return p;
}
json valor(std::string v) { return {{"value", std::move(v)}, {"isEncodingProblem", false}, {"isTruncated", false}}; }

TEST_F(LeitorJmap, ServidorDeFabricaTextoSimplesEImagemInline) {
  json args = {{"id", "q1"}, {"pasta", ""}, {"msg", "E1"}, {"imagens", false}};
  json base = email_lido(true);
  {
    // Só texto: o servidor põe a parte text/plain em htmlBody e em textBody.
    const std::string corpo = "Linha 1: se a<b e c>d & \"e\"\r\nLinha 2: <joao@qv.test> escreveu:\n> citação";
    json em = base;
    em["htmlBody"] = json::array({parte("1", "text/plain")});
    em["textBody"] = json::array({parte("1", "text/plain")});
    em["bodyValues"] = {{"1", valor(corpo)}};
    Roteiro rt({email_get({em})});
    auto r = chamar(e, "mensagem", args);
    ASSERT_TRUE(r.ok) << r.valor;
    // A text/plain part in htmlBody is text, not markup: &, < and > are escaped, quotes stay, and
    // CRLF becomes LF inside the pre-wrap block. "texto" below keeps the original, CRLF included.
    EXPECT_EQ(r.valor["html"],
              "<div style=\"white-space:pre-wrap;font-family:inherit\">Linha 1: se a&lt;b e c&gt;d &amp; "
              "\"e\"\nLinha 2: &lt;joao@qv.test&gt; escreveu:\n&gt; citação</div>");
    EXPECT_EQ(r.valor["texto"], corpo);
  }
  {
    // multipart/related: HTML com uma imagem inline por cid, que vem em attachments.
    json em = base;
    em["htmlBody"] = json::array({parte("1", "text/html")});
    em["textBody"] = json::array({parte("1", "text/html")});
    em["bodyValues"] = {{"1", valor("<p>Veja <b>a foto</b></p><img src=\"cid:foto@qv.test\">")}};
    em["attachments"] = json::array(
        {parte("2", "image/png", {{"name", "foto.png"}, {"disposition", "inline"}, {"cid", "foto@qv.test"}, {"size", 8}}),
         parte("3", "application/pdf", {{"name", "a.pdf"}, {"disposition", "attachment"}})});
    Roteiro rt({email_get({em})});
    auto r = chamar(e, "mensagem", args);
    ASSERT_TRUE(r.ok) << r.valor;
    EXPECT_NE(r.valor["html"].get<std::string>().find("<p>Veja <b>a foto</b></p>"), std::string::npos);
    // The inline image is listed as an attachment too, not only the PDF, so the user can still
    // save it.
    ASSERT_EQ(r.valor["anexos"].size(), 2u);
    EXPECT_EQ(r.valor["anexos"][0], (json{{"blob", "B2"}, {"nome", "foto.png"}, {"tipo", "image/png"}, {"tamanho", 8}}));
    EXPECT_EQ(r.valor["anexos"][1]["blob"], "B3");
  }
  RespostaRoteiro png;
  // The body is 8 bytes, the size announced for part 2, and has a CR LF pair and a 0x1A that any
  // text conversion while saving would damage.
  png.corpo = "\x89PNG\r\n\x1a\n";
  downloads(png);
  auto s = salvar("B2", "foto.png", "image/png");
  ASSERT_TRUE(s.ok) << s.valor;
  EXPECT_EQ(servidor().pedidos().back().alvo, "/jmap/download/A1/B2/foto.png?accept=image%2Fpng");
  EXPECT_EQ(ler_tudo(s.valor["caminho"].get<std::string>()), png.corpo);
}
