// ENEX import of names: tags with characters that show nothing, titles and
// tags beyond their length, files in a wide encoding, and how a skipped
// note without a readable title is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/enex/enex_writer.h"
#include "core/enex/import.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

namespace fs = std::filesystem;

std::string enex_file(const std::string& notes) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<en-export>" + notes + "</en-export>\n";
}

class EnexNames : public StoreFixture {
 protected:
  Note note(const std::string& id) { return get_note(store(), id).value().value(); }
  std::vector<std::string> tag_names() {
    std::vector<std::string> out;
    const std::vector<Tag> tags = list_tags(store()).value();
    for (const auto& t : tags) out.push_back(t.name);
    return out;
  }
  // The notes as the ENEX writer writes them.
  std::string written(const std::vector<std::string>& ids) {
    enex::StringSink sink;
    enex::EnexWriter w(store(), sink);
    EXPECT_TRUE(w.begin(0).ok());
    for (const auto& id : ids) EXPECT_TRUE(w.write_note(note(id)).ok());
    EXPECT_TRUE(w.finish().ok());
    return sink.text;
  }
};

// Control characters in a tag are lost on the way out through ENEX; they
// are removed when the tag is made, so the file comes back to the same tag.
TEST_F(EnexNames, ControlCharactersLeaveTagNamesAndAReimportFindsTheSameTag) {
  auto first = enex::import_enex(
      store(), enex_file("<note><title>A</title><tag>Pro\x01jekt</tag><tag>\x1F" "Arbeit</tag><tag>a\tb</tag></note>"),
      std::nullopt);
  ASSERT_FALSE(first.failure) << first.failure->text();
  ASSERT_EQ(first.note_ids.size(), 1u);
  EXPECT_EQ(tag_names(), (std::vector<std::string>{"a b", "Arbeit", "Projekt"}));
  const std::string file = written(first.note_ids);
  auto again = enex::import_enex(store(), file, std::nullopt);
  ASSERT_FALSE(again.failure) << again.failure->text();
  ASSERT_EQ(again.note_ids.size(), 1u);
  EXPECT_EQ(tag_names(), (std::vector<std::string>{"a b", "Arbeit", "Projekt"}));
  EXPECT_EQ(note(again.note_ids[0]).tag_ids, note(first.note_ids[0]).tag_ids);
}

// Tags whose spelling needs a character that shows nothing by itself, and
// keycaps of "#", come back from their ENEX file as the same tags, each its
// own.
TEST_F(EnexNames, SpellingsAndKeycapsComeBackAsTheSameTags) {
  const std::vector<std::string> names = {
      "#\uFE0F\u20E3",                                // keycap of the number sign
      "#\u20E3",                                       // the same without selector
      "\u20E3",
      "\u09B0\u200D\u09CD\u09AF\u09BE\u09AC",          // Bengali ra with ya-phala
      "\u09B0\u09CD\u09AF\u09BE\u09AC",                // ... and reph with ya
      "\u182C\u1820\u1837\u180E\u1820",                // Mongolian vowel separator
      "\u05DC\u05B7\u034F\u05B4\u05DD",                // Hebrew points kept in order
      "\u0600\u0661\u0662",                          // Arabic number sign
      "\u0647\u200D.\u0634",                          // Persian year abbreviation, the letter joined
      "\u0647.\u0634",
      "\u200D\u0639\u200D",                          // a letter in its medial form
      "\u0639",
      "\u115F\u1161",                                // a Hangul vowel in a syllable block
      "\u1161",
      "\u2229\uFE00",                                // intersection with serifs
      "\u2229",
  };
  std::string tags;
  for (const auto& n : names) tags += "<tag>" + n + "</tag>";
  auto first = enex::import_enex(store(), enex_file("<note><title>A</title>" + tags + "</note>"), std::nullopt);
  ASSERT_FALSE(first.failure) << first.failure->text();
  ASSERT_EQ(first.note_ids.size(), 1u);
  std::vector<std::string> want = names;
  std::vector<std::string> have = tag_names();
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, want);
  auto again = enex::import_enex(store(), written(first.note_ids), std::nullopt);
  ASSERT_FALSE(again.failure) << again.failure->text();
  have = tag_names();
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, want);
  EXPECT_EQ(note(again.note_ids[0]).tag_ids.size(), names.size());
}

