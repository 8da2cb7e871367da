// ENEX reading: the layout the program writes, the looser forms it
// accepts, the failures, and reading from files piece by piece.
#include <gtest/gtest.h>

#include "core/enex/format.h"
#include "core/enex/reader.h"
#include "core/store/attachments.h"
#include "core/util/unicode.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

using enex::EnexNote;
using enex::read_enex;

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE en-export SYSTEM \"http://xml.evernote.com/pub/evernote-export4.dtd\">\n"
    "<en-export export-date=\"20260131T084500Z\" application=\"Pelvarix\" version=\"1.0\">\n";
const std::string kTail = "</en-export>\n";

std::string file(const std::string& notes) { return kHead + notes + kTail; }

std::vector<EnexNote> notes_of(const std::string& text) {
  auto r = read_enex(text);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : std::vector<EnexNote>{};
}

// The first note covers entities, a CDATA section split around "]]>", tags, note attributes and a
// base64 resource. The second note holds only empty or epoch values, to show what empty fields
// turn into.
TEST(EnexRead, WrittenLayoutReadsBack) {
  const std::string enml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE en-note SYSTEM "
      "\"http://xml.evernote.com/pub/enml2.dtd\"><en-note><p>a ]]]]><![CDATA[> b</p>"
      "<en-media type=\"image/png\" hash=\"0cc175b9c0f1b6a831c399e269772661\"/></en-note>";
  const std::string text = file(
      "<note><title>Plan &amp; &lt;Idee&gt; &quot;x&quot; 'y'</title><content><![CDATA[" + enml +
      "]]></content><created>20260131T084500Z</created><updated>20260201T000000Z</updated>"
      "<tag>Arbeit</tag><tag>a&amp;b</tag><note-attributes><source-url>https://example.org/?a=1&amp;b=2</source-url>"
      "<reminder-time>20260301T120000Z</reminder-time></note-attributes>"
      "<resource><data encoding=\"base64\">YQ==</data><mime>image/png</mime>"
      "<resource-attributes><file-name>bild.png</file-name></resource-attributes></resource></note>\n"
      "<note><title></title><content><![CDATA[]]></content><created>19700101T000000Z</created>"
      "<updated>19700101T000000Z</updated><note-attributes></note-attributes></note>\n");
  auto notes = notes_of(text);
  // Notes come back in file order. Each note also carries its 1-based position, which is checked
  // further down.
  ASSERT_EQ(notes.size(), 2u);
  const EnexNote& n = notes[0];
  // All five predefined entities are decoded in the title. The bare apostrophes around y are kept
  // as they are.
  EXPECT_EQ(n.title, "Plan & <Idee> \"x\" 'y'");
  // The written "]]]]><![CDATA[>" joins back into the "]]>" it was split from. The rest of the
  // ENML comes back byte for byte.
  EXPECT_EQ(n.content,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE en-note SYSTEM "
            "\"http://xml.evernote.com/pub/enml2.dtd\"><en-note><p>a ]]> b</p>"
            "<en-media type=\"image/png\" hash=\"0cc175b9c0f1b6a831c399e269772661\"/></en-note>");
  // Times come out as milliseconds. Updated minus created is 54900000 ms, which is the 15 h 15 min
  // between the two stamps.
  EXPECT_EQ(n.created, 1769849100000);
  EXPECT_EQ(n.updated, 1769904000000);
  EXPECT_EQ(n.reminder, 1772366400000);
  EXPECT_EQ(n.tags, (std::vector<std::string>{"Arbeit", "a&b"}));
  EXPECT_EQ(n.source_url, "https://example.org/?a=1&b=2");
  ASSERT_EQ(n.resources.size(), 1u);
  EXPECT_EQ(n.resources[0].data, "a");
  // The md5 is taken from the decoded bytes, not from the base64 text.
  EXPECT_EQ(n.resources[0].md5, md5_hex("a"));
  EXPECT_EQ(n.resources[0].mime, "image/png");
  EXPECT_EQ(n.resources[0].file_name, "bild.png");
  EXPECT_EQ(n.number, 1u);
  EXPECT_EQ(notes[1].title, "");
  EXPECT_EQ(notes[1].content, "");
  // 19700101T000000Z maps to 0, so the scale starts at the Unix epoch.
  EXPECT_EQ(notes[1].created, 0);
  // An empty note-attributes element gives no source URL rather than an empty one.
  EXPECT_FALSE(notes[1].source_url);
  EXPECT_EQ(notes[1].number, 2u);
}

