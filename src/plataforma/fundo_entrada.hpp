// Fundo da página de entrada desenhado pelo app: o palco e as duas luzes, sob a visão web, que
// fica transparente enquanto a página local está na tela. Assim a página não muda quando as luzes
// andam (cada mudança na visão mantém o WebKit compondo quadros por quase um segundo).
#pragma once

#include <cstdint>

#include <gtk/gtk.h>

namespace qv::plataforma {

// Folha do usuário das páginas locais: sem as luzes da própria página e sem os fundos que as
// cobririam (o app desenha os dois).
inline constexpr const char* CSS_ENTRADA_SEM_LUZES =
    ".luz i { display: none !important; } html, body, .palco { background: transparent !important; }";

// Pinta o palco (fundo da página) e as luzes no instante t (ms de animação) numa área l x a.
void desenhar_fundo_entrada(cairo_t* cr, double largura, double altura, std::int64_t t_ms);

// Caixa que leva a visão e desenha o fundo por baixo dela quando ligada.
GtkWidget* criar_fundo_entrada(GtkWidget* visao);

// Liga (a página local entrou na tela: a animação recomeça) ou desliga (outra página: a visão
// volta a ser opaca).
void ligar_fundo_entrada(GtkWidget* caixa, bool ligado);
// Instante desenhado (ms de animação): só anda ligado, com a caixa na tela e a janela não
// minimizada; com as animações do sistema desligadas é 0 (as luzes no começo, como na página).
std::int64_t instante_fundo_entrada(GtkWidget* caixa);

}  // namespace qv::plataforma