// Control characters in a title or a source address would be lost on the
// way out through ENEX; they are removed where the title enters, so a
// re-import brings back the same note.
TEST_F(EnexNames, ControlCharactersLeaveTitlesAndSourceAddressesAndAReimportIsTheSame) {
  struct Case {
    const char* what;
    std::string title;  // as written in the file
    std::string source;
    std::string stored_title;
    std::string stored_source;
  };
  const Case cases[] = {
      {"C0 controls", "Pro\x01jekt\x1F", "https://a.example/\x02x", "Projekt", "https://a.example/x"},
      {"tab and line ends stay, other white-space controls become blanks", "a\tb&#13;c\nd\x0B" "e\x0C" "f",
       "https://a.example/\ty", "a\tb\rc\nd e f", "https://a.example/y"},
      {"C1 controls", "A\u0085B\u0090", "https://a.example/\u009Fz", "A B", "https://a.example/z"},
      {"visible text stays", "Gr\u00FC\u00DFe \U0001F469\u200D\U0001F4BB", "https://a.example/\u00E4",
       "Gr\u00FC\u00DFe \U0001F469\u200D\U0001F4BB", "https://a.example/\u00E4"},
  };
  for (const Case& c : cases) {
    auto first = enex::import_enex(store(),
                                   enex_file("<note><title>" + c.title + "</title><note-attributes><source-url>" +
                                             c.source + "</source-url></note-attributes></note>"),
                                   std::nullopt);
    ASSERT_FALSE(first.failure) << c.what << ": " << first.failure->text();
    ASSERT_EQ(first.note_ids.size(), 1u) << c.what;
    const Note one = note(first.note_ids[0]);
    EXPECT_EQ(one.title, c.stored_title) << c.what;
    EXPECT_EQ(one.source_url, c.stored_source) << c.what;
    auto again = enex::import_enex(store(), written(first.note_ids), std::nullopt);
    ASSERT_FALSE(again.failure) << c.what << ": " << again.failure->text();
    ASSERT_EQ(again.note_ids.size(), 1u) << c.what;
    const Note two = note(again.note_ids[0]);
    EXPECT_EQ(two.title, one.title) << c.what;
    EXPECT_EQ(two.source_url, one.source_url) << c.what;
    EXPECT_EQ(two.content, one.content) << c.what;
  }
}

TEST_F(EnexNames, TagNamesAreCleanedWhereverATagIsMade) {
  struct Case {
    const char* what;
    std::string given;
    std::string stored;
  };
  const Case cases[] = {
      {"C0 controls", "A\x01" "B\x1F", "AB"},
      {"C1 control", "A\u0085B", "A B"},
      {"tab and line end become blanks", "A\tB\nC", "A B C"},
      {"zero-width space and direction mark", "\u200BX\u200E", "X"},
      {"emoji sequences keep their joiner and selector", "\U0001F469\u200D\U0001F4BB \u2764\uFE0F",
       "\U0001F469\u200D\U0001F4BB \u2764\uFE0F"},
  };
  for (const Case& c : cases) {
    auto t = create_tag(store(), c.given);
    ASSERT_TRUE(t.ok()) << c.what << ": " << t.error().text();
    EXPECT_EQ(t->name, c.stored) << c.what;
    auto renamed = rename_tag(store(), t->id, "z" + c.given);
    ASSERT_TRUE(renamed.ok()) << c.what;
    EXPECT_EQ(scalar_text("SELECT name FROM tags WHERE id = '" + t->id + "'"), "z" + c.stored) << c.what;
  }
  auto hash = create_tag(store(), "\u200B#Y");
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(hash->name, "Y");
  auto invisible_only = create_tag(store(), "\x01\u200B");
  ASSERT_FALSE(invisible_only.ok());
  EXPECT_EQ(invisible_only.error().text(), "Tag-Name ist leer");
}

TEST_F(EnexNames, TagNamesHaveAtMostAHundredCharacters) {
  const std::string longest = repeat("\U0001F600", kMaxTagNameChars);
  auto ok = create_tag(store(), longest);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->name, longest);
  auto longer = create_tag(store(), longest + "x");
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().text(), "Der Tag-Name ist zu lang (h\u00F6chstens 100 Zeichen)");
  EXPECT_FALSE(rename_tag(store(), ok->id, longest + "x").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), 1);
}

