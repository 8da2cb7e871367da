// Compact JSON writing helpers for the hand-written record writers, and the
// writer of a parsed value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelvarix::json {

class Value;

// Appends a JSON string; invalid UTF-8 becomes U+FFFD.
void write_string(std::string& out, std::string_view s);
void write_string_array(std::string& out, const std::vector<std::string>& items);
// Appends a parsed value compactly: keys in their order, repeats kept,
// numbers as they were written.
void write_value(std::string& out, const Value& v);

// Builds one object: key order is the order of the calls.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Continues `written`, an object a writer wrote (it starts with '{' and
  // ends with '}'): its fields come first, then the ones added here.
  ObjectWriter(std::string& out, std::string_view written);
  ~ObjectWriter() { out_.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  ObjectWriter& field(std::string_view key, std::string_view value);
  ObjectWriter& field(std::string_view key, const std::string& value) {
    return field(key, std::string_view(value));
  }
  ObjectWriter& field(std::string_view key, const char* value) {
    return field(key, std::string_view(value));
  }
  ObjectWriter& field(std::string_view key, int64_t value);
  ObjectWriter& field(std::string_view key, uint64_t value);
  ObjectWriter& field(std::string_view key, bool value);
  ObjectWriter& field(std::string_view key, const std::optional<std::string>& value);
  ObjectWriter& field(std::string_view key, const std::optional<int64_t>& value);
  ObjectWriter& field(std::string_view key, const std::vector<std::string>& value);
  // Writes the key; the caller appends the value to out().
  std::string& raw(std::string_view key);
  std::string& out() { return out_; }

 private:
  void key(std::string_view k);
  std::string& out_;
  bool first_ = true;
};

// Appends `[a,b,...]` using `write(out, item)` for each element.
template <class T, class Write>
void write_array(std::string& out, const std::vector<T>& items, Write write) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    write(out, item);
  }
  out.push_back(']');
}

}  // namespace pelvarix::json
