// ENEX import into a real store: tags, attachments, the body rewriting,
// times, notes skipped one by one, and what a killed import leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "core/enex/format.h"
#include "core/enex/import.h"
#include "core/html/html.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

namespace fs = std::filesystem;
using enex::import_enex;
using enex::MediaEntry;
using enex::MediaIndex;
using enex::rewrite_enml;

// The wrapper has a declaration and no trailing newline. An empty argument gives an export that
// holds no notes.
std::string enex_file(const std::string& notes) { return "<?xml version=\"1.0\"?>\n<en-export>" + notes + "</en-export>"; }

// The bytes are Base64-encoded here. The mime and file-name elements are left out when they are
// empty, so tests can reach the import's defaults for a missing MIME type or name.
std::string resource(const std::string& bytes, const std::string& mime, const std::string& name) {
  std::string r = "<resource><data encoding=\"base64\">" + enex::base64_encode(bytes) + "</data>";
  if (!mime.empty()) r += "<mime>" + mime + "</mime>";
  if (!name.empty()) r += "<resource-attributes><file-name>" + name + "</file-name></resource-attributes>";
  return r + "</resource>";
}

// The hash attribute is the MD5 hex of the bytes, which is how the import pairs a reference with
// its resource. The type attribute is a fixed value here; the resource's own MIME decides between
// image and link, as NotesWithTagsTimesAndAttachments shows.
std::string media(const std::string& bytes) { return "<en-media type=\"x/y\" hash=\"" + md5_hex(bytes) + "\"/>"; }

// Exercises rewrite_enml on its own, with a hand-made index and no store.
TEST(EnmlRewrite, Table) {
  // The keys are lowercase hex hashes. The third entry has an empty MIME, so it is expected to
  // become a link and not an image.
  MediaIndex index{{"0cc175b9c0f1b6a831c399e269772661", MediaEntry{"img-1", "bild <1>.png", "image/png"}},
                   {"92eb5ffee6ae2fec3ad71c777531578f", MediaEntry{"doc-1", "a&b.pdf", "application/pdf"}},
                   {"4a8a08f09d37b73795649038408b5f33", MediaEntry{"raw-1", "x.png", ""}}};
  struct Case {
    const char* what;
    const char* in;
    const char* out;
  };
  // Traits the table pins down: hash lookup ignores case, only checked="true" in lower case counts
  // as checked, task divs separated by white space merge into one list while text between them
  // keeps two lists, a hash in single quotes is not recognised, and names are escaped in
  // attributes and text.
  const Case cases[] = {
      {"prolog and en-note go",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE en-note SYSTEM \"x\"><en-note style=\"a\"><p>x</p></en-note>",
       "<p>x</p>"},
      {"two task divs become one list",
       "<div><en-todo checked=\"true\"/>Milch</div>\n<div><en-todo/>Brot</div>",
       "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"true\"><p>Milch</p></li>"
       "<li data-type=\"taskItem\" data-checked=\"false\"><p>Brot</p></li></ul>"},
      {"TRUE in capitals is unchecked", "<div><en-todo checked=\"TRUE\"></en-todo>x</div>",
       "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p>x</p></li></ul>"},
      {"box in running text", "a <en-todo checked=\"true\"/> b <en-todo/>c", "a \u2611  b \u2610 c"},
      {"plain bullet list stays apart from a converted task",
       "<ul><li>a</li></ul> <div><en-todo/>t</div>",
       "<ul><li>a</li></ul> <ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p>t</p>"
       "</li></ul>"},
      {"tasks apart by text stay two lists", "<div><en-todo/>a</div>x<div><en-todo/>b</div>",
       "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p>a</p></li></ul>x"
       "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p>b</p></li></ul>"},
      {"image by upper-case hash", "<en-media type=\"image/png\" hash=\"0CC175B9C0F1B6A831C399E269772661\"></en-media>",
       "<img src=\"att:img-1\" data-attachment-id=\"img-1\" alt=\"bild &lt;1&gt;.png\">"},
      {"other file becomes a link", "<en-media hash=\"92eb5ffee6ae2fec3ad71c777531578f\" type=\"image/png\"/>",
       "<p><a href=\"att:doc-1\" data-attachment-id=\"doc-1\" data-type=\"attachment\">\U0001F4CE a&amp;b.pdf</a></p>"},
      {"no MIME from the file: a link", "<en-media hash=\"4a8a08f09d37b73795649038408b5f33\"/>",
       "<p><a href=\"att:raw-1\" data-attachment-id=\"raw-1\" data-type=\"attachment\">\U0001F4CE x.png</a></p>"},
      {"single quotes: gone", "a<en-media hash='0cc175b9c0f1b6a831c399e269772661'/>b", "ab"},
      {"unknown hash: gone", "a<en-media hash=\"00\"/>b", "ab"},
      {"no hash: gone", "a<en-media type=\"image/png\"/>b", "ab"},
      {"a file alone in a paragraph takes its place",
       "<p style=\"x\"> <en-media hash=\"92eb5ffee6ae2fec3ad71c777531578f\"/>\n</p>"
       "<P><en-media hash=\"4a8a08f09d37b73795649038408b5f33\"></en-media></P>",
       "<p style=\"x\"><a href=\"att:doc-1\" data-attachment-id=\"doc-1\" data-type=\"attachment\">"
       "\U0001F4CE a&amp;b.pdf</a></p>"
       "<P><a href=\"att:raw-1\" data-attachment-id=\"raw-1\" data-type=\"attachment\">\U0001F4CE x.png</a></p>"},
      {"an image alone in a paragraph stays in it",
       "<p><en-media hash=\"0cc175b9c0f1b6a831c399e269772661\"/></p>",
       "<p><img src=\"att:img-1\" data-attachment-id=\"img-1\" alt=\"bild &lt;1&gt;.png\"></p>"},
      {"unknown media alone: the paragraph stays empty", "<p><en-media hash=\"00\"/></p>", "<p></p>"},
      {"a file beside text in a paragraph, or in a pre",
       "<p>a <en-media hash=\"92eb5ffee6ae2fec3ad71c777531578f\"/></p><pre><en-media hash=\"00\"/></pre>",
       "<p>a <p><a href=\"att:doc-1\" data-attachment-id=\"doc-1\" data-type=\"attachment\">\U0001F4CE a&amp;b.pdf"
       "</a></p></p><pre></pre>"},
  };
  // The case label goes into the failure message.
  for (const auto& c : cases) EXPECT_EQ(rewrite_enml(c.in, index), c.out) << c.what;
}

