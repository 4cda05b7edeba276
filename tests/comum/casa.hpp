// Casa temporária do processo de teste: HOME, XDG_CONFIG_HOME e Downloads numa pasta nova,
// apagada no fim. O GLib lê HOME uma vez, então o processo inteiro usa a mesma.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv::teste {

class CasaTemporaria {
 public:
  explicit CasaTemporaria(const char* prefixo) {
    std::string modelo = std::string("/tmp/") + prefixo + "-XXXXXX";
    pasta_ = mkdtemp(modelo.data());
    std::filesystem::create_directories(pasta_ / "config");
    std::filesystem::create_directories(pasta_ / "Downloads");
    setenv("HOME", pasta_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (pasta_ / "config").c_str(), 1);
  }
  ~CasaTemporaria() {
    std::error_code ec;
    std::filesystem::remove_all(pasta_, ec);
  }
  CasaTemporaria(const CasaTemporaria&) = delete;
  CasaTemporaria& operator=(const CasaTemporaria&) = delete;
  const std::filesystem::path& pasta() const { return pasta_; }
  operator const std::filesystem::path&() const { return pasta_; }
  std::filesystem::path operator/(const char* p) const { return pasta_ / p; }

 private:
  std::filesystem::path pasta_;
};

}  // namespace qv::teste
