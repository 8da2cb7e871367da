// Export file names: the safe-name rule, the byte cut at UTF-8 boundaries,
// unique names without regard to case, and attachment reference rewriting.
#include "core/export/file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "core/export/export_notes.h"
#include "core/util/unicode.h"

namespace pelvarix::exporting {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ExportFileNames, SafeNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c", "a_b_c"},
      {R"(\/:*?"<>|)", "_________"},
      {"Einkauf", "Einkauf"},
      {"", "Ohne Titel"},
      {"   ", "Ohne Titel"},
      {"...", "Ohne Titel"},
      {". .", "Ohne Titel"},
      {"..", "Ohne Titel"},
      {"\xE2\x80\x83Notiz\xE3\x80\x80", "Notiz"},  // Unicode spaces trimmed
      {"Notiz...", "Notiz"},
      {"Notiz. . ", "Notiz"},
      {"v1.0 ", "v1.0"},
      {"x\ty\nz", "x_y_z"},
      {std::string("n\0l", 3), "n_l"},
      {"del\x7F", "del_"},
      {"c1\xC2\x85!", "c1_!"},  // U+0085 is a control character
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {".hidden", ".hidden"},
      {"Grüße 🎉", "Grüße 🎉"},
  };
  for (const auto& [title, name] : cases) EXPECT_EQ(safe_file_name(title), name) << title;
}

// A title of only invisible characters and white space shows as "Ohne
// Titel", in the file name and in the page; one that shows something stays.
TEST(ExportFileNames, InvisibleTitlesShowAsUntitled) {
  const std::pair<std::string, std::string> cases[] = {
      {"\u200B", "Ohne Titel"},                           // zero-width space
      {"\u200D", "Ohne Titel"},                           // a joiner alone
      {"\u2060\u00A0\u200E\u200F", "Ohne Titel"},         // word joiner, no-break space, direction marks
      {"\u202E\u2066\u2069\uFEFF ", "Ohne Titel"},          // overrides, isolates, BOM
      {"\u2800", "Ohne Titel"},                           // a blank braille pattern
      {"\U0001F469\u200D\U0001F4BB", "\U0001F469\u200D\U0001F4BB"},  // a joined emoji shows
      {"a\u200B", "a\u200B"},
  };
  for (const auto& [title, name] : cases) {
    EXPECT_EQ(safe_file_name(title), name) << title;
    EXPECT_NE(html_page(title, "").find("<title>" + name + "</title>"), std::string::npos) << title;
  }
}

TEST(ExportFileNames, ByteCutNeverSplitsACharacter) {
  struct Case {
    std::string text;
    size_t max;
    std::string cut;
  };
  const Case cases[] = {
      {repeat("a", 300), 255, repeat("a", 255)},
      {repeat("ä", 200), 255, repeat("ä", 127)},          // 2-byte characters: 254 bytes
      {"a" + repeat("ä", 200), 255, "a" + repeat("ä", 127)},  // exactly 255
      {repeat("€", 100), 255, repeat("€", 85)},           // 3-byte characters
      {"ab" + repeat("€", 100), 255, "ab" + repeat("€", 84)},
      {repeat("🎉", 100), 255, repeat("🎉", 63)},         // 4-byte characters: 252 bytes
      {"abc" + repeat("🎉", 100), 255, "abc" + repeat("🎉", 63)},
      {"ä", 1, ""},
      {"abc", 3, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_utf8(c.text, c.max), c.cut) << c.text.size() << " " << c.max;
    EXPECT_TRUE(is_valid_utf8(cut_utf8(c.text, c.max)));
  }
  // The name rule applies the cut after trimming; 255 bytes is the default.
  EXPECT_EQ(safe_file_name("  " + repeat("ß", 200) + "  "), repeat("ß", 127));
  EXPECT_EQ(safe_file_name(repeat("x", 200)), repeat("x", 200));
  EXPECT_EQ(safe_file_name(repeat("€", 90), 10), repeat("€", 3));
}