class EnexImport : public StoreFixture {
 protected:
  // The message after << is built only when the expectation fails, so failure is dereferenced only
  // when it holds a value. The ids come back in file order.
  std::vector<std::string> ok_import(const std::string& text, std::optional<std::string> notebook = std::nullopt) {
    auto r = import_enex(store(), text, notebook);
    EXPECT_FALSE(r.failure) << r.failure->text();
    EXPECT_TRUE(r.skipped.empty());
    return r.note_ids;
  }
  // The outer value() unwraps the store result and the inner one the optional, so a missing note
  // throws.
  Note note(const std::string& id) { return get_note(store(), id).value().value(); }
  std::vector<Attachment> atts(const std::string& id) { return list_attachments(store(), id).value(); }
};

// An export with no notes must not make a notebook either.
TEST_F(EnexImport, EmptyFileChangesNothing) {
  auto r = import_enex(store(), enex_file(""), std::nullopt);
  EXPECT_TRUE(r.note_ids.empty());
  EXPECT_FALSE(r.failure);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notebooks"), 0);
}

TEST_F(EnexImport, NotesWithTagsTimesAndAttachments) {
  // Pinning the clock makes notes without a readable created time get exactly 1800000000000.
  ScopedClockOverride clock([] { return int64_t{1800000000000}; });
  auto nb = create_notebook(store(), "Ziel", std::nullopt, std::nullopt).value();
  // The file's "#projekt" is expected to reuse this tag: the leading "#" is dropped and the name
  // matches regardless of case, as tag_ids[0] below checks.
  auto existing = create_tag(store(), "Projekt").value();
  const std::string png = "PNGBYTES", pdf = "%PDF-1.4", txt = "hallo";
  // Four notes. The first references two of its four resources, and two of those resources carry
  // the same text bytes. The second has a title of blanks, the third both times, and the fourth a
  // created value not in ENEX form.
  const std::string text = enex_file(
      "<note><title> Erste </title><content><![CDATA[<en-note><div>" + media(png) + "</div>" + media(pdf) +
      "</en-note>]]></content><created>20260131T084500Z</created><tag>#projekt</tag><tag>Neu</tag><tag>NEU</tag>"
      "<note-attributes><source-url>https://example.org/a</source-url><reminder-time>20200101T000000Z</reminder-time>"
      "</note-attributes>" +
      resource(png, "image/png", "bild.png") + resource(pdf, "application/pdf", "") + resource(txt, "text/plain", "") +
      resource(txt, "", "") + "</note>"
      "<note><title>  </title></note>"
      "<note><title>Zeiten</title><created>20260131T084500Z</created><updated>20260201T000000Z</updated></note>"
      "<note><title>Kaputt</title><created>2026-01-31</created></note>");
  auto ids = ok_import(text, nb.id);
  ASSERT_EQ(ids.size(), 4u);

  Note first = note(ids[0]);
  EXPECT_EQ(first.title, "Erste");
  EXPECT_EQ(first.notebook_id, nb.id);
  EXPECT_EQ(first.created_at, 1769849100000);
  // With no updated element, the update time falls back to the created time.
  EXPECT_EQ(first.updated_at, 1769849100000);
  EXPECT_EQ(first.source_url, "https://example.org/a");
  EXPECT_EQ(first.reminder_at, 1577836800000);
  EXPECT_FALSE(first.reminder_done);
  ASSERT_EQ(first.tag_ids.size(), 2u);  // Neu and NEU are one tag, named once
  EXPECT_EQ(first.tag_ids[0], existing.id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), 2);
  // Imported notes are stored marked dirty.
  EXPECT_EQ(scalar("SELECT dirty FROM notes WHERE id = '" + ids[0] + "'"), 1);

  auto a = atts(ids[0]);
  // All four resources become attachments, including the two that the body never references.
  ASSERT_EQ(a.size(), 4u);
  std::vector<std::string> names;
  for (const auto& x : a) names.push_back(x.name + "|" + x.mime);
  std::sort(names.begin(), names.end());
  // A resource without a file name is named "Anhang" plus its 1-based place in the note, with an
  // extension from the MIME subtype: the PDF second resource gives "Anhang 2.pdf" and text/plain
  // gives ".plain". With no MIME the type becomes application/octet-stream and nothing follows the
  // dot.
  EXPECT_EQ(names, (std::vector<std::string>{"Anhang 2.pdf|application/pdf", "Anhang 3.plain|text/plain",
                                             "Anhang 4.|application/octet-stream", "bild.png|image/png"}));
  for (const auto& x : a) {
    // The stored blob must hash to the recorded hash and have the recorded size.
    EXPECT_EQ(md5_hex(read_blob(store(), x.id).value()), x.hash);
    EXPECT_EQ(x.size, static_cast<int64_t>(read_blob(store(), x.id)->size()));
  }
  auto id_of = [&](const std::string& name) {
    for (const auto& x : a) {
      if (x.name == name) return x.id;
    }
    return std::string();
  };
  // The image stays inside its div, while the top-level PDF reference becomes a link wrapped in a
  // paragraph. The expectation goes through sanitize_html so it is compared in stored form.
  EXPECT_EQ(first.content, sanitize_html("<div><img src=\"att:" + id_of("bild.png") + "\" data-attachment-id=\"" +
                                         id_of("bild.png") + "\" alt=\"bild.png\"></div><p><a href=\"att:" +
                                         id_of("Anhang 2.pdf") + "\" data-attachment-id=\"" + id_of("Anhang 2.pdf") +
                                         "\" data-type=\"attachment\">\U0001F4CE Anhang 2.pdf</a></p>"));
  // The search sees the attachment names.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'bild'"), 1);

  Note blank = note(ids[1]);
  // A title of blanks only falls back to "Ohne Titel", and a note without content is stored empty,
  // with the pinned clock for both times.
  EXPECT_EQ(blank.title, "Ohne Titel");
  EXPECT_EQ(blank.content, "");
  EXPECT_EQ(blank.created_at, 1800000000000);
  EXPECT_EQ(blank.updated_at, 1800000000000);
  Note times = note(ids[2]);
  EXPECT_EQ(times.created_at, 1769849100000);
  EXPECT_EQ(times.updated_at, 1769904000000);
  Note broken = note(ids[3]);
  // A created value in another form falls back to the clock; the note is still imported and not
  // skipped.
  EXPECT_EQ(broken.created_at, 1800000000000);
}

