// O shell que o núcleo pede (lib/shell.hpp) neste desktop: reinício, eventos, abridor,
// revelar, notificações e contador no lançador, sempre levados ao thread principal.
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "lib/execucao.hpp"
#include "plataforma/abridor.hpp"
#include "plataforma/avisos_sistema.hpp"
#include "plataforma/interno.hpp"

namespace qv::plataforma {

namespace {

class ShellLinux : public Shell {
 public:
  Vazio reiniciar(const std::string& lancador) override {
    if (no_thread_principal()) return reiniciar_agora(lancador);
    auto p = std::make_shared<std::promise<Vazio>>();
    auto f = p->get_future();
    no_principal([p, lancador] { p->set_value(reiniciar_agora(lancador)); });
    return f.get();
  }
  void emitir(const std::string& evento, const nlohmann::json& carga) override {
    if (no_thread_principal()) emitir_agora(evento, carga);
    else no_principal([evento, carga] { emitir_agora(evento, carga); });
  }
  Vazio abrir_fora(const std::string& url) override { return plataforma::abrir_fora(url); }
  Vazio revelar(const std::string& caminho) override { return plataforma::revelar(caminho); }
  bool janela_visivel_e_focada() override { return app().visivel && app().focada; }
  // Ambos vão ao thread principal; falhas de lá são ignoradas por quem chama.
  Vazio notificar(const Notificacao& n) override {
    no_principal([n] { (void)mostrar_notificacao(n); });
    return {};
  }
  Vazio definir_contador(std::optional<std::uint64_t> n) override {
    if (!app().existe) return Erro::msg("sem a janela principal");
    no_principal([n] {
      if (app().janela) (void)publicar_contador(n);
    });
    return {};
  }
};

}  // namespace

Shell& shell_linux() {
  static ShellLinux s;
  return s;
}

}  // namespace qv::plataforma
