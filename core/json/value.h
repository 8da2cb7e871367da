// A parsed JSON value that keeps object keys in order, repeats included,
// and numbers as written, so readers can report exact errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.h"

namespace pelvarix::json {

class Value {
 public:
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;  // string value, or the number as written for Float
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in order, repeats kept

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  // The last member with this key (a repeated key keeps its last value).
  const Value* find(std::string_view key) const;
};

// Parses one JSON text. The error is the parser's message.
Result<Value, std::string> parse(std::string_view text);

// How serde-style messages name a value: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

// "invalid type: {describe(v)}, expected {expected}"
std::string invalid_type(const Value& v, std::string_view expected);

// Typed reads with serde-style messages.
Result<std::string, std::string> read_string(const Value& v);
Result<bool, std::string> read_bool(const Value& v);
Result<int64_t, std::string> read_i64(const Value& v);
Result<std::vector<std::string>, std::string> read_string_list(const Value& v);

}  // namespace pelvarix::json
