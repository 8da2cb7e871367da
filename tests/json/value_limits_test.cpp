// The nesting and size limits of the JSON reader.
#include <gtest/gtest.h>

#include <string>

#include "core/json/value.h"

namespace pelvarix::json {
namespace {

const std::string kTooDeep = "JSON ist zu tief verschachtelt (mehr als 128 Ebenen)";

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(size_t depth) {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += "{\"a\":";
  out += "1";
  out += std::string(depth, '}');
  return out;
}

TEST(JsonLimits, DeepNestingIsRefusedWithoutBuildingIt) {
  // A million levels used to overflow the stack when the value was destroyed.
  for (const std::string& text :
       {std::string(1'000'000, '['), nested_arrays(1'000'000), nested_objects(200'000), nested_arrays(129)}) {
    auto parsed = parse(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), kTooDeep);
    auto checked = check_limits(text);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), kTooDeep);
  }
  ASSERT_TRUE(parse(nested_arrays(128)).ok());
  EXPECT_TRUE(check_limits(nested_arrays(128)).ok());
  EXPECT_TRUE(parse(nested_objects(127)).ok());
}

TEST(JsonLimits, ScanTable) {
  struct Case {
    std::string text;
    size_t max_depth, max_values;
    bool ok;
  } cases[] = {
      {"[[[]]]", 3, 100, true},
      {"[[[[]]]]", 3, 100, false},
      {"[[],[],[]]", 2, 100, true},  // depth goes down again
      {R"("[[[[[[")", 1, 100, true},  // brackets inside a string
      {R"(["\"[[[[", 1])", 1, 100, true},  // an escaped quote does not end the string
      {R"(["\\", [[[1]]]])", 3, 100, false},  // an escaped backslash does
      {R"(["\\\"[[[["])", 1, 100, true},
      {"[1,2,3]", 8, 4, true},  // the array and its three numbers
      {"[1,2,3,4]", 8, 4, false},
      {R"({"a":1,"b":[2,3]})", 8, 5, true},
      {R"({"a":1,"b":[2,3,4]})", 8, 5, false},
      {R"(["a,b,c,d,e"])", 8, 2, true},  // commas inside a string
      {"", 8, 1, true},
      {"\"open", 1, 1, true},  // faults are parse()'s to report
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_limits(c.text, Limits{c.max_depth, c.max_values}).ok(), c.ok) << c.text;
  }
}

TEST(JsonLimits, ParseStopsAtTheValueLimit) {
  auto parsed = parse("[0,0,0,0,0,0]", Limits{kMaxDepth, 5});
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), "JSON enthält zu viele Werte (mehr als 5)");
  auto checked = check_limits("[0,0,0,0,0,0]", Limits{kMaxDepth, 5});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), parsed.error());
  auto fits = parse("[0,0,0,0]", Limits{kMaxDepth, 5});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits.value().items.size(), 4u);
}

TEST(JsonLimits, OtherFaultsKeepTheParsersMessage) {
  auto parsed = parse("[1,");
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().find("parse error"), std::string::npos) << parsed.error();
}

}  // namespace
}  // namespace pelvarix::json
