// Para os testes da página no navegador: resolve caminhos locais como o servidor de páginas
// e escreve, em JSON, chave, tipo, CSP e bytes (base64) de cada um.
#include <openssl/evp.h>

#include <iostream>

#include <nlohmann/json.hpp>

#include "contexto/ativos.hpp"

int main(int argc, char** argv) {
  nlohmann::json saida = nlohmann::json::object();
  for (int i = 1; i < argc; ++i) {
    auto a = qv::resolver_ativo(argv[i]);
    if (!a) {
      saida[argv[i]] = nullptr;
      continue;
    }
    std::string b64(4 * ((a->bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), a->bytes.data(), static_cast<int>(a->bytes.size()));
    b64.resize(n);
    saida[argv[i]] = {{"chave", a->chave}, {"mime", a->mime}, {"csp", a->csp ? nlohmann::json(*a->csp) : nlohmann::json()},
                      {"base64", b64}};
  }
  std::cout << saida.dump() << "\n";
  return 0;
}