// The same note is written once on a single line and once pretty-printed with a BOM, an encoding
// declaration, a comment and indentation. Both must give equal fields.
TEST(EnexRead, PrettyPrintedReadsLikeOneLine) {
  const std::string one =
      "<en-export><note><title>T</title><content><![CDATA[<p>x</p>]]></content><tag>a</tag>"
      "<resource><data>YWJj</data><mime>text/plain</mime></resource></note></en-export>";
  const std::string pretty =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!-- made by hand -->\n"
      "<en-export>\n  <note>\n    <title>\n      T\n    </title>\n    <content><![CDATA[<p>x</p>]]></content>\n"
      "    <tag> a </tag>\n    <resource>\n      <data encoding=\"base64\">\n        YW\n        Jj\n      </data>\n"
      "      <mime> text/plain </mime>\n    </resource>\n  </note>\n</en-export>\n";
  // The pretty form trims the title, tag and mime. Its base64 is split over indented lines, and
  // the whitespace between the pieces is skipped.
  auto a = notes_of(one);
  auto b = notes_of(pretty);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].title, b[0].title);
  EXPECT_EQ(a[0].content, b[0].content);
  EXPECT_EQ(a[0].tags, b[0].tags);
  EXPECT_EQ(b[0].resources.at(0).data, "abc");
  EXPECT_EQ(b[0].resources.at(0).mime, "text/plain");
}

// One note element inside a file; the field the case looks at.
struct FieldCase {
  const char* what;
  const char* note;  // the note element's inner markup
  std::string (*field)(const EnexNote&);
  const char* expect;
};

std::string title_of(const EnexNote& n) { return n.title; }
std::string content_of(const EnexNote& n) { return n.content; }
// Each tag is bracketed so that blank or repeated tags stay visible. For example, x twice gives
// "[x][x]".
std::string tags_of(const EnexNote& n) {
  std::string out;
  for (const auto& t : n.tags) out += "[" + t + "]";
  return out;
}
std::string unreadable_of(const EnexNote& n) {
  std::string out;
  // One letter per resource in order: U for unreadable, - otherwise.
  for (const auto& r : n.resources) out += r.unreadable ? "U" : "-";
  return out;
}
std::string source_of(const EnexNote& n) { return n.source_url.value_or("<none>"); }
std::string reminder_of(const EnexNote& n) { return n.reminder ? std::to_string(*n.reminder) : "<none>"; }
std::string created_of(const EnexNote& n) { return n.created ? std::to_string(*n.created) : "<none>"; }
std::string data_of(const EnexNote& n) {
  std::string out;
  // Data, mime and file name are joined with | per resource. A missing mime or name shows as an
  // empty slot, as in "[a||n]".
  for (const auto& r : n.resources) out += "[" + r.data + "|" + r.mime + "|" + r.file_name + "]";
  return out;
}

