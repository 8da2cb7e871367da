// One record read as the server reads a push: cut out of a sync request by
// the streaming reader and read by consume_pushed_record.
#pragma once

#include <optional>
#include <string>

#include "server/src/sync_reader.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

inline Result<PushedRecord, std::string> read_pushed(Kind kind, const std::string& raw) {
  std::optional<PushedRecord> read;
  SyncRequestReader reader([&](std::optional<Kind> k, ElementText& text) -> Result<void, std::string> {
    if (!k) return {};
    auto rec = consume_pushed_record(*k, text);
    if (!rec.ok()) return Err{std::move(rec).error()};
    read = std::move(rec).value();
    return {};
  });
  PX_TRY(reader.feed(sync_body(0, changes(kind_key(kind), raw))));
  PX_TRY(reader.finish());
  if (!read) return Err{std::string("kein Datensatz gelesen")};
  return std::move(*read);
}

}  // namespace pelvarix::server::testing
