// Fuzz target for the IMAP response parser. The first byte picks how the
// input is cut into reads and whether small limits apply; the rest is what
// the server sends. Aborts when a parsed response breaks a limit or when
// the parser neither advances nor stops.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/mail/imap_client.h"
#include "app/mail/imap_parser.h"

namespace {

size_t value_bytes(const pelvarix::mail::ImapValue& v, int depth, int max_depth) {
  if (depth > max_depth) {
    std::fprintf(stderr, "imap_response_fuzz: nesting %d over the limit\n", depth);
    std::abort();
  }
  size_t n = v.text.size();
  for (const auto& item : v.items) n += value_bytes(item, depth + 1, max_depth);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  pelvarix::mail::ImapLimits limits;
  if (mode & 0x80) {
    limits.max_line = 64;
    limits.max_literal = 32;
    limits.max_response = 256;
    limits.max_values = 40;
    limits.max_depth = 4;
  }
  pelvarix::mail::TextSource source(text, (mode & 0x7f) + 1);
  pelvarix::mail::ImapParser parser(source, limits);
  for (size_t responses = 0; responses <= text.size(); ++responses) {
    auto r = parser.next();
    if (!r.ok() || !r.value()) return 0;
    const auto& resp = **r;
    size_t bytes = resp.tag.size() + resp.code.size() + resp.text.size() + resp.name.size();
    for (const auto& v : resp.values) bytes += value_bytes(v, 0, limits.max_depth);
    if (bytes > limits.max_response) {
      std::fprintf(stderr, "imap_response_fuzz: %zu bytes over the response limit\n", bytes);
      std::abort();
    }
    if (resp.name == "FETCH") (void)pelvarix::mail::read_fetch(resp);
  }
  std::fprintf(stderr, "imap_response_fuzz: more responses than input bytes\n");
  std::abort();
}
