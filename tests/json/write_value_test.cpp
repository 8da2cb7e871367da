// The writer of a parsed value and the object writer's numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/json/value.h"
#include "core/json/write.h"

namespace pelvarix::json {
namespace {

// Parses and then writes back into a fresh string. A parse failure is recorded by the EXPECT and
// yields an empty string, so the comparison fails as well.
std::string rewritten(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.ok()) << text;
  std::string out;
  if (v.ok()) write_value(out, *v);
  return out;
}

TEST(JsonWriteValue, WritesCompactlyWithKeysInOrderAndNumbersAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-17", "-17"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"2.50", "2.50"},
      {"-0.0", "-0.0"},
      {"1E+5", "1E+5"},
      {"\"\"", "\"\""},
      {R"("a\u00e4\"\\\/\n\t\u0001")", "\"a\xC3\xA4\\\"\\\\/\\n\\t\\u0001\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ 1 , [ 2 , { } ] , \"x\" ]", "[1,[2,{}],\"x\"]"},
      {R"({ "z" : 1 , "a" : { "b" : [ null ] } })", R"({"z":1,"a":{"b":[null]}})"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {R"({"k\u00fc":"v"})", "{\"k\xC3\xBC\":\"v\"}"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(rewritten(text), want) << text;
}

TEST(JsonWriteValue, AppendsToWhatIsThere) {
  Value v;
  v.kind = Value::Kind::String;
  v.s = "x";
  // write_value appends after the "[" already in out; it does not clear the string.
  std::string out = "[";
  write_value(out, v);
  EXPECT_EQ(out, "[\"x\"");
  // A value built by hand: its string is checked as every written string.
  v.s = "\xFF";
  out.clear();
  // A hand-built string holding an invalid byte is written with that byte replaced, as the
  // expected bytes show.
  write_value(out, v);
  EXPECT_EQ(out, "\"\xEF\xBF\xBD\"");
}

TEST(JsonObjectWriter, SignedAndUnsignedNumbers) {
  std::string out;
  {
    // The expected text ends with "}", and it is compared only after the block has closed and w
    // has been destroyed. Each field call returns the writer, so the calls chain.
    ObjectWriter w(out);
    w.field("min", std::numeric_limits<int64_t>::min())
        .field("max", std::numeric_limits<uint64_t>::max())
        .field("zero", uint64_t{0});
  }
  EXPECT_EQ(out, R"({"min":-9223372036854775808,"max":18446744073709551615,"zero":0})");
}

// A writer continues a written object: its fields first, then the new ones.
TEST(JsonObjectWriter, ContinuesAWrittenObject) {
  struct Case {
    const char* written;
    const char* want;
  } cases[] = {
      {R"({"id":"a","deleted":false})", R"({"id":"a","deleted":false,"rev":7})"},
      {R"({"t":"}"})", R"({"t":"}","rev":7})"},
      {"{}", R"({"rev":7})"},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    // A temporary writer built on existing object text, destroyed at the end of the statement. The
    // expected results put the new field before the final brace, not after the "}" inside the
    // string value of {"t":"}"}.
    ObjectWriter(out, c.written).field("rev", int64_t{7});
    EXPECT_EQ(out, std::string("[") + c.want) << c.written;
  }
}

}  // namespace
}  // namespace pelvarix::json