// Names go through XML character references, and one name holds a raw NUL (its string length of 21
// counts it). The last case has nothing visible left, so it falls back to the default name,
// numbered 10 as the tenth resource.
TEST_F(EnexImport, InvisibleCharactersLeaveResourceNames) {
  struct Case {
    std::string file_name;  // as written in the file
    std::string stored;
  };
  const Case cases[] = {
      {std::string("Rechnung.desktop\0.pdf", 21), "Rechnung.desktop.pdf"},
      {"Rechnung.pdf&#x200B;", "Rechnung.pdf"},
      {"Rechnung.pdf&#x202E;", "Rechnung.pdf"},
      {"Rechnung.pdf&#x200E;", "Rechnung.pdf"},
      {"Rech&#xAD;nung.pdf", "Rechnung.pdf"},
      {"Bild&#x2060;.png", "Bild.png"},
      {"Bild&#xFE0F;.png", "Bild.png"},
      {"&#x3164;Bild.png", "Bild.png"},
      {"Liste&#9;.txt&#10;", "Liste .txt"},
      {"&#x200B;&#x2060;", "Anhang 10.pdf"},
  };
  std::string resources;
  std::string body;
  std::vector<std::string> want;
  int n = 0;
  for (const auto& tc : cases) {
    // Different bytes for each resource give each reference a hash that matches only its own
    // resource.
    const std::string bytes = "datei " + std::to_string(n++);
    resources += resource(bytes, "application/pdf", tc.file_name);
    body += media(bytes);
    want.push_back(tc.stored);
  }
  auto ids = ok_import(enex_file("<note><title>Namen</title><content><![CDATA[<en-note>" + body +
                                 "</en-note>]]></content>" + resources + "</note>"));
  ASSERT_EQ(ids.size(), 1u);
  std::vector<std::string> names;
  for (const auto& a : atts(ids[0])) names.push_back(a.name);
  // Both lists are sorted because the test does not rely on the order of attachments.
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  // The links in the note show the names as stored.
  const std::string content = note(ids[0]).content;
  // The "<" right after the name checks that the link text ends with the cleaned name.
  EXPECT_NE(content.find("\U0001F4CE Rechnung.desktop.pdf<"), std::string::npos) << content;
  // None of these characters may survive anywhere in the stored body.
  for (const char* invisible : {"\u200b", "\u202e", "\u200e", "\u00ad", "\u2060", "\ufe0f", "\u3164", "\t"}) {
    EXPECT_EQ(content.find(invisible), std::string::npos) << content;
  }
}

