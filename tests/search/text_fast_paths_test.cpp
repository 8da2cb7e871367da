// The snippet, the JSON string writer and the tag list reader take shortcuts
// for plain ASCII; their results must equal the straightforward forms kept
// here, for random texts from an alphabet of awkward pieces.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/json/lists.h"
#include "core/json/write.h"
#include "core/search/query.h"
#include "core/store/summary.h"
#include "core/store/notes.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace {

// Character by character, as first written.
std::string plain_snippet(std::string_view text) {
  // The reference keeps at most 160 code points. Each run of Unicode space collapses to one space,
  // and spaces at either end are dropped.
  constexpr size_t kMaxChars = 160;
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  std::string joined;
  bool gap = false;
  size_t chars = 0;
  size_t cut = std::string::npos;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    char32_t c = 0;
    utf8_next(text, i, c);
    // A space sets the gap only after some text, so leading spaces vanish. Trailing spaces never
    // show, because the single space is written only just before the next non-space.
    if (is_unicode_space(c)) {
      gap = !joined.empty();
      continue;
    }
    // The joining space counts as a character, so if it would be the 161st, the cut falls before
    // it. For example, 160 'a' followed by " b" ends at the 160 'a'.
    if (gap) {
      if (++chars == kMaxChars + 1) {
        cut = joined.size();
        break;
      }
      joined.push_back(' ');
      gap = false;
    }
    if (++chars == kMaxChars + 1) {
      cut = joined.size();
      break;
    }
    joined.append(text.substr(start, i - start));
  }
  // Only a cut text gets the ellipsis. Trailing spaces are trimmed first: with 159 'a' and " b",
  // the space is character 160 and 'b' would be 161, so the space is dropped before the ellipsis.
  if (cut == std::string::npos) return joined;
  joined.resize(cut);
  while (!joined.empty() && joined.back() == ' ') joined.pop_back();
  return joined + "\u2026";
}

std::string plain_json_string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string valid;
  if (!is_valid_utf8(s)) {
    valid = utf8_lossy(s);
    s = valid;
  }
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

// A flat JSON array of strings, else nothing.
std::vector<std::string> plain_tag_ids(const std::string& text) {
  // A parse error, including text after the array, throws and becomes an empty list, as do a
  // non-array and any non-string item.
  try {
    const auto v = nlohmann::json::parse(text);
    std::vector<std::string> out;
    if (!v.is_array()) return {};
    for (const auto& item : v) {
      if (!item.is_string()) return {};
      out.push_back(item.get<std::string>());
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

// Draws between 0 and max_pieces pieces, with repetition. The fixed seeds in the tests make every
// run see the same texts.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& pieces, size_t max_pieces) {
  std::uniform_int_distribution<size_t> count(0, max_pieces), pick(0, pieces.size() - 1);
  std::string s;
  for (size_t n = count(rng); n > 0; --n) s += pieces[pick(rng)];
  return s;
}

// The alphabet mixes plain words with several kinds of space, control bytes, quote and backslash,
// multi-byte characters and invalid UTF-8 fragments, so joins can fall on every awkward boundary.
const std::vector<std::string> kPieces = {
    "a", "Wort", "xyz", " ", "  ", "\n", "\t", "\r\n", "\v", "\f", "\u00A0", "\u3000", "\u2009", "\u200B",
    "ä", "€", "\U0001F600", "\"", "\\", "\x01", "\x1F", "\x7F", "\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80",
    "Besprechung", "0123456789", "…",
};

TEST(TextFastPaths, SnippetsEqualTheCharacterByCharacterForm) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    // Every third text may reach 200 pieces, long enough to pass the 160-character cut. The others
    // stay short and test the whole-text path.
    const std::string text = random_text(rng, kPieces, i % 3 == 0 ? 200 : 40);
    ASSERT_EQ(make_snippet(text), plain_snippet(text)) << text;
  }
  // Lengths just around the limit put each tail's first byte just before, on or just after the
  // cut, including a space or a broken byte right at it.
  for (size_t n : {158u, 159u, 160u, 161u, 162u}) {
    // Invalid bytes just before, at and after the cut.
    for (const std::string& tail : {std::string(" b"), std::string("ä"), std::string("  "), std::string("bc d"),
                                    std::string("\xFF"), std::string(" \xC3"), std::string("bc\xE2\x82")}) {
      const std::string text = std::string(n, 'a') + tail;
      EXPECT_EQ(make_snippet(text), plain_snippet(text)) << n << tail;
    }
  }
}

TEST(TextFastPaths, JsonStringsEqualTheByteByByteForm) {
  std::mt19937 rng(777);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random_text(rng, kPieces, 30);
    std::string out = "x";
    json::write_string(out, text);
    ASSERT_EQ(out, "x" + plain_json_string(text)) << text;
  }
}

TEST(TextFastPaths, TagListsEqualAJsonParse) {
  const std::vector<std::string> pieces = {"[", "]", ",", "\"", "a", "id-1", "\\\"", "\\u00e4", " ", "ä", "\xFF",
                                           "\x01", "1", "null", "{}", "\\"};
  std::mt19937 rng(4242);
  for (int i = 0; i < 5000; ++i) {
    // Half the texts are wrapped in brackets, so more of them get past the outer shape and reach
    // the item checks.
    const std::string text = i % 2 ? "[" + random_text(rng, pieces, 12) + "]" : random_text(rng, pieces, 12);
    ASSERT_EQ(parse_tag_ids(text), plain_tag_ids(text)) << text;
  }
  // Fixed cases the random ones may miss: empty strings, a missing comma, and a leading or
  // trailing comma.
  for (const std::string text : {"[\"\"]", "[\"\",\"\"]", "[\"a\",\"b\"]", "[\"a\"\"b\"]", "[\"a\",]", "[,\"a\"]"}) {
    EXPECT_EQ(parse_tag_ids(text), plain_tag_ids(text)) << text;
  }
}

// Every field takes its longest form that needs no escape: 36-character ids, a 300-character
// title, a full snippet with its ellipsis, and 20-character negative numbers. The hint must still
// be an upper bound on the written length.
TEST(TextFastPaths, SizeHintCoversASummaryWithoutEscapes) {
  NoteSummary s;
  s.id = std::string(36, 'i');
  s.notebook_id = std::string(36, 'n');
  s.title = std::string(300, 't');
  s.snippet = std::string(160, 's') + "\u2026";
  s.tag_ids = {std::string(36, 'a'), std::string(36, 'b'), std::string(36, 'c')};
  s.reminder_at = -9223372036854775807LL;
  s.trashed_at = -9223372036854775807LL;
  s.created_at = -9223372036854775807LL;
  s.updated_at = -9223372036854775807LL;
  s.thumbnail = std::string(36, 'h');
  s.todo_open = -9223372036854775807LL;
  s.todo_done = -9223372036854775807LL;
  std::string out;
  json::serialize(out, s);
  EXPECT_LE(out.size(), json::json_size_hint(s));
}

}  // namespace
}  // namespace pelvarix
