// Comandos da caixa de correio: contatos, pastas, lista, entrada e busca unificadas,
// marcar, mover, excluir e pasta_lidas.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/erro.hpp"
#include "lib/estado.hpp"
#include "lib/execucao.hpp"

namespace qv {

// Tamanho de página da lista e limite de ids por chamada.
inline constexpr std::uint32_t PAGINA_LISTA = 50;
inline constexpr std::size_t MAX_IDS = 500;

// Síncrono: segura o cache durante toda a consulta.
Resultado<nlohmann::json> cmd_contatos(Estado& e, const std::string& busca);

Tarefa<Resultado<nlohmann::json>> cmd_pastas(Estado& e, std::string id);
// A lista, com a gravação do cache separada para rodar depois da resposta (vazia quando não há
// o que gravar): primeira página sem busca grava o cache; Rede na posição 0 responde do cache
// (offline).
struct ListaAdiada {
  nlohmann::json resposta;
  std::function<void(ConexaoCache&)> gravar;
};
Tarefa<Resultado<ListaAdiada>> cmd_lista_adiando(Estado& e, std::string id, std::string pasta, std::uint64_t posicao,
                                                 std::string busca);
// Responde (enviar) com o cache já travado e grava em seguida: a próxima leitura do cache já vê
// a página.
void entregar_lista(Estado& e, ListaAdiada l, const std::function<void(nlohmann::json)>& enviar);

// Contas uma depois da outra; conta que falha fica de fora.
Tarefa<Resultado<nlohmann::json>> cmd_entrada_unificada(Estado& e);
// Contas ao mesmo tempo; conta que falha conta em `falhas`.
Tarefa<Resultado<nlohmann::json>> cmd_busca_unificada(Estado& e, std::string busca);

Tarefa<Resultado<nlohmann::json>> cmd_marcar(Estado& e, std::string id, std::string pasta,
                                             std::vector<std::string> ids, std::string campo, bool valor);
Tarefa<Resultado<nlohmann::json>> cmd_mover(Estado& e, std::string id, std::string pasta,
                                            std::vector<std::string> ids, std::string destino);
Tarefa<Resultado<nlohmann::json>> cmd_excluir(Estado& e, std::string id, std::string pasta,
                                              std::vector<std::string> ids, bool na_lixeira, std::string lixeira);
Tarefa<Resultado<nlohmann::json>> cmd_pasta_lidas(Estado& e, std::string id, std::string pasta);

// Itens de todas as contas, já marcados com `conta`: ordem estável pela `data`, mais nova
// primeiro (sem data por último), cortados em `limite`.
std::vector<nlohmann::json> juntar_por_data(std::vector<nlohmann::json> itens, std::size_t limite);

}  // namespace qv