// Positioning, z-index and a background with url() are dropped, and a style left with no
// declarations goes entirely. A harmless declaration such as color or font-weight stays.
TEST_F(EnexImport, StylesThatCoverThePageOrLoadSomethingGo) {
  auto ids = ok_import(enex_file(
      "<note><title>Stil</title><content><![CDATA[<en-note><div style=\"position:absolute;top:0;left:0;z-index:5;"
      "color:red\">a</div><div style=\"background:url(https://tracker.example/p.gif)\">b</div>"
      "<div style=\"font-weight:bold\">c</div></en-note>]]></content></note>"));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(note(ids[0]).content,
            "<div style=\"color:red\">a</div><div>b</div><div style=\"font-weight:bold\">c</div>");
}

// Both resources are stored, but the hash now names the later one, so both references must point
// at b.jpg. The body here has no en-note wrapper at all.
TEST_F(EnexImport, SameBytesTwiceReferToTheLaterResource) {
  const std::string bytes = "gleich";
  auto ids = ok_import(enex_file("<note><content><![CDATA[" + media(bytes) + media(bytes) + "]]></content>" +
                                 resource(bytes, "image/jpeg", "a.jpg") + resource(bytes, "image/jpeg", "b.jpg") +
                                 "</note>"));
  ASSERT_EQ(ids.size(), 1u);
  auto a = atts(ids[0]);
  ASSERT_EQ(a.size(), 2u);
  const std::string later = a[0].name == "b.jpg" ? a[0].id : a[1].id;
  const std::string content = note(ids[0]).content;
  size_t refs = 0;
  // An image reference has "att:" only in its src, because data-attachment-id holds the bare id,
  // so each reference adds exactly one match.
  for (size_t at = content.find("att:" + later); at != std::string::npos; at = content.find("att:" + later, at + 1)) {
    ++refs;
  }
  EXPECT_EQ(refs, 2u) << content;
}

