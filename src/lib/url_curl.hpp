// Um CURLU (analisador de URL do curl) com dono: liberado ao sair do escopo.
#pragma once

#include <optional>
#include <string>

#include <curl/curl.h>

namespace qv {

struct UrlCurl {
  CURLU* h = curl_url();
  UrlCurl() = default;
  UrlCurl(const UrlCurl&) = delete;
  UrlCurl& operator=(const UrlCurl&) = delete;
  ~UrlCurl() {
    if (h) curl_url_cleanup(h);
  }
  // A parte pedida, ou nada quando falta ou não sai.
  std::optional<std::string> parte(CURLUPart p) const {
    char* s = nullptr;
    if (curl_url_get(h, p, &s, 0) != CURLUE_OK || !s) return std::nullopt;
    std::string r(s);
    curl_free(s);
    return r;
  }
};

}  // namespace qv
