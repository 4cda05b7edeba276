/*
 * Builds HTML text in memory for the benchmarks, from ordinary mail shapes to inputs meant to
 * strain an HTML parser. The output depends only on the arguments, so two runs measure the same
 * bytes. The requested size is a target: blocks are appended whole and closing tags may come on
 * top, so results often run a little over. The hostile forms mostly repeat one short fragment
 * through a shared helper, while those that need changing names or deep prefixes assemble their
 * own text.
 */
#include "corpus.hpp"

namespace qv::corpus {
namespace {

// A block is added while text plus tail is still below bytes, so the result reaches the target and
// overshoots by less than one block. With block "<b>", tail "x" and bytes 11, four blocks plus the
// tail give 13. The block must not be empty, or the loop would never advance.
std::string repetir_ate(const std::string& cabeca, const std::string& bloco, const std::string& cauda,
                        std::size_t bytes) {
  std::string s = cabeca;
  s.reserve(bytes + bloco.size() + cauda.size());
  while (s.size() + cauda.size() < bytes) s += bloco;
  s += cauda;
  return s;
}

}  // namespace

std::string newsletter(std::size_t bytes) {
  std::string s =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Ofertas</title><style>"
      "body{margin:0}.x{color:red}</style></head><body style=\"margin:0;padding:0\">"
      "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" bgcolor=\"#f4f4f4\">";
  // The counter goes into the link, the image address and the heading, so no two rows are
  // identical.
  int n = 0;
  while (s.size() < bytes) {
    ++n;
    s += "<tr><td align=\"center\" valign=\"top\" style=\"padding:20px 10px;font-family:Arial,"
         "sans-serif;font-size:14px;color:#333333\"><table width=\"600\" class=\"conteudo\">"
         "<tr><td><a href=\"https://loja.exemplo.com.br/p?id=" +
         std::to_string(n) +
         "&amp;utm_source=news\" target=\"_blank\" style=\"color:#0066cc;text-decoration:none\">"
         "<img src=\"https://cdn.exemplo.com.br/img/" +
         std::to_string(n) +
         ".jpg\" width=\"280\" height=\"180\" alt=\"Produto\" border=\"0\" "
         "style=\"display:block;background:url(https://cdn.exemplo.com.br/f.png)\"></a></td>"
         "<td style=\"padding-left:12px\"><h2 style=\"margin:0;font-size:18px\">Oferta n\u00ba " +
         std::to_string(n) +
         "</h2><p>Aproveite: pre\u00e7o especial s\u00f3 hoje &mdash; frete gr\u00e1tis para todo o "
         "Brasil. <b>Corra!</b> <font color=\"#990000\" face=\"Verdana\">Estoque limitado.</font>"
         "</p><!-- rastreio --><span onclick=\"track()\">Ver mais</span></td></tr></table>"
         "</td></tr>\n";
  }
  // The tail is not counted by the loop, so the result always exceeds bytes by at least this
  // closing text.
  s += "</table><img src=\"https://t.exemplo.com/pixel.gif\" width=\"1\" height=\"1\"></body></html>";
  return s;
}

std::string resposta_citada(std::size_t bytes, int niveis) {
  std::string s = "<div dir=\"ltr\">Segue abaixo.<br><br>";
  const std::string linha =
      "<p>Ol\u00e1, tudo bem? Conforme combinado, envio os n\u00fameros revisados do trimestre. "
      "Qualquer d\u00favida, estou \u00e0 disposi\u00e7\u00e3o.</p>\n";
  // The text is split into niveis + 1 shares, one before each quote and one for the innermost
  // level: 1,048,576 bytes with 60 levels gives 17,189 per share. Quote headers are not counted,
  // so the last filling loop may have little or nothing left to add. niveis must not be negative.
  const std::size_t por_nivel = bytes / static_cast<std::size_t>(niveis + 1);
  for (int i = 0; i < niveis; ++i) {
    std::size_t inicio = s.size();
    while (s.size() - inicio < por_nivel) s += linha;
    s += "<div class=\"gmail_quote\"><div dir=\"ltr\" class=\"gmail_attr\">Em seg., 3 de mar. de "
         "2025 \u00e0s 10:" +
         std::to_string(i % 60) +
         ", Fulano &lt;fulano@exemplo.com&gt; escreveu:<br></div><blockquote class=\"gmail_quote\" "
         "style=\"margin:0px 0px 0px 0.8ex;border-left:1px solid rgb(204,204,204);"
         "padding-left:1ex\">";
  }
  while (s.size() < bytes) s += linha;
  // Each level left a blockquote and its outer div open, closed here innermost first; the
  // gmail_attr div was already closed in the header.
  for (int i = 0; i < niveis; ++i) s += "</blockquote></div>";
  s += "</div>";
  return s;
}

std::string corpo_simples(std::size_t bytes) {
  return repetir_ate("<div>", "<p>Texto simples de uma mensagem comum, com <a href=\"https://exemplo.com\">um link</a> e <i>it\u00e1lico</i>.</p>\n", "</div>", bytes);
}

// All forms are built at full size and held together, so memory grows with bytes times the number
// of forms. The names also select a form in the peak memory run, where they are compared as text.
std::vector<Hostil> hostis(std::size_t bytes) {
  std::vector<Hostil> v;
  v.push_back({"divs_aninhados", repetir_ate("", "<div>", "", bytes)});
  v.push_back({"b_aninhados", repetir_ate("", "<b>", "x", bytes)});
  v.push_back({"formatacao_distinta", repetir_ate("", "<b class=a>", "x", bytes)});
  v.push_back({"span_div_fecho_ignorado", repetir_ate("", "<span><div></span>", "", bytes)});
  // The </div> closes the open b but leaves it in the parser's active formatting list, so the x
  // opens it again and nesting deepens on each repeat. Distinct c values keep the b elements from
  // counting as duplicates, of which HTML parsing retains at most three.
  v.push_back({"reconstrucao_div", [&] {
                 std::string s;
                 int k = 0;
                 while (s.size() < bytes) s += "<div><b c=" + std::to_string(k++) + "></div>x";
                 return s;
               }()});
  v.push_back({"reconstrucao_p_font", repetir_ate("", "<p><font face=x>texto</p>", "", bytes)});
  // k runs on across tags, so no attribute name repeats: a0 to a1999, then a2000 onwards. Size is
  // checked only between tags, so a target of 1024 still yields one whole tag of 10,893 bytes.
  v.push_back({"muitos_atributos", [&] {
                 std::string s;
                 int k = 0;
                 while (s.size() < bytes) {
                   s += "<p";
                   for (int i = 0; i < 2000; ++i) s += " a" + std::to_string(k++);
                   s += ">";
                 }
                 return s;
               }()});
  v.push_back({"tabelas_aninhadas", repetir_ate("", "<table><tr><td>", "", bytes)});
  v.push_back({"tabelas_sem_fecho", repetir_ate("<table>", "<tr><td>a<td>b", "</table>", bytes)});
  v.push_back({"a_repetidos", repetir_ate("", "<a href=x>", "", bytes)});
  v.push_back({"listas_aninhadas", repetir_ate("", "<ul><li>", "", bytes)});
  v.push_back({"blockquote_aninhado", repetir_ate("", "<blockquote>x", "", bytes)});
  v.push_back({"svg_aninhado", repetir_ate("<svg>", "<g>", "", bytes)});
  // Inside svg, style content is parsed as markup rather than raw text, so the first <div> is a
  // real tag and breaks out of the svg.
  v.push_back({"svg_style_divs", repetir_ate("<svg><style>", "<div>", "", bytes)});
  v.push_back({"select_option", repetir_ate("<select>", "<option>x", "", bytes)});
  // The first <!-- opens a comment that is never closed; the later ones are just its text.
  v.push_back({"comentarios_abertos", repetir_ate("", "<!--", "", bytes)});
  v.push_back({"atributo_gigante", "<p title=\"" + std::string(bytes, 'a') + "\">x</p>"});
  v.push_back({"lt_soltos", std::string(bytes, '<')});
  // &notin; begins with the valid shorter reference &not, so matching has to look for the longest
  // name; the final & stands alone.
  v.push_back({"entidades", repetir_ate("", "&amp;&#x41;&notin;&", "", bytes)});
  v.push_back({"noscript_divs", repetir_ate("<noscript>", "<div>", "", bytes)});
  v.push_back({"form_aninhado", repetir_ate("", "<form><div>", "", bytes)});
  v.push_back({"button_p", repetir_ate("", "<button><p>", "", bytes)});
  // </i> arrives while the p opened inside it is still open, which sends the parser into its
  // repair of misnested formatting.
  v.push_back({"misto_fecho_especial", repetir_ate("", "<i><p><b></i></p>", "", bytes)});
  {
    std::string spans;
    for (int i = 0; i < 300; ++i) spans += "<span>";
    // No q is ever open, so each </q> makes the parser search past all 300 open spans before
    // ignoring it.
    v.push_back({"fecho_solto_fundo", repetir_ate(spans, "</q>", "", bytes)});
    v.push_back({"hr_fundo", repetir_ate(spans, "<hr>", "", bytes)});
    std::string divs;
    for (int i = 0; i < 100; ++i) divs += "<div>";
    // Outside a table the td tags are dropped but the 100 unclosed divs remain, so each block
    // deepens the tree by 100.
    v.push_back({"td_fora_de_tabela", repetir_ate("", "<td>" + divs + "</td>", "", bytes)});
  }
  return v;
}

}  // namespace qv::corpus