// The second note breaks its XML after its resource has been read, so anything already written for
// it must be taken back.
TEST_F(EnexImport, MalformedNotesAreSkippedTheOthersStay) {
  const std::string text = enex_file(
      "<note><title>Eins</title>" + resource("a", "image/png", "") + "</note>"
      "<note><title>Kaputt</title>" + resource("b", "image/png", "") + "<content>x</titel></note>"
      "<note><title>Zwei</title></note>");
  auto r = import_enex(store(), text, std::nullopt);
  EXPECT_FALSE(r.failure);
  ASSERT_EQ(r.note_ids.size(), 2u);
  EXPECT_EQ(note(r.note_ids[0]).title, "Eins");
  EXPECT_EQ(note(r.note_ids[1]).title, "Zwei");
  ASSERT_EQ(r.skipped.size(), 1u);
  // The error position varies with the text, so only the start is checked; rfind with position 0
  // tests whether the message begins with this prefix.
  EXPECT_EQ(enex::skipped_note_text(r.skipped[0]).rfind(
                "Notiz 2 \u201EKaputt\u201C \u00FCbersprungen: Importfehler: XML-Fehler an Position ", 0),
            0u)
      << enex::skipped_note_text(r.skipped[0]);
  EXPECT_TRUE(r.notices.empty());
  // Nothing of the skipped note stays: no rows, no files.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachments"), 1);
  // Every entry in the folder is counted, temporary files included, so one entry means the skipped
  // note's file is gone too.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(store().attachments_dir())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// Tags of only "#" and blanks are empty once stripped. They are left out with a notice, while the
// note, its other tag and its resource stay.
TEST_F(EnexImport, ATagWithoutANameIsLeftOutAndTheNoteKept) {
  auto r = import_enex(store(),
                       enex_file("<note><title>Nur Rauten</title><tag>###</tag><tag> # </tag><tag>Gut</tag>" +
                                 resource("c", "image/png", "") + "</note><note><tag>##</tag></note>"),
                       std::nullopt);
  EXPECT_FALSE(r.failure);
  EXPECT_TRUE(r.skipped.empty());
  ASSERT_EQ(r.note_ids.size(), 2u);
  EXPECT_EQ(note(r.note_ids[0]).tag_ids.size(), 1u);
  EXPECT_EQ(atts(r.note_ids[0]).size(), 1u);
  EXPECT_TRUE(note(r.note_ids[1]).tag_ids.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tags"), 1);
  // The notice shows the tag trimmed, so " # " appears as "#". A note without a title is named by
  // its place in the file.
  EXPECT_EQ(r.notices, (std::vector<std::string>{
                           "Notiz 1 \u201ENur Rauten\u201C: Tag \u201E###\u201C ausgelassen, sein Name ist leer",
                           "Notiz 1 \u201ENur Rauten\u201C: Tag \u201E#\u201C ausgelassen, sein Name ist leer",
                           "Notiz 2 der Datei: Tag \u201E##\u201C ausgelassen, sein Name ist leer",
                       }));
}

// Every case imports into the same store, so counts are taken from each import's own note_ids and
// not from the table.
TEST_F(EnexImport, FilesThatImportNothingOrLoseSomethingSaySo) {
  struct Case {
    const char* what;
    std::string text;
    size_t notes;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"empty file", "", 0, {"Die Datei ist leer"}},
      {"only a declaration", "<?xml version=\"1.0\"?>\n", 0, {"Die Datei ist keine ENEX-Datei (kein XML)"}},
      {"another XML file", "<?xml version=\"1.0\"?><rss><channel/></rss>", 0,
       {"Die Datei ist keine ENEX-Datei (sie beginnt mit <rss>)"}},
      {"an export without notes", enex_file(""), 0, {"Die Datei enth\u00E4lt keine Notizen"}},
      {"cut in the middle of the last note",
       "<?xml version=\"1.0\"?>\n<en-export><note><title>Eins</title></note><note><title>Zwei</title><content>abc",
       1, {"Die Datei endet mitten in Notiz 2 \u201EZwei\u201C; diese Notiz wurde nicht importiert"}},
      {"stray characters in Base64",
       enex_file("<note><title>Bild</title><resource><data>iVBO$Rw0K</data><mime>image/png</mime>"
                 "<resource-attributes><file-name>a.png</file-name></resource-attributes></resource></note>"),
       1,
       {"Notiz 1 \u201EBild\u201C: Anhang \u201Ea.png\u201C ist nicht lesbar (ung\u00FCltige Base64-Daten) und "
        "wurde leer \u00FCbernommen"}},
      {"a whole file says nothing", enex_file("<note><title>A</title></note>"), 1, {}},
  };
  for (const Case& c : cases) {
    auto r = import_enex(store(), c.text, std::nullopt);
    EXPECT_FALSE(r.failure) << c.what << ": " << r.failure->text();
    EXPECT_EQ(r.note_ids.size(), c.notes) << c.what;
    EXPECT_EQ(r.notices, c.notices) << c.what;
  }
}

// Position 16 is the byte offset where "</bar>" starts: "<en-export>" has 11 characters and
// "<foo>" has 5.
TEST_F(EnexImport, BrokenFileOutsideNotesFails) {
  auto r = import_enex(store(), "<en-export><foo></bar>", std::nullopt);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->text(), "Importfehler: XML-Fehler an Position 16: End-Tag </bar> passt nicht zu <foo>");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes"), 0);
  // After complete notes, a broken end keeps them.
  auto later = import_enex(store(), "<en-export><note><title>A</title></note></en-exprt>", std::nullopt);
  ASSERT_TRUE(later.failure);
  EXPECT_EQ(later.note_ids.size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes"), 1);
}

TEST_F(EnexImport, NotebookFallsBackToTheDefault) {
  // A notebook id that does not exist sends the note to the default notebook.
  auto ids = ok_import(enex_file("<note><title>x</title></note>"), std::string("fehlt"));
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(note(ids[0]).notebook_id, default_notebook(store())->id);
}

// Files that a killed import of another process left in the folder go
// before the next import starts; files of rows stay.
TEST_F(EnexImport, AnImportFirstRemovesFilesThatNoRowNames) {
  // The fixture's store keeps its attachment files in this folder under tmp_.
  const auto dir = tmp_ / "attachments";
  auto ids = ok_import(enex_file("<note><title>a</title><content><![CDATA[<en-note>" + media("eins") +
                                 "</en-note>]]></content>" + resource("eins", "text/plain", "eins.txt") + "</note>"));
  ASSERT_EQ(ids.size(), 1u);
  const std::string kept = atts(ids[0]).at(0).id;
  // A file that no attachment row names must go when the next import starts, while the file of the
  // existing row keeps its bytes.
  write_file(dir / "9f0e-verwaist", "weg");
  ok_import(enex_file("<note><title>b</title></note>"));
  EXPECT_FALSE(fs::exists(dir / "9f0e-verwaist"));
  EXPECT_EQ(read_file(dir / kept), "eins");
}

// A generated file: note i has i % 3 images and the tag "t{i % 5}".
std::string generated(size_t count) {
  std::string out = "<?xml version=\"1.0\"?>\n<en-export>\n";
  for (size_t i = 0; i < count; ++i) {
    std::string body = "<en-note><p>Notiz " + std::to_string(i) + "</p>";
    std::string res;
    for (size_t k = 0; k < i % 3; ++k) {
      const std::string bytes = "bild-" + std::to_string(i) + "-" + std::to_string(k) + std::string(200, 'x');
      body += media(bytes);
      res += resource(bytes, "image/png", "b" + std::to_string(k) + ".png");
    }
    out += "<note><title>N" + std::to_string(i) + "</title><content><![CDATA[" + body +
           "</en-note>]]></content><tag>t" + std::to_string(i % 5) + "</tag>" + res + "</note>\n";
  }
  // In the loops below, for note 7 this means one image and the tag "t2".
  return out + "</en-export>\n";
}

// The file is read in large pieces, so the bytes read reach the end long
// before the last notes are stored; the progress follows the text parsed
// and reaches the end only with the import's last report.
TEST_F(EnexImport, ProgressReachesTheEndOnlyWhenAllNotesAreIn) {
  // 400 notes of about 8000 characters each put the file above 3 MiB, which the assertion at 927
  // makes sure of.
  constexpr size_t kNotes = 400;
  std::string notes;
  for (size_t i = 0; i < kNotes; ++i) {
    notes += "<note><title>N" + std::to_string(i) + "</title><content><![CDATA[<en-note><p>" +
             std::string(8000, 'x') + "</p></en-note>]]></content></note>\n";
  }
  TempDir tmp;
  const fs::path file = tmp / "viele.enex";
  write_file(file, enex_file(notes));
  ASSERT_GT(fs::file_size(file), uint64_t{3} << 20);
  auto source = enex::FileSource::open(file);
  ASSERT_TRUE(source.ok());
  std::vector<enex::EnexImportProgress> seen;
  auto r = enex::import_enex_source(store(), **source, std::nullopt,
                                    [&](const enex::EnexImportProgress& p) { seen.push_back(p); });
  ASSERT_FALSE(r.failure);
  ASSERT_EQ(r.note_ids.size(), kNotes);
  // At least one report is expected for every note.
  ASSERT_GE(seen.size(), kNotes);
  uint64_t before = 0;
  // Every report except the last must have the file size as its total, stay below that total and
  // never go backward.
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    const auto& p = seen[i];
    ASSERT_EQ(p.total, fs::file_size(file));
    ASSERT_LT(p.consumed, p.total) << "report " << i << " with " << p.notes << " of " << kNotes << " notes";
    ASSERT_GE(p.consumed, before) << "report " << i;
    before = p.consumed;
  }
  // Halfway through the notes, about halfway through the file.
  const auto half = std::find_if(seen.begin(), seen.end(), [](const auto& p) { return p.notes >= kNotes / 2; });
  ASSERT_NE(half, seen.end());
  EXPECT_NEAR(static_cast<double>(half->consumed) / static_cast<double>(half->total), 0.5, 0.1);
  // Only the final report has all notes and consumed equal to total.
  EXPECT_EQ(seen.back().notes, kNotes);
  EXPECT_EQ(seen.back().consumed, seen.back().total);
}

