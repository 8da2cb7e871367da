// import_files through the dispatcher: kinds by name, titles, contents,
// order, one error entry per failed file, and progress events.
#include <algorithm>
#include <cerrno>

#include "app/commands/import_files.h"
#include "core/enex/format.h"
#include "core/export/markdown.h"
#include "core/html/html.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/util/os_error.h"
#include "tests/commands/command_fixture.h"
#include "tests/export/tools.h"

namespace pelvarix::testing {
namespace {

namespace fs = std::filesystem;

// Fixture that writes input files under a temporary "in" folder, runs import_files through the
// dispatcher, and reads back the notes and attachments the import made.
class ImportFiles : public CommandFixture {
 protected:
  // Writes the bytes to tmp/in/name and creates parent folders first, so a name with a subfolder
  // such as "fehlt/d.txt" works. Returns the path as a string, ready for the paths argument.
  std::string file(const std::string& name, const std::string& bytes) {
    const fs::path p = tmp_.path() / "in" / name;
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    return p.string();
  }
  // Runs the command; the answer as note ids and error entries.
  std::pair<std::vector<std::string>, std::vector<std::string>> run(const std::vector<std::string>& paths,
                                                                    const std::string& notebook = "null") {
    // Builds the args by hand. Each path is JSON-quoted through q, but notebook is spliced in raw,
    // so callers pass "null" or an id already quoted. For paths {"/x","/y"} and the default
    // notebook, the args are {"paths":["/x","/y"],"notebookId":null}.
    std::string args = "{\"paths\":[";
    for (size_t i = 0; i < paths.size(); ++i) args += (i ? "," : "") + q(paths[i]);
    args += "],\"notebookId\":" + notebook + "}";
    // The answer must hold both a noteIds and an errors array, even when they are empty, because
    // find is dereferenced without a check.
    const json::Value v = parse(ok("import_files", args));
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    for (const auto& id : v.find("noteIds")->items) out.first.push_back(id.s);
    for (const auto& e : v.find("errors")->items) out.second.push_back(e.s);
    return out;
  }
  // get_note's answer is unwrapped twice with value(), so the lookup must succeed and the note
  // must exist.
  Note note(const std::string& id) {
    return with_store([&](Store& st) { return get_note(st, id).value().value(); });
  }
  // The attachments stored for a note. The content test uses them to put the attachment's id into
  // the expected HTML.
  std::vector<Attachment> atts(const std::string& id) {
    return with_store([&](Store& st) { return list_attachments(st, id).value(); });
  }
};

// Even with no paths, the answer has both keys, noteIds first and errors second.
TEST_F(ImportFiles, EmptyListAnswersTwoEmptyLists) {
  EXPECT_EQ(ok("import_files", R"({"paths":[]})"), R"({"noteIds":[],"errors":[]})");
}

// Each case imports one file on its own and checks the note's title and content. The kind follows
// the extension in any letter case (.MD, .TXT, .HTM). Other extensions, and names without one,
// become a note holding the file as an attachment.
TEST_F(ImportFiles, KindsTitlesAndContents) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* title;
    const char* content;  // before sanitising; "{id}" and "{name}" of the one attachment
  };
  // Traced title rules: "r.markdown" skips blank lines and takes "# Report", dropping the trailing
  // spaces and CR. "## Zwei" and "#Kein" are not a level-one heading followed by a space, so the
  // title falls back to the file stem. ".md" has an empty stem, so its title is empty.
  // "archive.tar.gz" loses only its last extension. For HTML, og:title wins over the title
  // element, and without either the stem is used.
  const Case cases[] = {
      {"Notes.MD", "- a", "Notes", "<ul><li><p>a</p></li></ul>"},
      {".md", "text", "", "<p>text</p>"},
      {"r.markdown", "\n  \n  # Report  \r\n\nBody\n", "Report", "<p>Body</p>"},
      {"h.md", "## Zwei\n", "h", "<h2>Zwei</h2>"},
      {"nh.md", "#Kein\n", "nh", "<p>#Kein</p>"},
      {"bom.md", "\xEF\xBB\xBF# Titel", "bom", "<p>\xEF\xBB\xBF# Titel</p>"},
      {"notiz.txt", "a\r\n\r\nb < c\r\nd", "notiz", "<p>a</p><p>b &lt; c<br>d</p>"},
      {"kaputt.TXT", "a\xFF" "b", "kaputt", "<p>a\xEF\xBF\xBD" "b</p>"},
      {"page.HTM",
       "<html><head><title>Seiten &amp; Titel</title><style>p{}</style></head><body><p>Inhalt</p></body></html>",
       "Seiten & Titel", "<p>Inhalt</p>"},
      {"og.html", "<meta content=\"OG\" property=\"og:title\"><title>T</title><p>x</p>", "OG", "<p>x</p>"},
      {"leer.html", "<p>ohne Titel</p>", "leer", "<p>ohne Titel</p>"},
      // A page's character set: its own label, else UTF-8 if the bytes are UTF-8, else windows-1252.
      {"alt.html", "<title>Gr\xFC\xDF" "e</title><p>\x80 5</p>", "Grüße", "<p>€ 5</p>"},
      {"hebr.html", "<meta charset=\"windows-1255\"><title>\xF9\xEC\xE5\xED</title><p>x</p>", "שלום", "<p>x</p>"},
      {"artikel.html",
       "<body><nav><a href=\"/x\">Menü</a></nav><article><script>var a = 1;</script><p>Der Artikel steht zwischen Navigation und Fußzeile; nur er wird übernommen, mit relativen Verweisen wie <a href=\"b.html\">hier</a> unverändert, weil die Datei keine Adresse hat. Skripte, Menüs und die Fußzeile fallen weg, der Text bleibt.</p>"
       "<form><input name=\"q\"></form></article><footer>Impressum</footer></body>",
       "artikel", "<p>Der Artikel steht zwischen Navigation und Fußzeile; nur er wird übernommen, mit relativen Verweisen wie <a href=\"b.html\">hier</a> unverändert, weil die Datei keine Adresse hat. Skripte, Menüs und die Fußzeile fallen weg, der Text bleibt.</p>"},
      {"stil.html",
       "<body><p style=\"position:fixed;inset:0;z-index:9;color:red\">vorn</p>"
       "<p style=\"background:url(https://tracker.example/p.gif)\">hinten</p></body>",
       "stil", "<p style=\"color:red\">vorn</p><p>hinten</p>"},
      {"photo.png", "PNG", "photo", "<p><img src=\"att:{id}\" data-attachment-id=\"{id}\" alt=\"\"></p>"},
      {"report.pdf", "%PDF", "report",
       "<p><a href=\"att:{id}\" data-attachment-id=\"{id}\" data-type=\"attachment\">\U0001F4CE report.pdf</a></p>"},
      {"a&b.pdf", "%PDF", "a&b",
       "<p><a href=\"att:{id}\" data-attachment-id=\"{id}\" data-type=\"attachment\">\U0001F4CE a&amp;b.pdf</a></p>"},
      {"archive.tar.gz", "gz", "archive.tar",
       "<p><a href=\"att:{id}\" data-attachment-id=\"{id}\" data-type=\"attachment\">\U0001F4CE archive.tar.gz</a></p>"},
      {"README", "r", "README",
       "<p><a href=\"att:{id}\" data-attachment-id=\"{id}\" data-type=\"attachment\">\U0001F4CE README</a></p>"},
  };
  // Each file is a separate import, so the title, content and attachment of one case cannot mix
  // with another's.
  for (const auto& c : cases) {
    auto [ids, errors] = run({file(c.name, c.bytes)});
    ASSERT_EQ(ids.size(), 1u) << c.name;
    EXPECT_TRUE(errors.empty()) << c.name;
    Note n = note(ids[0]);
    EXPECT_EQ(n.title, c.title) << c.name;
    std::string expect = c.content;
    auto a = atts(ids[0]);
    if (!a.empty()) {
      ASSERT_EQ(a.size(), 1u);
      EXPECT_EQ(a[0].name, c.name);
      // Replaces every "{id}" placeholder, for example both in the img case, with the single
      // attachment's id. Each pass removes one placeholder before searching from the start again.
      for (size_t p = expect.find("{id}"); p != std::string::npos; p = expect.find("{id}")) expect.replace(p, 4, a[0].id);
    }
    // The expected HTML goes through the same sanitize_html as the stored content, so the table
    // can list markup before sanitising.
    EXPECT_EQ(n.content, sanitize_html(expect)) << c.name;
  }
}

