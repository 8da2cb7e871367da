/*
 * Tests how labels of legacy character sets are looked up and how bytes in them are decoded to
 * UTF-8. charset_for_label maps a label to a canonical name, a converter name and a kind;
 * mail_charset_for_label accepts a few more spellings on top. decode_charset turns bytes into
 * UTF-8, putting U+FFFD for bad input. decode_unlabelled chooses UTF-8 or Windows-1252 for bytes
 * that come without a label. decode_page follows a transport label first, then a meta charset
 * inside the page. Raw bytes are escaped strings, with the s suffix where they hold a NUL.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/util/charsets.h"
#include "core/util/unicode.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

using namespace std::string_literals;

// Every label in the table must resolve; ASCII case and surrounding space, tab and newline are
// ignored, as " GB2312 " and "\tUTF8\n" show. The name and converter can differ: gb2312 names GBK
// but converts with GB18030. The converter is empty for the UTF-8, x-user-defined and replacement
// labels.
TEST(Charsets, LabelsNameTheEncodingsBrowsersUse) {
  struct Case {
    std::string label, name, converter;
  };
  const std::vector<Case> cases = {
      {"utf-8", "UTF-8", ""},
      {"\tUTF8\n", "UTF-8", ""},
      {"unicode-1-1-utf-8", "UTF-8", ""},
      {"x-unicode20utf8", "UTF-8", ""},
      {"gb2312", "GBK", "GB18030"},
      {" GB2312 ", "GBK", "GB18030"},
      {"gbk", "GBK", "GB18030"},
      {"x-gbk", "GBK", "GB18030"},
      {"chinese", "GBK", "GB18030"},
      {"csgb2312", "GBK", "GB18030"},
      {"gb_2312-80", "GBK", "GB18030"},
      {"iso-ir-58", "GBK", "GB18030"},
      {"GB18030", "gb18030", "GB18030"},
      {"shift_jis", "Shift_JIS", "CP932"},
      {"Shift-JIS", "Shift_JIS", "CP932"},
      {"SJIS", "Shift_JIS", "CP932"},
      {"ms_kanji", "Shift_JIS", "CP932"},
      {"ms932", "Shift_JIS", "CP932"},
      {"windows-31j", "Shift_JIS", "CP932"},
      {"x-sjis", "Shift_JIS", "CP932"},
      {"csshiftjis", "Shift_JIS", "CP932"},
      {"euc-kr", "EUC-KR", "CP949"},
      {"ks_c_5601-1987", "EUC-KR", "CP949"},
      {"KSC5601", "EUC-KR", "CP949"},
      {"korean", "EUC-KR", "CP949"},
      {"windows-949", "EUC-KR", "CP949"},
      {"big5", "Big5", "BIG5-HKSCS"},
      {"Big5-HKSCS", "Big5", "BIG5-HKSCS"},
      {"x-x-big5", "Big5", "BIG5-HKSCS"},
      {"cn-big5", "Big5", "BIG5-HKSCS"},
      {"euc-jp", "EUC-JP", "EUC-JP-MS"},
      {"iso-2022-jp", "ISO-2022-JP", "CP932"},
      {"iso-8859-1", "windows-1252", "CP1252"},
      {"ISO_8859-1:1987", "windows-1252", "CP1252"},
      {"us-ascii", "windows-1252", "CP1252"},
      {"ascii", "windows-1252", "CP1252"},
      {"ansi_x3.4-1968", "windows-1252", "CP1252"},
      {"latin1", "windows-1252", "CP1252"},
      {"l1", "windows-1252", "CP1252"},
      {"cp819", "windows-1252", "CP1252"},
      {"iso-8859-9", "windows-1254", "CP1254"},
      {"latin5", "windows-1254", "CP1254"},
      {"iso-8859-11", "windows-874", "CP874"},
      {"tis-620", "windows-874", "CP874"},
      {"iso-8859-2", "ISO-8859-2", "ISO-8859-2"},
      {"iso-8859-6-i", "ISO-8859-6", "ISO-8859-6"},
      {"iso-8859-8", "ISO-8859-8", "ISO-8859-8"},
      {"visual", "ISO-8859-8", "ISO-8859-8"},
      {"iso-8859-8-i", "ISO-8859-8-I", "ISO-8859-8"},
      {"logical", "ISO-8859-8-I", "ISO-8859-8"},
      {"iso-8859-15", "ISO-8859-15", "ISO-8859-15"},
      {"l9", "ISO-8859-15", "ISO-8859-15"},
      {"iso-8859-16", "ISO-8859-16", "ISO-8859-16"},
      {"cp866", "IBM866", "IBM866"},
      {"koi8", "KOI8-R", "KOI8-R"},
      {"koi8-u", "KOI8-U", "KOI8-U"},
      {"koi8-ru", "KOI8-U", "KOI8-U"},
      {"x-mac-roman", "macintosh", "MACINTOSH"},
      {"x-mac-ukrainian", "x-mac-cyrillic", "MAC-CYRILLIC"},
      {"windows-1251", "windows-1251", "CP1251"},
      {"x-cp1250", "windows-1250", "CP1250"},
      {"utf-16", "UTF-16LE", "UTF-16LE"},
      {"unicode", "UTF-16LE", "UTF-16LE"},
      {"ucs-2", "UTF-16LE", "UTF-16LE"},
      {"utf-16be", "UTF-16BE", "UTF-16BE"},
      {"x-user-defined", "x-user-defined", ""},
      {"iso-2022-kr", "replacement", ""},
      {"csiso2022kr", "replacement", ""},
      {"hz-gb-2312", "replacement", ""},
      {"iso-2022-cn", "replacement", ""},
      {"iso-2022-cn-ext", "replacement", ""},
  };
  // ASSERT stops at the first unknown label, so the EXPECTs after it never dereference an empty
  // optional.
  for (const Case& c : cases) {
    const auto charset = charset_for_label(c.label);
    ASSERT_TRUE(charset.has_value()) << c.label;
    EXPECT_EQ(charset->name, c.name) << c.label;
    EXPECT_EQ(charset->converter, c.converter) << c.label;
  }
  // Not labels: other spellings, white space inside or of other kinds, and
  // sets the standard does not read.
  for (const std::string label : {"", " ", "latin-1", "gb 2312", "big5 hkscs", "iso-8859-1\v",
                                  "\xC2\xA0utf-8", "utf-7", "utf-32", "iso-2022-jp-2", "cp932x", "utf-8;",
                                  "eucgb2312_cn", "big5_tw"}) {
    // The refused list includes a trailing vertical tab, a leading no-break space, space inside
    // the label, a trailing semicolon, and the two codec spellings that only the mail lookup
    // accepts.
    EXPECT_FALSE(charset_for_label(label).has_value()) << label;
  }
}

// Mail also knows the codec names that Python's email package wrote as labels.
TEST(Charsets, MailLabelsAlsoNamePythonsCodecs) {
  // A case with a null name expects the lookup to find nothing.
  struct Case {
    std::string label;
    std::optional<std::string> name;
  };
  // The codec spellings are trimmed and case-folded like ordinary labels, and ordinary labels
  // still work. The near spellings eucgb2312 and big5-tw, and the empty label, find nothing.
  const std::vector<Case> cases = {
      {"eucgb2312_cn", "GBK"}, {" EUCGB2312_CN\t", "GBK"}, {"big5_tw", "Big5"},    {"Big5_TW", "Big5"},
      {"gb2312", "GBK"},       {"latin1", "windows-1252"},  {"eucgb2312", std::nullopt}, {"big5-tw", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto charset = mail_charset_for_label(c.label);
    // Compares optionals, so a charset found where none is expected also fails.
    EXPECT_EQ(charset ? std::optional<std::string>(charset->name) : std::nullopt, c.name) << c.label;
  }
  // The same bytes decode to the same text here as with the gb2312 and big5 labels in
  // BytesDecodeAsBrowsersReadThem.
  EXPECT_EQ(decode_charset("\xD6\xEC\xE9\x46\xBB\xF9", *mail_charset_for_label("eucgb2312_cn")), "朱镕基");
  EXPECT_EQ(decode_charset("\x9D\xEE", *mail_charset_for_label("big5_tw")), "㗎");
}

// Covers one case per kind of set. Malformed input becomes U+FFFD: an odd trailing UTF-16LE byte,
// a lone surrogate, a stray UTF-8 byte, and a Shift_JIS lead byte cut off by the end of input. A
// replacement label gives one U+FFFD for non-empty input and nothing for empty input.
// x-user-defined maps 0x80 and 0xFF to U+F780 and U+F7FF.
TEST(Charsets, BytesDecodeAsBrowsersReadThem) {
  struct Case {
    std::string bytes, label, text;
  };
  const std::vector<Case> cases = {
      {"\xD6\xEC\xE9\x46\xBB\xF9", "gb2312", "朱镕基"},
      {"\x80", "gbk", "€"},
      {"\x81\x30\x81\x30", "gb18030", "\u0080"},
      {"\x87\x40", "shift_jis", "①"},
      {"\x82\xA0\x80", "sjis", "あ\u0080"},
      {"\x8C\x63", "euc-kr", "똠"},
      {"\x9D\xEE", "big5", "㗎"},
      {"\xAD\xA1\xA4\xA2", "euc-jp", "①あ"},
      {"\x1B$B$\"\x1B(B", "iso-2022-jp", "あ"},
      {"\x80\x81\x9D\xE4", "iso-8859-1", "€\u0081\u009Dä"},
      {"\xC1\xAE\xBE", "koi8-u", "аўЎ"},
      {"\xC1\xAE", "koi8-r", "а╝"},
      {"\x80\xFF", "x-mac-cyrillic", "А€"},
      {"\x80", "ibm866", "А"},
      {"\x80", "macintosh", "Ä"},
      {"\xB1", "iso-8859-2", "ą"},
      {"\xE0", "iso-8859-8-i", "א"},
      {"\xA1", "windows-874", "ก"},
      {"\xC0", "windows-1251", "А"},
      {"A\x00\xE4\x00"s, "utf-16", "Aä"},
      {"\x00" "A"s, "utf-16be", "A"},
      {"A\x00" "B"s, "utf-16le", "A\uFFFD"},
      {"\x00\xD8" "A\x00"s, "utf-16le", "\uFFFDA"},
      {"a\x80\xFF", "x-user-defined", "a\uF780\uF7FF"},
      {"~{<:~}", "hz-gb-2312", "\uFFFD"},
      {"", "iso-2022-kr", ""},
      {"a\xFF" "b", "utf-8", "a\uFFFDb"},
      {"ab\x82", "shift_jis", "ab\uFFFD"},
      // A byte order mark wins over the label.
      {"\xFE\xFF\x00" "A"s, "latin1", "A"},
      {"\xFF\xFE" "A\x00"s, "utf-16be", "A"},
      {"\xEF\xBB\xBFä", "big5", "ä"},
  };
  // ASSERT keeps *charset from being read when a label fails to resolve.
  for (const Case& c : cases) {
    const auto charset = charset_for_label(c.label);
    ASSERT_TRUE(charset.has_value()) << c.label;
    EXPECT_EQ(decode_charset(c.bytes, *charset), c.text) << c.label;
  }
}

// Formats a byte for failure messages as 0x and two uppercase hex digits, e.g. 0x80 gives "0x80";
// the 8-byte buffer holds that and its NUL.
std::string hex(unsigned b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

// Every single-byte label against tests/fixtures/single_byte.json: bytes
// 0x80-0xFF as Chromium reads them (single_byte.mjs beside it writes it).
TEST(Charsets, SingleByteSetsReadEveryByteAsBrowsersDo) {
  // Parsing with no callback and exceptions off yields a discarded value on bad JSON, so the
  // ASSERT below reports it instead of the parser throwing. "labels" maps each label to an
  // encoding name, and "encodings" maps each name to its 128 code points; more than 150 labels are
  // required.
  const nlohmann::json table =
      nlohmann::json::parse(testing::read_file(testing::shared_fixture("single_byte.json")), nullptr, false);
  ASSERT_TRUE(table.is_object() && table["labels"].is_object() && table["encodings"].is_object());
  ASSERT_GT(table["labels"].size(), 150u);
  std::string bytes;
  // All 128 high bytes, 0x80 to 0xFF in order, decoded once for each label.
  for (unsigned b = 0x80; b <= 0xFF; ++b) bytes.push_back(static_cast<char>(b));
  for (const auto& [label, name] : table["labels"].items()) {
    SCOPED_TRACE(label);
    const auto charset = charset_for_label(label);
    ASSERT_TRUE(charset.has_value());
    EXPECT_EQ(charset->kind, Charset::Kind::SingleByte);
    // Names are compared ignoring ASCII case.
    EXPECT_TRUE(ascii_iequal(charset->name, name.get<std::string>())) << charset->name << " for " << name;
    const nlohmann::json& row = table["encodings"][name.get<std::string>()];
    ASSERT_EQ(row.size(), 128u);
    // All 128 bytes in one run: a letter followed by a combining mark stays two.
    const std::string text = decode_charset(bytes, *charset);
    size_t pos = 0;
    // One code point is read per byte; utf8_next advances `pos`, so a byte that decoded to none or
    // to two code points shifts every later comparison. The final check that `pos` reached the end
    // catches extra output.
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
      char32_t c = 0;
      ASSERT_TRUE(utf8_next(text, pos, c)) << hex(b);
      EXPECT_EQ(static_cast<uint32_t>(c), row[b - 0x80].get<uint32_t>()) << hex(b);
    }
    EXPECT_EQ(pos, text.size());
  }
}

TEST(Charsets, Iso2022JpAsBrowsersReadIt) {
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {
      {"\x1B$B$\"\x1B(B", "あ"},
      {"\x1B$B\x2D\x21\x1B(B", "①"},
      {"\x1B$B\x79\x21", "\u7E8A"},
      // Half-width katakana after ESC ( I.
      {"\x1B(I\x36\x40\x36\x45\x1B(B", "ｶﾀｶﾅ"},
      {"\x1B(I\x21\x5F\x60\x32\x1B(BA", "\uFF61\uFF9F\uFFFDｲA"},
      {"\x1B(I\x20", "\uFFFD"},
      {"\x1B(I\xB1", "\uFFFD"},
      // Shift-out and shift-in are not read.
      {"\x0E" "1\x0F", "\uFFFD" "1\uFFFD"},
      {"\x1B(J\x0E", "\uFFFD"},
      {"\x1B(J\x5C\x7E]", "¥‾]"},
      {"a\x80", "a\uFFFD"},
      // An escape straight after another switches, with an error.
      {"\x1B$B$\"\x1B(I\x1B(B", "あ\uFFFD"},
      {"\x1B(B\x1B(BP", "\uFFFDP"},
      {"P\x1B(BP", "PP"},
      {"\x1B(I\x1B$@PP", "\uFFFD佩"},
      {"\x1B$B\x1B(I1\x1B(B", "\uFFFDｱ"},
      // An escape that names nothing: its bytes are read again.
      {"\x1B(I\x1B$P", "\uFFFD､ﾐ"},
      {"\x1B$A", "\uFFFD$A"},
      {"\x1B(", "\uFFFD("},
      {"\x1B", "\uFFFD"},
      // Cut or broken two-byte characters, and cells with no character.
      {"\x1B$B$", "\uFFFD"},
      {"\x1B$B$\x1B(BA", "\uFFFDA"},
      {"\x1B$B$\n$\"", "\uFFFDあ"},
      {"\x1B$B\x74\x27", "\uFFFD"},
      {"\x1B$B\x75\x21", "\uFFFD"},
  };
  const auto charset = charset_for_label("iso-2022-jp");
  ASSERT_TRUE(charset.has_value());
  // The failure message shows the raw input bytes.
  for (const Case& c : cases) EXPECT_EQ(decode_charset(c.bytes, *charset), c.text) << c.bytes;
}

// If the whole input is valid UTF-8 it is read as UTF-8; otherwise all of it is read as
// Windows-1252, so one stray byte also changes the earlier "ü" and "ß" into pairs. A UTF-8 byte
// order mark forces UTF-8 and is dropped, so a bad byte after it becomes U+FFFD. A UTF-16LE mark
// is also followed, and empty input stays empty.
TEST(Charsets, UnlabelledBytesAreUtf8OrElseWindows1252) {
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {
      {"Grüße", "Grüße"},
      {"Gr\xFC\xDF" "e \x80", "Grüße €"},
      // One stray byte makes the whole text Windows-1252.
      {"Grüße \xE4", "GrÃ¼ÃŸe ä"},
      {"\xEF\xBB\xBFGrüße", "Grüße"},
      {"\xEF\xBB\xBF\xE4", "\uFFFD"},
      {"\xFF\xFE" "A\x00"s, "A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_unlabelled(c.bytes), c.text) << c.bytes;
}

// A page in a legacy set, with its meta charset before or after the first
// 1,024 bytes (browsers switch on a later one), and the word it holds.
struct PageCase {
  // The label, the word's bytes in that set, and the word in UTF-8.
  std::string label, word_bytes, word;
};

// Built once on first call and shared by every test that uses it.
const std::vector<PageCase>& legacy_pages() {
  static const std::vector<PageCase> pages = {
      {"shift_jis", "\x93\xFA\x96\x7B\x8C\xEA", "日本語"},
      {"gbk", "\xD6\xD0\xCE\xC4", "中文"},
      {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {"euc-kr", "\xC7\xD1\xB1\xB9\xBE\xEE", "한국어"},
  };
  return pages;
}

// `before_meta` x characters in the title push the meta tag past that many bytes; 0, 1100 and
// 40000 put it at the start, just past 1,024 bytes, and far beyond.
std::string page(const std::string& label, const std::string& word, size_t before_meta) {
  return "<html><head><title>" + std::string(before_meta, 'x') + "</title><meta charset=\"" + label +
         "\"></head><body><p>" + word + "</p></body></html>";
}

// With no transport label, the meta is followed wherever it sits, and the page comes back with
// only the word recoded, since the markup is ASCII. A known transport label wins and gives plain
// Windows-1252 decoding; an unknown one is ignored. In the single cases, a meta inside a comment
// or beyond 64 KiB leaves the bytes read as Windows-1252. A charset in http-equiv content is
// followed, a meta naming utf-16 still reads as UTF-8, and one naming x-user-defined reads 0x80 as
// €.
TEST(Charsets, PagesAreReadInTheSetTheirMetaNames) {
  for (const PageCase& c : legacy_pages()) {
    for (const size_t before : {size_t{0}, size_t{1100}, size_t{40000}}) {
      SCOPED_TRACE(c.label + " after " + std::to_string(before));
      EXPECT_EQ(decode_page(page(c.label, c.word_bytes, before), ""), page(c.label, c.word, before));
      // The transport's label wins over the page's own.
      const std::string latin = decode_page(page(c.label, c.word_bytes, before), "windows-1252");
      EXPECT_EQ(latin, decode_charset(page(c.label, c.word_bytes, before), *charset_for_label("windows-1252")));
      // A label nobody knows is none.
      EXPECT_EQ(decode_page(page(c.label, c.word_bytes, before), "no-such-set"), page(c.label, c.word, before));
    }
  }
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {
      // In a comment it names nothing.
      {"<!-- <meta charset=\"gbk\"> -->\xD6\xD0", "<!-- <meta charset=\"gbk\"> -->ÖÐ"},
      {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">\xF0", 
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">П"},
      // Beyond 64 KiB it is not looked for.
      {std::string(70000, ' ') + "<meta charset=\"gbk\">\xD6\xD0", std::string(70000, ' ') + "<meta charset=\"gbk\">ÖÐ"},
      {"<meta charset=\"utf-16\">Grüße", "<meta charset=\"utf-16\">Grüße"},
      {"<meta charset=\"x-user-defined\">\x80", "<meta charset=\"x-user-defined\">€"},
  };
  // Only the first 80 bytes go into the message, which keeps the 70,000-space case readable.
  for (const Case& c : cases) EXPECT_EQ(decode_page(c.bytes, ""), c.text) << c.bytes.substr(0, 80);
}

}  // namespace
}  // namespace pelvarix