// The import runs in a child process that is killed once some notes are
// committed; the store must open, pass the integrity check and hold only
// whole notes.
TEST(EnexImportKill, LeavesOnlyCompleteNotes) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  // Ten thousand notes make the import long enough to be killed partway through.
  const fs::path file = tmp / "gross.enex";
  write_file(file, generated(10000));
  { ASSERT_TRUE(Store::open(data).ok()); }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs neither the copied test's destructors nor exit
  // handlers. Codes 2 and 3 tell which open failed.
  if (child == 0) {
    auto store = Store::open(data);
    if (!store.ok()) ::_exit(2);
    auto source = enex::FileSource::open(file);
    if (!source.ok()) ::_exit(3);
    (void)enex::import_enex_source(*store, **source, std::nullopt);
    ::_exit(0);
  }
  int64_t seen = 0;
  {
    // The parent polls for up to 30 seconds until a committed note is visible. Any exception from
    // the query counts as nothing seen yet.
    auto reader = Store::open_reader(data);
    ASSERT_TRUE(reader.ok());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      try {
        seen = query_int(*reader, "SELECT COUNT(*) FROM notes");
      } catch (...) {
        seen = 0;
      }
      if (seen > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // If the child was not killed by a signal, the import finished all notes and there is no partial
  // state to check.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the import ended before the kill";
  ASSERT_GT(seen, 0);

  auto reopened = Store::open(data);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  Store& store = *reopened;
  EXPECT_EQ(query_text(store, "PRAGMA integrity_check"), "ok");
  const int64_t notes = query_int(store, "SELECT COUNT(*) FROM notes");
  // Commits only add notes, so the count can't drop below what the reader saw. Staying under 10000
  // confirms the import was cut off.
  EXPECT_GE(notes, seen);
  EXPECT_LT(notes, 10000);
  auto stmt = store.conn().prepare("SELECT id, title, tag_ids FROM notes").value();
  int64_t checked = 0;
  for (;;) {
    auto row = stmt.step();
    ASSERT_TRUE(row.ok());
    if (!*row) break;
    const std::string id = stmt.text(0).value();
    const std::string title = stmt.text(1).value();
    // The title "N{i}" yields i, from which the expected attachments (i % 3) and tag (t{i % 5})
    // follow.
    const size_t i = std::stoul(title.substr(1));
    auto n = get_note(store, id).value().value();
    auto a = list_attachments(store, id).value();
    ASSERT_EQ(a.size(), i % 3) << title;
    for (const auto& x : a) {
      auto bytes = read_blob(store, x.id);
      ASSERT_TRUE(bytes.ok()) << title;
      EXPECT_EQ(md5_hex(*bytes), x.hash);
      EXPECT_NE(n.content.find("att:" + x.id), std::string::npos) << title;
    }
    ASSERT_EQ(n.tag_ids.size(), 1u) << title;
    EXPECT_EQ(query_text(store, "SELECT name FROM tags WHERE id = '" + n.tag_ids[0] + "'"), "t" + std::to_string(i % 5));
    ++checked;
  }
  EXPECT_EQ(checked, notes);
  // No attachment row may be left without its note, and every note must have exactly one search
  // row.
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM attachments WHERE note_id NOT IN (SELECT id FROM notes)"), 0);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM notes_fts"), notes);

  // The next import clears the temporary files the killed one left.
  auto again = enex::import_enex(store, generated(1), std::nullopt);
  EXPECT_FALSE(again.failure);
  for (const auto& e : fs::directory_iterator(store.attachments_dir())) {
    EXPECT_NE(e.path().filename().string().rfind(".enex-", 0), 0u) << e.path();
  }
}

