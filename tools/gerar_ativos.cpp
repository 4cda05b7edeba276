// Gerador dos ativos embutidos: comprime cada arquivo de ui/ com brotli (janela de 22 bits),
// calcula o hash SHA-256 do script da página de entrada para a CSP e embute os textos de config/.
//
// Uso: gerar_ativos SAIDA MAIL_URL [ativo:/chave=arquivo | texto:nome=arquivo]...
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Turns the command-line list of files into one generated C++ source, built wholly in memory and
// written at the end. Each item is read, then either patched, hashed if it is the entry script and
// compressed, or kept as plain text, and its bytes are emitted as a numbered array. The names and
// sizes gathered on the way then feed the lookup code that refers to those arrays by index. A bad
// argument, unreadable input or compression failure ends the run before the output file is opened.
std::string ler(const std::string& caminho) {
  std::ifstream f(caminho, std::ios::binary);
  if (!f) {
    std::cerr << "gerar_ativos: não abre " << caminho << "\n";
    std::exit(1);
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string comprimir(const std::string& dados) {
  // tam goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // final resize. A bound of zero means the size could not be computed, so a margin of 1024 bytes
  // is used instead.
  std::size_t tam = BrotliEncoderMaxCompressedSize(dados.size());
  if (tam == 0) tam = dados.size() + 1024;
  std::string saida(tam, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, dados.size(),
                             reinterpret_cast<const uint8_t*>(dados.data()), &tam,
                             reinterpret_cast<uint8_t*>(saida.data()))) {
    std::cerr << "gerar_ativos: falha do brotli\n";
    std::exit(1);
  }
  saida.resize(tam);
  return saida;
}

std::string hash_script(const std::string& dados) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(dados.data()), dados.size(), d);
  unsigned char b64[64] = {};
  // The 32-byte digest becomes 44 Base64 characters plus a terminator, which fits in 64; n
  // excludes the terminator. The single quotes added below are part of the CSP source syntax.
  int n = EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Every byte leaves a trailing comma, so "AB" becomes "65,66,". That lets literal_cpp append its 0
// directly, and an empty text still gives the valid "{0}".
std::string bytes_cpp(const std::string& s) {
  std::string o;
  o.reserve(s.size() * 5);
  char buf[8];
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(s[i]));
    o += buf;
    if (i % 24 == 23) o += '\n';
  }
  return o;
}

std::string literal_cpp(const std::string& s) {
  // Texto como lista de bytes (sem problemas de escape) terminada em zero.
  return "{" + bytes_cpp(s) + "0}";
}

void trocar_todos(std::string& s, const std::string& de, const std::string& para) {
  // Advancing by para.size() skips the text just inserted, so a replacement that contains the
  // marker cannot loop forever.
  for (std::size_t p = 0; (p = s.find(de, p)) != std::string::npos; p += para.size()) s.replace(p, de.size(), para);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "uso: gerar_ativos SAIDA MAIL_URL [ativo:/chave=arquivo | texto:nome=arquivo]...\n";
    return 2;
  }
  const std::string saida = argv[1];
  const std::string mail_url = argv[2];
  std::ostringstream o;
  o << "// Gerado por tools/gerar_ativos. Não editar.\n"
       "#include <string_view>\n#include <vector>\n#include \"contexto/ativos.hpp\"\n"
       "#include \"contexto/gerado.hpp\"\n\nnamespace qv {\nnamespace {\n";
  std::vector<std::pair<std::string, std::size_t>> ativos;  // chave, tamanho
  std::vector<std::pair<std::string, std::size_t>> textos;  // nome, tamanho
  std::vector<std::string> hashes;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto igual = a.find('=');
    auto dois = a.find(':');
    // Only the first ':' and first '=' count, so the path may contain either, but the key cannot
    // contain '='. In "ativo:/entrada.js=ui/entrada.js" they sit at 5 and 17, giving the
    // 11-character key "/entrada.js".
    if (igual == std::string::npos || dois == std::string::npos || dois > igual) {
      std::cerr << "gerar_ativos: argumento ruim " << a << "\n";
      return 2;
    }
    std::string tipo = a.substr(0, dois), nome = a.substr(dois + 1, igual - dois - 1), arq = a.substr(igual + 1);
    std::string dados = ler(arq);
    if (tipo == "ativo") {
      if (nome.ends_with(".js") || nome.ends_with(".html") || nome.ends_with(".css")) {
        trocar_todos(dados, "@QV_MAIL_URL@", mail_url);
      }
      // Must run after the URL replacement and before compression: the browser hashes the
      // decompressed script, so the hash has to cover exactly those final bytes.
      if (nome == "/entrada.js") hashes.push_back(hash_script(dados));
      std::string z = comprimir(dados);
      // The array number is the vector's size before the append, which keeps a0, a1... aligned
      // with the indexes used in the table below.
      o << "const unsigned char a" << ativos.size() << "[] = {\n" << bytes_cpp(z) << "};\n";
      ativos.emplace_back(nome, z.size());
    } else if (tipo == "texto") {
      o << "const char t" << textos.size() << "[] = " << literal_cpp(dados) << ";\n";
      // The recorded size leaves out the final zero, and the generated string_view uses it, so
      // zeros inside a text do not cut it short.
      textos.emplace_back(nome, dados.size());
    } else {
      std::cerr << "gerar_ativos: tipo desconhecido " << tipo << "\n";
      return 2;
    }
  }
  o << "}  // namespace\n\nconst AtivosEmbutidos& ativos_embutidos() {\n"
       "  static const AtivosEmbutidos a(\n    {\n";
  for (std::size_t i = 0; i < ativos.size(); ++i) {
    o << "      {\"" << ativos[i].first << "\", a" << i << ", " << ativos[i].second << "},\n";
  }
  o << "    },\n    {";
  for (auto& h : hashes) o << "\"" << h << "\", ";
  o << "},\n    {{\"/index.html\", {}}});\n  return a;\n}\n\n"
       "std::string_view texto_embutido(std::string_view nome) {\n";
  // Becomes a chain of comparisons in argument order: with a repeated name the first wins, and an
  // unknown name yields an empty view.
  for (std::size_t i = 0; i < textos.size(); ++i) {
    o << "  if (nome == \"" << textos[i].first << "\") return std::string_view(t" << i << ", "
      << textos[i].second << ");\n";
  }
  o << "  return {};\n}\n\n}  // namespace qv\n";
  std::string novo = o.str();
  // Só regrava quando muda (evita recompilar).
  std::ifstream velho(saida, std::ios::binary);
  if (velho) {
    std::ostringstream s;
    s << velho.rdbuf();
    if (s.str() == novo) return 0;
  }
  std::ofstream f(saida, std::ios::binary | std::ios::trunc);
  f << novo;
  return f ? 0 : 1;
}
