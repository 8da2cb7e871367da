/*
 * Table-driven tests for the escape, Unicode, id, clock, error-text and number-format helpers.
 * Each test runs rows of input and expected output through one function and streams the input on
 * failure, so the failing row names itself. The clock tests install ScopedClockOverride and rely
 * on it being undone at the end of its scope.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "core/store/error.h"
#include "core/util/clock.h"
#include "core/util/escapes.h"
#include "core/util/ids.h"
#include "core/util/number_text.h"
#include "core/util/os_error.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace {

// hex_value gives a digit's value in either letter case and -1 for anything else. percent_decode
// refuses with nullopt any '%' not followed by two hex digits. percent_decode_lenient instead
// keeps such a '%' and what follows as literal text and still decodes the valid escapes around it,
// so "%%41" becomes "%A".
TEST(Escapes, HexDigitsAndPercentDecoding) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  EXPECT_EQ(hex_value('g'), -1);
  EXPECT_EQ(hex_value('%'), -1);
  // Each row gives the strict result, where nullopt means refusal, and the lenient result.
  struct Case {
    std::string in;
    std::optional<std::string> out;
    std::string lenient;  // a broken "%" kept
  } cases[] = {
      {"", std::string(), ""},
      {"abc", std::string("abc"), "abc"},
      {"a%20b", std::string("a b"), "a b"},
      {"%2F%2f", std::string("//"), "//"},
      {"a+b", std::string("a+b"), "a+b"},  // "+" stays "+"
      {"%C3%A4", std::string("\xC3\xA4"), "\xC3\xA4"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},  // callers refuse what they must
      {"%FF", std::string("\xFF"), "\xFF"},
      {"%", std::nullopt, "%"},
      {"%4", std::nullopt, "%4"},
      {"a%4", std::nullopt, "a%4"},
      {"%4g", std::nullopt, "%4g"},
      {"%zz1", std::nullopt, "%zz1"},
      {"%%41", std::nullopt, "%A"},
      {"100%", std::nullopt, "100%"},
      {"%2541", std::string("%41"), "%41"},  // decoded once
      {"%41%", std::nullopt, "A%"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(percent_decode(tc.in), tc.out) << tc.in;
    EXPECT_EQ(percent_decode_lenient(tc.in), tc.lenient) << tc.in;
  }
}

// numeric_reference reads an "&#...;" reference under two rule sets. Markdown accepts an
// upper-case X, caps the digits at seven decimal or six hex, and maps zero, surrogates and values
// past U+10FFFF to U+FFFD. XML accepts any run of leading zeros but refuses those invalid codes
// and control characters outright.
TEST(Escapes, NumericReferencesUnderMarkdownAndXmlRules) {
  constexpr std::optional<char32_t> kNone;
  struct Case {
    const char* name;
    std::string_view in;
    std::optional<char32_t> markdown, xml;  // the code, none when no reference
  };
  // Forty nines overflow any integer, so both rule sets must refuse rather than wrap. Forty zeros
  // before 5D0 exceed the Markdown digit cap, yet under XML they still name U+05D0.
  const std::string huge = "&#" + std::string(40, '9') + ";";
  const std::string zeros = "&#x" + std::string(40, '0') + "5D0;";
  const Case cases[] = {
      {"decimal", "&#228;", U'\u00E4', U'\u00E4'},
      {"hex", "&#xe4;", U'\u00E4', U'\u00E4'},
      {"hex in upper case", "&#xE4;", U'\u00E4', U'\u00E4'},
      {"upper X", "&#XE4;", U'\u00E4', kNone},
      {"Hebrew", "&#1488;", U'\u05D0', U'\u05D0'},
      {"Persian", "&#x6CC;", U'\u06CC', U'\u06CC'},
      {"Hindi", "&#x939;", U'\u0939', U'\u0939'},
      {"East Asian", "&#x6F22;", U'\u6F22', U'\u6F22'},
      {"outside the BMP", "&#x1F600;", U'\U0001F600', U'\U0001F600'},
      {"last code point", "&#1114111;", U'\U0010FFFF', U'\U0010FFFF'},
      {"leading zeros", "&#0065;", U'A', U'A'},
      {"7 decimal digits", "&#0000065;", U'A', U'A'},
      {"8 decimal digits", "&#00000065;", kNone, U'A'},
      {"6 hex digits", "&#x000041;", U'A', U'A'},
      {"7 hex digits", "&#x0000041;", kNone, U'A'},
      {"huge run of zeros", zeros, kNone, U'\u05D0'},
      {"huge run of nines", huge, kNone, kNone},
      {"past U+10FFFF", "&#x110000;", U'\uFFFD', kNone},
      {"past U+10FFFF in decimal", "&#1114112;", U'\uFFFD', kNone},
      {"first surrogate", "&#xD800;", U'\uFFFD', kNone},
      {"last surrogate", "&#57343;", U'\uFFFD', kNone},
      {"NUL", "&#0;", U'\uFFFD', kNone},
      {"NUL in hex", "&#x0;", U'\uFFFD', kNone},
      {"C0 control", "&#1;", U'\u0001', kNone},
      {"tab", "&#9;", U'\t', U'\t'},
      {"not a character", "&#xFFFE;", U'\uFFFE', kNone},
      {"missing semicolon", "&#65 ", kNone, kNone},
      {"missing semicolon at the end", "&#x41", kNone, kNone},
      {"no digits", "&#;", kNone, kNone},
      {"no hex digits", "&#x;", kNone, kNone},
      {"hex digit in decimal", "&#6a;", kNone, kNone},
      {"blank before the digits", "&# 65;", kNone, kNone},
      {"named", "&amp;", kNone, kNone},
      {"no hash", "&65;", kNone, kNone},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const auto rules : {ReferenceRules::Markdown, ReferenceRules::Xml}) {
      const auto want = rules == ReferenceRules::Markdown ? tc.markdown : tc.xml;
      // Each input is followed by "x;", so the length check below proves the reader stops at the
      // first ';' and does not run on to the second.
      const auto got = numeric_reference(std::string(tc.in) + "x;", rules);
      // ASSERT ends this case on a mismatch, because the lines below dereference the optional
      // values.
      ASSERT_EQ(got.has_value(), want.has_value()) << (rules == ReferenceRules::Markdown ? "Markdown" : "XML");
      if (!got) continue;
      EXPECT_EQ(static_cast<uint32_t>(got->code), static_cast<uint32_t>(*want));
      EXPECT_EQ(got->length, tc.in.size()) << "through the first ';', no further";
    }
  }

  // The digits alone, as CSS escapes read them (up to six).
  struct Digits {
    std::string_view in;
    int base;
    size_t max;
    uint32_t value;
    size_t length;
  };
  // read_code_point_digits stops after max digits or at the first non-digit and reports how many
  // digits it read. "00000041" with max 6 reads only the six zeros, giving value 0. Twelve F's
  // with max 99 report 0x110000, so an oversized run lands just past the last code point instead
  // of overflowing.
  const Digits digits[] = {
      {"0041 ", 16, 6, 0x41, 4},        {"00000041", 16, 6, 0, 6},   {"10FFFF", 16, 6, 0x10FFFF, 6},
      {"110000", 16, 6, 0x110000, 6},   {"FFFFFFFFFFFF", 16, 99, 0x110000, 12},
      {"12ab", 10, 99, 12, 2},          {"g", 16, 6, 0, 0},          {"", 10, 7, 0, 0},
  };
  for (const auto& d : digits) {
    const CodePointDigits got = read_code_point_digits(d.in, d.base, d.max);
    EXPECT_EQ(static_cast<uint32_t>(got.value), d.value) << d.in;
    EXPECT_EQ(got.length, d.length) << d.in;
  }
  // code_point_or_replacement keeps every scalar value and turns zero, the surrogates D800..DFFF
  // and anything above 10FFFF into U+FFFD; the pairs probe both sides of each boundary.
  for (const auto& [in, out] : std::initializer_list<std::pair<char32_t, char32_t>>{
           {0, 0xFFFD}, {0x41, 0x41}, {0xD7FF, 0xD7FF}, {0xD800, 0xFFFD}, {0xDFFF, 0xFFFD}, {0xE000, 0xE000},
           {0x10FFFF, 0x10FFFF}, {0x110000, 0xFFFD}}) {
    EXPECT_EQ(static_cast<uint32_t>(code_point_or_replacement(in)), static_cast<uint32_t>(out))
        << static_cast<uint32_t>(in);
  }
}

// write_all returns 0 once every byte is written, or the errno of the write that failed.
TEST(Escapes, WriteAllWritesEveryByteOrAnswersTheError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 100000 bytes is more than a pipe buffer commonly holds, so the bytes only get through in
  // pieces while the reader thread drains them; without the thread the write would never finish.
  const std::string text(100000, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(write_all(fds[1], text), 0);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, text);
  EXPECT_EQ(write_all(-1, "x"), EBADF);
  // Empty input returns 0 even for an invalid descriptor.
  EXPECT_EQ(write_all(-1, ""), 0) << "nothing to write";
}

// trim_ws strips characters with the Unicode White_Space property from both ends only. It works on
// UTF-8 without rejecting malformed bytes: an invalid byte or a cut-off sequence counts as
// non-space and is kept.
TEST(Trim, UnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" \t\n\r\v\fabc \t", "abc"},
      {"\u00A0Notiz\u3000", "Notiz"},
      {"\u2003\u2028x y\u2029\u205F\u202F\u1680\u0085", "x y"},
      {"a\u00A0b", "a\u00A0b"},                // inner space stays
      {"\u200Bx\u200B", "\u200Bx\u200B"},      // zero width space is not White_Space
      {"\uFEFFx", "\uFEFFx"},                  // neither is the byte order mark
      {" \xFF ", "\xFF"},                      // invalid bytes are kept
      {"\xC2 x", "\xC2 x"},                    // a truncated sequence is not space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ws(c.in), c.out) << c.in;
}

// utf8_lossy replaces each maximal subpart of an ill-formed sequence with one U+FFFD. A truncated
// but otherwise valid prefix such as F0 9F 98 costs one replacement. Bytes that could never start
// or continue a valid sequence, like the overlong C0 or an E0 followed by 80, are replaced one by
// one.
TEST(Utf8Lossy, OneReplacementPerMaximalSubpart) {
  const std::string R = "\uFFFD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"hello", "hello"},
      {"\u00e4\u20ac\U0001F600", "\u00e4\u20ac\U0001F600"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                           // overlong lead byte
      {"\xE0\x80\xAF", R + R + R},                   // E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},                   // surrogate
      {"\xF0\x9F\x98", R},                           // truncated 4-byte sequence
      {"\xF0\x9F\x98x", R + "x"},
      {"\xF4\x90\x80\x80", R + R + R + R},           // above U+10FFFF
      {"\xE2\x82", R},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},  // the standard's example
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // is_valid_utf8 must agree with the repair: a text is valid exactly when nothing was replaced.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(FoldKey, CaseAndCompatibilityFormsFoldTogether) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "abc"},
      {"ABC", "abc"},
      {"Müller", "müller"},
      {"MU\u0308LLER", "müller"},  // decomposed
      {"Straße", "strasse"},
      {"ＡＢＣ", "abc"},  // full width
      {"ﬁ", "fi"},        // ligature
      {"İstanbul", "istanbul"},
      {"ıi", "ii"},
      {"Ω", "ω"},
      {"a\u200bb", "a\u200bb"},  // kept: callers refuse it before
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fold_key(in), want) << in;
}

// is_control_or_format covers C0, DEL, C1 and format characters: soft hyphen, zero-width and bidi
// controls, the byte order mark and tag characters. Letters, spaces including no-break space,
// combining marks and emoji all stay false.
TEST(ControlOrFormat, InvisibleAndControlCharacters) {
  for (char32_t c : {U'\u0000', U'\u001f', U'\u007f', U'\u0080', U'\u009f', U'\u00ad', U'\u200b', U'\u200d',
                     U'\u200e', U'\u202e', U'\u2060', U'\ufeff', U'\U000e0001'}) {
    EXPECT_TRUE(is_control_or_format(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'a', U' ', U'\u00a0', U'\u00e4', U'\u0308', U'\u4e2d', U'\U0001f600'}) {
    EXPECT_FALSE(is_control_or_format(c)) << static_cast<uint32_t>(c);
  }
}

// is_invisible adds default-ignorable code points beside controls and formats, such as Hangul
// fillers, variation selectors and the combining grapheme joiner. It excludes the neighbouring
// visible letter U+3163 and the private-use U+F0000.
TEST(Invisible, DefaultIgnorableCountsBesideControlAndFormat) {
  for (char32_t c : {U'\u0000', U'\u00ad', U'\u034f', U'\u115f', U'\u200b', U'\u202e', U'\u2060', U'\u3164',
                     U'\ufe0f', U'\uffa0', U'\U000e0100', U'\U000e0fff'}) {
    EXPECT_TRUE(is_invisible(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'a', U' ', U'\u00a0', U'\u0308', U'\u3163', U'\U0001f600', U'\U000f0000'}) {
    EXPECT_FALSE(is_invisible(c)) << static_cast<uint32_t>(c);
  }
}

// without_invisible drops every invisible character, tab and newline included, so a name that
// hides a NUL, a zero-width space or a right-to-left override shows its real extension. Malformed
// bytes become U+FFFD rather than being dropped. The row with a NUL gives its length explicitly,
// because a plain literal would end at the NUL.
TEST(Invisible, AreRemovedFromText) {
  const std::pair<std::string, std::string> cases[] = {
      {"Rechnung.pdf", "Rechnung.pdf"},
      {std::string("Rechnung.desktop\0.pdf", 21), "Rechnung.desktop.pdf"},
      {"Rechnung.pdf\u200b", "Rechnung.pdf"},
      {"Bild.png\u2060", "Bild.png"},
      {"Rech\u00adnung.p\u202edf", "Rechnung.pdf"},
      {"a\tb\nc\u3164\ufe0f", "abc"},
      {"M\u00fcller \u4e2d.txt", "M\u00fcller \u4e2d.txt"},
      {"a\xff" "b", "a\ufffdb"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(without_invisible(in), want) << in;
}

// The start of a text cut to at most n code points ends between two
// user-perceived characters.
TEST(GraphemePrefix, NeverEndsInsideACharacter) {
  // grapheme_prefix returns a byte count, which the loop below uses to cut the text; n counts code
  // points.
  struct Case {
    std::string text;
    size_t n;
    std::string start;
  };
  // When the first character alone exceeds n, as e with three accents at n = 2, the cut falls
  // inside it after n code points. An invalid byte counts as one character of its own.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"ae\u0301x", 2, "a"},  // a mark stays with its letter
      {"\u05D0\u05E9\u05B8\u05C1", 3, "\u05D0"},  // a Hebrew letter and two points
      {"a\u0915\u094D\u0937", 3, "a"},  // a conjunct: consonant, virama, consonant
      {"a\u0915\u093F", 2, "a"},  // a vowel sign
      {"a\u1100\u1161\u11A8", 3, "a"},  // Hangul jamo of one syllable
      {"a\uAC00\u11A8b", 2, "a"},  // a syllable and a final jamo
      {"a\U0001F469\u200D\U0001F4BB", 3, "a"},  // joined emoji
      {"a\U0001F44D\U0001F3FD", 2, "a"},  // emoji and its skin tone
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 3, "\U0001F1E9\U0001F1EA"},  // flags are pairs
      {"a\r\nb", 2, "a"},
      {"a\u0600\u0661", 2, "a"},  // a sign before a number
      {"\U00020000\U00020001", 1, "\U00020000"},
      {"e\u0301\u0301\u0301", 2, "e\u0301"},  // one character longer than n: cut in it
      {"a\xff" "b", 2, "a\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(c.text, 0, grapheme_prefix(c.text, c.n)), c.start) << c.text << " " << c.n;
  }
}

// mixes_scripts is true when letters come from scripts that do not belong together; Common and
// Inherited characters never count. Han may join Hiragana, Katakana, Latin, Hangul or Bopomofo,
// but Hangul with Hiragana or with Bopomofo is mixed, and an invalid byte counts as mixed.
TEST(Scripts, LettersOfOneScriptOrOfTheCombinationsThatBelongTogether) {
  const std::pair<const char*, bool> cases[] = {
      {"alice", false},
      {"al\u0456ce", true},                  // Cyrillic і
      {"\u0430lice", true},                  // Cyrillic а
      {"\u0438\u0432\u0430\u043d", false},  // иван
      {"\u03b1lpha", true},                  // Greek α
      {"m\u00fcller-1.2_3", false},          // digits and punctuation are Common
      {"e\u0301", false},                    // a combining mark is Inherited
      {"\u5c71\u7530\u305f\u308d\u3046", false},  // Han and Hiragana
      {"\u30bf\u30ed\u30a6taro\u5c71", false},     // Katakana, Latin and Han
      {"\u6f22\ud55c", false},                // Han and Hangul
      {"\u6f22\u3105", false},                // Han and Bopomofo
      {"\ud55c\u3042", true},                 // Hangul and Hiragana
      {"\u3105\ud55c", true},                 // Bopomofo and Hangul
      {"\u0430\u03b1", true},                 // Cyrillic and Greek
      {"\u05d0\u05d1", false},                // Hebrew alone
      {"", false},
      {"a\xff", true},
  };
  for (const auto& [text, mixed] : cases) EXPECT_EQ(mixes_scripts(text), mixed) << text;
}

// new_id must give lower-case random UUIDs of version 4.
TEST(Ids, AreRandomUuidV4) {
  auto well_formed = [](const std::string& id) {
    // Layout 8-4-4-4-12: 36 characters, with dashes exactly at positions 8, 13, 18 and 23 and
    // lower-case hex everywhere else.
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (id[i] == '-')) return false;
      if (!dash && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
    }
    // Position 14 holds the version digit. Position 19 holds the variant, whose top bits 10 allow
    // only 8, 9, a or b.
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_id();
    EXPECT_TRUE(well_formed(id)) << id;
    seen.insert(id);
  }
  // A thousand draws must contain no repeat.
  EXPECT_EQ(seen.size(), 1000u);
}

// While a ScopedClockOverride lives, now_ms returns its function's value. After the scope ends the
// real clock is back, no earlier than before.
TEST(Clock, OverrideIsScoped) {
  const int64_t before = now_ms();
  EXPECT_GT(before, 1700000000000);  // a real wall clock
  {
    ScopedClockOverride fake([] { return int64_t{42}; });
    EXPECT_EQ(now_ms(), 42);
  }
  EXPECT_GE(now_ms(), before);
}

// next_stamp gives the later of the clock and old + 1, never above kLastStamp. With the clock at
// 1000, old 5 gives 1000 and old 1000 gives 1001, while INT64_MAX yields kLastStamp instead of
// overflowing.
TEST(Clock, NextStampIsLaterAndNeverPastTheLastTime) {
  {
    ScopedClockOverride clock([] { return int64_t{1000}; });
    const struct {
      int64_t old, next;
    } cases[] = {{5, 1000}, {1000, 1001}, {kLastStamp - 1, kLastStamp}, {kLastStamp, kLastStamp},
                 {INT64_MAX, kLastStamp}};
    for (const auto& c : cases) EXPECT_EQ(next_stamp(c.old), c.next) << c.old;
  }
  // A clock beyond kLastStamp is capped too, even for an old stamp of 0.
  ScopedClockOverride clock([] { return kLastStamp + 5; });
  EXPECT_EQ(next_stamp(0), kLastStamp);
}

// text() is the German message shown to users, prefixed by its category except for Invalid.
// debug() is the variant name with the message quoted, and with quotes and newlines escaped.
TEST(StoreErrorText, EveryVariant) {
  struct Case {
    StoreError err;
    std::string text, debug;
  } cases[] = {
      {StoreError::db("no such table: x"), "Datenbankfehler: no such table: x", "Db(\"no such table: x\")"},
      {StoreError::io(2),
       "Dateifehler: Die Datei oder der Ordner wurde nicht gefunden. Bitte den Pfad prüfen. (No such file or "
       "directory, os error 2)",
       "Io(\"Die Datei oder der Ordner wurde nicht gefunden. Bitte den Pfad prüfen. (No such file or directory, os "
       "error 2)\")"},
      {StoreError::json("expected value at line 1 column 1"),
       "JSON-Fehler: expected value at line 1 column 1", "Json(\"expected value at line 1 column 1\")"},
      {StoreError::not_found("Notiz abc"), "Nicht gefunden: Notiz abc", "NotFound(\"Notiz abc\")"},
      {StoreError::invalid("Tag-Name ist leer"), "Tag-Name ist leer", "Invalid(\"Tag-Name ist leer\")"},
      {StoreError::import("kaputt \"x\"\n"), "Importfehler: kaputt \"x\"\n",
       "Import(\"kaputt \\\"x\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_EQ(c.err.debug(), c.debug);
  }
}

// os_error_text gives a German explanation with advice, then the system's own message and the
// number as "os error N". An errno without its own text, here EDOM, falls back to a general
// sentence.
TEST(OsError, SaysInGermanWhatHappenedAndCarriesErrno) {
  const struct {
    int errnum;
    const char* text;
  } cases[] = {
      {EACCES, "Zugriff verweigert. Bitte die Berechtigungen prüfen oder einen anderen Ort wählen. (Permission "
               "denied, os error 13)"},
      {ENOTDIR, "Ein Teil des Pfads ist kein Ordner. Bitte den Pfad prüfen. (Not a directory, os error 20)"},
      {EISDIR, "Das ist ein Ordner, keine Datei. Bitte eine Datei wählen. (Is a directory, os error 21)"},
      {ENOSPC, "Auf dem Datenträger ist kein Platz mehr frei. Bitte Platz schaffen und es erneut versuchen. (No "
               "space left on device, os error 28)"},
      {EPIPE, "Die Verbindung wurde unterbrochen. Bitte erneut versuchen. (Broken pipe, os error 32)"},
      {ETIMEDOUT, "Zeitüberschreitung: Der Server antwortet nicht. Bitte später erneut versuchen. (Connection timed "
                  "out, os error 110)"},
      {ECONNREFUSED, "Der Server lehnt die Verbindung ab. Bitte Adresse und Port prüfen. (Connection refused, os "
                     "error 111)"},
      {EDOM, "Das System meldet einen Fehler. (Numerical argument out of domain, os error 33)"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_error_text(c.errnum), c.text);
}

// os_error_meaning gives only the German part; for an unlisted errno it names the number in
// German.
TEST(OsError, MeaningAloneIsGermanOnly) {
  const struct {
    int errnum;
    const char* text;
  } cases[] = {
      {ECONNREFUSED, "Der Server lehnt die Verbindung ab. Bitte Adresse und Port prüfen."},
      {ETIMEDOUT, "Zeitüberschreitung: Der Server antwortet nicht. Bitte später erneut versuchen."},
      {EHOSTUNREACH, "Der Server ist nicht erreichbar. Bitte Adresse und Internetverbindung prüfen."},
      {ENETUNREACH, "Der Server ist nicht erreichbar. Bitte Adresse und Internetverbindung prüfen."},
      {ECONNRESET, "Die Verbindung wurde unterbrochen. Bitte erneut versuchen."},
      {EDOM, "Das System meldet einen Fehler (Nummer 33)."},
  };
  for (const auto& c : cases) EXPECT_EQ(os_error_meaning(c.errnum), c.text);
}

// format_number groups thousands with '.', including INT64_MIN, whose magnitude fits no int64_t.
// count_text uses the singular only for exactly 1.
TEST(NumberText, GermanSeparatorsPluralsAndSizes) {
  const struct {
    int64_t n;
    const char* text;
  } numbers[] = {{0, "0"}, {999, "999"}, {1000, "1.000"}, {10000, "10.000"}, {1234567, "1.234.567"},
                 {-1200, "-1.200"}, {INT64_MIN, "-9.223.372.036.854.775.808"}};
  for (const auto& c : numbers) EXPECT_EQ(format_number(c.n), c.text);

  EXPECT_EQ(count_text(0, "Notiz", "Notizen"), "0 Notizen");
  EXPECT_EQ(count_text(1, "Notiz", "Notizen"), "1 Notiz");
  EXPECT_EQ(count_text(2, "Notiz", "Notizen"), "2 Notizen");
  EXPECT_EQ(count_text(10000, "Notiz", "Notizen"), "10.000 Notizen");

  // size_text writes sizes below 1024 as whole bytes, and larger ones with one decimal after ','
  // in binary units up to TB. 1536 gives 1,5 KB, and 5000000000 bytes are 4,66 GB, shown as 4,7
  // GB. 1048575 bytes round to 1024,0 KB and so show as 1,0 MB, and UINT64_MAX stays in TB with
  // thousands grouping.
  const struct {
    uint64_t bytes;
    const char* text;
  } sizes[] = {
      {0, "0 Byte"},          {1, "1 Byte"},           {1023, "1.023 Byte"},    {1024, "1,0 KB"},
      {1536, "1,5 KB"},       {339456, "331,5 KB"},    {1048575, "1,0 MB"},     {20971520, "20,0 MB"},
      {5000000000, "4,7 GB"}, {UINT64_MAX, "16.777.216,0 TB"},
  };
  for (const auto& c : sizes) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace pelvarix