// The names in the attachment folder, and the ids of every attachment row.
std::set<std::string> folder_names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}
// Only names that are valid attachment ids are kept, so files with other names do not count
// against the rows.
std::set<std::string> blob_names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& name : folder_names(dir)) {
    if (valid_attachment_id(name)) out.insert(name);
  }
  return out;
}
std::set<std::string> attachment_ids(Store& store) {
  auto stmt = store.conn().prepare("SELECT id FROM attachments").value();
  auto ids = stmt.collect(db::Statement::first_text).value();
  return {ids.begin(), ids.end()};
}

// Imports in child processes are killed at random points, each with the
// files of its open group already renamed into place; the next open leaves
// exactly the files that rows name, and the import run to its end is whole.
TEST(EnexImportKill, TheNextOpenLeavesOnlyFilesThatRowsName) {
  // PELVARIX_KILL_SEED repeats a run. The seed in use is printed and recorded with the test
  // result.
  const char* fixed = std::getenv("PELVARIX_KILL_SEED");
  const uint32_t seed = fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10))
                                         : std::random_device{}();
  std::fprintf(stderr, "kill seed %u (PELVARIX_KILL_SEED repeats it)\n", seed);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr size_t kNotes = 1500;
  TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path file = tmp / "anhaenge.enex";
  write_file(file, generated(kNotes));
  { ASSERT_TRUE(Store::open(data).ok()); }

  int landed = 0;
  for (int kill = 0; kill < 3; ++kill) {
    // The kill is aimed between note 1 and note 1000 of 1500, with a further random delay of up to
    // 3 ms.
    const size_t after = std::uniform_int_distribution<size_t>(1, kNotes * 2 / 3)(rng);
    const int delay_us = std::uniform_int_distribution<int>(0, 3000)(rng);
    SCOPED_TRACE("kill " + std::to_string(kill) + " after note " + std::to_string(after) + " and " +
                 std::to_string(delay_us) + " us, seed " + std::to_string(seed));
    // The child writes one byte through the pipe once its progress reaches after notes, and the
    // parent blocks reading it.
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(told[0]);
      auto store = Store::open(data);
      if (!store.ok()) ::_exit(2);
      auto source = enex::FileSource::open(file);
      if (!source.ok()) ::_exit(3);
      bool sent = false;
      (void)enex::import_enex_source(*store, **source, std::nullopt, [&](const enex::EnexImportProgress& p) {
        if (!sent && p.notes >= after) {
          sent = true;
          (void)!::write(told[1], "x", 1);
        }
      });
      ::_exit(0);
    }
    ::close(told[1]);
    char c = 0;
    const ssize_t got = ::read(told[0], &c, 1);
    ::close(told[0]);
    // The sleep happens only when the signal arrived, to spread the kills over the following work.
    if (got == 1) std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A read that did not return one byte means the child ended before reaching the target note.
    ASSERT_EQ(got, 1) << "the import ended before note " << after << " with status " << status;
    // landed is only reported, since a child can finish in the delay after writing.
    if (WIFSIGNALED(status)) ++landed;

    auto reopened = Store::open(data);
    ASSERT_TRUE(reopened.ok()) << reopened.error().text();
    EXPECT_EQ(query_text(*reopened, "PRAGMA integrity_check"), "ok");
    // After each kill and reopen, the files named like attachments must be exactly those that rows
    // name.
    EXPECT_EQ(blob_names(reopened->attachments_dir()), attachment_ids(*reopened));
  }
  std::fprintf(stderr, "%d of 3 kills landed inside the import\n", landed);

  auto reopened = Store::open(data);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  Store& store = *reopened;
  // The count is taken after the three kills, so the complete import must add exactly 1500 to it.
  const int64_t before = query_int(store, "SELECT COUNT(*) FROM notes");
  auto source = enex::FileSource::open(file);
  ASSERT_TRUE(source.ok());
  auto result = enex::import_enex_source(store, **source, std::nullopt);
  ASSERT_FALSE(result.failure) << result.failure->text();
  EXPECT_TRUE(result.skipped.empty());
  ASSERT_EQ(result.note_ids.size(), kNotes);
  EXPECT_EQ(query_int(store, "SELECT COUNT(*) FROM notes"), before + static_cast<int64_t>(kNotes));
  for (size_t i = 0; i < kNotes; ++i) {
    auto n = get_note(store, result.note_ids[i]).value().value();
    ASSERT_EQ(n.title, "N" + std::to_string(i));
    auto atts = list_attachments(store, n.id).value();
    ASSERT_EQ(atts.size(), i % 3) << n.title;
    for (const auto& a : atts) {
      auto bytes = read_blob(store, a.id);
      ASSERT_TRUE(bytes.ok()) << n.title;
      EXPECT_EQ(md5_hex(*bytes), a.hash) << n.title;
      EXPECT_NE(n.content.find("att:" + a.id), std::string::npos) << n.title;
    }
  }
  // Every row has its file, every file its row, and no temporary file is left.
  EXPECT_EQ(folder_names(store.attachments_dir()), attachment_ids(store));
}

