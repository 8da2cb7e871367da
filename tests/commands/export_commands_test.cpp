// export_notes: the ENEX file, the HTML and Markdown folders, names and
// attachment folders, and failures that leave nothing half-written.
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "core/export/export_notes.h"
#include "core/store/attachments.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "core/util/os_error.h"
#include "tests/commands/command_fixture.h"
#include "tests/commands/log_capture.h"
#include "tests/export/tools.h"
#include "tests/shown_titles.h"

namespace pelvarix::testing {
namespace {

namespace fs = std::filesystem;

// Fixture for `export_notes`: the helpers build notes and attachments straight through the store,
// so each test starts from known data. They also turn ids, format and path into the command's JSON
// and list what an export left on disk.
class CommandExport : public CommandFixture {
 protected:
  // Creates the note inside `with_store` and hands back its id. A failed create is reported by
  // EXPECT_TRUE rather than stopping the test.
  std::string make_note(const std::string& title, const std::string& content = "<p>x</p>") {
    return with_store([&](Store& s) {
      NewNote d;
      d.title = title;
      d.content = content;
      auto n = create_note(s, d);
      EXPECT_TRUE(n.ok());
      return n->id;
    });
  }
  // The whole Attachment is returned, so tests can build the expected file names and ENEX values
  // from its `id`, `mime` and `hash`.
  Attachment attach(const std::string& note, const std::string& name, const std::string& bytes) {
    return with_store([&](Store& s) {
      auto a = add_attachment(s, note, name, "", bytes);
      EXPECT_TRUE(a.ok());
      return *a;
    });
  }
  // Only `content` is set on the patch. The lambda returns 0 because it has no result of its own.
  void set_content(const std::string& note, const std::string& content) {
    with_store([&](Store& s) {
      NotePatch p;
      p.content = content;
      EXPECT_TRUE(update_note(s, note, p).ok());
      return 0;
    });
  }
  // `format` is spliced in raw, so callers pass it already as JSON: quoted as in "\"enex\"" or as
  // an object as in "{\"enex\":null}". Ids and path go through `q`. For example, ids {a,b} with
  // "\"html\"" give {"ids":["a","b"],"format":"html","path":"…"}.
  std::string args(const std::vector<std::string>& ids, const std::string& format, const fs::path& path) {
    std::string list = "[";
    // A comma goes before every id but the first. An empty list yields "[]".
    for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + q(ids[i]);
    return "{\"ids\":" + list + "],\"format\":" + format + ",\"path\":" + q(path.string()) + "}";
  }
  // Every entry below a folder, relative, sorted.
  static std::set<std::string> tree(const fs::path& dir) {
    std::set<std::string> out;
    // The recursive walk lists folders as well as files, so an attachment folder such as "Reise
    // Notiz_dateien" appears next to its contents. The set keeps the paths sorted and without
    // duplicates.
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
    return out;
  }
};

// The ids mix an unknown id ("nix"), a note deleted for good and a trashed note. Only the three
// notes that still exist are counted, including the trashed one, and they are written in the order
// the ids list gives, not in creation order.
TEST_F(CommandExport, EnexFileWithTheLiveNotesInOrder) {
  const std::string a = make_note("Erster");
  const std::string b = make_note("Zweiter <&>");
  const std::string trashed = make_note("Papierkorb");
  const std::string gone = make_note("Gelöscht");
  with_store([&](Store& s) {
    EXPECT_TRUE(trash_note(s, trashed).ok());
    EXPECT_TRUE(delete_note_forever(s, gone).ok());
    return 0;
  });
  // The explicit length 4 is needed because the literal starts with a NUL byte. Base64 of 00 01 02
  // FF is "AAEC/w==", which the resource data must hold.
  attach(b, "daten.bin", std::string("\x00\x01\x02\xFF", 4));
  const fs::path file = tmp_.path() / "export.enex";
  EXPECT_EQ(ok("export_notes", args({b, "nix", gone, a, trashed}, "\"enex\"", file)), "3");
  // ASSERT stops the test here, so the xpath checks never read a malformed file.
  ASSERT_EQ(xml_problems(file), "");
  EXPECT_EQ(xpath(file, "count(//note)"), "3");
  // xpath returns the unescaped text, so reading back "<&>" intact shows the export escaped it in
  // the XML.
  EXPECT_EQ(xpath(file, "string(//note[1]/title)"), "Zweiter <&>");
  EXPECT_EQ(xpath(file, "string(//note[2]/title)"), "Erster");
  EXPECT_EQ(xpath(file, "string(//note[3]/title)"), "Papierkorb");
  EXPECT_EQ(xpath(file, "string(//note[1]/resource/data)"), "AAEC/w==");
  // The form given as an object names the same format; the file is replaced.
  EXPECT_EQ(ok("export_notes", args({a}, "{\"enex\":null}", file)), "1");
  EXPECT_EQ(xpath(file, "count(//note)"), "1");
  EXPECT_EQ(tree(tmp_.path()).count("export.enex"), 1u);
  // Replacing the file must leave no entry starting with ".pelvarix-export" next to it.
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".pelvarix-export")) << e.path();
  }
}

