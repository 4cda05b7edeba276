// Alertas sobre remetentes forjados ou enganosos, mostrados ao abrir uma mensagem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

// leitura: o objeto de resultado do leitor (m.de, responderPara). De 0 a 3 frases. Nunca falha.
std::vector<std::string> alertas_remetente(const nlohmann::json& leitura,
                                           std::string_view email_conta);

// Verdadeiro quando o primeiro rótulo do domínio é de um provedor público de e-mail.
bool dominio_publico(std::string_view dominio);

// Forma normal de parecidos (rn->m, vv->w, cl->d, 0->o, 1->l, i->l, 3->e, 5->s, sem - e _).
std::string normalizar_parecidos(std::string_view texto);

}  // namespace qv
