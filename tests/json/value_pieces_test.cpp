// The JSON reader over a text handed over in pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/value.h"

namespace pelvarix::json {
namespace {

// Compares two parsed values field by field, and then recursively through items and members in
// order. Every scalar field is compared whatever the kind, so member order and duplicate keys have
// to match as well.
bool same(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.b != b.b || a.i != b.i || a.u != b.u || a.s != b.s) return false;
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!same(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second)) return false;
  }
  return true;
}

// For each text, the parse of the whole text is the reference: parse_pieces has to give the same
// success, and then the same value, or else the exact same error message.
TEST(JsonPieces, AnySplitReadsLikeTheWholeText) {
  const std::string texts[] = {
      R"({"id":"n1","content":"<p>ä \"x\" \u00e4</p>","n":[1,-2,3.5,18446744073709551615],"t":true,"z":null})",
      R"(  [ {} , [] , "" ]  )",
      R"("only a string")",
      "17",
      R"({"a":1,"a":2})",
      R"({"a":tru})",
      R"({"a":"open)",
      "[1,2] x",
      "",
      "\"\xff\"",
  };
  for (const auto& text : texts) {
    auto whole = parse(text);
    // cut runs up to text.size() inclusive, so the cases with the whole text in one piece are
    // covered too; for "17" the cuts give {"","17"}, {"1","7"} and {"17",""}.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      // Two pieces around the cut, with empty pieces in between.
      std::vector<std::string> pieces = {"", text.substr(0, cut), "", text.substr(cut), ""};
      auto split = parse_pieces(pieces);
      // parse_pieces takes the vector by reference, and the test expects it to be left empty
      // afterwards.
      EXPECT_TRUE(pieces.empty()) << text;
      ASSERT_EQ(split.ok(), whole.ok()) << text << " cut at " << cut;
      if (whole.ok()) {
        EXPECT_TRUE(same(*split, *whole)) << text << " cut at " << cut;
      } else {
        EXPECT_EQ(split.error(), whole.error()) << text << " cut at " << cut;
      }
    }
    // One piece per byte.
    std::vector<std::string> bytes;
    for (char c : text) bytes.emplace_back(1, c);
    auto split = parse_pieces(bytes);
    // In the byte-per-piece run only success and value are compared, not the error message.
    ASSERT_EQ(split.ok(), whole.ok()) << text;
    if (whole.ok()) {
      EXPECT_TRUE(same(*split, *whole)) << text;
    }
  }
}

}  // namespace
}  // namespace pelvarix::json