// With no ids, ENEX still writes a well-formed file with zero notes, and Markdown still creates
// its folder, including the missing parent "neu".
TEST_F(CommandExport, EmptyIdsWriteAnEmptyExport) {
  const fs::path file = tmp_.path() / "leer.enex";
  EXPECT_EQ(ok("export_notes", args({}, "\"enex\"", file)), "0");
  EXPECT_EQ(xml_problems(file), "");
  EXPECT_EQ(xpath(file, "count(//note)"), "0");
  const fs::path folder = tmp_.path() / "neu" / "tief";
  EXPECT_EQ(ok("export_notes", args({}, "\"markdown\"", folder)), "0");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(tree(folder).empty());
  // The parent holds only the new folder, which is empty.
  EXPECT_EQ(tree(tmp_.path() / "neu"), (std::set<std::string>{"tief"}));
}

// Covers HTML file naming (clashes, case, empty titles, bad characters, length) and how attachment
// links are rewritten.
TEST_F(CommandExport, HtmlFolderWithNamesAndAttachmentFolders) {
  const std::string n1 = make_note("Reise Notiz");
  const Attachment foto = attach(n1, "Mein Foto.png", "PNG!");
  const Attachment lost = attach(n1, "weg.pdf", "PDF");
  // Removing the stored bytes leaves the attachment record without a file.
  fs::remove(data_dir() / "attachments" / lost.id);
  const std::string other = make_note("Andere");
  // This attachment belongs to another note, so a link to it from n1 has nothing to point at.
  const Attachment foreign = attach(other, "fremd.txt", "F");
  set_content(n1, "<p><img src=\"att:" + foto.id + "\" data-attachment-id=\"" + foto.id + "\" alt=\"Foto\"></p>"
                  "<p><a href=\"att:" + lost.id + "\">weg</a> <a href=\"att:" + foreign.id + "\">fremd</a></p>");
  // These titles clash. The expected names show that clashes are counted without case: "Einkauf",
  // then "Einkauf (2)", then "einkauf (3)". "Einkauf (2)" itself then becomes "Einkauf (2) (2)"
  // because its plain name is already taken.
  const std::string n2 = make_note("Einkauf");
  const std::string n3 = make_note("Einkauf");
  const std::string n4 = make_note("einkauf");
  const std::string n5 = make_note("Einkauf (2)");
  const std::string n6 = make_note("");
  const std::string n7 = make_note("a/b:c");
  // The 300-character title is cut to 247 characters before ".html".
  const std::string n8 = make_note(std::string(300, 'x'));
  const fs::path out = tmp_.path() / "html";
  fs::create_directories(out);
  write_file(out / "Einkauf.html", "alt");  // overwritten, not numbered around
  write_file(out / "fremd.txt", "bleibt");
  EXPECT_EQ(ok("export_notes", args({n1, n2, n3, n4, n5, n6, n7, n8}, "\"html\"", out)), "8");
  const std::string long_name = std::string(247, 'x');
  // Only the attachment with bytes is copied, named as the first 8 characters of its id, "_", then
  // its name. Files already in the folder stay unless a note's name replaces them.
  EXPECT_EQ(tree(out), (std::set<std::string>{
                           "Reise Notiz.html", "Reise Notiz_dateien",
                           "Reise Notiz_dateien/" + foto.id.substr(0, 8) + "_Mein Foto.png", "Einkauf.html",
                           "Einkauf (2).html", "einkauf (3).html", "Einkauf (2) (2).html", "Ohne Titel.html",
                           "a_b_c.html", long_name + ".html", "fremd.txt"}));
  EXPECT_EQ(read_file(out / "Reise Notiz_dateien" / (foto.id.substr(0, 8) + "_Mein Foto.png")), "PNG!");
  EXPECT_EQ(read_file(out / "fremd.txt"), "bleibt");
  const std::string page = read_file(out / "Reise Notiz.html");
  // The src is relative to the page, with spaces written as %20, and data-attachment-id is kept.
  EXPECT_NE(page.find("<img src=\"Reise%20Notiz_dateien/" + foto.id.substr(0, 8) + "_Mein%20Foto.png\" data-attachment-id=\""),
            std::string::npos)
      << page;
  // Links to a missing file or to another note's attachment keep their text but get an empty href.
  // The rel attribute is added to links.
  EXPECT_NE(page.find("<a href=\"\" rel=\"noopener noreferrer\">weg</a> <a href=\"\" rel=\"noopener noreferrer\">fremd</a>"),
            std::string::npos)
      << page;
  // The page frame is fixed: doctype, lang "de", charset, title and style in the head, then the
  // title as h1 before the content.
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">"));
  EXPECT_NE(page.find("<title>Reise Notiz</title>\n<style>\n"), std::string::npos);
  EXPECT_NE(page.find("</style></head><body><h1>Reise Notiz</h1>\n<p><img src="), std::string::npos) << page;
  EXPECT_TRUE(page.ends_with("</p>\n</body></html>")) << page;
  EXPECT_NE(read_file(out / "Ohne Titel.html").find("<title>Ohne Titel</title>"), std::string::npos);
  // The old "alt" text is gone, so the note's page overwrote the earlier file.
  EXPECT_EQ(read_file(out / "Einkauf.html").find("alt"), std::string::npos);
}

