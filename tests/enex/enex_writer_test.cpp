// The ENEX writer: dates, Base64, escaping, the document layout, the ENML
// body, and well-formedness checked by xmllint.
#include "core/enex/enex_writer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/export/tools.h"
#include "tools/datagen/datagen.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

using enex::format_enex_date;
using enex::html_to_enml;

TEST(EnexDates, CalendarAndRounding) {
  // Milliseconds round down to whole seconds even before 1970: -1 and -1000 both give 23:59:59 on
  // the last day of 1969, while -1001 gives the second before. Anything later than the last
  // millisecond of year 9999 or earlier than the first of year 0, up to the int64 limits, prints
  // as the epoch.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "19700101T000000Z"},
      {1500, "19700101T000001Z"},
      {-1, "19691231T235959Z"},
      {-1000, "19691231T235959Z"},
      {-1001, "19691231T235958Z"},
      {1769849100000, "20260131T084500Z"},
      {951782400000, "20000229T000000Z"},
      {253402300799999, "99991231T235959Z"},
      {-62167219200000, "00000101T000000Z"},
      {253402300800000, "19700101T000000Z"},
      {-62167219200001, "19700101T000000Z"},
      {std::numeric_limits<int64_t>::max(), "19700101T000000Z"},
      {std::numeric_limits<int64_t>::min(), "19700101T000000Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(format_enex_date(ms), text) << ms;
}

TEST(EnexBase64, PaddingAndAlphabet) {
  // Covers no padding, one and two padding characters, multibyte UTF-8, the two non-alphanumeric
  // letters of the alphabet, and zero bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"Grüße", "R3LDvMOfZQ=="},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& [raw, encoded] : cases) EXPECT_EQ(enex::base64_encode(raw), encoded) << raw;
}

TEST(EnexText, EscapesAndDropsWhatXmlForbids) {
  // Ampersand, angle brackets and double quotes are escaped; the apostrophe is left alone.
  EXPECT_EQ(enex::xml_text("a & b < c > d \" e ' f"), "a &amp; b &lt; c &gt; d &quot; e ' f");
  // A no-break space stays a character: a reader keeps "&#160;" as written.
  EXPECT_EQ(enex::xml_text("Grüße\xC2\xA0!"), "Grüße\xC2\xA0!");
  // Control characters 0x01 and 0x0B are dropped while tab and newline stay.
  EXPECT_EQ(enex::xml_text(std::string("x\x01y\x0Bz\tq\n", 9)), "xyz\tq\n");
  // An invalid byte becomes U+FFFD, the replacement character, encoded as three UTF-8 bytes.
  EXPECT_EQ(enex::xml_text("bad\xFF" "byte"), "bad\xEF\xBF\xBD" "byte");
}

class EnexWriterTest : public StoreFixture {
 protected:
  // Creates the note in the fixture's store and returns it even if creation failed, after marking
  // the failure.
  Note note(NewNote draft) {
    auto n = create_note(store(), draft);
    EXPECT_TRUE(n.ok()) << n.error().text();
    return *n;
  }
  Attachment attach(const Note& n, const std::string& name, const std::string& bytes,
                    const std::string& mime = "") {
    auto a = add_attachment(store(), n.id, name, mime, bytes);
    EXPECT_TRUE(a.ok()) << a.error().text();
    return *a;
  }
  // Runs the writer in its required order: begin with the export date, write_note for each note,
  // then finish, collecting everything into one string. The default date prints as
  // 20260131T084500Z.
  std::string document(const std::vector<Note>& notes, int64_t when = 1769849100000) {
    enex::StringSink sink;
    enex::EnexWriter w(store(), sink);
    EXPECT_TRUE(w.begin(when).ok());
    for (const auto& n : notes) {
      auto r = w.write_note(n);
      EXPECT_TRUE(r.ok()) << r.error();
    }
    EXPECT_TRUE(w.finish().ok());
    return sink.text;
  }
  // Writes into the fixture's temporary directory so xmllint and xpath can read the file.
  std::filesystem::path save(const std::string& text, const std::string& name = "out.enex") {
    const auto p = tmp_.path() / name;
    write_file(p, text);
    return p;
  }
};

TEST_F(EnexWriterTest, NoNotesIsTheFourLines) {
  EXPECT_EQ(document({}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE en-export SYSTEM \"http://xml.evernote.com/pub/evernote-export4.dtd\">\n"
            "<en-export export-date=\"20260131T084500Z\" application=\"Pelvarix\" version=\"1.0\">\n"
            "</en-export>\n");
  // An empty string from xml_problems means the file parsed as well-formed.
  EXPECT_EQ(xml_problems(save(document({}))), "");
}

TEST_F(EnexWriterTest, OneNoteLayout) {
  auto kept = create_tag(store(), "Reise & Urlaub");
  auto gone = create_tag(store(), "alt");
  ASSERT_TRUE(kept.ok() && gone.ok());
  NewNote d;
  d.title = "A&B <C> \"D\" it's";
  d.content = "<p>Hallo]]>Welt</p>";
  // Of the three tag ids only the first survives: one tag is deleted after the note is made and
  // the last id never existed, so exactly one tag element is expected.
  d.tag_ids = {kept->id, gone->id, "no-such-tag"};
  d.source_url = "https://x.example/?a=1&b=2";
  d.reminder_at = 1769849100000;
  d.created_at = 1500;
  d.updated_at = -1;
  Note n = note(d);
  ASSERT_TRUE(delete_tag(store(), gone->id).ok());

  const std::string doc = document({n});
  // The "]]>" in the body reaches the CDATA section as "]]&gt;", and the timestamps 1500 and -1
  // round down to 00:00:01 and 23:59:59.
  const std::string expected_note =
      "<note><title>A&amp;B &lt;C&gt; &quot;D&quot; it's</title>"
      "<content><![CDATA[<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<!DOCTYPE en-note SYSTEM \"http://xml.evernote.com/pub/enml2.dtd\">"
      "<en-note><p>Hallo]]&gt;Welt</p></en-note>]]></content>"
      "<created>19700101T000001Z</created><updated>19691231T235959Z</updated>"
      "<tag>Reise &amp; Urlaub</tag>"
      "<note-attributes><source-url>https://x.example/?a=1&amp;b=2</source-url>"
      "<reminder-time>20260131T084500Z</reminder-time></note-attributes></note>\n";
  EXPECT_NE(doc.find(expected_note), std::string::npos) << doc;
  EXPECT_TRUE(doc.ends_with("</note>\n</en-export>\n"));
  EXPECT_EQ(xml_problems(save(doc)), "");
}

TEST_F(EnexWriterTest, EmptyNoteAttributesAndOneCdataSection) {
  NewNote d;
  d.title = "leer";
  d.content = "<p>x]]>y</p><a href=\"https://x.example/]]>\">l</a>";
  const std::string doc = document({note(d)});
  EXPECT_NE(doc.find("<note-attributes></note-attributes></note>\n"), std::string::npos) << doc;
  // "]]>" of the body is escaped text, so the section is never split.
  EXPECT_NE(doc.find("x]]&gt;y"), std::string::npos) << doc;
  // Searching again past the first CDATA opener must fail: the body is one section, even with
  // "]]>" in an href.
  EXPECT_EQ(doc.find("<![CDATA[", doc.find("<![CDATA[") + 1), std::string::npos) << doc;
  EXPECT_EQ(xml_problems(save(doc)), "");
}

TEST_F(EnexWriterTest, ResourcesCarryTheBytesAndMatchTheirMedia) {
  NewNote d;
  d.title = "Anhänge";
  Note n = note(d);
  std::string big;
  for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>((i * 7919) & 0xFF));  // several chunks, not a multiple of 3
  big.push_back('x');
  const Attachment one = attach(n, "eins.bin", "a", "application/octet-stream");
  const Attachment two = attach(n, "zwei \"&\".bin", "ab", "application/x-a&b");
  // No media type is given here or for leer.txt; the expected output shows image/png and
  // text/plain, taken from the file names.
  const Attachment three = attach(n, "drei.png", "abc");
  const Attachment empty = attach(n, "leer.txt", "");
  const Attachment large = attach(n, "groß.bin", big);
  const Attachment missing = attach(n, "fehlt.pdf", "pdf");
  // The attachment row stays but its file is gone, so the writer has no bytes for it.
  std::filesystem::remove(store().attachments_dir() / missing.id);
  NotePatch p;
  p.content = "<p><img src=\"att:" + three.id + "\" data-attachment-id=\"" + three.id + "\" alt=\"x\"></p>" +
              "<p><a href=\"att:" + missing.id + "\" data-attachment-id=\"" + missing.id + "\">📎 fehlt.pdf</a></p>";
  auto updated = update_note(store(), n.id, p);
  ASSERT_TRUE(updated.ok());

  const std::string doc = document({*updated});
  const auto file = save(doc);
  ASSERT_EQ(xml_problems(file), "");
  EXPECT_NE(doc.find("<resource><data encoding=\"base64\">YQ==</data><mime>application/octet-stream</mime>"
                     "<resource-attributes><file-name>eins.bin</file-name></resource-attributes></resource>"),
            std::string::npos);
  EXPECT_NE(doc.find("<data encoding=\"base64\">YWI=</data><mime>application/x-a&amp;b</mime>"
                     "<resource-attributes><file-name>zwei &quot;&amp;&quot;.bin</file-name>"),
            std::string::npos);
  EXPECT_NE(doc.find("<data encoding=\"base64\">YWJj</data><mime>image/png</mime>"), std::string::npos);
  EXPECT_NE(doc.find("<data encoding=\"base64\"></data><mime>text/plain</mime>"), std::string::npos);
  // Six attachments, five resources: the one whose file was removed is skipped, yet its en-media
  // element stays in the body.
  EXPECT_EQ(doc.find("fehlt.pdf</file-name>"), std::string::npos) << "a missing file has no resource";
  // The media elements stay, with each attachment's MD5.
  EXPECT_NE(doc.find("<en-media type=\"image/png\" hash=\"" + md5_hex("abc") + "\"/>"), std::string::npos);
  EXPECT_NE(doc.find("<en-media type=\"application/pdf\" hash=\"" + md5_hex("pdf") + "\"/>"), std::string::npos);
  // Read back by an independent XML reader: the resources in order, the big one intact.
  EXPECT_EQ(xpath(file, "count(//note/resource)"), "5");
  EXPECT_TRUE(xpath(file, "string(//note/resource[5]/data)") == enex::base64_encode(big));
  EXPECT_EQ(xpath(file, "string(//note/resource[5]/resource-attributes/file-name)"), "groß.bin");
  EXPECT_EQ(large.hash, md5_hex(big));
}

// Records how the document arrives: no piece may hold a whole attachment.
class PieceSink : public enex::Sink {
 public:
  bool write(std::string_view bytes) override {
    largest = std::max(largest, bytes.size());
    total += bytes.size();
    ++pieces;
    return true;
  }
  const std::string& failure() const override { return none_; }
  size_t largest = 0, total = 0, pieces = 0;

 private:
  std::string none_;
};

TEST_F(EnexWriterTest, AttachmentsAreStreamedInChunks) {
  NewNote d;
  d.title = "groß";
  Note n = note(d);
  attach(n, "a.bin", std::string(3 * 1024 * 1024 + 1, 'a'));
  attach(n, "b.bin", std::string(1024 * 1024, 'b'));
  PieceSink sink;
  enex::EnexWriter w(store(), sink);
  ASSERT_TRUE(w.begin(0).ok());
  ASSERT_TRUE(w.write_note(n).ok());
  ASSERT_TRUE(w.finish().ok());
  // Base64 grows data by 4/3, so the two attachments of just over 4 MiB must yield more than about
  // 5.59 million bytes.
  EXPECT_GT(sink.total, 4u * 1024 * 1024 * 4 / 3);
  EXPECT_LE(sink.largest, 70000u);
  // About 5.59 million bytes in pieces of at most 70000 makes at least about 80 pieces.
  EXPECT_GT(sink.pieces, 80u);
}

struct EnmlCase {
  const char* name;
  std::string html;
  std::string enml;
};

TEST_F(EnexWriterTest, HtmlToEnml) {
  NewNote d;
  Note n = note(d);
  const Attachment png = attach(n, "bild.png", "PNG");
  const Attachment pdf = attach(n, "doc.pdf", "PDF");
  const Attachment voice = attach(n, "memo.m4a", "M4A", "audio/mp4");
  const Attachment removed = attach(n, "weg.png", "WEG");
  // After removal the attachment is unknown to the store, like an id that never existed.
  ASSERT_TRUE(remove_attachment(store(), removed.id).ok());
  // The expected media elements carry each attachment's stored hash and its media type.
  const std::string media_png = "<en-media type=\"image/png\" hash=\"" + png.hash + "\"/>";
  const std::string media_pdf = "<en-media type=\"application/pdf\" hash=\"" + pdf.hash + "\"/>";
  const std::string media_voice = "<en-media type=\"audio/mp4\" hash=\"" + voice.hash + "\"/>";
  const EnmlCase cases[] = {
      {"importer task list",
       "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p>offen</p></li>\n"
       "<li data-type=\"taskItem\" data-checked=\"true\"><p>erledigt</p></li></ul>",
       "<div><en-todo checked=\"false\"/>offen</div>\n<div><en-todo checked=\"true\"/>erledigt</div>"},
      {"editor task list: attributes the other way round, label and checkbox",
       "<ul data-type=\"taskList\"><li data-checked=\"true\" data-due=\"2026-03-01\" data-type=\"taskItem\">"
       "<label><input type=\"checkbox\" checked=\"checked\"><span></span></label><div><p>erledigt</p></div></li>"
       "<li data-checked=\"false\" data-type=\"taskItem\"><label><input type=\"checkbox\"><span></span></label>"
       "<div><p>offen <b>fett</b></p></div></li></ul>",
       "<div><en-todo checked=\"true\"/>erledigt</div><div><en-todo checked=\"false\"/>offen <b>fett</b></div>"},
      {"nested editor task list follows its item",
       "<ul data-type=\"taskList\"><li data-checked=\"false\" data-type=\"taskItem\"><label><input type=\"checkbox\">"
       "<span></span></label><div><p>oben</p><ul data-type=\"taskList\"><li data-checked=\"true\" "
       "data-type=\"taskItem\"><label><input type=\"checkbox\" checked=\"checked\"><span></span></label><div>"
       "<p>unten</p></div></li></ul></div></li></ul>",
       "<div><en-todo checked=\"false\"/>oben</div><div><en-todo checked=\"true\"/>unten</div>"},
      {"two paragraphs in one item",
       "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"false\"><p>a</p><p>b</p></li></ul>",
       "<div><en-todo checked=\"false\"/>a<br/>b</div>"},
      {"attachment image, whatever its src and alt",
       "<p><img src=\"att:" + png.id + "\" alt=\"Bild\" data-attachment-id=\"" + png.id + "\"></p>",
       "<p>" + media_png + "</p>"},
      {"attachment link with its text",
       "<p><a href=\"att:" + pdf.id + "\" data-attachment-id=\"" + pdf.id + "\" data-type=\"attachment\">📎 doc.pdf</a> nach</p>",
       "<p>" + media_pdf + " nach</p>"},
      {"voice memo", "<audio src=\"att:" + voice.id + "\" controls=\"\" data-attachment-id=\"" + voice.id + "\"></audio><p>x</p>",
       media_voice + "<p>x</p>"},
      {"audio without attachment and images of unknown ids vanish; a link to one keeps its text",
       "<audio src=\"https://x.example/a.mp3\">fallback</audio><img data-attachment-id=\"nix\" src=\"att:nix\">"
       "<a href=\"att:nix\" data-attachment-id=\"nix\">weg</a>y",
       "wegy"},
      {"an att: address alone names the attachment too",
       "<p><img src=\"att:" + png.id + "\"><a href=\"att:" + pdf.id + "\">doc</a><a href=\"att:nix\">weg</a></p>",
       "<p>" + media_png + media_pdf + "weg</p>"},
      {"a removed attachment: its image vanishes, its link keeps its text",
       "<p><img src=\"att:" + removed.id + "\" data-attachment-id=\"" + removed.id + "\"><a href=\"att:" + removed.id +
           "\" data-attachment-id=\"" + removed.id + "\">📎 weg.png</a></p>",
       "<p>📎 weg.png</p>"},
      {"a link to an unknown attachment keeps its marked-up text in any script",
       "<p><a href=\"att:nix\" data-attachment-id=\"nix\" data-type=\"attachment\">📎 <b>מסמך &amp; سند</b> "
       "दस्तावेज़ 書類</a> nach</p>",
       "<p>📎 <b>מסמך &amp; سند</b> दस्तावेज़ 書類 nach</p>"},
      {"highlight", "<p><mark>hell</mark> <mark style=\"color:red\">rot</mark></p>",
       "<p><span style=\"background-color:#ffe58f;\">hell</span> "
       "<span style=\"background-color:#ffe58f;color:red\">rot</span></p>"},
      {"void elements and dropped attributes",
       "<p class=\"c\" style=\"color:red\">a<br>b</p><hr><img src=\"https://x.example/i.png\" alt=\"i\">"
       "<a href=\"note:n1\" data-note-id=\"n1\" rel=\"noopener noreferrer\">n</a>"
       "<table><colgroup><col></colgroup><tbody><tr><td colspan=\"2\" colwidth=\"100\">z</td></tr></tbody></table>",
       "<p style=\"color:red\">a<br/>b</p><hr/><img src=\"https://x.example/i.png\" alt=\"i\"/>"
       "<a href=\"note:n1\" rel=\"noopener noreferrer\">n</a><table><colgroup><col/></colgroup><tbody><tr><td colspan=\"2\">z</td></tr></tbody></table>"},
      {"entities", "<p>a&nbsp;b&nbsp;c &amp; &lt;d&gt; \"q\"</p>", "<p>a&#160;b&#160;c &amp; &lt;d&gt; \"q\"</p>"},
      {"checkbox outside a task list, label unwrapped",
       "<p><label><input type=\"checkbox\" checked=\"checked\">ja</label><input type=\"text\"></p>",
       "<p><en-todo checked=\"true\"/>ja</p>"},
      {"plain lists and headings stay", "<h2>T</h2><ul><li><p>a</p></li></ul><ol start=\"3\"><li>b</li></ol>",
       "<h2>T</h2><ul><li><p>a</p></li></ul><ol start=\"3\"><li>b</li></ol>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_to_enml(store(), c.html), c.enml) << c.name;
    // Each body on its own is well-formed XML.
    const auto f = save("<en-note>" + html_to_enml(store(), c.html) + "</en-note>", "body.xml");
    EXPECT_EQ(xml_problems(f), "") << c.name;
  }
}

TEST_F(EnexWriterTest, DeepNestingStaysWellFormed) {
  std::string html;
  // 3000 nested task lists and then 3000 layers of div, mark and b, none of them closed in the
  // input.
  for (int i = 0; i < 3000; ++i) html += "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"true\"><div>";
  for (int i = 0; i < 3000; ++i) html += "<div><mark><b>";
  const std::string enml = html_to_enml(store(), html + "x");
  EXPECT_NE(enml.find("<div><en-todo checked=\"true\"/></div>"), std::string::npos);
  // Well-formed output after this deep, unclosed nesting shows that every element the converter
  // opens is closed.
  EXPECT_EQ(xml_problems(save("<en-note>" + enml + "</en-note>", "deep.xml")), "");
}

TEST_F(EnexWriterTest, GeneratedStoreIsWellFormedAndReadsBack) {
  datagen::Shape shape;
  shape.notes = 300;
  shape.vocab = datagen::Vocab::Realistic;
  auto gen = datagen::generate(store(), shape);
  ASSERT_TRUE(gen.ok()) << gen.error().text();
  std::vector<Note> notes;
  std::string bodies = "<all>";
  for (size_t i = 0; i < gen->note_ids.size(); ++i) {
    auto n = get_note(store(), gen->note_ids[i]);
    ASSERT_TRUE(n.ok());
    // An id that get_note does not find is skipped, and the attachment step is skipped with it.
    if (!n->has_value()) continue;
    // Every 25th index gets an attachment of i+1 bytes: indexes 0, 25, …, 275 make the twelve
    // resources counted below.
    if (i % 25 == 0) attach(**n, "Datei " + std::to_string(i) + ".bin", std::string(i + 1, static_cast<char>(i)));
    notes.push_back(**n);
    // All bodies together are checked once as children of a single root element.
    bodies += "<en-note>" + html_to_enml(store(), notes.back().content) + "</en-note>";
  }
  bodies += "</all>";
  EXPECT_EQ(xml_problems(save(bodies, "bodies.xml")), "");
  const auto file = save(document(notes));
  ASSERT_EQ(xml_problems(file), "");
  EXPECT_EQ(xpath(file, "count(//note)"), std::to_string(notes.size()));
  EXPECT_EQ(xpath(file, "count(//note/resource)"), "12");
  // Samples every 37th note; XPath positions count from 1, so note i is //note[i+1].
  for (size_t i = 0; i < notes.size(); i += 37) {
    const std::string at = "//note[" + std::to_string(i + 1) + "]";
    EXPECT_EQ(xpath(file, "string(" + at + "/title)"), notes[i].title);
    EXPECT_EQ(xpath(file, "string(" + at + "/created)"), format_enex_date(notes[i].created_at));
    EXPECT_EQ(xpath(file, "string(" + at + "/updated)"), format_enex_date(notes[i].updated_at));
    // The tag count is compared with every tag id on the note, so each of them must be written.
    EXPECT_EQ(xpath(file, "count(" + at + "/tag)"), std::to_string(notes[i].tag_ids.size()));
  }
}

}  // namespace
}  // namespace pelvarix::testing
