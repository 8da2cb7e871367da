/*
 * Converts mail settings between the JSON text kept under one store meta key and the MailSettings
 * struct. Reading checks each field's JSON type; in strict mode a known key that appears twice is
 * rejected, while unknown keys are ignored. Loading returns default settings whenever the key is
 * absent or reading, parsing or field checks fail, so callers never see an error; storing returns
 * the store's status.
 */
#include "core/mail/settings.h"

#include <set>

#include "core/json/write.h"

namespace pelvarix {
namespace json {
namespace {

constexpr std::string_view kKeys[] = {"enabled", "host",       "port",        "user",     "password",
                                      "folder",  "notebookId", "lastCheckAt", "lastError"};

// A JSON null becomes an empty optional rather than an error, so a stored null notebookId or
// lastError reads back as unset.
Result<std::optional<std::string>, std::string> opt_string(const Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  PX_ASSIGN(std::string s, read_string(v));
  return std::optional<std::string>(std::move(s));
}

// Only signed integers from 0 to 65535 pass; 70000 gets the u16 range error, and a value of
// unsigned kind is always reported as out of range.
Result<uint16_t, std::string> read_u16(const Value& v) {
  if (v.kind == Value::Kind::Int) {
    if (v.i < 0 || v.i > 65535) return Err{"invalid value: integer `" + std::to_string(v.i) + "`, expected u16"};
    return static_cast<uint16_t>(v.i);
  }
  if (v.kind == Value::Kind::UInt) return Err{"invalid value: integer `" + std::to_string(v.u) + "`, expected u16"};
  return Err{invalid_type(v, "u16")};
}

}  // namespace

void serialize(std::string& out, const MailSettings& v) {
  ObjectWriter w(out);
  write_fields(w, v);
}

void write_fields(ObjectWriter& w, const MailSettings& v) {
  w.field("enabled", v.enabled)
      .field("host", v.host)
      .field("port", static_cast<int64_t>(v.port))
      .field("user", v.user)
      .field("password", v.password)
      .field("folder", v.folder)
      .field("notebookId", v.notebook_id)
      .field("lastCheckAt", v.last_check_at)
      .field("lastError", v.last_error);
}

Result<MailSettings, std::string> read_mail_settings(const Value& v, bool strict) {
  if (!v.is_object()) return Err{invalid_type(v, "struct MailSettings")};
  if (strict) {
    std::set<std::string_view> seen;
    for (const auto& [key, value] : v.members) {
      bool known = false;
      for (auto k : kKeys) known = known || key == k;
      // Only listed keys are counted, so a repeated unknown key is not reported.
      if (known && !seen.insert(key).second) return Err{"duplicate field `" + key + "`"};
    }
  }
  // A field absent from the object keeps MailSettings' default.
  MailSettings m;
  if (const Value* f = v.find("enabled")) { PX_ASSIGN(m.enabled, read_bool(*f)); }
  if (const Value* f = v.find("host")) { PX_ASSIGN(m.host, read_string(*f)); }
  if (const Value* f = v.find("port")) { PX_ASSIGN(m.port, read_u16(*f)); }
  if (const Value* f = v.find("user")) { PX_ASSIGN(m.user, read_string(*f)); }
  if (const Value* f = v.find("password")) { PX_ASSIGN(m.password, read_string(*f)); }
  if (const Value* f = v.find("folder")) { PX_ASSIGN(m.folder, read_string(*f)); }
  if (const Value* f = v.find("notebookId")) { PX_ASSIGN(m.notebook_id, opt_string(*f)); }
  // A null lastCheckAt is skipped, leaving the default, instead of going to read_i64.
  if (const Value* f = v.find("lastCheckAt"); f && !f->is_null()) {
    PX_ASSIGN(int64_t at, read_i64(*f));
    m.last_check_at = at;
  }
  if (const Value* f = v.find("lastError")) { PX_ASSIGN(m.last_error, opt_string(*f)); }
  return m;
}

}  // namespace json

MailSettings load_mail_settings(Store& store) {
  auto text = store.meta_get(kMailSettingsKey);
  // A failed read and a missing key both yield default settings.
  if (!text.ok() || !text->has_value()) return {};
  auto value = json::parse(**text);
  if (!value.ok()) return {};
  auto settings = json::read_mail_settings(*value, true);
  if (!settings.ok()) return {};
  return std::move(settings).value();
}

StoreStatus store_mail_settings(Store& store, const MailSettings& settings) {
  std::string text;
  json::serialize(text, settings);
  return store.meta_set(kMailSettingsKey, text);
}

}  // namespace pelvarix
