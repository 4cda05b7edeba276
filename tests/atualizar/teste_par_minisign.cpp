// Conferência cruzada com o minisign do Debian: o que ele assina nós aceitamos; o que
// assinamos ele aceita.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apoio.hpp"
#include "atualizar/atualizar.hpp"
#include "comum/par.hpp"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::teste;

namespace {

// The temporary stream closes at the end of the statement, so the bytes are on disk before
// minisign is started on them.
void gravar(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

}  // namespace

TEST(Minisign, ConferenciaCruzada) {
  // The test needs the minisign program; the exit status of this probe tells whether it can be
  // run.
  QV_EXIGIR_PAR(std::system("minisign -v >/dev/null 2>&1") == 0, "minisign");
  char modelo[] = "/tmp/qv-minisign-XXXXXX";
  ASSERT_TRUE(mkdtemp(modelo));
  fs::path d(modelo);
  const std::string dados = "conteúdo do pacote\n" + std::string(1000, 'x');
  gravar(d / "pacote", dados);

  // Chave e assinatura do minisign (sem senha, prehash padrão).
  std::string cmd = "cd " + d.string() + " && minisign -G -W -p m.pub -s m.key >/dev/null 2>&1 && "
                    "minisign -S -s m.key -m pacote -t 'comentario confiavel' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The reader takes the whole .pub file wrapped in base64, not the file's own text, so the text
  // is encoded once more here.
  auto chave = ler_chave_publica(b64(ler_tudo(d / "m.pub")));
  ASSERT_TRUE(chave.ok()) << depurar_erro(chave.erro());
  std::string sig = ler_tudo(d / "pacote.minisig");
  auto conf = verificar_assinatura(*chave, b64(sig), dados);
  EXPECT_TRUE(conf.ok()) << depurar_erro(conf.erro());
  // One extra byte is enough to refuse the same signature, which shows that the acceptance above
  // depends on the data.
  EXPECT_FALSE(verificar_assinatura(*chave, b64(sig), dados + "!").ok());
  // Legado (-l) também.
  cmd = "cd " + d.string() + " && minisign -S -l -s m.key -m pacote -x legado.minisig >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Passed as plain text this time, while the signature above went in as base64; the verifier
  // takes both.
  EXPECT_TRUE(verificar_assinatura(*chave, ler_tudo(d / "legado.minisig"), dados).ok());

  // Nossa assinatura, conferida pelo minisign.
  auto k = ChaveTeste::nova();
  gravar(d / "k.pub", k.pub_texto);
  // Covers both signing modes: over a hash of the data, and over the data itself.
  for (bool prehash : {true, false}) {
    gravar(d / "nossa.minisig", k.minisig(dados, prehash));
    cmd = "minisign -V -q -p " + (d / "k.pub").string() + " -x " + (d / "nossa.minisig").string() + " -m " +
          (d / "pacote").string();
    // minisign exits with 0 only when it accepts the signature.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "prehash " << prehash;
  }
  fs::remove_all(d);
}
