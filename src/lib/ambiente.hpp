// Ambiente: tudo o que o código de rede toma de fora (URLs, raízes, resolvedor, prazos,
// relógio, UUIDs). A versão de produção monta-o das constantes; os testes montam o seu.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace qv {

struct Prazos {
  std::chrono::milliseconds http_conexao{10'000};
  std::chrono::milliseconds http_total{45'000};
  // Transferência de blobs: aborta quando para de fluir por este tempo.
  std::chrono::milliseconds http_parado{45'000};
  std::chrono::milliseconds imap_tcp{15'000};
  std::chrono::milliseconds imap_tls{15'000};
  std::chrono::milliseconds imap_entrada{30'000};
  std::chrono::milliseconds imap_noop{10'000};
  std::chrono::milliseconds imap_operacao{90'000};
  std::chrono::milliseconds push_silencio{150'000};
  // Entrada OAuth: espera total pelo navegador e cada conexão do retorno.
  std::chrono::milliseconds oauth_entrada{300'000};
  std::chrono::milliseconds oauth_conexao{10'000};
  // Verificador de e-mails novos: espera inicial, intervalo entre ciclos, espera após um aviso.
  std::chrono::milliseconds novos_inicio{8'000};
  std::chrono::milliseconds novos_intervalo{60'000};
  std::chrono::milliseconds novos_apos_aviso{800};
  // Push: varredura das contas, sessão sem URL de eventos, religar (inicial e teto).
  std::chrono::milliseconds push_varredura{60'000};
  std::chrono::milliseconds push_sem_url{3'600'000};
  std::chrono::milliseconds push_religar{5'000};
  std::chrono::milliseconds push_religar_maximo{120'000};
  // Ciclo de atualização: primeira passada e intervalo depois do fim de cada uma.
  std::chrono::milliseconds atualizacao_inicio{20'000};
  std::chrono::milliseconds atualizacao_intervalo{1'800'000};
};

struct Ambiente {
  std::string mail_url;        // webmail (https, caminho "/")
  std::string origem_webmail;  // mesma máquina, sem barra final
  std::string servidor_jmap;   // https, sem barra final
  // Raízes de confiança em PEM: as embutidas (mais a CA de teste nos testes).
  std::string raizes_pem;
  // Nome de máquina -> endereço IP (só testes; vazio em produção).
  std::map<std::string, std::string> resolver;
  // "host:porta" -> porta real (só testes; vazio em produção): o cliente vê a porta pedida.
  std::map<std::string, std::uint16_t> portas;
  Prazos prazos;
  std::function<std::chrono::system_clock::time_point()> relogio;
  // UUID v4 em minúsculas com hífens.
  std::function<std::string()> uuid;
};

// Raízes embutidas na compilação.
const std::string& raizes_embutidas();
// UUID v4 aleatório (RAND_bytes).
std::string uuid_v4();

// O ambiente de produção, montado das constantes geradas.
Ambiente ambiente_padrao();
// Ambiente do processo: o padrão até alguém definir outro (testes, antes de qualquer uso).
const Ambiente& ambiente();
void definir_ambiente(Ambiente a);

// Só em builds de teste: com QV_TESTE_QUEDA igual a 'ponto', o processo morre ali (SIGKILL),
// como numa queda entre dois passos. Nas de produção não faz nada.
void ponto_de_queda(const char* ponto);

}  // namespace qv
