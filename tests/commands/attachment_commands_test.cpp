// Attachment commands and their helpers.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/commands/copy_name.h"
#include "app/commands/open_check.h"
#include "app/commands/request.h"
#include "core/store/attachments.h"
#include "core/util/clock.h"
#include "core/util/os_error.h"
#include "core/util/unicode.h"
#include "tests/commands/command_fixture.h"
#include "tests/commands/log_capture.h"

namespace pelvarix::testing {
namespace {

namespace fs = std::filesystem;
using commands::Answer;
using commands::attachment_copy_name;
using commands::header_text;
using commands::open_check_reason;

// Each row pairs a raw header value with its decoded result. Rows like %XX decode with either case
// of hex digit, and '+' stays as it is. A '%' without two hex digits after it is kept literally,
// so "%%41" keeps the first '%' and decodes "%41". Decoded bytes that are not valid UTF-8 become
// U+FFFD, and %00 yields a NUL byte. A raw value holding a non-ASCII byte, a newline or DEL gives
// an empty result, while a raw tab is kept.
TEST(CommandAttachmentHelpers, HeaderTextDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"Notiz%20A", "Notiz A"},
      {"M%C3%A4rz.pdf", "März.pdf"},
      {"m%c3%a4rz", "märz"},
      {"a+b", "a+b"},
      {"100%", "100%"},
      {"x%4", "x%4"},
      {"%zz1", "%zz1"},
      {"%4g", "%4g"},
      {"%+5x", "%+5x"},
      {"%%41", "%A"},
      {"tab\there", "tab\there"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%00", std::string(1, '\0')},
      {"M\xC3\xA4rz", ""},
      {"zeile\nzwei", ""},
      {"del\x7F", ""},
      {"", ""},
  };
  for (const auto& [raw, decoded] : cases) {
    // The raw value is streamed into the failure message so a broken row can be told apart from
    // the others.
    EXPECT_EQ(header_text({{"x-name", raw}}, "x-name"), decoded) << raw;
  }
  // The header name is matched without regard to case.
  EXPECT_EQ(header_text({{"X-Name", "Gro%C3%9F"}}, "x-name"), "Groß");
  // An absent header yields an empty string rather than an error.
  EXPECT_EQ(header_text({{"x-mime", "text/plain"}}, "x-name"), "");
}

TEST(CommandAttachmentHelpers, CopyNameReplacesTheNineForbiddenCharacters) {
  EXPECT_EQ(attachment_copy_name("a/b:c.txt"), "a_b_c.txt");
  EXPECT_EQ(attachment_copy_name(R"(\/:*?"<>|)"), "_________");
  EXPECT_EQ(attachment_copy_name(" Ärger v1.2 .pdf"), " Ärger v1.2 .pdf");
  EXPECT_EQ(attachment_copy_name("was?"), "was_");
  EXPECT_EQ(attachment_copy_name(""), "Anhang");
}

// The shared table of tests/fixtures/attachment_open.json.
nlohmann::json open_table() {
  // The file is read in binary mode so the bytes reach the parser unchanged. Parsing with no
  // callback and exceptions off returns a discarded value on bad or missing input instead of
  // throwing, which is why each test asserts is_object() before using the table.
  std::ifstream in(shared_fixture("attachment_open.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

// A case's bytes: `text` as it is (UTF-8), or `bytes` one character per byte.
std::string case_bytes(const nlohmann::json& c) {
  if (c.contains("text")) return c["text"].get<std::string>();
  std::string out;
  const std::string latin = c["bytes"].get<std::string>();
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < latin.size() && utf8_next(latin, pos, cp)) out.push_back(static_cast<char>(cp));
  return out;
}

TEST(CommandAttachmentHelpers, CopyNameDropsInvisibleCharactersFirst) {
  const nlohmann::json table = open_table();
  ASSERT_TRUE(table.is_object() && table["copyName"].is_array());
  for (const auto& c : table["copyName"]) {
    EXPECT_EQ(attachment_copy_name(c["name"].get<std::string>()), c["copy"].get<std::string>()) << c["name"];
  }
  // A byte that is not valid UTF-8 is replaced by U+FFFD rather than dropped, so the extension
  // stays intact.
  EXPECT_EQ(attachment_copy_name("\xFF.txt"), "\uFFFD.txt");
}

// A long name is cut before the extension it ends with; a cut makes no
// other extension and no name that starts with a dot.
TEST(CommandAttachmentHelpers, CopyNameCutMakesNoNewExtension) {
  const nlohmann::json table = open_table();
  ASSERT_TRUE(table.is_object() && table["copyNameCut"].is_array());
  for (const auto& c : table["copyNameCut"]) {
    const std::string name = c["name"].get<std::string>();
    const std::string copy = attachment_copy_name(name);
    EXPECT_EQ(copy, c["copy"].get<std::string>()) << c["what"];
    // The length check is in bytes, not characters.
    EXPECT_LE(copy.size(), commands::kCopyNameMaxBytes) << c["what"];
    // Names that needed no cut are exempt from the checks below.
    if (copy == name) continue;
    EXPECT_NE(copy.front(), '.') << c["what"];
    const size_t dot = copy.rfind('.');
    if (dot != std::string::npos) {
      // Whatever follows the last dot of a cut copy must already end the original name, so a cut
      // cannot turn an inner dot into a new extension.
      EXPECT_TRUE(name.ends_with(copy.substr(dot))) << c["what"];
    }
  }
}

TEST(CommandAttachmentHelpers, OpenCheckByExtensionAndContent) {
  const nlohmann::json table = open_table();
  ASSERT_TRUE(table.is_object() && table["openCheck"].is_array());
  // A lower bound catches a table that parsed but lost most of its rows.
  ASSERT_GT(table["openCheck"].size(), 40u);
  for (const auto& c : table["openCheck"]) {
    const commands::OpenCheck check = commands::check_file_to_open(c["name"].get<std::string>(), case_bytes(c));
    // Harmless is mapped to the word "harmless", and every other result to its reason text, so one
    // `want` column covers both.
    const std::string got = check == commands::OpenCheck::Harmless ? "harmless" : std::string(open_check_reason(check));
    EXPECT_EQ(got, c["want"].get<std::string>()) << c;
  }
}

// Runs each test against a fake clock and one freshly created note that most attachments are added
// to.
class CommandAttachments : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // The clock reads now_ through a lambda that captures `this`, so the override must not outlive
    // the fixture.
    clock_ = std::make_unique<ScopedClockOverride>([this] { return now_.load(); });
    note_ = str(parse(ok("create_note", R"({"note":{"title":"Mit Anhang"}})")), "id");
  }
  // The override is dropped first so no later code sees the fake clock.
  void TearDown() override { clock_.reset(); }

  json::Value add(const std::string& name, const std::string& bytes, const std::string& mime = "") {
    // Each add moves the clock forward by 10, giving every attachment a distinct, later timestamp.
    // The list and pending orders checked below rely on this.
    now_ += 10;
    commands::Headers h{{"x-note-id", note_}, {"x-name", name}};
    // With no mime given, the header is left out entirely and the command derives the type from
    // the name.
    if (!mime.empty()) h.emplace_back("x-mime", mime);
    const Answer a = call_raw("add_attachment", bytes, h);
    // This uses EXPECT rather than ASSERT, so a failed add still returns the parsed body and the
    // test goes on.
    EXPECT_TRUE(a.ok) << a.body;
    return parse(a.body);
  }
  std::string id_arg(const std::string& id) { return R"({"id":)" + q(id) + "}"; }
  // Blobs are stored under the attachments folder by id. This is why ids that look like paths must
  // be rejected.
  fs::path blob(const std::string& id) { return data_dir() / "attachments" / id; }

  std::atomic<int64_t> now_{1700000000000};
  std::unique_ptr<ScopedClockOverride> clock_;
  std::string note_;
};

TEST_F(CommandAttachments, AddAttachmentFromARawBody) {
  // The length is given explicitly because the literal holds a NUL byte, which would otherwise end
  // the string after four bytes.
  const json::Value a = add("Rechnung%20M%C3%A4rz.pdf", std::string("%PDF\0\xFF", 6));
  const char* keys[] = {"id",          "noteId",    "name",      "mime",      "size",   "hash",
                        "recognition", "annotations", "createdAt", "updatedAt", "deleted"};
  // Members must appear in exactly this order, not just be present.
  ASSERT_EQ(a.members.size(), 11u);
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(a.members[i].first, keys[i]);
  EXPECT_EQ(str(a, "name"), "Rechnung März.pdf");
  EXPECT_EQ(str(a, "mime"), "application/pdf");
  EXPECT_EQ(str(a, "noteId"), note_);
  EXPECT_EQ(a.find("size")->i, 6);
  // The hash is the MD5 hex digest of the raw body.
  EXPECT_EQ(str(a, "hash"), md5_hex(std::string("%PDF\0\xFF", 6)));
  EXPECT_TRUE(a.find("recognition")->is_null());
  EXPECT_EQ(read_file(blob(str(a, "id"))), std::string("%PDF\0\xFF", 6));

  // A percent-decoded x-mime header overrides the type that ".png" would give.
  EXPECT_EQ(str(add("bild.png", "x", "image%2Fwebp"), "mime"), "image/webp");
}

TEST_F(CommandAttachments, AddAttachmentHeaderEdgeCases) {
  // With no x-name or x-mime header, the fallback name and the generic binary type are used.
  const Answer bare = call_raw("add_attachment", "abc", {{"x-note-id", note_}});
  ASSERT_TRUE(bare.ok) << bare.body;
  EXPECT_EQ(str(parse(bare.body), "name"), "Anhang");
  EXPECT_EQ(str(parse(bare.body), "mime"), "application/octet-stream");

  // A raw non-ASCII header decodes to an empty name, which falls back to "Anhang".
  const Answer raw_name = call_raw("add_attachment", "abc", {{"x-note-id", note_}, {"x-name", "M\xC3\xA4rz.txt"}});
  EXPECT_EQ(str(parse(raw_name.body), "name"), "Anhang");

  // A missing note id, an empty one and one with non-ASCII bytes are all refused with the same
  // message.
  EXPECT_EQ(call_raw("add_attachment", "abc", {}), (Answer{false, "Notiz fehlt"}));
  EXPECT_EQ(call_raw("add_attachment", "abc", {{"x-note-id", ""}}), (Answer{false, "Notiz fehlt"}));
  EXPECT_EQ(call_raw("add_attachment", "abc", {{"x-note-id", "n\xC3\xA4"}}), (Answer{false, "Notiz fehlt"}));

  // The note id is not checked against existing notes; the row is stored as given.
  const Answer orphan = call_raw("add_attachment", "abc", {{"x-note-id", "keine-notiz"}, {"x-name", "a.txt"}});
  ASSERT_TRUE(orphan.ok) << orphan.body;
  EXPECT_EQ(str(parse(orphan.body), "noteId"), "keine-notiz");
}

// The type is taken from the part after the last dot, compared without regard to case, so ".TXT"
// gives text/plain.
TEST_F(CommandAttachments, AddAttachmentFromPath) {
  write_file(tmp_.path() / "Bericht.final.TXT", "inhalt");
  const json::Value a = parse(ok("add_attachment_from_path", R"({"noteId":)" + q(note_) + R"(,"path":)" +
                                                                 q((tmp_.path() / "Bericht.final.TXT").string()) + "}"));
  EXPECT_EQ(str(a, "name"), "Bericht.final.TXT");
  EXPECT_EQ(str(a, "mime"), "text/plain");
  EXPECT_EQ(a.find("size")->i, 6);

  EXPECT_EQ(fail("add_attachment_from_path", R"({"noteId":)" + q(note_) + R"(,"path":)" + q(tmp_.path().string()) + "}"),
            os_error_text(EISDIR));
  EXPECT_EQ(fail("add_attachment_from_path",
                 R"({"noteId":)" + q(note_) + R"(,"path":)" + q((tmp_.path() / "fehlt.txt").string()) + "}"),
            os_error_text(ENOENT));
  // The two failed adds leave no row behind, only the first one counts.
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments"), 1);
}

TEST_F(CommandAttachments, ListAndRemove) {
  const std::string first = str(add("a.txt", "1"), "id");
  const std::string second = str(add("b.txt", "2"), "id");
  // An unknown note gives an empty array, not an error.
  EXPECT_EQ(ok("list_attachments", R"({"noteId":"fehlt"})"), "[]");
  const json::Value listed = parse(ok("list_attachments", R"({"noteId":)" + q(note_) + "}"));
  ASSERT_EQ(listed.items.size(), 2u);
  // The list is oldest first.
  EXPECT_EQ(str(listed.items[0], "id"), first);

  EXPECT_EQ(ok("remove_attachment", id_arg(first)), "null");
  EXPECT_FALSE(fs::exists(blob(first)));
  EXPECT_EQ(parse(ok("list_attachments", R"({"noteId":)" + q(note_) + "}")).items.size(), 1u);
  // The path-like id is refused before any file is touched, which the next check confirms.
  EXPECT_EQ(fail("remove_attachment", id_arg("../" + second)), "Ungültige Anhang-ID");
  EXPECT_TRUE(fs::exists(blob(second)));
}

TEST_F(CommandAttachments, OpenAttachmentWritesAPrivateCopyAndOpensIt) {
  const std::string id = str(add("a%2Fb%3Ac.txt", "erste Fassung"), "id");
  EXPECT_EQ(ok("open_attachment", id_arg(id)), "null");
  // The copy lives in a folder named after the id. The decoded name "a/b:c.txt" has its forbidden
  // characters replaced.
  const fs::path copy = cache_dir() / "open" / id / "a_b_c.txt";
  ASSERT_EQ(shell_->opened.size(), 1u);
  EXPECT_EQ(shell_->opened[0], copy);
  EXPECT_EQ(read_file(copy), "erste Fassung");
  EXPECT_EQ(file_mode(copy), 0600u);

  // A second opening writes over the first copy, whatever was done to it.
  write_file(copy, "vom Benutzer geändert, viel länger als vorher");
  ::chmod(copy.c_str(), 0755);
  EXPECT_EQ(ok("open_attachment", id_arg(id)), "null");
  // Opening again replaces both the content and the permissions of the earlier copy, even when the
  // old file was longer.
  EXPECT_EQ(read_file(copy), "erste Fassung");
  EXPECT_EQ(file_mode(copy), 0600u);
}

// Rows as another device or an older version may have stored them: the
// copy is written under the name without invisible characters, and a file
// of no known harmless type by that name and its bytes is opened only once
// the page confirms.
TEST_F(CommandAttachments, OpenAttachmentAsksUnlessNameAndContentAreHarmless) {
  const std::string desktop = "[Desktop Entry]\nType=Application\nName=Rechnung\nExec=false\n";
  const std::string html = "<!DOCTYPE html><html><script>alert(1)</script></html>";
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  struct Case {
    // name_sql is an SQL expression, so char() can put NUL or other invisible code points into the
    // stored name. The ask field is the reason expected back.
    std::string name_sql, mime, bytes, copy, ask;
  };
  const Case cases[] = {
      {"'Rechnung.desktop' || char(0) || '.pdf'", "application/pdf", desktop, "Rechnung.desktop.pdf", "content"},
      {"'Rechnung.pdf' || char(8203)", "application/pdf", html, "Rechnung.pdf", "content"},
      {"'Rechnung'", "application/pdf", html, "Rechnung", "type"},
      {"'Kontoauszug'", "text/plain", "#!/bin/sh\necho hallo\n", "Kontoauszug", "type"},
      {"'Bild.png' || char(8288)", "image/png", svg, "Bild.png", "content"},
      {"'aufräumen.sh' || char(8238)", "text/plain", "exit 0\n", "aufräumen.sh", "type"},
      {"'aufräumen.sh' || char(8206)", "text/plain", "exit 0\n", "aufräumen.sh", "type"},
      {"'aufr' || char(173) || 'äumen.s' || char(173) || 'h'", "text/plain", "exit 0\n", "aufräumen.sh", "type"},
      {"'notiz.txt'", "text/plain", "#!/bin/sh\n", "notiz.txt", "content"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // With at most ten cases, each id keeps a single final digit and so the same length.
    const std::string id = "33333333-2222-3333-4444-00000000000" + std::to_string(i);
    // Rows are inserted directly to bypass the header decoding and name handling in
    // add_attachment.
    exec("INSERT INTO attachments(id, note_id, name, mime, size, hash, created_at, updated_at) VALUES ('" + id +
         "', '" + note_ + "', " + c.name_sql + ", '" + c.mime + "', " + std::to_string(c.bytes.size()) +
         ", '', 1, 1)");
    write_file(blob(id), c.bytes);
    std::string want = R"({"ask":)" + q(c.ask) + R"(,"name":)" + q(c.copy) + "}";
    EXPECT_EQ(ok("open_attachment", id_arg(id)), want) << c.copy;
    // An explicit "confirmed":false is treated the same as leaving the field out.
    EXPECT_EQ(ok("open_attachment", R"({"id":)" + q(id) + R"(,"confirmed":false})"), want) << c.copy;
    const fs::path folder = cache_dir() / "open" / id;
    std::vector<fs::path> written;
    for (const auto& e : fs::directory_iterator(folder)) written.push_back(e.path());
    // Even when asking, the copy is already written, and it is the only file in its folder.
    ASSERT_EQ(written, std::vector<fs::path>{folder / c.copy}) << c.copy;
    EXPECT_EQ(read_file(folder / c.copy), c.bytes);
    EXPECT_EQ(file_mode(folder / c.copy), 0600u);
  }
  // No case was opened, because each one needed confirmation.
  EXPECT_TRUE(shell_->opened.empty());

  // Once the user agreed, the page asks again with "confirmed".
  const std::string first = "33333333-2222-3333-4444-000000000000";
  // Confirming opens the copy written earlier, under its cleaned name.
  EXPECT_EQ(ok("open_attachment", R"({"id":)" + q(first) + R"(,"confirmed":true})"), "null");
  ASSERT_EQ(shell_->opened.size(), 1u);
  EXPECT_EQ(shell_->opened[0], cache_dir() / "open" / first / "Rechnung.desktop.pdf");
  LogCapture log;
  // A wrongly typed argument gives the page only the generic text, while the detailed reason goes
  // to the log.
  EXPECT_EQ(fail("open_attachment", R"({"id":)" + q(first) + R"(,"confirmed":"ja"})"), commands::kInvalidArgsText);
  EXPECT_EQ(log.take(), std::vector<std::string>{"command `open_attachment`: invalid args `confirmed`: invalid type: "
                                                 "string \"ja\", expected a boolean"});
  EXPECT_EQ(shell_->opened.size(), 1u);

  // A file whose name and bytes are of a harmless type opens at once.
  const std::string pdf = str(add("Rechnung%E2%80%8B.pdf", "%PDF-1.4\n"), "id");
  EXPECT_EQ(ok("open_attachment", id_arg(pdf)), "null");
  ASSERT_EQ(shell_->opened.size(), 2u);
  EXPECT_EQ(shell_->opened[1], cache_dir() / "open" / pdf / "Rechnung.pdf");
}

TEST_F(CommandAttachments, OpenAttachmentFailures) {
  // An unknown id and a path-like id fail with different messages.
  EXPECT_EQ(fail("open_attachment", id_arg("0000-fehlt")), "Anhang nicht gefunden");
  EXPECT_EQ(fail("open_attachment", id_arg("../../etc")), "Ungültige Anhang-ID");

  // A row from the server whose file is not downloaded yet, and a removed one.
  const std::string pulled = "11111111-2222-3333-4444-555555555555";
  exec("INSERT INTO attachments(id, note_id, name, mime, size, hash, created_at, updated_at) VALUES ('" + pulled +
       "', 'n', 'x.pdf', 'application/pdf', 3, '', 1, 1)");
  // A row whose blob is missing, such as one not yet downloaded, is reported as not on this
  // device.
  EXPECT_EQ(fail("open_attachment", id_arg(pulled)), "Datei ist auf diesem Gerät noch nicht vorhanden");
  const std::string removed = str(add("r.txt", "r"), "id");
  ok("remove_attachment", id_arg(removed));
  EXPECT_EQ(fail("open_attachment", id_arg(removed)), "Datei ist auf diesem Gerät noch nicht vorhanden");
  // None of these failures created the cache folder, because the checks come before any copy is
  // written.
  EXPECT_FALSE(fs::exists(cache_dir()));

  const std::string id = str(add("a.txt", "a"), "id");
  shell_->cache_error = "Kein Cache-Ordner";
  // The shell's cache error text is passed through unchanged.
  EXPECT_EQ(fail("open_attachment", id_arg(id)), "Kein Cache-Ordner");
  shell_->cache_error.reset();
  shell_->open_error = state::OpenFailure("Keine Anwendung für diesen Dateityp");
  EXPECT_EQ(fail("open_attachment", id_arg(id)), "Keine Anwendung für diesen Dateityp");
  // No program for a PDF: the page is told so, to offer its own viewer.
  const std::string pdf = str(add("Rechnung.pdf", "%PDF-1.4\n"), "id");
  // With offer_viewer set, the open failure becomes a successful answer carrying noProgram, so the
  // page can show the file itself.
  shell_->open_error = state::OpenFailure("Für diese Datei ist kein Programm eingerichtet.", true);
  EXPECT_EQ(ok("open_attachment", id_arg(pdf)), R"({"noProgram":"Für diese Datei ist kein Programm eingerichtet."})");
  shell_->open_error->offer_viewer = false;
  // Without that flag, the same words come back as a plain failure.
  EXPECT_EQ(fail("open_attachment", id_arg(pdf)), "Für diese Datei ist kein Programm eingerichtet.");
  shell_->open_error.reset();
}

// The answers that name the copy or the opener's words are JSON whatever
// those hold: quotes, backslashes, control characters, any script.
TEST_F(CommandAttachments, OpenAttachmentAnswersAreJsonWhateverTheNames) {
  // Each text holds quotes, backslashes, control characters, a NUL byte or multi-byte UTF-8.
  // Parsing the answer and comparing with the original proves it survived JSON encoding unchanged.
  const std::string words[] = {
      "Kein Programm f\xC3\xBCr \"a\\b\"",
      std::string("Zeile\n\tzwei\x01\x1F") + '\0' + "Ende",
      "\xD0\x9F\xD1\x80\xD0\xBE\xD1\x82\xD0\xBE\xD0\xBA\xD0\xBE\xD0\xBB \xF0\x9F\x98\x80 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
  };
  const std::string pdf = str(add("Rechnung.pdf", "%PDF-1.4\n"), "id");
  for (const std::string& w : words) {
    shell_->open_error = state::OpenFailure(w, true);
    const json::Value answer = parse(ok("open_attachment", id_arg(pdf)));
    EXPECT_EQ(str(answer, "noProgram"), w);
  }
  shell_->open_error.reset();
  // The copy's name keeps what a file name may hold.
  const std::string name = "\xD0\x9F\xD1\x80\xD0\xBE\xD1\x82\xD0\xBE\xD0\xBA\xD0\xBE\xD0\xBB (a) \xF0\x9F\x98\x80 \"b\"\\c.sh";
  const std::string id = "33333333-2222-3333-4444-555555555555";
  exec("INSERT INTO attachments(id, note_id, name, mime, size, hash, created_at, updated_at) VALUES ('" + id +
       "', '" + note_ + "', '" + name + "', 'text/plain', 7, '', 1, 1)");
  write_file(blob(id), "exit 0\n");
  const json::Value answer = parse(ok("open_attachment", id_arg(id)));
  EXPECT_EQ(str(answer, "ask"), "type");
  EXPECT_EQ(str(answer, "name"), attachment_copy_name(name));
  EXPECT_NE(attachment_copy_name(name).find("(a) \xF0\x9F\x98\x80 _b__c.sh"), std::string::npos);
}

// Names no file can have: the copy is written under a shortened name that
// keeps the extension, or under "Anhang", and opens once confirmed.
TEST_F(CommandAttachments, OpenAttachmentWritesACopyOfANameNoFileCanHave) {
  struct Case {
    std::string name, copy;
  };
  // The rows fit a 255-byte limit cut on character boundaries. For example, ä is 2 bytes, so 125
  // of them plus ".pdf" make 254 bytes, while 126 would make 256. Likewise 251 "a" plus ".txt"
  // make 255, and 63 four-byte emoji make 252. An exactly 255-byte name is kept as is. The 21-byte
  // suffix after the b's is not kept. Names that are only dots or become empty fall back to
  // "Anhang".
  const Case cases[] = {
      {repeat("\u00E4", 200) + ".pdf", repeat("\u00E4", 125) + ".pdf"},
      {repeat("a", 254) + "\u00E4.txt", repeat("a", 251) + ".txt"},
      {repeat("\U0001F600", 70), repeat("\U0001F600", 63)},
      {repeat("b", 300) + "." + repeat("e", 20), repeat("b", 255)},
      {".", "Anhang"},
      {"..", "Anhang"},
      {"", "Anhang"},
      {"\u200B", "Anhang"},
      {repeat("c", 255), repeat("c", 255)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string id = "44444444-2222-3333-4444-00000000000" + std::to_string(i);
    exec("INSERT INTO attachments(id, note_id, name, mime, size, hash, created_at, updated_at) VALUES ('" + id +
         "', '" + note_ + "', '" + c.name + "', 'text/plain', 1, '', 1, 1)");
    write_file(blob(id), "u");
    // Confirmed is passed up front so each case opens, whatever its type check says.
    EXPECT_EQ(ok("open_attachment", R"({"id":)" + q(id) + R"(,"confirmed":true})"), "null") << c.name;
    ASSERT_EQ(shell_->opened.size(), i + 1) << c.name;
    EXPECT_EQ(shell_->opened[i], cache_dir() / "open" / id / c.copy) << c.name;
    EXPECT_EQ(read_file(cache_dir() / "open" / id / c.copy), "u") << c.name;
  }
}

TEST_F(CommandAttachments, SaveAttachmentAs) {
  const std::string id = str(add("a.txt", "neuer Inhalt"), "id");
  const fs::path target = tmp_.path() / "ziel.txt";
  EXPECT_EQ(ok("save_attachment_as", R"({"id":)" + q(id) + R"(,"path":)" + q(target.string()) + "}"), "null");
  EXPECT_EQ(read_file(target), "neuer Inhalt");

  // Replacing keeps the target's permissions and leaves no temporary file.
  write_file(target, "alter, längerer Inhalt der Datei");
  ::chmod(target.c_str(), 0640);
  EXPECT_EQ(ok("save_attachment_as", R"({"id":)" + q(id) + R"(,"path":)" + q(target.string()) + "}"), "null");
  EXPECT_EQ(read_file(target), "neuer Inhalt");
  // Replacing an existing file keeps its 0640 mode rather than applying a new one.
  EXPECT_EQ(file_mode(target), 0640u);

  // The file is read by id whatever the row says.
  exec("UPDATE attachments SET deleted = 1");
  // Saving reads the blob by id, ignoring the row's deleted flag.
  EXPECT_EQ(ok("save_attachment_as", R"({"id":)" + q(id) + R"(,"path":)" + q(target.string()) + "}"), "null");

  const fs::path untouched = tmp_.path() / "nie.txt";
  // An unknown id fails with a file-error prefix, and the target is never created.
  EXPECT_EQ(fail("save_attachment_as", R"({"id":"0000-fehlt","path":)" + q(untouched.string()) + "}"),
            "Dateifehler: " + os_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(untouched));
  EXPECT_EQ(fail("save_attachment_as", R"({"id":"a/b","path":)" + q(untouched.string()) + "}"), "Ungültige Anhang-ID");

  // A missing parent folder gives the plain system error, without the prefix.
  EXPECT_EQ(fail("save_attachment_as",
                 R"({"id":)" + q(id) + R"(,"path":)" + q((tmp_.path() / "kein" / "x.txt").string()) + "}"),
            os_error_text(ENOENT));
  // A failed write leaves what is at the target as it was.
  fs::create_directory(tmp_.path() / "ordner");
  EXPECT_EQ(fail("save_attachment_as", R"({"id":)" + q(id) + R"(,"path":)" + q((tmp_.path() / "ordner").string()) + "}"),
            os_error_text(EISDIR));
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "ordner"));
  // A leftover temporary file would begin with a dot, so no name in either folder may start with
  // one.
  for (const fs::path& dir : {tmp_.path(), tmp_.path() / "ordner"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
  }
}

TEST_F(CommandAttachments, RecognitionAnnotationsAndPending) {
  const std::string image = str(add("foto.png", "img"), "id");
  const std::string pdf = str(add("scan.pdf", "pdf"), "id");
  // The mime given here is upper case, but it still counts as an image for recognition.
  const std::string capital = str(add("x.bin", "cap", "IMAGE%2FPNG"), "id");
  const std::string text = str(add("notiz.txt", "txt"), "id");
  const std::string recognised = str(add("gelesen.png", "r"), "id");
  const std::string removed = str(add("weg.png", "w"), "id");
  const std::string missing = str(add("fehlt.png", "f"), "id");
  (void)text;
  // Even an empty recognised text marks the attachment as done.
  EXPECT_EQ(ok("set_attachment_recognition", R"({"id":)" + q(recognised) + R"(,"text":""})"), "null");
  ok("remove_attachment", id_arg(removed));
  fs::remove(blob(missing));

  std::vector<std::string> pending;
  for (const auto& a : parse(ok("pending_recognition")).items) pending.push_back(str(a, "id"));
  // Pending is newest first. It holds only image and PDF attachments that have no recognition yet,
  // have a blob on disk and have not been removed.
  EXPECT_EQ(pending, (std::vector<std::string>{capital, pdf, image}));

  // A file that could not be read leaves the pending list without a text.
  EXPECT_EQ(ok("set_attachment_recognition", R"({"id":)" + q(capital) + R"(,"failure":"Bild nicht lesbar"})"), "null");
  pending.clear();
  for (const auto& a : parse(ok("pending_recognition")).items) pending.push_back(str(a, "id"));
  EXPECT_EQ(pending, (std::vector<std::string>{pdf, image}));
  // Recording a failure takes the attachment off the pending list but stores no text.
  EXPECT_EQ(scalar("SELECT recognition IS NULL FROM attachments WHERE id = '" + capital + "'"), 1);
  // A null failure is rejected exactly as if the field were missing.
  EXPECT_EQ(fail("set_attachment_recognition", R"({"id":)" + q(capital) + R"(,"failure":null})"),
            fail("set_attachment_recognition", R"({"id":)" + q(capital) + "}"));

  // Recognised text goes into the note's full-text row.
  ok("set_attachment_recognition", R"({"id":)" + q(image) + R"(,"text":"Quittungsbetrag"})");
  EXPECT_EQ(parse(ok("list_notes", R"({"query":{"search":"Quittungsbetrag"}})")).items.size(), 1u);

  exec("UPDATE attachments SET updated_at = 9999999999999, dirty = 0 WHERE id = '" + pdf + "'");
  EXPECT_EQ(ok("set_attachment_annotations", R"({"id":)" + q(pdf) + R"(,"json":"{\"pages\":[]}"})"), "null");
  // The stored time was ahead of the fake clock, so the update sets it one past the old value
  // instead of going back: 9999999999999 + 1 = 10000000000000. The row is also marked dirty again.
  EXPECT_EQ(scalar("SELECT updated_at FROM attachments WHERE id = '" + pdf + "'"), 10000000000000);
  EXPECT_EQ(scalar("SELECT dirty FROM attachments WHERE id = '" + pdf + "'"), 1);
  // Index 1 is the PDF, because the list keeps the order in which attachments were added.
  EXPECT_EQ(str(parse(ok("list_attachments", R"({"noteId":)" + q(note_) + "}")).items[1], "annotations"),
            "{\"pages\":[]}");

  const int64_t before = scalar("SELECT sum(updated_at) FROM attachments");
  // An unknown but well-formed id is accepted and changes no row.
  EXPECT_EQ(ok("set_attachment_annotations", R"({"id":"0000-unbekannt","json":"{}"})"), "null");
  EXPECT_EQ(scalar("SELECT sum(updated_at) FROM attachments"), before);
  // An id containing a space is refused as invalid.
  EXPECT_EQ(fail("set_attachment_annotations", R"({"id":"a b","json":"{}"})"), "Ungültige Anhang-ID");
}

}  // namespace
}  // namespace pelvarix::testing