// A link to an attachment that was removed keeps its text in every format;
// a link to one that is kept exports as before.
TEST_F(CommandExport, ALinkToARemovedAttachmentKeepsItsText) {
  const std::string n = make_note("Links");
  const Attachment kept = attach(n, "doc.pdf", "PDF");
  // Unlike the file removals elsewhere, `remove_attachment` drops the attachment through the
  // store.
  const Attachment gone = attach(n, "weg.pdf", "WEG");
  with_store([&](Store& s) {
    EXPECT_TRUE(remove_attachment(s, gone.id).ok());
    return 0;
  });
  // Text in several scripts shows the kept link text passes through unchanged.
  const std::string text = "weg – מסמך – سند – दस्तावेज़ – 書類";
  set_content(n, "<p><a href=\"att:" + kept.id + "\" data-attachment-id=\"" + kept.id + "\">📎 doc.pdf</a></p>"
                 "<p><a href=\"att:" + gone.id + "\" data-attachment-id=\"" + gone.id + "\">📎 <b>" + text +
                 "</b></a> danach</p><p><a href=\"att:" + gone.id + "\">" + text + "</a></p>");
  const std::string file_name = kept.id.substr(0, 8) + "_doc.pdf";

  const fs::path enex = tmp_.path() / "links.enex";
  EXPECT_EQ(ok("export_notes", args({n}, "\"enex\"", enex)), "1");
  ASSERT_EQ(xml_problems(enex), "");
  const std::string content = xpath(enex, "string(//note/content)");
  // In ENEX the kept link becomes an en-media element with that attachment's mime and hash, and
  // its link text is dropped. Links to the removed attachment are unwrapped and keep their inner
  // markup, such as the bold.
  EXPECT_TRUE(content.ends_with("<en-note><p><en-media type=\"" + kept.mime + "\" hash=\"" + kept.hash +
                                "\"/></p><p>📎 <b>" + text + "</b> danach</p><p>" + text + "</p></en-note>"))
      << content;
  // Only the kept attachment becomes a resource.
  EXPECT_EQ(xpath(enex, "count(//note/resource)"), "1");

  const fs::path html = tmp_.path() / "html";
  EXPECT_EQ(ok("export_notes", args({n}, "\"html\"", html)), "1");
  const std::string page = read_file(html / "Links.html");
  // In HTML the kept link points into the note's folder and gains the rel attribute.
  EXPECT_NE(page.find("<a href=\"Links_dateien/" + file_name + "\" data-attachment-id=\"" + kept.id +
                      "\" rel=\"noopener noreferrer\">📎 doc.pdf</a>"),
            std::string::npos)
      << page;
  // The closing tag after the text shows the removed attachment's anchor stays in HTML, with its
  // text and inner markup.
  EXPECT_NE(page.find("📎 <b>" + text + "</b></a> danach</p>"), std::string::npos) << page;
  EXPECT_NE(page.find(">" + text + "</a></p>"), std::string::npos) << page;

  const fs::path md = tmp_.path() / "md";
  EXPECT_EQ(ok("export_notes", args({n}, "\"markdown\"", md)), "1");
  // In Markdown the kept link becomes [text](path), bold becomes **…**, and links to the removed
  // attachment become plain text.
  EXPECT_EQ(read_file(md / "Links.md"), "# Links\n\n[📎 doc.pdf](Links_dateien/" + file_name + ")\n\n📎 **" + text +
                                            "** danach\n\n" + text + "\n");
}