// Six paths imported into notebook "Ziel". Readable files become notes in path order, including
// the good notes of an ENEX inside the list. The missing file, the folder, one bad note of an ENEX
// and the unreadable ENEX each add exactly one error entry.
TEST_F(ImportFiles, OrderErrorsAndEnexInBetween) {
  const std::string nb = with_store([](Store& st) { return create_notebook(st, "Ziel", std::nullopt, std::nullopt)->id; });
  // The second note has a mismatched end tag, so only that note is skipped; E1, E3 and E4 still
  // import.
  const std::string enex =
      "<en-export><note><title>E1</title></note><note><title>E2</title><content>x</wrong></note>"
      "<note><title>E3</title></note><note><title>E4</title></note></en-export>";
  // Never created, so reading it fails with ENOENT.
  const std::string missing = (tmp_.path() / "fehlt.txt").string();
  // A folder named like a Markdown file. Reading it fails with EISDIR, so the .md extension alone
  // does not make it importable.
  const std::string folder = (tmp_.path() / "ordner.md").string();
  fs::create_directories(folder);
  const std::string broken = file("kaputt.enex", "<en-export><a></b>");
  // The notebook id is quoted with q here because run splices it into the JSON raw.
  auto [ids, errors] = run({file("a.txt", "A"), missing, file("mitte.enex", enex), folder, broken, file("z.md", "Z")},
                           q(nb));
  // a, E1, E3, E4 and z give five notes. The broken ENEX gives none.
  ASSERT_EQ(ids.size(), 5u);
  std::vector<std::string> titles;
  for (const auto& id : ids) {
    titles.push_back(note(id).title);
    EXPECT_EQ(note(id).notebook_id, nb);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "E1", "E3", "E4", "z"}));
  ASSERT_EQ(errors.size(), 4u);
  // Each error entry is "path: message", with the message being os_error_text for the errno.
  EXPECT_EQ(errors[0], missing + ": " + os_error_text(ENOENT));
  // rfind from position 0 checks a prefix: the file path, note number 2 and its quoted title, then
  // the XML error. The position in the error is left open.
  EXPECT_EQ(errors[1].rfind(tmp_.path().string() + "/in/mitte.enex: Notiz 2 \u201EE2\u201C \u00FCbersprungen: "
                            "Importfehler: XML-Fehler an Position ", 0),
            0u)
      << errors[1];
  EXPECT_EQ(errors[2], folder + ": " + os_error_text(EISDIR));
  // "<en-export>" is 11 bytes and "<a>" 3 more, so the stray end tag starts at byte offset 14. The
  // whole file counts as one error.
  EXPECT_EQ(errors[3], broken + ": Importfehler: XML-Fehler an Position 14: End-Tag </b> passt nicht zu <a>");
}

