/*
 * Builds Value trees from JSON text with nlohmann's SAX parser. Builder writes each event into the
 * slot of the innermost open container and stops the parse when the depth or value-count limit is
 * passed. check_limits is a cheaper byte scan that refuses text over the same limits before any
 * tree is built. parse reads one buffer, while parse_pieces feeds a list of strings through
 * PieceIterator and frees each piece once it has been read. describe, invalid_type and the typed
 * reads produce the serde-style messages that the record readers return.
 */
#include "core/json/value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/util/debug_text.h"

namespace pelvarix::json {

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

// Searches from the back, so a repeated key yields its last occurrence; the cost is linear in the
// member count.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

namespace {

std::string too_deep_text(size_t max_depth) {
  return "JSON ist zu tief verschachtelt (mehr als " + std::to_string(max_depth) + " Ebenen)";
}

std::string too_many_values_text(size_t max_values) {
  return "JSON enthält zu viele Werte (mehr als " + std::to_string(max_values) + ")";
}

// Builds Values from the SAX events of nlohmann's parser; stops at the
// limits, so nothing deeper or larger is ever built.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(const Limits& limits) : limits_(limits) {}

  // root receives the top-level value; error holds the limit text or the parser's message.
  Value root;
  std::string error;

  bool null() override { return add(Value{}); }
  bool boolean(bool val) override {
    Value v;
    v.kind = Value::Kind::Bool;
    v.b = val;
    return add(std::move(v));
  }
  bool number_integer(number_integer_t val) override {
    Value v;
    v.kind = Value::Kind::Int;
    v.i = val;
    return add(std::move(v));
  }
  bool number_unsigned(number_unsigned_t val) override {
    Value v;
    // Unsigned values that fit are stored as Int, so read_i64 accepts them; only values above
    // INT64_MAX stay UInt.
    if (val <= static_cast<uint64_t>(INT64_MAX)) {
      v.kind = Value::Kind::Int;
      v.i = static_cast<int64_t>(val);
    } else {
      v.kind = Value::Kind::UInt;
      v.u = val;
    }
    return add(std::move(v));
  }
  bool number_float(number_float_t val, const string_t& text) override {
    Value v;
    v.kind = Value::Kind::Float;
    v.f = val;
    // Keeps the number as the input spelled it, next to the parsed double.
    v.s = text;
    return add(std::move(v));
  }
  bool string(string_t& val) override {
    Value v;
    v.kind = Value::Kind::String;
    v.s = std::move(val);
    return add(std::move(v));
  }
  // Returning false ends the parse; JSON text itself never produces a binary event.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value v;
    v.kind = Value::Kind::Object;
    return open(std::move(v));
  }
  bool key(string_t& val) override {
    // Adds the member with a null placeholder, which the next value event fills through slot().
    stack_.back()->members.emplace_back(std::move(val), Value{});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value v;
    v.kind = Value::Kind::Array;
    return open(std::move(v));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Stores the parser's message; returning false stops sax_parse, which then reports failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // The slot the next value goes into.
  Value* slot() {
    // An empty stack means the value is the top-level one.
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    // An array gets a new element, while an object's value goes into the placeholder that key()
    // added.
    if (top->kind == Value::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  // Counts scalars and containers; keys are not counted here.
  bool counted() {
    if (++values_ <= limits_.max_values) return true;
    error = too_many_values_text(limits_.max_values);
    return false;
  }
  bool add(Value v) {
    if (!counted()) return false;
    *slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    // Depth is checked before counting: with max_depth 128, opening a 129th nested container
    // fails.
    if (stack_.size() >= limits_.max_depth) {
      error = too_deep_text(limits_.max_depth);
      return false;
    }
    if (!counted()) return false;
    Value* s = slot();
    *s = std::move(v);
    // The pointer stays valid while it is on the stack, because the parent container cannot grow
    // until this one has closed.
    stack_.push_back(s);
    return true;
  }
  Limits limits_;
  size_t values_ = 0;
  std::vector<Value*> stack_;
};

std::string float_text(double f) {
  // Whole numbers below 1e16 print with ".0", so 3 becomes "3.0".
  if (std::isfinite(f) && f == std::floor(f) && std::fabs(f) < 1e16) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f.0", f);
    return buf;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", f);
  // Shortest form that reads back the same.
  for (int p = 1; p <= 17; ++p) {
    char t[40];
    std::snprintf(t, sizeof t, "%.*g", p, f);
    if (std::strtod(t, nullptr) == f) return t;
  }
  return buf;
}

}  // namespace

Result<void, std::string> check_limits(std::string_view text, const Limits& limits) {
  // Every value but the first follows a comma or opens a container, so
  // 1 + commas + containers is never below the number of values.
  size_t depth = 0;
  // Starts at 1 for the top-level value.
  size_t values = 1;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case '"':
        // Skip the string: up to the next quote not escaped by an odd run of backslashes.
        for (;;) {
          const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
          // An unterminated string ends the scan with success and leaves the fault to parse().
          if (q == nullptr) return {};
          size_t slashes = 0;
          while (q - slashes > p && q[-1 - static_cast<std::ptrdiff_t>(slashes)] == '\\') ++slashes;
          p = q + 1;
          if (slashes % 2 == 0) break;
        }
        break;
      case '[':
      case '{':
        // An opening bracket raises the depth and, through the fallthrough, also counts as a
        // value.
        if (++depth > limits.max_depth) return Err{too_deep_text(limits.max_depth)};
        [[fallthrough]];
      case ',':
        if (++values > limits.max_values) return Err{too_many_values_text(limits.max_values)};
        break;
      case ']':
      case '}':
        // The guard keeps a stray closing bracket from wrapping depth below zero; the parser
        // refuses such text later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

Result<Value, std::string> parse(std::string_view text, const Limits& limits) {
  Builder b(limits);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  // A limit or parser message set by Builder wins; otherwise a generic text is used.
  if (!ok) return Err{b.error.empty() ? std::string("invalid JSON") : b.error};
  return std::move(b.root);
}

namespace {

// Reads pieces in order and frees each one once it is passed. Copies share
// the pieces; only the one being read advances.
class PieceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Skipping empty pieces here makes begin equal end when every piece is empty; the end iterator
  // is built with piece == pieces.size().
  PieceIterator(std::vector<std::string>* pieces, size_t piece) : pieces_(pieces), piece_(piece) { skip_empty(); }
  reference operator*() const { return (*pieces_)[piece_][pos_]; }
  PieceIterator& operator++() {
    if (++pos_ == (*pieces_)[piece_].size()) {
      // Swapping with an empty string frees the memory, where clear() would keep the capacity.
      std::string().swap((*pieces_)[piece_]);
      ++piece_;
      pos_ = 0;
      skip_empty();
    }
    return *this;
  }
  PieceIterator operator++(int) {
    PieceIterator before = *this;
    ++*this;
    return before;
  }
  // Equality compares only the position, not which piece list the iterators read.
  bool operator==(const PieceIterator& o) const { return piece_ == o.piece_ && pos_ == o.pos_; }
  bool operator!=(const PieceIterator& o) const { return !(*this == o); }

 private:
  void skip_empty() {
    while (piece_ < pieces_->size() && (*pieces_)[piece_].empty()) ++piece_;
  }
  std::vector<std::string>* pieces_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace

Result<Value, std::string> parse_pieces(std::vector<std::string>& pieces, const Limits& limits) {
  Builder b(limits);
  bool ok = nlohmann::json::sax_parse(PieceIterator(&pieces, 0), PieceIterator(&pieces, pieces.size()), &b,
                                      nlohmann::json::input_format_t::json, true);
  // pieces is cleared on success and on failure, so unread pieces are dropped as well.
  pieces.clear();
  if (!ok) return Err{b.error.empty() ? std::string("invalid JSON") : b.error};
  return std::move(b.root);
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Int: return "integer `" + std::to_string(v.i) + "`";
    case Value::Kind::UInt: return "integer `" + std::to_string(v.u) + "`";
    case Value::Kind::Float: return "floating point `" + float_text(v.f) + "`";
    case Value::Kind::String: return "string " + debug_quote(v.s);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

Result<std::string, std::string> read_string(const Value& v) {
  if (v.kind != Value::Kind::String) return Err{invalid_type(v, "a string")};
  return v.s;
}

Result<bool, std::string> read_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return Err{invalid_type(v, "a boolean")};
  return v.b;
}

Result<int64_t, std::string> read_i64(const Value& v) {
  // UInt values fail as "invalid value" rather than "invalid type", e.g. "invalid value: integer
  // `18446744073709551615`, expected i64"; a float such as 1.0 fails as an invalid type.
  if (v.kind == Value::Kind::Int) return v.i;
  if (v.kind == Value::Kind::UInt) {
    return Err{"invalid value: integer `" + std::to_string(v.u) + "`, expected i64"};
  }
  return Err{invalid_type(v, "i64")};
}

// The first non-string element ends the read, and its message does not give the element's index.
Result<std::vector<std::string>, std::string> read_string_list(const Value& v) {
  if (v.kind != Value::Kind::Array) return Err{invalid_type(v, "a sequence")};
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    if (item.kind != Value::Kind::String) return Err{invalid_type(item, "a string")};
    out.push_back(item.s);
  }
  return out;
}

}  // namespace pelvarix::json
