/*
 * Builds the live channel's WebSocket address from a base address and token, either given directly
 * or taken from the stored session.
 */
#include "app/sync/live.h"

#include "app/sync/session.h"

namespace pelvarix::sync {

namespace {

// Only the first match is replaced, wherever it stands; no match leaves the text unchanged.
void replace_first(std::string& text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

bool safe_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

std::string live_address(std::string_view base, std::string_view token) {
  std::string out(base);
  replace_first(out, "https://", "wss://");
  replace_first(out, "http://", "ws://");
  out += "/api/live?token=";
  // Characters outside the safe set are dropped, not escaped, so the token "ab c/d" becomes
  // "abcd".
  for (char c : token) {
    if (safe_token_char(c)) out.push_back(c);
  }
  return out;
}

std::optional<std::string> live_url(Store& store) {
  auto session = require_session(store);
  // A session that cannot be read yields nothing, and its failure text is dropped.
  if (!session.ok()) return std::nullopt;
  return live_address(session->base, session->token);
}

}  // namespace pelvarix::sync