// A tag of a megabyte is left out with a message; the note and its other
// tags stay.
TEST_F(EnexNames, ATooLongTagIsLeftOutWithAMessage) {
  const std::string huge(1 << 20, 't');
  const std::string longest(kMaxTagNameChars, 'k');
  auto r = enex::import_enex(
      store(), enex_file("<note><title>Lang</title><tag>" + huge + "</tag><tag>" + longest + "</tag></note>"),
      std::nullopt);
  ASSERT_FALSE(r.failure) << r.failure->text();
  ASSERT_EQ(r.note_ids.size(), 1u);
  EXPECT_EQ(tag_names(), (std::vector<std::string>{longest}));
  EXPECT_EQ(note(r.note_ids[0]).tag_ids.size(), 1u);
  EXPECT_EQ(r.notices, (std::vector<std::string>{"Notiz 1 \u201ELang\u201C: Tag \u201E" + std::string(100, 't') +
                                                 "\u2026\u201C ausgelassen, sein Name ist l\u00E4nger als 100 Zeichen"}));
}

// A title of five megabytes keeps its first thousand characters; the rest
// starts the content. The same holds for a note made or changed elsewhere.
TEST_F(EnexNames, TheRestOfATooLongTitleStartsTheContent) {
  const std::string head = repeat("\u00C4", kMaxTitleChars);
  const std::string rest = std::string(5 << 20, 'r') + " <b>";
  auto r = enex::import_enex(store(),
                             enex_file("<note><title>" + head + rest.substr(0, rest.size() - 4) +
                                       " &lt;b&gt;</title><content><![CDATA[<en-note><p>Text</p></en-note>]]>"
                                       "</content></note>"),
                             std::nullopt);
  ASSERT_FALSE(r.failure) << r.failure->text();
  ASSERT_EQ(r.note_ids.size(), 1u);
  Note n = note(r.note_ids[0]);
  EXPECT_EQ(n.title, head);
  EXPECT_EQ(n.content, "<p>" + std::string(5 << 20, 'r') + " &lt;b&gt;</p><p>Text</p>");

  NewNote draft;
  draft.title = head + "x\ny";
  draft.content = "<p>Inhalt</p>";
  auto made = create_note(store(), draft);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->title, head);
  EXPECT_EQ(made->content, "<p>x<br>y</p><p>Inhalt</p>");

  NotePatch title_only;
  title_only.title = head + "z";
  auto changed = update_note(store(), made->id, title_only);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->title, head);
  EXPECT_EQ(changed->content, "<p>z</p><p>x<br>y</p><p>Inhalt</p>");

  NotePatch both;
  both.title = head + "w";
  both.content = "<p>neu</p>";
  changed = update_note(store(), made->id, both);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->content, "<p>w</p><p>neu</p>");

  NotePatch fits;
  fits.title = head;
  changed = update_note(store(), made->id, fits);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->content, "<p>w</p><p>neu</p>");
}