// The cut ends between two user-perceived characters, as a tag name's does:
// a joined emoji, a flag, a conjunct or a letter with its marks goes whole.
TEST(ExportFileNames, ByteCutEndsBetweenUserPerceivedCharacters) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 18 bytes
  const std::string conjunct = "\u0915\u094D\u0937";                         // 9 bytes
  const std::string shin = "\u05E9\u05B8\u05C1";                             // 6 bytes
  struct Case {
    const char* what;
    std::string text;
    size_t max;
    std::string cut;
  };
  const Case cases[] = {
      {"a family emoji at the cut", repeat("a", 248) + family, 255, repeat("a", 248)},
      {"a family emoji after a whole one, no joiner left", repeat("a", 230) + family + family, 255,
       repeat("a", 230) + family},
      {"a family emoji that fits", repeat("a", 237) + family, 255, repeat("a", 237) + family},
      {"Devanagari: a conjunct at the cut", repeat("a", 250) + conjunct, 255, repeat("a", 250)},
      {"Devanagari: a conjunct that fits", repeat("a", 246) + conjunct + "x", 255, repeat("a", 246) + conjunct},
      {"Hebrew: a letter with its points", "\u05D0\u05D1" + repeat(shin, 43), 255, "\u05D0\u05D1" + repeat(shin, 41)},
      {"Persian: a letter with its vowel mark", repeat("a", 253) + "\u0628\u064E\u0647", 255, repeat("a", 253)},
      {"Persian: a non-joiner stays with its letter", repeat("a", 250) + "\u06CC\u200C\u062E", 255,
       repeat("a", 250) + "\u06CC\u200C"},
      {"Chinese: a variation sequence", repeat("\u6F22", 84) + "\u845B\U000E0100", 255, repeat("\u6F22", 84)},
      {"Chinese: a cut between two ideographs", repeat("\u6F22", 90), 255, repeat("\u6F22", 85)},
      {"a flag", repeat("a", 251) + "\U0001F1E9\U0001F1EA", 255, repeat("a", 251)},
      {"a skin tone", repeat("a", 250) + "\U0001F44D\U0001F3FD", 255, repeat("a", 250)},
      {"even the first character is longer: its whole code points", family, 10, "\U0001F468\u200D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_utf8(c.text, c.max), c.cut) << c.what;
    EXPECT_LE(cut_utf8(c.text, c.max).size(), c.max) << c.what;
  }
  // Export file names and the numbered names of the same title.
  EXPECT_EQ(safe_file_name(repeat("a", 248) + family), repeat("a", 248));
  EXPECT_EQ(safe_file_name(repeat("a", 250) + conjunct, 255), repeat("a", 250));
  UniqueNames names;
  EXPECT_EQ(names.take(repeat("a", 237) + family, 255), repeat("a", 237) + family);
  EXPECT_EQ(names.take(repeat("a", 237) + family, 255), repeat("a", 237) + " (2)");
  EXPECT_EQ(safe_attachment_name(repeat("a", 240) + family + ".png", 255), repeat("a", 240) + ".png");
}

TEST(ExportFileNames, AttachmentNamesKeepTheirExtensionWhenCut) {
  EXPECT_EQ(safe_attachment_name("Foto.png", 100), "Foto.png");
  EXPECT_EQ(safe_attachment_name(repeat("ä", 100) + ".jpeg", 50), repeat("ä", 22) + ".jpeg");
  EXPECT_EQ(safe_attachment_name(repeat("a", 100), 50), repeat("a", 50));
  // A long "extension" is not kept, nor does the cut make a new one.
  EXPECT_EQ(safe_attachment_name("a." + repeat("e", 40), 20), "a_" + repeat("e", 18));
  EXPECT_EQ(safe_attachment_name("Rechnung.desktop" + repeat("_", 300), 60), "Rechnung_desktop" + repeat("_", 44));
  EXPECT_EQ(safe_attachment_name("v1.2." + repeat("ש", 100), 30), "v1_2_" + repeat("ש", 12));
  EXPECT_EQ(safe_attachment_name("Bericht: Q1?.pdf", 100), "Bericht_ Q1_.pdf");
}

TEST(ExportFileNames, UniqueWithoutRegardToCase) {
  UniqueNames names;
  const std::pair<std::string, std::string> sequence[] = {
      {"Einkauf", "Einkauf"},
      {"Einkauf", "Einkauf (2)"},
      {"einkauf", "einkauf (3)"},
      {"Einkauf (2)", "Einkauf (2) (2)"},
      {"ÄRGER", "ÄRGER"},
      {"ärger", "ärger (2)"},
      {"ΣΟΦΊΑ", "ΣΟΦΊΑ"},
      {"σοφία", "σοφία (2)"},
      {"Ohne Titel", "Ohne Titel"},
      {"OHNE TITEL", "OHNE TITEL (2)"},
  };
  for (const auto& [base, expected] : sequence) EXPECT_EQ(names.take(base, 255), expected) << base;

  // Near the limit the base is cut so that the number still fits.
  UniqueNames longer;
  const std::string base = repeat("ü", 120);  // 240 bytes
  EXPECT_EQ(longer.take(base, 240), base);
  const std::string second = longer.take(base, 240);
  EXPECT_EQ(second, repeat("ü", 118) + " (2)");
  EXPECT_LE(second.size(), 240u);
  const std::string third = longer.take(repeat("Ü", 120), 240);
  EXPECT_EQ(third, repeat("Ü", 118) + " (3)");
}

TEST(ExportFileNames, RewritesAttachmentReferences) {
  const std::unordered_map<std::string, std::string> map = {
      {"3f2a9c1e-aaaa", "Reise Notiz_dateien/3f2a9c1e_Mein Foto.png"},
      {"b2", "N_dateien/b2_Bericht #1 (neu)?.pdf"},
  };
  const std::pair<std::string, std::string> cases[] = {
      {"<img src=\"att:3f2a9c1e-aaaa\" data-attachment-id=\"3f2a9c1e-aaaa\" alt=\"x\">",
       "<img src=\"Reise%20Notiz_dateien/3f2a9c1e_Mein%20Foto.png\" data-attachment-id=\"3f2a9c1e-aaaa\" alt=\"x\">"},
      {"<a href=\"att:b2\">📎 Bericht</a>", "<a href=\"N_dateien/b2_Bericht%20%231%20%28neu%29%3F.pdf\">📎 Bericht</a>"},
      {"<img src=\"att:weg\"><a href=\"att:weg\">w</a>", "<img src=\"\"><a href=\"\">w</a>"},
      {"<a href=\"https://x.example/att:b2\">k</a> att:b2", "<a href=\"https://x.example/att:b2\">k</a> att:b2"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rewrite_att_refs(in, map), out) << in;
  EXPECT_EQ(path_url("Ä ö/ü.png"), "Ä%20ö/ü.png");
}

}  // namespace
}  // namespace pelvarix::exporting
