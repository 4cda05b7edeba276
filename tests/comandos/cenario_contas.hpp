// Estado de teste para os comandos de contas: contas.json numa pasta própria, contas prontas e
// a verificação de que o cofre não guarda entrada de conta que não existe.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "comum/arquivos.hpp"
#include "comum/cofre_teste.hpp"
#include "comum/par.hpp"
#include "lib/cofre.hpp"
#include "lib/estado.hpp"

namespace qv::teste {

inline Conta conta_teste(std::string id, TipoConta tipo, std::string email, bool principal = false) {
  Conta c;
  c.id = std::move(id);
  c.tipo = tipo;
  c.email = std::move(email);
  c.nome = c.email;
  c.principal = principal;
  c.provedor = tipo == TipoConta::Quorvel ? "quorvel" : "outro";
  c.usuario = c.email;
  return c;
}

struct CenarioContas {
  std::shared_ptr<Estado> e = std::make_shared<Estado>();
  std::string pasta;

  // Entradas que já estavam no cofre (de outros testes): não contam como órfãs daqui.
  std::set<std::string> antes = contas_no_cofre();

  explicit CenarioContas(std::vector<Conta> contas = {}) {
    const char* b = std::getenv("QV_BUILD");
    std::string modelo = std::string(b && *b ? b : "/tmp") + "/contas.XXXXXX";
    if (mkdtemp(modelo.data())) pasta = modelo;
    e->caminho_config = pasta + "/config/contas.json";
    for (const auto& c : contas) iniciais.insert(c.id);
    e->config.com([&](Config& c) {
      c.contas = std::move(contas);
      return 0;
    });
  }
  ~CenarioContas() {
    for (const auto& c : contas()) apagar_segredo(c.id);
    std::error_code ec;
    std::filesystem::remove_all(pasta, ec);
  }
  std::vector<Conta> contas() {
    return e->config.com([](Config& c) { return c.contas; });
  }
  // Nenhuma entrada do cofre sem conta na lista (ou entre as de outro cenário ainda vivo).
  // Contam as entradas com id novo (UUID, como os comandos criam) e as das contas iniciais; as de
  // outros testes que rodam ao mesmo tempo, com outros nomes, ficam de fora.
  void sem_orfaos(std::set<std::string> ids = {}) {
    for (const auto& c : contas()) ids.insert(c.id);
    for (const auto& id : contas_no_cofre()) {
      if (antes.count(id) || !(e_uuid(id) || iniciais.count(id))) continue;
      EXPECT_TRUE(ids.count(id)) << "entrada órfã no cofre: " << id;
    }
  }
  static bool e_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      bool hifen = i == 8 || i == 13 || i == 18 || i == 23;
      if (hifen != (s[i] == '-')) return false;
      if (!hifen && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  }
  std::set<std::string> iniciais;
  std::string arquivo() { return ler_tudo(e->caminho_config); }
  unsigned modo() {
    struct stat st{};
    if (stat(e->caminho_config.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
};

}  // namespace qv::teste

#define QV_EXIGIR_COFRE() QV_EXIGIR_PAR(::qv::teste::cofre_disponivel(), "Secret Service (rode sob scripts/sem-tela)")