// For repeated elements the last one wins, even when it is blank or can't be parsed, and then it
// clears the value. Content keeps only the text after its last child element. References to code
// points that aren't characters, or that overflow, stay literal. Trimming also removes U+3000.
// Only http and https source URLs are kept, in any letter case. Base64 that isn't made of whole
// groups gives empty data. A stray character marks a resource unreadable unless a later data
// element replaces it.
const FieldCase kFields[] = {
    {"cdata pieces join", "<content><![CDATA[a]]]]><![CDATA[>b]]></content>", content_of, "a]]>b"},
    {"escaped content is markup", "<content>&lt;p&gt;x&lt;/p&gt;</content>", content_of, "<p>x</p>"},
    {"mixed text and cdata", "<content>a<![CDATA[<b>]]>&amp;c</content>", content_of, "a<b>&c"},
    {"content untrimmed", "<content>  x  </content>", content_of, "  x  "},
    {"child elements: text after the last", "<content>a<b>b</b>c<i>d</i>e</content>", content_of, "e"},
    {"self-closing child keeps text", "<content>a<br/>b</content>", content_of, "ab"},
    {"title references", "<title>&amp; &apos; &#160; &nbsp;x &#39;&#x27;</title>", title_of,
     "& ' \u00A0  x ''"},
    {"character references in title", "<title>K&#228;se &#x41;&#x42;&#x62; &#x1F600; &quot;&lt;&gt;</title>", title_of,
     "K\u00E4se ABb \U0001F600 \"<>"},
    {"references with any number of leading zeros",
     "<title>&#x00000000005D0;&#00000000001740; &#x000000939; &#x00000000006F22;</title>", title_of,
     "\u05D0\u06CC \u0939 \u6F22"},
    {"references to no character stay as written",
     "<title>&#0; &#xD800; &#x110000; &#xFFFE; &#99999999999; &unbekannt;</title>", title_of,
     "&#0; &#xD800; &#x110000; &#xFFFE; &#99999999999; &unbekannt;"},
    {"character references in tags", "<tag>Gr&#xFC;n</tag><tag>&apos;x&apos;</tag>", tags_of, "[Gr\u00FCn]['x']"},
    {"title in note-attributes passed over", "<title>A</title><note-attributes><title>B</title></note-attributes>",
     title_of, "A"},
    {"last title wins", "<title>A</title><title>B</title>", title_of, "B"},
    {"title trimmed", "<title>\n  Mein Titel \u3000</title>", title_of, "Mein Titel"},
    {"blank tag adds none", "<tag>  </tag><tag> Wort </tag><tag/><tag>x</tag><tag>x</tag>", tags_of, "[Wort][x][x]"},
    {"source url in attributes", "<note-attributes><source-url> http://a.b/c </source-url></note-attributes>",
     source_of, "http://a.b/c"},
    {"source url directly in note is not the note's", "<source-url>https://a.b/</source-url>", source_of,
     "<none>"},
    {"source url of a resource passed over",
     "<resource><resource-attributes><source-url>https://r.example/</source-url></resource-attributes></resource>",
     source_of, "<none>"},
    {"only web addresses", "<note-attributes><source-url>file:///etc/passwd</source-url></note-attributes>",
     source_of, "<none>"},
    {"javascript address dropped",
     "<note-attributes><source-url>javascript:alert(1)</source-url></note-attributes>", source_of, "<none>"},
    {"HTTPS in capitals kept", "<note-attributes><source-url>HTTPS://A.B/</source-url></note-attributes>",
     source_of, "HTTPS://A.B/"},
    {"later empty source clears",
     "<note-attributes><source-url>https://a/</source-url><source-url> </source-url></note-attributes>", source_of,
     "<none>"},
    {"reminder directly in note", "<reminder-time>20260131T084500Z</reminder-time>", reminder_of, "1769849100000"},
    {"later unparsable created clears",
     "<created>20260131T084500Z</created><created>2026-01-31T08:45:00Z</created>", created_of, "<none>"},
    {"created with blanks", "<created>  20260131T084500Z \n</created>", created_of, "1769849100000"},
    {"created without Z", "<created>20260131T084500</created>", created_of, "<none>"},
    {"data in lines", "<resource><data>YWJj\nZGVm\r\nZw==</data></resource>", data_of, "[abcdefg||]"},
    {"data not whole groups", "<resource><data>YWJjZ</data><mime>a/b</mime></resource>", data_of, "[|a/b|]"},
    {"data bad character", "<resource><data>YW*j</data></resource>", data_of, "[||]"},
    {"stray characters make a resource unreadable",
     "<resource><data>YW*j</data></resource><resource><data>YQ==</data></resource><resource><data/></resource>"
     "<resource><data>YW$j</data><data>YQ==</data></resource>",
     unreadable_of, "U---"},
    {"self-closing data empty", "<resource><data/><file-name> f.txt </file-name></resource>", data_of, "[||f.txt]"},
    {"data anywhere in resource, file name anywhere",
     "<resource><x><data>YQ==</data></x><y><file-name>n</file-name></y></resource>", data_of, "[a||n]"},
    {"last data wins", "<resource><data>YQ==</data><data>Yg==</data></resource>", data_of, "[b||]"},
    {"note names inside a resource passed over",
     "<title>T</title><resource><title>R</title><tag>t</tag><content>c</content></resource>", title_of, "T"},
    {"tags inside a resource passed over", "<resource><tag>t</tag></resource><tag>u</tag>", tags_of, "[u]"},
    {"unknown elements passed over",
     "<resource><recognition><![CDATA[<recoIndex/>]]></recognition><width>5</width><data>YQ==</data></resource>",
     data_of, "[a||]"},
};

