// Gravação de arquivos do app: O_NOFOLLOW, 0600 desde a criação, nome temporário,
// fsync do arquivo, rename e fsync da pasta.
#pragma once

#include <string>
#include <string_view>

#include "lib/erro.hpp"

namespace qv {

// Cria a pasta e as que faltam (0777 menos a máscara); pasta que já existe está ok.
Vazio criar_pastas(const std::string& pasta);
// Pasta de um caminho ("" quando não há).
std::string pasta_de(const std::string& caminho);

// Troca caminho inteiro pelos bytes num passo só. O temporário (padrão: caminho + ".tmp")
// é apagado e recriado exclusivo, com 0600 e sem seguir link; quem chama serializa as
// gravações do mesmo arquivo. Falha -> erro_io, e o arquivo antigo fica como estava.
Vazio gravar_atomico(const std::string& caminho, std::string_view bytes, const std::string& temporario = {});

// Lê o arquivo inteiro; falha -> erro_io.
Resultado<std::string> ler_arquivo(const std::string& caminho);

// Escreve tudo em fd (repete em escrita parcial e EINTR).
bool escrever_tudo(int fd, std::string_view bytes);

// fsync da pasta (depois de um rename nela); sistemas de arquivos sem fsync de pasta (EINVAL)
// contam como sucesso.
bool sincronizar_pasta(const std::string& pasta);
// 16 dígitos hexadecimais aleatórios, para nomes temporários.
std::string sufixo_aleatorio();

}  // namespace qv
