#include "core/json/write.h"

#include "core/util/json_text.h"

namespace pelvarix::json {

void write_string(std::string& out, std::string_view s) { append_json_string(out, s); }

void write_string_array(std::string& out, const std::vector<std::string>& items) {
  write_array(out, items, [](std::string& o, const std::string& s) { write_string(o, s); });
}

void ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  write_string(out_, k);
  out_.push_back(':');
}

std::string& ObjectWriter::raw(std::string_view k) {
  key(k);
  return out_;
}

ObjectWriter& ObjectWriter::field(std::string_view k, std::string_view value) {
  key(k);
  write_string(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view k, int64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

ObjectWriter& ObjectWriter::field(std::string_view k, const std::optional<std::string>& value) {
  if (!value) {
    key(k);
    out_ += "null";
    return *this;
  }
  return field(k, std::string_view(*value));
}

ObjectWriter& ObjectWriter::field(std::string_view k, const std::optional<int64_t>& value) {
  if (!value) {
    key(k);
    out_ += "null";
    return *this;
  }
  return field(k, *value);
}

ObjectWriter& ObjectWriter::field(std::string_view k, const std::vector<std::string>& value) {
  key(k);
  write_string_array(out_, value);
  return *this;
}

}  // namespace pelvarix::json
