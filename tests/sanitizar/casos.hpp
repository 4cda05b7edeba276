// Tabela de casos da política: entrada e saída exata com imagens remotas permitidas.
#pragma once

#include <ostream>

namespace casos_sanitizar {

// One row of the policy table: entrada is the HTML that goes in and saida the text it must become,
// byte for byte. The members are plain pointers to string literals, so a row owns nothing and
// stays valid for the whole program. Rows are filled by position and all three members share one
// type, so reordering them would still compile and would swap input with expected output.
struct Caso {
  // Label that identifies the row when it is printed through operator<<; it takes no part in the
  // sanitising. Keep it distinct, so that a failure points to a single input.
  const char* nome;
  // Raw HTML for the sanitiser. Converting it to std::string stops at the first NUL, so a row
  // cannot carry a zero byte. C++ escapes are resolved first: in href_javascript_nova_linha the \n
  // and \r are real control characters, so the scheme arrives as java, LF, scr, CR, ipt.
  // teste_par_renderizacao.cpp also feeds this field to sanitizar_html, there with remote images
  // retained.
  const char* entrada;
  // The expected text is a tree written out again, not the input with pieces cut away: names in
  // lower case, values in double quotes, implied elements made explicit. So P ALIGN=center is
  // expected as p align="center", and a table typed without tbody gains one.
  const char* saida;  // saída exata
};

// Rows are independent, so their order has no meaning. Some sit on both sides of a rule: a
// data:image/png source stays while data:image/svg+xml goes, and cid: stays in href but falls in
// img src. Every link expected here carries the fixed rel, even when its href is dropped. In
// style, expression or behavior removes the whole attribute, while a background url(...) becomes
// none and the rest stays. In utf8_invalido the literal is split before b because \xfeb would be
// read as one hex escape; each bad byte becomes EF BF BD.
inline const Caso CASOS[] = {
    {"vazio", "", ""},
    {"script_some", "<p>a</p><script>alert(1)</script>b", "<p>a</p>b"},
    {"onclick_sai", "<p onclick=\"x()\">texto</p>", "<p>texto</p>"},
    {"form_e_title_somem", "<form><input value=1>dentro</form><title>t</title>fora", "fora"},
    {"button_vira_texto", "<button type=submit>Enviar</button>", "Enviar"},
    {"documento_inteiro",
     "<!DOCTYPE html><html lang=pt><head><meta charset=utf-8><title>T</title>"
     "<style>p{}</style><link rel=stylesheet href=x.css></head><body bgcolor=red><p>oi</p>"
     "</body></html>",
     "<p>oi</p>"},
    {"comentario_sai", "a<!-- <script>x</script> -->b", "ab"},
    {"href_javascript", "<a href=\"javascript:alert(1)\">x</a>",
     "<a rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_javascript_tab_entidade", "<a href=\"java&#9;script:alert(1)\">x</a>",
     "<a rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_javascript_nova_linha", "<a href=\"java\nscr\ript:alert(1)\">x</a>",
     "<a rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_javascript_controle_inicial", "<a href=\"&#1;&#32;javascript:alert(1)\">x</a>",
     "<a rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_javascript_entidade_nomeada", "<a href=\"javascript&colon;alert(1)\">x</a>",
     "<a rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_vbscript", "<a href=\"VBScript:msgbox(1)\">x</a>",
     "<a rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_data_html", "<a href=\"data:text/html,<script>alert(1)</script>\">x</a>",
     "<a rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_data_maiusculo_com_espacos", "<a href=\"   DATA:text/plain,oi\">x</a>",
     "<a rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_data_com_lf", "<a href=\"da&#10;ta:text/html,x\">x</a>",
     "<a rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_relativo_fica", "<a href=\"pasta/x.html?a=1&amp;b=2\">x</a>",
     "<a href=\"pasta/x.html?a=1&amp;b=2\" rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_cid_fica", "<a href=\"cid:parte1\">x</a>",
     "<a href=\"cid:parte1\" rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_mailto_fica", "<a href=\"mailto:a@b.com\">x</a>",
     "<a href=\"mailto:a@b.com\" rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_https_fica_como_veio", "<a href=\" https://exemplo.com/a \">x</a>",
     "<a href=\" https://exemplo.com/a \" rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_http_sem_host_cai", "<a href=\"http://\">x</a>",
     "<a rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_porta_invalida_cai", "<a href=\"https://a.com:99999/\">x</a>",
     "<a rel=\"noopener noreferrer nofollow\">x</a>"},
    {"href_file_cai", "<a href=\"file:///etc/passwd\">x</a>",
     "<a rel=\"noopener noreferrer nofollow\">x</a>"},
    {"rel_e_target_do_remetente", "<a href=\"https://a.com/\" rel=\"opener\" target=\"_blank\">x</a>",
     "<a href=\"https://a.com/\" rel=\"noopener noreferrer nofollow\">x</a>"},
    {"img_https_aparada", "<img src=\"  https://a.com/i.png  \">", "<img src=\"https://a.com/i.png\">"},
    {"img_relativa_cai", "<img src=\"i.png\" alt=\"a\">", "<img alt=\"a\">"},
    {"img_cid_cai", "<img src=\"cid:abc\">", "<img>"},
    {"img_svg_cai", "<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">", "<img>"},
    {"img_png_fica", "<img src=\"data:image/png;base64,iVBORw0KGgo=\">",
     "<img src=\"data:image/png;base64,iVBORw0KGgo=\">"},
    {"img_javascript_cai", "<img src=\"javascript:alert(1)\" onerror=\"alert(1)\">", "<img>"},
    {"img_srcset_background_somem", "<img srcset=\"https://a/x 2x\" background=\"x\" width=\"10\">",
     "<img width=\"10\">"},
    {"style_url_maiusculo", "<p style=\"color:red;background:URL(https://a.com/x.png) no-repeat\">x</p>",
     "<p style=\"color:red;background:none no-repeat\">x</p>"},
    {"style_url_aspas_com_parentese", "<p style=\"background:url('a)b.png')\">x</p>",
     "<p style=\"background:noneb.png')\">x</p>"},
    {"style_url_sem_fecho", "<p style=\"background:url(x\">x</p>", "<p style=\"background:none\">x</p>"},
    {"style_expression", "<p style=\"width:expression(alert(1))\">x</p>", "<p>x</p>"},
    {"style_behavior", "<p style=\"behavior:url(x.htc)\">x</p>", "<p>x</p>"},
    {"style_import", "<p style=\"@import 'x.css'\">x</p>", "<p>x</p>"},
    {"style_barra_invertida", "<p style=\"background:u\\72l(x)\">x</p>", "<p>x</p>"},
    {"style_javascript", "<p style=\"background:javascript:x\">x</p>", "<p>x</p>"},
    {"style_image_set", "<p style=\"background:-webkit-image-set('x' 1x)\">x</p>", "<p>x</p>"},
    {"style_comum_fica", "<table><tr><td style=\"color:#333;font-family:Arial\" bgcolor=\"#fff\">x</td></tr></table>",
     "<table><tbody><tr><td style=\"color:#333;font-family:Arial\" bgcolor=\"#fff\">x</td></tr>"
     "</tbody></table>"},
    {"atributos_proibidos", "<div id=\"a\" name=\"b\" lang=\"pt\" class=\"c d\" data-x=\"1\">x</div>",
     "<div class=\"c d\">x</div>"},
    {"atributos_por_tag",
     "<table summary=\"s\" cellpadding=\"2\"><tr><td headers=\"h\" scope=\"x\">a</td>"
     "<th scope=\"col\">b</th></tr></table><ol start=\"3\"><li>x</li></ol>",
     "<table summary=\"s\" cellpadding=\"2\"><tbody><tr><td headers=\"h\">a</td>"
     "<th scope=\"col\">b</th></tr></tbody></table><ol start=\"3\"><li>x</li></ol>"},
    {"bdo_nao_permitido", "<bdo dir=\"rtl\">x</bdo>", "x"},
    {"escapes_em_valores", "<p title='a \"b\" &amp; c &lt;'>x &lt; y &amp; z &gt;</p>",
     "<p title=\"a &quot;b&quot; &amp; c <\">x &lt; y &amp; z &gt;</p>"},
    {"nbsp", "a&nbsp;b", "a&nbsp;b"},
    {"maiusculas_viram_minusculas", "<P ALIGN=center><B>x</B></P>", "<p align=\"center\"><b>x</b></p>"},
    {"mutacao_xmp", "<xmp><img src=x onerror=alert(1)></xmp>",
     "&lt;img src=x onerror=alert(1)&gt;"},
    {"mutacao_noembed", "<noembed><img src=x onerror=alert(1)></noembed>",
     "&lt;img src=x onerror=alert(1)&gt;"},
    {"mutacao_noframes", "<noframes><img src=x onerror=alert(1)></noframes>",
     "&lt;img src=x onerror=alert(1)&gt;"},
    {"mutacao_textarea", "<textarea></textarea><img src=x onerror=alert(1)></textarea>",
     "<img>"},
    {"mutacao_plaintext", "<plaintext><script>alert(1)</script>",
     "&lt;script&gt;alert(1)&lt;/script&gt;"},
    {"mutacao_listing", "<listing>&lt;img src=x onerror=alert(1)&gt;</listing>",
     "&lt;img src=x onerror=alert(1)&gt;"},
    {"mutacao_noscript",
     "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>", ""},
    {"mutacao_svg_style", "<svg><style><img src=x onerror=alert(1)></style></svg>depois",
     "depois"},
    {"mutacao_math",
     "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table>"
     "</mtext></math>",
     ""},
    {"iframe_object_embed", "<iframe src=x>a</iframe><object data=x>b</object><embed src=x>c",
     "c"},
    {"template_some", "<template><p>x</p></template>y", "y"},
    {"pre_com_lf_inicial", "<pre>\n\nlinha</pre>", "<pre>\n\nlinha</pre>"},
    {"utf8_invalido", "a\xff\xfe" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
};

// Writes just the label, so a stream or GoogleTest's value printer shows a row name instead of the
// raw bytes of three pointers. It has to stay in the namespace of Caso, where argument-dependent
// lookup finds it, and inline, because several sources may include this header.
inline std::ostream& operator<<(std::ostream& o, const Caso& c) { return o << c.nome; }

}  // namespace casos_sanitizar