// A 50-note ENEX plus one text file goes through the dispatcher to check the events sent to the
// page. import_paths is then called directly to see every report.
TEST_F(ImportFiles, ProgressReachesThePage) {
  std::string notes;
  for (int i = 0; i < 50; ++i) notes += "<note><title>n" + std::to_string(i) + "</title></note>";
  const std::string enex = "<en-export>" + notes + "</en-export>";
  const std::string path = file("viele.enex", enex);
  auto [ids, errors] = run({path, file("b.txt", "b")});
  EXPECT_EQ(ids.size(), 51u);
  // The first report of each file goes out at once; later ones at most
  // five times a second.
  ASSERT_FALSE(shell_->events.empty());
  EXPECT_EQ(shell_->events[0].first, "import-progress");
  // The first event comes before any note is read: file 1 of 2 with every counter at zero.
  // bytesTotal is already known: the ENEX size plus the one byte of "b".
  EXPECT_EQ(shell_->events[0].second, R"({"file":1,"files":2,"notes":0,"done":0,"total":0,"bytesDone":0,"bytesTotal":)" +
                                          std::to_string(enex.size() + 1) + "}");

  // Calling import_paths with a callback, outside the dispatcher, collects every report. That
  // allows checking for at least 51 reports for 50 notes.
  std::vector<commands::ImportProgress> seen;
  with_store([&](Store& st) {
    return commands::import_paths(st, {path}, std::nullopt, [&](const commands::ImportProgress& p) { seen.push_back(p); });
  });
  ASSERT_GE(seen.size(), 51u);
  // The last report counts all 50 notes, and its done equals a nonzero total.
  EXPECT_EQ(seen.back().notes, 50u);
  EXPECT_EQ(seen.back().done, seen.back().total);
  EXPECT_GT(seen.back().total, 0u);
}

