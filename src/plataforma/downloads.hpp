// Downloads da visão web: destino reservado por nós, removido na falha, "baixado" uma vez.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace qv::plataforma {

using AoBaixar = std::function<void(const nlohmann::json& carga)>;
void acompanhar_download(WebKitDownload* d, AoBaixar ao_fim);

}  // namespace qv::plataforma
