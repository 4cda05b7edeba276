// Par ausente (servidor real, Secret Service, Xvfb): falha sob CI=true, senão pula com aviso.
// Nunca pula em silêncio.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace qv::teste {

inline bool em_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

}  // namespace qv::teste

// Uso no corpo do teste: QV_EXIGIR_PAR(dovecot_existe(), "dovecot");
#define QV_EXIGIR_PAR(disponivel, nome)                                              \
  do {                                                                               \
    if (!(disponivel)) {                                                             \
      if (::qv::teste::em_ci()) FAIL() << "par ausente sob CI=true: " << (nome);     \
      GTEST_SKIP() << "par ausente: " << (nome);                                     \
    }                                                                                \
  } while (0)