// One large ENEX file among small ones: the bytes of the whole import
// count, so the share grows with the large file and not per file.
TEST_F(ImportFiles, ProgressWeighsFilesByTheirBytes) {
  // 2000 notes make the ENEX far larger than the four small files, so a share weighted by bytes
  // stands apart from a share per file.
  std::string notes;
  for (int i = 0; i < 2000; ++i) notes += "<note><title>n" + std::to_string(i) + "</title></note>";
  const std::string enex = "<en-export>" + notes + "</en-export>";
  // The last file sits under "fehlt/" so that file() can create it; it is then removed. It still
  // counts as file 5 but adds no bytes.
  const std::vector<std::string> paths = {file("gross.enex", enex), file("a.txt", "a"), file("b.md", "# b"),
                                          file("c.txt", "cc"), file(std::string("fehlt/") + "d.txt", "d")};
  fs::remove(paths.back());
  // The sum of the sizes of the files that exist: the ENEX, "a" at 1, "# b" at 3 and "cc" at 2.
  // The removed file adds 0.
  const uint64_t total = enex.size() + 1 + 3 + 2;
  std::vector<commands::ImportProgress> seen;
  with_store([&](Store& st) {
    return commands::import_paths(st, paths, std::nullopt, [&](const commands::ImportProgress& p) { seen.push_back(p); });
  });
  ASSERT_FALSE(seen.empty());
  uint64_t last = 0;
  // Every report must carry the same bytes_total, and bytes_done must never fall or pass it.
  for (const auto& p : seen) {
    EXPECT_EQ(p.bytes_total, total);
    EXPECT_GE(p.bytes_done, last);
    EXPECT_LE(p.bytes_done, total);
    last = p.bytes_done;
  }
  // Half of the large file read is about half of the whole import.
  const auto half = std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.notes >= 1000; });
  ASSERT_NE(half, seen.end());
  EXPECT_EQ(half->file, 1u);
  // The ENEX is nearly all of total, so half its notes put bytes_done near half of total. More
  // than 40 percent is the bound the test allows.
  EXPECT_GT(half->bytes_done * 100 / total, 40u);
  // Each later file starts after the bytes of those before it.
  const uint64_t starts[] = {0, enex.size(), enex.size() + 1, enex.size() + 4, total};
  // f is 1-based, like ImportProgress::file.
  for (size_t f = 1; f <= paths.size(); ++f) {
    const auto first = std::find_if(seen.begin(), seen.end(), [&](const auto& p) { return p.file == f; });
    ASSERT_NE(first, seen.end()) << f;
    EXPECT_EQ(first->bytes_done, starts[f - 1]) << f;
  }
}

TEST_F(ImportFiles, MarkdownExportComesBackWithItsTitleAndTables) {
  // The title holds underscores, stars, brackets, angle brackets, an ampersand, a backslash, a
  // pipe, tildes, backticks and a hash. All of them must survive markdown_file and the import
  // unchanged.
  const std::string title = "Projekt_2024 *wichtig* [1] <a> & b \\ c | d ~e~ `f` #g";
  // A pipe inside a table cell and underscores and stars in the text check the escaping of the
  // body as well as the title.
  const std::string html =
      "<p>Text_mit *Sternen*</p><table><tbody><tr><th><p>Kopf</p></th><th><p>a|b</p></th></tr>"
      "<tr><td><p><strong>fett</strong></p></td><td><p>x_y</p></td></tr></tbody></table>";
  // Round trip: export with markdown_file, import that file, then compare the title and the
  // sanitised content.
  auto [ids, errors] = run({file("export.md", exporting::markdown_file(title, html))});
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(errors.empty());
  const Note n = note(ids[0]);
  EXPECT_EQ(n.title, title);
  EXPECT_EQ(n.content, sanitize_html(html));
}