class EnexFields : public ::testing::TestWithParam<FieldCase> {};

// Every case is wrapped in one note element and the standard head and tail, so exactly one note
// must come out.
TEST_P(EnexFields, Reads) {
  const FieldCase& c = GetParam();
  auto notes = notes_of(file(std::string("<note>") + c.note + "</note>"));
  ASSERT_EQ(notes.size(), 1u) << c.what;
  EXPECT_EQ(c.field(notes[0]), c.expect) << c.what;
}

// One test runs per entry of kFields, in array order.
INSTANTIATE_TEST_SUITE_P(Cases, EnexFields, ::testing::ValuesIn(kFields));

TEST(EnexRead, StructureEdges) {
  // A resource outside any note is discarded.
  auto a = notes_of("<r><resource><data>YQ==</data></resource><note><title>N</title></note></r>");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(a[0].resources.empty());
  // A note inside a note discards the outer one.
  auto b = notes_of("<r><note><title>Aussen</title><note><title>Innen</title></note></note></r>");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].title, "Innen");
  // The input ends inside a note: the notes closed before it.
  auto c = notes_of("<r><note><title>Eins</title></note><note><title>Zwei</title><content>x</content>");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].title, "Eins");
  // No note at all; any root element.
  EXPECT_TRUE(notes_of("<?xml version=\"1.0\"?><foo><bar/></foo>").empty());
  // Empty input is not an error; it just yields no notes.
  EXPECT_TRUE(notes_of("").empty());
  // The root element's name is never checked, so even a prefixed name works.
  auto d = notes_of("<a:b><note><title>x</title></note></a:b>");
  EXPECT_EQ(d.size(), 1u);
}

