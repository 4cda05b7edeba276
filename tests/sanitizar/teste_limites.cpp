// Entradas hostis: tempo e memória limitados, nenhuma recursão, nada de legítimo degradado.
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "lib/unicode.hpp"
#include "sanitizar/preparar.hpp"
#include "sanitizar/sanitizar.hpp"

using qv::sanitizar_html;
using qv::sanitizar_interno::preparar;

namespace {

std::string repetir(const std::string& s, std::size_t n) {
  std::string r;
  r.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

std::size_t contar(const std::string& s, const std::string& sub) {
  std::size_t n = 0;
  for (auto p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size())) ++n;
  return n;
}

// Roda f numa thread com pilha pequena: uma recursão por nível estouraria.
template <class F>
void com_pilha_pequena(F f) {
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setstacksize(&a, 256 * 1024);
  pthread_t t;
  auto corpo = [](void* p) -> void* {
    (*static_cast<F*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &a, corpo, &f), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&a);
}

TEST(Limites, AninhamentoFundoNaoEstouraAPilha) {
  struct Forma {
    const char* nome;
    std::string html;
  };
  const Forma formas[] = {
      {"div", repetir("<div>", 300000) + "fim"},
      {"b", repetir("<b>", 300000) + "fim"},
      {"span_div", repetir("<span><div></span>", 100000) + "fim"},
      {"tabela", repetir("<table><tr><td>", 100000) + "fim"},
      {"lista", repetir("<ul><li>", 200000) + "fim"},
      {"reconstrucao", [] {
         std::string s;
         for (int k = 0; k < 100000; ++k) s += "<div><b c=" + std::to_string(k) + "></div>x";
         return s + "fim";
       }()},
  };
  for (const auto& f : formas) {
    SCOPED_TRACE(f.nome);
    qv::HtmlSanitizado r;
    com_pilha_pequena([&] { r = sanitizar_html(f.html, false); });
    EXPECT_TRUE(qv::e_utf8_valido(r.html));
    EXPECT_NE(r.html.find("fim"), std::string::npos);  // o texto sobrevive
    // Profundidade da saída limitada.
    EXPECT_LT(contar(r.html, "<div>") + contar(r.html, "<b>") + contar(r.html, "<li>"), 300000u);
  }
}

TEST(Limites, FechamentosQueOParserIgnoraNaoZeramAConta) {
  // Cada forma fecha algo que o parser ignora (ou só tira um elemento): os div de dentro
  // continuam abertos e a profundidade real tem de continuar limitada.
  const char* formas[] = {"<td>", "<body>", "<form>", "<ul><li><ul>", "<caption>"};
  const char* fechos[] = {"</td>", "</body>", "</form>", "</li>", "</caption>"};
  for (std::size_t i = 0; i < std::size(formas); ++i) {
    SCOPED_TRACE(formas[i]);
    const std::string s = repetir(formas[i] + repetir("<div>", 100) + fechos[i], 50);
    EXPECT_LE(contar(sanitizar_html(s, true).html, "<div>"), 300u);
  }
  // Fechamentos soltos fundo na pilha: cada um faz o parser varrer a pilha toda; passado o
  // orçamento, as tags param de chegar a ele.
  const auto p = preparar(repetir("<span>", 200) + repetir("</q>", 100000));
  ASSERT_TRUE(p.has_value());
  EXPECT_LT(contar(*p, "</q>"), 30000u);
  EXPECT_GT(contar(*p, "</q>"), 10000u);
}

TEST(Limites, TagCortadaNaoJuntaOTextoVizinho) {
  // Sem separador, "<" + "<div>" + "x" viraria a tag <x> e "&am" + tag + "p;" viraria "&".
  const std::string fundo = repetir("<div>", 300);
  EXPECT_NE(sanitizar_html(fundo + "<<div>x", true).html.find("&lt;x"), std::string::npos);
  EXPECT_NE(sanitizar_html(fundo + "&am<div>p;", true).html.find("&amp;amp;"), std::string::npos);
}

TEST(Limites, DocumentoLegitimoNaoEDegradado) {
  const std::string casos[] = {
      // resposta com 120 níveis de citação
      repetir("<div class=\"q\"><blockquote style=\"margin:0\">texto ", 120) +
          repetir("</blockquote></div>", 120),
      // parágrafos desleixados com font sem fechar
      repetir("<p><font face=\"Arial\">par\u00e1grafo</p>\n", 3000),
      // tabela sem fechamentos
      "<table>" + repetir("<tr><td>a<td>b<td><b>c</b>\n", 5000) + "</table>",
      // listas e itens sem fechar
      repetir("<ul><li>a<li>b<li>c</ul>", 3000),
      // muitos links
      repetir("<a href=\"https://x.com/\">x</a> <b>y</b> <i>z</i>", 5000),
      // muitos formulários
      repetir("<form><input name=a>x</form>", 1000),
  };
  for (const auto& c : casos) {
    const auto p = preparar(c);
    // Só o comentário antes de </form> pode ser acrescentado.
    if (p) {
      EXPECT_EQ(contar(*p, "<!---->"), contar(c, "</form>")) << c.substr(0, 80);
    }
  }
  const std::string fundo = repetir("<blockquote>", 120) + "x" + repetir("</blockquote>", 120);
  EXPECT_EQ(sanitizar_html(fundo, true).html, fundo);
}

TEST(Limites, ExcessosSaoCortadosMasOTextoFica) {
  // Além da profundidade: tags somem, o texto fica.
  const std::string fundo = repetir("<div>a", 1000);
  const auto p = preparar(fundo);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(contar(*p, "<div>"), 256u);
  EXPECT_EQ(contar(*p, "a"), 1000u);

  // Tag com atributos demais some inteira (o custo do gumbo é quadrático neles).
  std::string muitos = "<p";
  for (int i = 0; i < 200; ++i) muitos += " a" + std::to_string(i);
  muitos += ">x</p><p class=\"c\">y</p>";
  EXPECT_EQ(sanitizar_html(muitos, true).html, "x<p class=\"c\">y</p>");
  std::string poucos = "<p";
  for (int i = 0; i < 100; ++i) poucos += " a" + std::to_string(i);
  poucos += " class=\"c\">x</p>";
  EXPECT_EQ(sanitizar_html(poucos, true).html, "<p class=\"c\">x</p>");
}

TEST(Limites, FormSomeComOTextoDeDentro) {
  // O texto antes de </form> não pode escapar do form (que some com o conteúdo).
  EXPECT_EQ(sanitizar_html("a<form>dentro</form>fora", true).html, "afora");
  EXPECT_EQ(sanitizar_html("<script>x</form>y</script>z", true).html, "z");
}

TEST(Limites, TextoCruNaoEscondeTagsDoModelo) {
  // Em conteúdo estrangeiro <style> não é texto cru: as tags de dentro contam.
  const std::string s = "<svg><style>" + repetir("<div>", 5000);
  const auto p = preparar(s);
  ASSERT_TRUE(p.has_value());
  EXPECT_LE(contar(*p, "<div>"), 256u);
}

}  // namespace