// Titles keep their white space through a Markdown file: the importer and
// cmark-gfm both read the heading back as the title.
TEST_F(ImportFiles, MarkdownTitlesKeepTheirWhiteSpace) {
  // Inner runs of spaces and tabs, line breaks as LF, CRLF and CR, non-breaking and em spaces,
  // text that looks like entities, a trailing hash, a lone "#", and text that would start a list
  // on a new line.
  const std::string titles[] = {
      "a  b",
      "a\tb",
      "a\nb",
      "a\r\nb\rc",
      "zwei\n\nZeilen\t\tund   Leerzeichen",
      "a\u00A0\u00A0b\u2003c",
      "&#9; ist kein Tab, &amp; kein Zeichen",
      "C# und x #",
      "#",
      "1. kein\n- Listenpunkt",
  };
  // A separate temp dir holds the cmark-gfm XML, apart from the imported files.
  TempDir dir;
  for (const std::string& title : titles) {
    const std::string md = exporting::markdown_file(title, "<p>x</p>");
    // Each round reuses the file name; file() overwrites it, and every import makes a new note.
    auto [ids, errors] = run({file("titel.md", md)});
    ASSERT_EQ(ids.size(), 1u) << md;
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(note(ids[0]).title, title) << md;
    // Titles containing a CR are checked only against the importer, not against cmark-gfm.
    if (title.find('\r') == std::string::npos) {
      const fs::path doc = dir.path() / "titel.xml";
      // Pipes the Markdown through cmark-gfm to XML in a shell. shell_quote passes the Markdown
      // and the path as single arguments.
      const ToolRun r = run_tool("printf '%s' " + shell_quote(md) + " | cmark-gfm --to xml > " +
                                 shell_quote(doc.string()));
      ASSERT_EQ(r.status, 0) << r.out;
      // Reads the heading's text with XPath, using local-name to ignore the XML namespace. An
      // independent parser must find the same title as the importer.
      EXPECT_EQ(xpath(doc, "string(//*[local-name()='heading']/*[local-name()='text'])"), title) << md;
    }
  }
  // White space at either end, which the store trims when it makes a
  // note, survives the file.
  for (const std::string title : {" a", "b\t", "\n c \n", "\u00A0d"}) {
    auto t = commands::markdown_title(exporting::markdown_file(title, ""));
    ASSERT_TRUE(t.title.has_value()) << title;
    EXPECT_EQ(*t.title, title);
  }
}

// Checks markdown_title on its own: the title, if any, and the text left after the heading line.
TEST(MarkdownTitleRule, Table) {
  struct Case {
    const char* text;
    const char* title;  // "" with `none` for no title
    bool none;
    const char* body;
  };
  // Traces: "# A\nrest" leaves "\nrest", keeping the line end. Leading blank lines are skipped and
  // "  \r" is trimmed, leaving "\r\nrest". "#A", "##" and a heading after text give no title and
  // leave the text whole. A backslash is dropped only before punctuation, so "C:\Temp" keeps its
  // backslash. Numeric references are decoded, except that zero, surrogates and values past the
  // Unicode range become U+FFFD. References with too many digits or no semicolon stay as text.
  const Case cases[] = {
      {"# A\nrest", "A", false, "\nrest"},
      {"\n \n#  A  \r\nrest", "A", false, "\r\nrest"},
      {"# A", "A", false, ""},
      {"#A\n", "", true, "#A\n"},
      {"## A\n", "", true, "## A\n"},
      {"x\n# A", "", true, "x\n# A"},
      {"", "", true, ""},
      {"# Projekt\\_2024 \\*wichtig\\* C:\\Temp\n", "Projekt_2024 *wichtig* C:\\Temp", false, "\n"},
      {"# &#x5D0;&#X6CC; &#2361;&#x6f22; &#x110000;&#0;&#xD800; &#12345678; &#x1234567; &#65\n",
       "\u05D0\u06CC \u0939\u6F22 \uFFFD\uFFFD\uFFFD &#12345678; &#x1234567; &#65", false, "\n"},
  };
  for (const auto& c : cases) {
    auto t = commands::markdown_title(c.text);
    // The body is checked even when there is no title; it is then the whole input.
    EXPECT_EQ(t.title.has_value(), !c.none) << c.text;
    if (t.title) {
      EXPECT_EQ(*t.title, c.title) << c.text;
    }
    EXPECT_EQ(t.body, c.body) << c.text;
  }
}

}  // namespace
}  // namespace pelvarix::testing