// A file in UTF-16 or UTF-32 is refused by name, whether it has a byte
// order mark or not, from memory and from a file.
TEST_F(EnexNames, WideEncodingsAreNamed) {
  const std::string text = "<?xml version=\"1.0\"?><en-export></en-export>";
  auto widen = [&](size_t width, bool big, const std::string& mark) {
    std::string out = mark;
    for (char c : text) {
      std::string unit(width, '\0');
      unit[big ? width - 1 : 0] = c;
      out += unit;
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* encoding;
  };
  const Case cases[] = {
      {"UTF-16LE with mark", widen(2, false, "\xFF\xFE"), "UTF-16"},
      {"UTF-16BE with mark", widen(2, true, "\xFE\xFF"), "UTF-16"},
      {"UTF-16LE without mark", widen(2, false, ""), "UTF-16"},
      {"UTF-16BE without mark", widen(2, true, ""), "UTF-16"},
      {"UTF-32LE with mark", widen(4, false, std::string("\xFF\xFE\0\0", 4)), "UTF-32"},
      {"UTF-32BE with mark", widen(4, true, std::string("\0\0\xFE\xFF", 4)), "UTF-32"},
      {"UTF-32LE without mark", widen(4, false, ""), "UTF-32"},
      {"UTF-32BE without mark", widen(4, true, ""), "UTF-32"},
  };
  for (const Case& c : cases) {
    const std::string expected = std::string("Importfehler: Die Datei ist in ") + c.encoding +
                                 " kodiert; gelesen wird nur UTF-8";
    auto r = enex::import_enex(store(), c.bytes, std::nullopt);
    ASSERT_TRUE(r.failure) << c.what;
    EXPECT_EQ(r.failure->text(), expected) << c.what;
    const fs::path file = tmp_ / "breit.enex";
    write_file(file, c.bytes);
    auto source = enex::FileSource::open(file);
    ASSERT_TRUE(source.ok());
    auto f = enex::import_enex_source(store(), **source, std::nullopt);
    ASSERT_TRUE(f.failure) << c.what;
    EXPECT_EQ(f.failure->text(), expected) << c.what;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes"), 0);
  // UTF-8 with its mark is read.
  auto plain = enex::import_enex(store(), "\xEF\xBB\xBF" + enex_file("<note><title>A</title></note>"), std::nullopt);
  EXPECT_FALSE(plain.failure);
  EXPECT_EQ(plain.note_ids.size(), 1u);
}

// Zero bytes alone name no encoding: a file that starts with neither a
// byte order mark nor XML's first characters in UTF-16 or UTF-32 is no
// ENEX file, from memory and from a file.
TEST_F(EnexNames, ZeroBytesWithoutXmlAreNoEnexFile) {
  struct Case {
    const char* what;
    std::string bytes;
    // The import's error; none when the file is reported as no ENEX file.
    std::optional<std::string> failure;
  };
  const std::string kNotXml = "Die Datei ist keine ENEX-Datei (kein XML)";
  const Case cases[] = {
      {"zero then a letter", std::string("\0A\0B\0C", 6), {}},
      {"a letter then zero", std::string("A\0B\0C\0", 6), {}},
      {"font", std::string("\0\x01\0\0\0\x0F\0\x80", 8), {}},
      {"bitmap words", std::string("\x7F\0\x12\0", 4), {}},
      {"video", std::string("\0\0\0\x18" "ftypmp42", 12), {}},
      {"shortcut", std::string("L\0\0\0\x01\x14\x02\0", 8), {}},
      {"two bytes", std::string("\0x", 2), {}},
      // Starts as markup, so the XML reader gives its own error.
      {"UTF-16 text without a declaration", std::string("<\0e\0n\0-\0", 8),
       "Importfehler: XML-Fehler an Position 0: ungültiger Elementname"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> notices =
        c.failure ? std::vector<std::string>{} : std::vector<std::string>{kNotXml};
    auto r = enex::import_enex(store(), c.bytes, std::nullopt);
    EXPECT_EQ(r.failure ? std::optional<std::string>(r.failure->text()) : std::nullopt, c.failure) << c.what;
    EXPECT_EQ(r.notices, notices) << c.what;
    const fs::path file = tmp_ / "null.enex";
    write_file(file, c.bytes);
    auto source = enex::FileSource::open(file);
    ASSERT_TRUE(source.ok());
    auto f = enex::import_enex_source(store(), **source, std::nullopt);
    EXPECT_EQ(f.failure ? std::optional<std::string>(f.failure->text()) : std::nullopt, c.failure) << c.what;
    EXPECT_EQ(f.notices, notices) << c.what;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes"), 0);
}

// A note skipped for an error inside its title has no title to be named
// by; its place in the file names it.
TEST_F(EnexNames, ANoteSkippedInItsTitleIsNamedByItsPlace) {
  std::string notes;
  for (int i = 1; i <= 16; ++i) notes += "<note><title>N" + std::to_string(i) + "</title></note>";
  notes += "<note><title>kaputt & kaputt</title></note><note><title>Danach</title></note>";
  auto r = enex::import_enex(store(), enex_file(notes), std::nullopt);
  ASSERT_FALSE(r.failure) << r.failure->text();
  EXPECT_EQ(r.note_ids.size(), 17u);
  ASSERT_EQ(r.skipped.size(), 1u);
  const std::string text = enex::skipped_note_text(r.skipped[0]);
  EXPECT_EQ(text.rfind("Notiz 17 der Datei \u00FCbersprungen: Importfehler: XML-Fehler an Position ", 0), 0u) << text;
}

}  // namespace
}  // namespace pelvarix::testing
