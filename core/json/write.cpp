/*
 * Appends compact JSON text to a caller's string, never clearing it. write_value recurses through
 * a parsed value's arrays and objects, and ObjectWriter builds one object field by field, with
 * every field overload going through key() for the comma, the escaped key and the colon. The
 * continuing constructor splices an earlier object's members in before the new ones.
 */
#include "core/json/write.h"

#include "core/json/value.h"
#include "core/util/json_text.h"

namespace pelvarix::json {

void write_string(std::string& out, std::string_view s) { append_json_string(out, s); }

void write_string_array(std::string& out, const std::vector<std::string>& items) {
  write_array(out, items, [](std::string& o, const std::string& s) { write_string(o, s); });
}

void write_value(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.b ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(v.i); break;
    case Value::Kind::UInt: out += std::to_string(v.u); break;
    // A float's text is kept in `s` and appended as is, so its digits stay as written.
    case Value::Kind::Float: out += v.s; break;
    case Value::Kind::String: write_string(out, v.s); break;
    // write_value is passed as the element writer, so nested arrays recurse the same way.
    case Value::Kind::Array: write_array(out, v.items, write_value); break;
    case Value::Kind::Object: {
      out.push_back('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out.push_back(',');
        write_string(out, v.members[i].first);
        out.push_back(':');
        write_value(out, v.members[i].second);
      }
      out.push_back('}');
      break;
    }
  }
}

ObjectWriter::ObjectWriter(std::string& out, std::string_view written) : out_(out) {
  out_.push_back('{');
  // "{}" has size 2 and adds nothing, so first_ stays true and the next key gets no comma; for
  // "{\"a\":1}", `"a":1` is copied and the next key is preceded by ','.
  if (written.size() > 2 && written.front() == '{' && written.back() == '}') {
    out_.append(written.substr(1, written.size() - 2));
    first_ = false;
  }
}

void ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  write_string(out_, k);
  out_.push_back(':');
}

// The caller must append exactly one JSON value before the next key or field call, or the object
// is malformed.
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

ObjectWriter& ObjectWriter::field(std::string_view k, uint64_t value) {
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
  // An empty optional is written as null under its key rather than skipped.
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
