// Answers of the command bodies made from store results and records.
#pragma once

#include <string>
#include <vector>

#include "app/commands/call.h"
#include "core/json/lists.h"
#include "core/json/records.h"
#include "core/mail/settings.h"

namespace pelvarix::commands {

// Appends the JSON form of a record, or of a list of them as an array.
template <class T>
void write_value(std::string& out, const T& v) {
  using json::serialize;
  serialize(out, v);
}
template <class T>
void write_value(std::string& out, const std::vector<T>& items) {
  if constexpr (requires(const T& item) { json::json_size_hint(item); }) {
    size_t n = 2;
    for (const auto& item : items) n += json::json_size_hint(item) + 1;
    out.reserve(out.size() + n);
  }
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write_value(out, items[i]);
  }
  out.push_back(']');
}

template <class T>
std::string to_json_text(const T& v) {
  std::string out;
  write_value(out, v);
  return out;
}

inline const std::string kNull = "null";

// The value's JSON, or the store error's display text.
template <class T>
Outcome answer(const StoreResult<T>& r) {
  if (!r.ok()) return Err{r.error().text()};
  return to_json_text(r.value());
}
// "null", or the store error's display text.
inline Outcome answer(const StoreStatus& r) {
  if (!r.ok()) return Err{r.error().text()};
  return kNull;
}

}  // namespace pelvarix::commands