TEST(EnexRead, FailuresNameThePosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each position is the byte offset where the fault starts. In the first case, 17 is the "<" of
  // the mismatched </content>. "&amp" without ";" reports 3, where the reference begins. Unclosed
  // comments, CDATA sections, tags and processing instructions report where they open. An unquoted
  // attribute value reports 5, its first character.
  const Case cases[] = {
      {"<r><note><title>x</content></note></r>", "Importfehler: XML-Fehler an Position 17: "},
      {"<r></r></r>", "Importfehler: XML-Fehler an Position 7: "},
      {"<r>a & b</r>", "Importfehler: XML-Fehler an Position 5: "},
      {"<r>&amp</r>", "Importfehler: XML-Fehler an Position 3: "},
      {"<r><!-- open", "Importfehler: XML-Fehler an Position 3: "},
      {"<r><![CDATA[open", "Importfehler: XML-Fehler an Position 3: "},
      {"<r><note", "Importfehler: XML-Fehler an Position 3: "},
      {"<r><?pi", "Importfehler: XML-Fehler an Position 3: "},
      {"<!DOCTYPE r [ <!ENTITY x \"y\"> ", "Importfehler: XML-Fehler an Position 0: "},
      {"<r a=b></r>", "Importfehler: XML-Fehler an Position 5: "},
      {"<r><!foo></r>", "Importfehler: XML-Fehler an Position 3: "},
  };
  for (const auto& c : cases) {
    auto r = read_enex(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // rfind with position 0 is a starts-with test. Only the prefix and the position are pinned,
    // not the detail text after them.
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.text << " -> " << r.error().text();
  }
  // One tag may not fill the memory.
  auto long_tag = read_enex("<r a=\"" + std::string(2 << 20, 'x') + "\"></r>");
  ASSERT_FALSE(long_tag.ok());
  EXPECT_EQ(long_tag.error().text(), "Importfehler: XML-Fehler an Position 0: Start-Tag zu lang");
  // Accepted: white space before the end tag's ">", a DOCTYPE with an
  // internal subset, attributes in either quotes.
  EXPECT_TRUE(read_enex("<!DOCTYPE r [ <!ENTITY x \"y>\"> ]><r a='1' b = \"2\"><note></note ></r >").ok());
}

TEST(EnexRead, OverlongTextsMarkTheirNote) {
  // The first content is 40 bytes and the second 20, on either side of the limit of 32 given to
  // the reader below.
  const std::string text = "<r><note><title>a</title><content>" + std::string(40, 'x') +
                           "</content></note><note><title>b</title><content>" + std::string(20, 'y') +
                           "</content></note></r>";
  enex::StringSource source(text);
  // No spill directory is given here. The last argument is the size a text may reach before its
  // note is flagged.
  enex::EnexReader reader(source, std::nullopt, 32);
  auto first = reader.next();
  // next() returns success holding a pointer to the note. Null means the input is finished, which
  // is how the loop further down stops.
  ASSERT_TRUE(first.ok() && first.value());
  EXPECT_TRUE(first.value()->too_large);
  auto second = reader.next();
  ASSERT_TRUE(second.ok() && second.value());
  // An oversized first note does not stop the next one from being read in full.
  EXPECT_FALSE(second.value()->too_large);
  EXPECT_EQ(second.value()->content, std::string(20, 'y'));
}

// Reading a file piece by piece gives the same notes as the text in memory,
// with resource bytes in temporary files that go away with the note.
TEST(EnexRead, FilesReadLikeText) {
  TempDir tmp;
  // 3 MiB of body text, so a single note's content is far larger than typical input.
  std::string big_body(3 << 20, 'x');
  for (size_t i = 0; i < big_body.size(); i += 1000) big_body.replace(i, 3, "\xC3\xA4\xE2");  // cut characters
  // 2 MiB of bytes cycling through 0 to 250, including NUL bytes, so any text handling of the
  // payload would show up.
  std::string bytes(2 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  const std::string one_line = enex::base64_encode(bytes);
  std::string data;
  // The base64 is broken into lines of 76 characters, the way wrapped exports look.
  for (size_t i = 0; i < one_line.size(); i += 76) data += one_line.substr(i, 76) + "\n";
  const std::string text = file("<note><title>Gro\xC3\x9F</title><content><![CDATA[" + big_body +
                                "]]></content><resource><data>" + data +
                                "</data><mime>application/octet-stream</mime></resource></note>\n"
                                "<note><title>Zwei</title><resource><data>YQ==</data></resource></note>");
  write_file(tmp / "a.enex", text);
  // The in-memory read gets the text after lossy UTF-8 repair. Equal content therefore shows that
  // reading the file repairs the cut sequences the same way.
  auto in_memory = notes_of(utf8_lossy(text));
  auto source = enex::FileSource::open(tmp / "a.enex");
  ASSERT_TRUE(source.ok());
  const auto spill = tmp.path() / "spill";
  std::filesystem::create_directories(spill);
  // With a spill directory given, resource bytes are written to temporary files there instead of
  // being held in data.
  enex::EnexReader reader(**source, spill);
  std::vector<EnexNote> read;
  for (;;) {
    auto next = reader.next();
    // The error from next() wraps the plain error in an error member, unlike read_enex.
    ASSERT_TRUE(next.ok()) << next.error().error.text();
    if (!next.value()) break;
    read.push_back(std::move(*next.value()));
  }
  ASSERT_EQ(read.size(), 2u);
  ASSERT_EQ(in_memory.size(), 2u);
  EXPECT_EQ(read[0].content, in_memory[0].content);
  EXPECT_EQ(read[0].title, "Groß");
  ASSERT_EQ(read[0].resources.size(), 1u);
  const auto& r = read[0].resources[0];
  // The bytes went to the file, so the resource's size and md5 must be filled in without data.
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(r.size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(r.md5, md5_hex(bytes));
  EXPECT_EQ(read_file(r.file.path()), bytes);
  // consumed() and total() both equal the file's byte count, so the whole file, tail included, was
  // read.
  EXPECT_EQ(reader.consumed(), text.size());
  EXPECT_EQ(reader.total(), text.size());
  // The path is copied first because r refers into read, which the next line empties.
  const auto temp = r.file.path();
  read.clear();
  // Destroying the note deletes its temporary file and leaves the spill directory empty.
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(std::filesystem::is_empty(spill));
}

}  // namespace
}  // namespace pelvarix::testing
