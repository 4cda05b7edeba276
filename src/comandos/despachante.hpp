// Despachante dos 28 comandos da página.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/estado.hpp"
#include "lib/execucao.hpp"

namespace qv {

// ok = true resolve a chamada com valor; ok = false rejeita com valor (uma string JSON).
using Responder = std::function<void(bool ok, nlohmann::json valor)>;

// Chamado no thread principal. Os sete comandos síncronos respondem antes de voltar; os outros
// rodam como tarefas e respondem no thread principal. Responde exatamente uma vez, também para
// um nome desconhecido ("command X not found") e para argumentos ruins ("invalid args ...").
// Com 'leituras', as tarefas que só leem (pastas, lista, entrada_unificada, busca_unificada,
// mensagem, anexo_dados, foto) param quando ele for cancelado e respondem TEXTO_CANCELADA; as
// que mudam algo rodam até o fim.
void despachar(std::shared_ptr<Estado> e, const std::string& nome, nlohmann::json args, Responder r,
               std::shared_ptr<Cancelamento> leituras = nullptr);

// O mesmo, a partir do texto JSON dos argumentos como a página mandou: assim uma chave repetida
// dentro de um registro (`r`, `n`, `prefs`) é recusada ("invalid args `r` ...: duplicate field
// `para`"); no objeto de fora vale a última. Texto que não é JSON é recusado com o motivo.
void despachar_texto(std::shared_ptr<Estado> e, const std::string& nome, std::string_view args_json, Responder r,
                     std::shared_ptr<Cancelamento> leituras = nullptr);

// O nome é um dos 28 comandos (comparação exata).
bool e_comando(std::string_view nome);

}  // namespace qv