// Referência numérica que estoura o inteiro do parser não pode deixar bytes inválidos na saída.
TEST(Limites, ReferenciaNumericaEnormeSaiComoUtf8Valido) {
  const std::string digitos(120, '9');
  for (const std::string& html :
       {"<a href=\"j&#" + digitos + "6f=\">x</a>", "<p title=\"&#" + digitos + ";\">&#" + digitos + ";</p>",
        "><a href=\"java&#8\"><a href=\"j\n\na\xfe\xff\xff\xf8&#" + digitos + "96f=\"\t\x00ipt:1\"><ul>l</q></p>"}) {
    auto r = qv::sanitizar_html(html, false);
    EXPECT_TRUE(qv::e_utf8_valido(r.html)) << r.html;
  }
}

// Tomando a entrada (que sai da memória no meio) a saída é a mesma: entrada reescrita antes do
// parser (UTF-8 inválido, excesso de aninhamento), texto e atributo maiores que uma laje do
// alocador, documento comum.
TEST(Limites, ConsumindoAEntradaDaAMesmaSaida) {
  const std::string grande(200000, 'x');
  const std::string casos[] = {
      "<p>oi <b>a</b></p>",
      "<p>a\xff\xfe b</p><i>c</i>",
      repetir("<div>", 5000) + "fundo" + repetir("</div>", 5000),
      "<p>" + grande + "</p>",
      "<a href=\"https://x.test/" + grande + "\">l</a>",
      repetir("<table><tr><td>c<img src=\"https://a.test/i.png\" alt=\"x\">", 300),
  };
  for (const auto& c : casos) {
    auto a = sanitizar_html(c, false);
    auto b = qv::sanitizar_html_consumindo(c, false);
    EXPECT_EQ(a.html, b.html) << c.substr(0, 40);
    EXPECT_EQ(a.bloqueadas, b.bloqueadas) << c.substr(0, 40);
    EXPECT_FALSE(a.html.empty()) << c.substr(0, 40);
  }
  EXPECT_NE(sanitizar_html("<p>" + grande + "</p>", true).html.find(grande), std::string::npos);
}