// A note whose attachment record has no file still gets its empty "_dateien" folder.
TEST_F(CommandExport, AttachmentsWithoutFilesStillGetTheirFolder) {
  const std::string n = make_note("Leer");
  const Attachment a = attach(n, "a.txt", "A");
  fs::remove(data_dir() / "attachments" / a.id);
  const fs::path out = tmp_.path() / "md";
  EXPECT_EQ(ok("export_notes", args({n}, "\"markdown\"", out)), "1");
  EXPECT_EQ(tree(out), (std::set<std::string>{"Leer.md", "Leer_dateien"}));
}

TEST_F(CommandExport, MarkdownFolder) {
  const std::string n = make_note(
      "Liste", "<ul data-type=\"taskList\"><li data-type=\"taskItem\" data-checked=\"true\"><p>fertig</p></li></ul>");
  const Attachment a = attach(n, "Plan (v2).pdf", "%PDF");
  // The content is replaced with the fuller task-list markup, including the label, the input and
  // the div around the paragraph; a checked item must export as "- [x]".
  set_content(n, "<ul data-type=\"taskList\"><li data-checked=\"true\" data-type=\"taskItem\"><label><input "
                 "type=\"checkbox\" checked=\"checked\"><span></span></label><div><p>fertig</p></div></li></ul>"
                 "<p><a href=\"att:" + a.id + "\" data-attachment-id=\"" + a.id + "\">📎 Plan</a></p>");
  const std::string empty_title = make_note("", "<p>ohne</p>");
  const fs::path out = tmp_.path() / "md";
  EXPECT_EQ(ok("export_notes", args({n, empty_title}, "\"markdown\"", out)), "2");
  // The link path encodes space and parentheses ("Plan%20%28v2%29.pdf"), while the file on disk
  // keeps the raw name "Plan (v2).pdf".
  EXPECT_EQ(read_file(out / "Liste.md"),
            "# Liste\n\n- [x] fertig\n\n[📎 Plan](Liste_dateien/" + a.id.substr(0, 8) + "_Plan%20%28v2%29.pdf)\n");
  EXPECT_EQ(read_file(out / "Liste_dateien" / (a.id.substr(0, 8) + "_Plan (v2).pdf")), "%PDF");
  EXPECT_EQ(read_file(out / "Ohne Titel.md"), "# Ohne Titel\n\nohne\n");
}

