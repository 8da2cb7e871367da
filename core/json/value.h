// A parsed JSON value that keeps object keys in order, repeats included,
// and numbers as written, so readers can report exact errors.
#pragma once

#include <cstddef>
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

  // Defined out of line: the members hold Value while it is still incomplete.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  // The last member with this key (a repeated key keeps its last value).
  const Value* find(std::string_view key) const;
};

// How far a JSON text may nest and how many values it may hold.
inline constexpr size_t kMaxDepth = 128;
struct Limits {
  size_t max_depth = kMaxDepth;
  size_t max_values = SIZE_MAX;
};

// Scans the text without building anything and refuses it when it nests
// deeper or holds more values than the limits allow (an object's key counts
// as a value). Other faults are left to parse(). The error is a German text.
Result<void, std::string> check_limits(std::string_view text, const Limits& limits = {});

// Parses one JSON text. The error is the parser's message, or the German
// text of check_limits() when the text goes beyond the limits.
Result<Value, std::string> parse(std::string_view text, const Limits& limits = {});
// The same for a text handed over in pieces (as a streaming reader cuts it
// out): each piece is freed as soon as the parser has read past it, so a
// large text is not held twice. `pieces` is left empty.
Result<Value, std::string> parse_pieces(std::vector<std::string>& pieces, const Limits& limits = {});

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
