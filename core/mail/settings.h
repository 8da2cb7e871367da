// The mail channel's settings record, its JSON form and its meta key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/store/store.h"

namespace pelvarix {

struct MailSettings {
  bool enabled = false;
  std::string host;
  uint16_t port = 993;
  std::string user;
  std::string password;
  std::string folder = "INBOX";
  std::optional<std::string> notebook_id;
  std::optional<int64_t> last_check_at;
  std::optional<std::string> last_error;
  bool operator==(const MailSettings&) const = default;
};

inline constexpr const char* kMailSettingsKey = "mail_settings";

namespace json {
class ObjectWriter;
// Compact object with the nine keys in field order.
void serialize(std::string& out, const MailSettings& v);
// The nine keys written into an object being built.
void write_fields(ObjectWriter& w, const MailSettings& v);
// Reads an object; missing keys take their defaults, unknown keys are
// ignored. With `strict` a repeated key fails ("duplicate field `x`");
// otherwise it keeps its last value.
Result<MailSettings, std::string> read_mail_settings(const Value& v, bool strict);
}  // namespace json

// The stored record; the defaults when the key is absent, unreadable or
// holds no valid record. Never fails.
MailSettings load_mail_settings(Store& store);
// Writes the record under "mail_settings", replacing an earlier value.
StoreStatus store_mail_settings(Store& store, const MailSettings& settings);

}  // namespace pelvarix
