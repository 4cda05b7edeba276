#include "plataforma/downloads.hpp"

#include <unistd.h>

#include <string>

#include "plataforma/inicio.hpp"
#include "plataforma/navegacao.hpp"
#include "plataforma/reserva.hpp"

namespace qv::plataforma {

namespace {

struct Acompanhamento {
  AoBaixar ao_fim;
  std::string reservado;  // arquivo criado por nós (vazio: nenhum)
  bool avisado = false;
  bool falhou = false;
};

// Na falha só o arquivo que nós reservamos sai; nenhum outro.
void remover_reservado(Acompanhamento* a) {
  if (!a->reservado.empty()) ::unlink(a->reservado.c_str());
}

void avisar(Acompanhamento* a, bool ok, const std::string& caminho) {
  if (a->avisado) return;
  a->avisado = true;
  if (a->ao_fim) a->ao_fim(carga_baixado(ok, caminho));
}

gboolean ao_decidir_destino(WebKitDownload* d, gchar* sugerido, gpointer dados) {
  auto* a = static_cast<Acompanhamento*>(dados);
  std::string nome = nome_sugerido(sugerido ? sugerido : "");
  auto r = reservar_em_downloads(pasta_downloads(), nome);
  if (!r) {
    // Sem destino nosso a visão escolheria um sozinha: melhor não baixar.
    a->falhou = true;
    webkit_download_cancel(d);
    return TRUE;
  }
  a->reservado = *r;
  gchar* uri = g_filename_to_uri(a->reservado.c_str(), nullptr, nullptr);
  // O arquivo vazio é o nosso: a visão pode escrever nele, e só nele.
  webkit_download_set_allow_overwrite(d, TRUE);
  webkit_download_set_destination(d, uri);
  g_free(uri);
  return TRUE;
}

void ao_falhar(WebKitDownload*, GError*, gpointer dados) {
  auto* a = static_cast<Acompanhamento*>(dados);
  a->falhou = true;
  remover_reservado(a);
  avisar(a, false, "");
}

void ao_terminar(WebKitDownload* d, gpointer dados) {
  auto* a = static_cast<Acompanhamento*>(dados);
  if (a->falhou) {
    // O processo de rede pode ter escrito depois do aviso de falha: remove de novo.
    remover_reservado(a);
    a->reservado.clear();
    avisar(a, false, "");
    return;
  }
  // Menos bytes que o tamanho anunciado: a conexão caiu no meio, não é sucesso.
  if (WebKitURIResponse* resp = webkit_download_get_response(d)) {
    guint64 esperado = webkit_uri_response_get_content_length(resp);
    if (esperado > 0 && webkit_download_get_received_data_length(d) < esperado) {
      ao_falhar(d, nullptr, a);
      return;
    }
  }
  std::string caminho = a->reservado;
  if (const char* dest = webkit_download_get_destination(d)) {
    if (gchar* p = g_filename_from_uri(dest, nullptr, nullptr)) {
      caminho = p;
      g_free(p);
    }
  }
  avisar(a, true, caminho);
}

}  // namespace

void acompanhar_download(WebKitDownload* d, AoBaixar ao_fim) {
  auto* a = new Acompanhamento{std::move(ao_fim), {}, false, false};
  g_object_set_data_full(G_OBJECT(d), "qv-acompanhamento", a,
                         [](gpointer p) { delete static_cast<Acompanhamento*>(p); });
  g_signal_connect(d, "decide-destination", G_CALLBACK(ao_decidir_destino), a);
  g_signal_connect(d, "failed", G_CALLBACK(ao_falhar), a);
  g_signal_connect(d, "finished", G_CALLBACK(ao_terminar), a);
}

}  // namespace qv::plataforma
