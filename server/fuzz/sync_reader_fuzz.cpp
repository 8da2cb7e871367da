// libFuzzer target: the streaming sync request reader with the strict record
// reader behind it. The first byte chooses where the body is cut in two.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/src/sync_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelvarix::server;
  if (size == 0) return 0;
  const size_t cut = data[0];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  SyncRequestReader reader([](std::optional<Kind> kind, ElementText& raw) -> pelvarix::Result<void, std::string> {
    if (!kind) return {};
    auto rec = consume_pushed_record(*kind, raw);
    if (!rec.ok()) return pelvarix::Err{rec.error()};
    if (rec->json.empty() || !valid_id(rec->id)) __builtin_trap();
    return {};
  });
  const size_t first = cut < body.size() ? cut : body.size();
  if (reader.feed(body.substr(0, first)).ok() && reader.feed(body.substr(first)).ok()) {
    (void)reader.finish();
  }
  return 0;
}
