/*
 * Builds the shared answers: a JSON body {"error": text} with a status, an empty 204, and a
 * storage error written to stderr and answered with a generic 500. loggable_path shortens paths
 * for the request log so that calendar secrets and share tokens are not written in full.
 */
#include "server/src/features.h"

#include <cstdio>

#include "core/json/write.h"
#include "server/src/texts.h"

namespace pelvarix::server {

Answer api_error(unsigned status, std::string_view text) {
  Answer a;
  a.status = status;
  json::ObjectWriter(a.body).field("error", text);
  return a;
}

Answer no_content() {
  Answer a;
  a.status = 204;
  a.content_type.clear();
  return a;
}

Answer internal_error(const StoreError& e) {
  std::fprintf(stderr, "storage error: %s\n", e.debug().c_str());
  return api_error(500, kInternal);
}

std::string loggable_path(std::string_view path) {
  auto starts = [&](std::string_view p) { return path.substr(0, p.size()) == p; };
  if (starts("/cal/")) return "/cal/…";
  // Share tokens keep their first four characters.
  for (std::string_view prefix : {std::string_view("/s/"), std::string_view("/api/shares/")}) {
    if (!starts(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    const size_t slash = rest.find('/');
    std::string_view token = rest.substr(0, slash);
    // For example, "/s/abcdef12/x" is logged as "/s/abcd…/x". The part after the token is cut to
    // 200 bytes.
    std::string out = std::string(prefix) + std::string(token.substr(0, 4)) + "…";
    if (slash != std::string_view::npos) out += std::string(rest.substr(slash, 200));
    return out;
  }
  if (path.size() > 200) path = path.substr(0, 200);
  return std::string(path);
}

}  // namespace pelvarix::server