// Hands out the start of a file, then never answers: the import stays in
// the middle of a resource until it is killed.
class StalledSource : public enex::TextSource {
 public:
  explicit StalledSource(std::string head) : head_(std::move(head)) {}
  StoreResult<bool> read(std::string& out) override {
    if (!head_.empty()) {
      out += head_;
      head_.clear();
      return true;
    }
    // pause returns after a handled signal, so the loop keeps the read from ever returning.
    for (;;) ::pause();
  }
  uint64_t consumed() const override { return 0; }
  uint64_t total() const override { return 0; }

 private:
  std::string head_;
};

// Returns the folder entries whose names start with ".enex-".
std::vector<fs::path> import_parts(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".enex-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

// An import killed while it writes a resource leaves its temporary file;
// the next open removes it, before any import.
TEST(EnexImportKill, TheNextOpenRemovesTheTemporaryFileOfAKilledImport) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  { ASSERT_TRUE(Store::open(data).ok()); }
  // 3 MiB of bytes become 4 MiB of Base64 with no closing tag, so the import is left inside a
  // resource's data.
  const std::string head = "<?xml version=\"1.0\"?>\n<en-export><note><title>T</title><resource><data>" +
                           enex::base64_encode(std::string(3 << 20, 'x'));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = Store::open(data);
    if (!store.ok()) ::_exit(2);
    StalledSource source(head);
    (void)enex::import_enex_source(*store, source, std::nullopt);
    ::_exit(0);
  }
  const fs::path attachments = data / "attachments";
  std::vector<fs::path> parts;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    parts = import_parts(attachments);
    // The wait lasts until a temporary file exists and holds at least 2 MiB, showing that decoded
    // bytes are being written, or until 30 seconds pass.
    if (!parts.empty() && fs::file_size(parts[0]) >= (2u << 20)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Exactly one temporary file must have been seen before the kill.
  ASSERT_EQ(parts.size(), 1u) << "the import wrote no temporary file";

  auto reopened = Store::open(data);
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  // Opening the store is enough to remove the file; no import runs.
  EXPECT_TRUE(import_parts(attachments).empty());
}

// The temporary files of an import that runs (here: one that holds its
// lock) stay when the store is opened beside it; once it ends they go.
TEST(EnexImportKill, AnOpenBesideARunningImportLeavesItsFiles) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  auto store = Store::open(data);
  ASSERT_TRUE(store.ok());
  // A temporary file is made at a path for the import's parts in the attachment folder.
  const fs::path part = new_import_part_path(store->attachments_dir());
  write_file(part, std::string(1000, 'x'));
  {
    // Holding this lock for the scope makes the store look like a running import to the second
    // open.
    ImportPartsLock running(*store);
    auto beside = Store::open(data);
    ASSERT_TRUE(beside.ok());
    EXPECT_TRUE(fs::exists(part));
  }
  // Once the lock is released, the next open removes the file.
  auto after = Store::open(data);
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(fs::exists(part));
}

}  // namespace
}  // namespace pelvarix::testing
