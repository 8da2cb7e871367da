// ENEX format helpers: the date form and strict Base64.
#include <gtest/gtest.h>

#include "core/enex/format.h"

namespace pelvarix::testing {
namespace {

using enex::base64_decode;
using enex::base64_encode;
using enex::format_enex_date;
using enex::parse_enex_date;

// Each text must be exactly the compact form, digits, then T, then six digits, then Z, with real
// calendar values; only white space around it is allowed, and that includes the no-break space and
// the ideographic space. Anything else gives nullopt.
TEST(EnexDate, ParsesOnlyTheExactForm) {
  struct Case {
    const char* text;
    // The expected milliseconds since the epoch, or nullopt where parsing must fail.
    std::optional<int64_t> ms;
  };
  const Case cases[] = {
      {"20260131T084500Z", 1769849100000},
      {"19700101T000000Z", 0},
      {"  20260131T084500Z\n", 1769849100000},
      {"\u00A020260131T084500Z\u3000", 1769849100000},
      {"19691231T235959Z", -1000},
      {"20240229T120000Z", 1709208000000},
      {"20230229T120000Z", std::nullopt},  // no 29 February in 2023
      {"20260431T000000Z", std::nullopt},
      {"20261301T000000Z", std::nullopt},
      {"20260100T000000Z", std::nullopt},
      {"20260101T240000Z", std::nullopt},
      {"20260101T236000Z", std::nullopt},
      {"20260101T235960Z", std::nullopt},
      {"2026-01-31T08:45:00Z", std::nullopt},
      {"20260131T084500", std::nullopt},
      {"20260131 084500Z", std::nullopt},
      {"2026013lT084500Z", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the case text makes a failing row show which input it was.
  for (const auto& c : cases) EXPECT_EQ(parse_enex_date(c.text), c.ms) << c.text;
}

// Milliseconds are floored to the whole second, not cut toward zero: 1500 gives second 1, and -1
// gives the last second before the epoch.
TEST(EnexDate, WritesSecondsRoundedDown) {
  EXPECT_EQ(format_enex_date(1769849100000), "20260131T084500Z");
  EXPECT_EQ(format_enex_date(1500), "19700101T000001Z");
  EXPECT_EQ(format_enex_date(-1), "19691231T235959Z");
  // A value too large for the form is written as the epoch.
  EXPECT_EQ(format_enex_date(INT64_MAX), "19700101T000000Z");
  // These values are whole seconds, so flooring loses nothing and parsing the written form must
  // return each value unchanged.
  for (int64_t ms : {int64_t{0}, int64_t{951782400000}, int64_t{-2208988800000}, int64_t{253402300799000}}) {
    EXPECT_EQ(parse_enex_date(format_enex_date(ms)), ms) << ms;
  }
}

// Each group of up to three bytes gives four characters, and a short last group is padded with one
// or two "=".
TEST(EnexBase64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("a"), "YQ==");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("abc"), "YWJj");
  EXPECT_EQ(base64_encode(std::string("\xFF\xFE\x00", 3)), "//4A");
}

// White space may sit anywhere between characters. Length, padding and leftover bits are checked
// strictly.
TEST(EnexBase64, DecodesStrictly) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {" Y W\nJj\r\n\t", std::string("abc")},
      {"YW\u00A0Jj", std::string("abc")},     // no-break space is white space
      {"YW\u2028Jj", std::string("abc")},
      {"YWJ", std::nullopt},                  // not a whole group
      {"YQ=", std::nullopt},
      {"YQ", std::nullopt},
      {"YR==", std::nullopt},                 // bits left over
      {"YWJ=", std::nullopt},
      {"YQ==YQ==", std::nullopt},             // padding only at the end
      {"Y===", std::nullopt},
      {"=YWJ", std::nullopt},
      {"YQ=a", std::nullopt},
      {"YW-j", std::nullopt},
      {"YW\u00E4j", std::nullopt},
      {"&#10;", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

// The text is split at every byte offset, including inside the two bytes of the no-break space, so
// the decoder must carry partial characters and partial groups from one feed to the next.
TEST(EnexBase64, PiecesDecodeLikeTheWhole) {
  const std::string text = "SGFs\u00A0bG8g\nV2Vs dA==";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    enex::Base64Decoder d;
    std::string out;
    d.feed(std::string_view(text).substr(0, cut), out);
    d.feed(std::string_view(text).substr(cut), out);
    // finish is expected to report true here, since the whole text ends on a complete, padded
    // group.
    EXPECT_TRUE(d.finish()) << cut;
    EXPECT_EQ(out, "Hallo Welt") << cut;
  }
}

}  // namespace
}  // namespace pelvarix::testing