// The heading and the page title of a note whose title shows nothing is
// "Ohne Titel", of any other its title as the store keeps it (cut to its
// longest length).
TEST_F(CommandExport, TitlesThatShowNothingAreExportedAsOhneTitel) {
  // The cases come from `shown_title_cases`. The minimum of ten keeps the loop from passing on an
  // almost empty table.
  const auto cases = shown_title_cases();
  ASSERT_GE(cases.size(), 10u);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = make_note(c.title, "<p>Inhalt</p>");
    // The stored title is read back because the store may shorten it; the export must show the
    // stored form.
    const std::string stored = with_store([&](Store& s) { return get_note(s, id)->value().title; });
    EXPECT_LE(stored.size(), c.title.size());
    const std::string shown = c.shows ? stored : "Ohne Titel";
    for (const char* format : {"markdown", "html"}) {
      // The counter gives each case and format its own fresh folder, so the one-entry check below
      // sees only this export.
      const fs::path out = tmp_.path() / ("titel" + std::to_string(++n));
      EXPECT_EQ(ok("export_notes", args({id}, std::string("\"") + format + "\"", out)), "1");
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(out)) files.push_back(e.path());
      // Exactly one entry means the note's file and no attachment folder.
      ASSERT_EQ(files.size(), 1u);
      const std::string text = read_file(files[0]);
      if (std::string(format) == "markdown") {
        // The rest of a cut title starts the content.
        EXPECT_EQ(text.substr(0, shown.size() + 4), "# " + shown + "\n\n");
        EXPECT_TRUE(text.ends_with("Inhalt\n"));
      } else {
        EXPECT_NE(text.find("<title>" + shown + "</title>"), std::string::npos);
        EXPECT_NE(text.find("<h1>" + shown + "</h1>"), std::string::npos);
      }
    }
  }
}

// Both calls return only the generic invalid-args text. The log gets one line per call naming the
// offending key: `format` for the unknown "pdf", and `ids` when ids is a string instead of an
// array.
TEST_F(CommandExport, BadArguments) {
  LogCapture log;
  EXPECT_EQ(fail("export_notes", R"({"ids":[],"format":"pdf","path":"/tmp/x"})"), commands::kInvalidArgsText);
  EXPECT_EQ(fail("export_notes", R"({"ids":"x","format":"enex","path":"/tmp/x"})"), commands::kInvalidArgsText);
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  // rfind at position 0 returns 0 only when the line starts with the prefix.
  EXPECT_EQ(lines[0].rfind("command `export_notes`: invalid args `format`: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("command `export_notes`: invalid args `ids`: ", 0), 0u) << lines[1];
}

// Writes fail with ENOSPC after `budget` bytes.
struct FullDisk {
  // `guard` is built before `limit` and `written` because it is declared first. This works because
  // the lambda reads them only when a write happens, after construction.
  explicit FullDisk(size_t budget)
      : guard([this](int fd, const void* data, size_t size) -> ssize_t {
          // A write that would push the total past the limit fails whole, with nothing written.
          // Smaller writes are counted and passed to the real `write`.
          if (written + size > limit) {
            errno = ENOSPC;
            return -1;
          }
          written += size;
          return ::write(fd, data, size);
        }),
        limit(budget) {}
  // The override lasts as long as this object, so the scoped blocks below end it before the checks
  // run.
  exporting::ScopedExportWriteOverride guard;
  size_t limit;
  size_t written = 0;
};

TEST_F(CommandExport, FailedExportsLeaveNothingBehind) {
  std::vector<std::string> ids;
  // Forty notes of about 20000 bytes each, plus a 100000-byte attachment, far exceed the
  // 300000-byte budget, so every format runs out part-way.
  for (int i = 0; i < 40; ++i) {
    ids.push_back(make_note("Notiz " + std::to_string(i), "<p>" + std::string(20000, 'a' + i % 26) + "</p>"));
  }
  attach(ids[3], "bild.png", std::string(100000, 'p'));
  const std::string disk_full = os_error_text(ENOSPC);

  // ENEX: a new file never appears; an existing one keeps its content.
  const fs::path file = tmp_.path() / "out" / "export.enex";
  fs::create_directories(file.parent_path());
  {
    FullDisk full(300000);
    EXPECT_EQ(fail("export_notes", args(ids, "\"enex\"", file)), disk_full);
  }
  // After a failed first export the folder stays empty: no file and no temporary entry.
  EXPECT_TRUE(tree(file.parent_path()).empty());
  write_file(file, "vorher");
  {
    FullDisk full(300000);
    EXPECT_EQ(fail("export_notes", args(ids, "\"enex\"", file)), disk_full);
  }
  EXPECT_EQ(read_file(file), "vorher");
  EXPECT_EQ(tree(file.parent_path()), (std::set<std::string>{"export.enex"}));

  // Folders: a new folder never appears; an existing one is left as it was.
  for (const char* format : {"\"html\"", "\"markdown\""}) {
    // The parent "neu" does not exist beforehand.
    const fs::path fresh = tmp_.path() / "neu" / "ziel";
    {
      FullDisk full(300000);
      EXPECT_EQ(fail("export_notes", args(ids, format, fresh)), disk_full);
    }
    EXPECT_FALSE(fs::exists(fresh));
    // `tree` would throw if "neu" were missing, so this expects the parent to remain, but empty.
    EXPECT_TRUE(tree(tmp_.path() / "neu").empty()) << format;
    // Both files are prepared in the same folder and shared by both formats, so each run must
    // leave both untouched.
    const fs::path existing = tmp_.path() / "alt";
    fs::create_directories(existing);
    write_file(existing / "Notiz 0.html", "vorher");
    write_file(existing / "Notiz 0.md", "vorher");
    {
      FullDisk full(300000);
      EXPECT_EQ(fail("export_notes", args(ids, format, existing)), disk_full);
    }
    EXPECT_EQ(tree(existing), (std::set<std::string>{"Notiz 0.html", "Notiz 0.md"})) << format;
    EXPECT_EQ(read_file(existing / "Notiz 0.html"), "vorher");
  }

  // A store failure in the middle: its text, and nothing written.
  exec("DROP TABLE attachments");
  const std::string db_error = fail("export_notes", args(ids, "\"enex\"", file));
  EXPECT_TRUE(db_error.starts_with("Datenbankfehler: ")) << db_error;
  EXPECT_EQ(read_file(file), "vorher");
  EXPECT_TRUE(fail("export_notes", args(ids, "\"markdown\"", tmp_.path() / "db")).starts_with("Datenbankfehler: "));
  EXPECT_FALSE(fs::exists(tmp_.path() / "db"));

  // A target that is a folder (ENEX) or a file (folder forms).
  EXPECT_EQ(fail("export_notes", args({}, "\"enex\"", tmp_.path() / "alt")),
            "Das ist ein Ordner, keine Datei. Bitte eine Datei wählen. (Is a directory, os error 21)");
  EXPECT_EQ(fail("export_notes", args({}, "\"html\"", file)), os_error_text(EEXIST));
  EXPECT_EQ(read_file(file), "vorher");
  EXPECT_EQ(tree(file.parent_path()), (std::set<std::string>{"export.enex"}));
}

}  // namespace
}  // namespace pelvarix::testing
