// Readers of the argument records and the JSON forms of the result records.
#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "core/json/args.h"
#include "core/json/lists.h"
#include "core/json/records.h"
#include "core/mail/settings.h"

namespace pelvarix::json {
namespace {

// Records a failure for text that does not parse but returns an empty Value, so the calling test
// keeps running and also reports the reader's result.
Value parse_ok(const std::string& text) {
  auto v = parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : Value{};
}

template <class T>
std::string error_of(Result<T, std::string> r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error();
}

// The reader's message for an unknown sort name, listing all accepted names; the case-sensitivity
// case builds its expected text from it.
const char* const kUnknownSort =
    "unknown variant `newest`, expected one of `updatedDesc`, `updatedAsc`, `createdDesc`, `createdAsc`, "
    "`titleAsc`, `titleDesc`, `reminderAsc`";

TEST(ArgsNoteQuery, EmptyObjectTakesTheDefaults) {
  auto q = read_note_query(parse_ok("{}"));
  ASSERT_TRUE(q.ok());
  // All filters start absent or false, pinned notes come first and the order is newest update
  // first.
  EXPECT_FALSE(q->notebook_id || q->stack_id || q->tag_id || q->search || q->limit);
  EXPECT_FALSE(q->trashed || q->pinned_only || q->reminders_only || q->shared_only);
  EXPECT_TRUE(q->pinned_first);
  EXPECT_EQ(q->sort, NoteSort::UpdatedDesc);
}

TEST(ArgsNoteQuery, EveryKeyIsRead) {
  auto q = read_note_query(parse_ok(
      R"({"notebookId":"nb","stackId":"st","tagId":"tg","trashed":true,"pinnedOnly":true,"remindersOnly":true,)"
      R"("sharedOnly":true,"pinnedFirst":false,"search":"tag:x","sort":"reminderAsc","limit":7,"unknown":{"deep":[null]}})"));
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_EQ(*q->notebook_id, "nb");
  EXPECT_EQ(*q->stack_id, "st");
  EXPECT_EQ(*q->tag_id, "tg");
  EXPECT_TRUE(q->trashed && q->pinned_only && q->reminders_only && q->shared_only);
  EXPECT_FALSE(q->pinned_first);
  EXPECT_EQ(*q->search, "tag:x");
  EXPECT_EQ(q->sort, NoteSort::ReminderAsc);
  EXPECT_EQ(*q->limit, 7);
}

TEST(ArgsNoteQuery, NullMeansNoneForOptionalKeysAndRepeatedKeysKeepTheLast) {
  // The first sort value is no known name, yet the read succeeds because only the last of repeated
  // keys is read.
  auto q = read_note_query(parse_ok(R"({"notebookId":null,"search":null,"limit":null,"sort":"x","sort":"titleDesc"})"));
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_FALSE(q->notebook_id || q->search || q->limit);
  EXPECT_EQ(q->sort, NoteSort::TitleDesc);
}

TEST(ArgsNoteQuery, SortNames) {
  const std::pair<const char*, NoteSort> names[] = {
      {"updatedDesc", NoteSort::UpdatedDesc}, {"updatedAsc", NoteSort::UpdatedAsc},
      {"createdDesc", NoteSort::CreatedDesc}, {"createdAsc", NoteSort::CreatedAsc},
      {"titleAsc", NoteSort::TitleAsc},       {"titleDesc", NoteSort::TitleDesc},
      {"reminderAsc", NoteSort::ReminderAsc},
  };
  std::set<NoteSort> read;
  for (const auto& [name, sort] : names) {
    auto s = read_note_sort(parse_ok(std::string("\"") + name + "\""));
    ASSERT_TRUE(s.ok()) << name;
    EXPECT_EQ(*s, sort);
    read.insert(*s);
  }
  // Each name its own order.
  EXPECT_EQ(read.size(), std::size(names));
}

TEST(ArgsNoteQuery, FailureTexts) {
  // Each message names the received JSON type with its value and then what was expected; the first
  // three rows show that a non-object is refused before any key is read.
  const std::pair<const char*, std::string> cases[] = {
      {"null", "invalid type: null, expected struct NoteQuery"},
      {"[]", "invalid type: sequence, expected struct NoteQuery"},
      {R"("q")", "invalid type: string \"q\", expected struct NoteQuery"},
      {R"({"trashed":null})", "invalid type: null, expected a boolean"},
      {R"({"pinnedOnly":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"pinnedFirst":null})", "invalid type: null, expected a boolean"},
      {R"({"remindersOnly":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"sharedOnly":null})", "invalid type: null, expected a boolean"},
      {R"({"notebookId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"search":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"sort":null})", "invalid type: null, expected string or map"},
      {R"({"sort":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"sort":{"titleAsc":null}})", "invalid type: map, expected string or map"},
      {R"({"sort":"newest"})", kUnknownSort},
      {R"({"sort":"TitleAsc"})", std::string(kUnknownSort).replace(17, 6, "TitleAsc")},
      {R"({"limit":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"limit":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"limit":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
  };
  // Each text must parse so that only the reader fails. For TitleAsc the expected text is
  // kUnknownSort with replace(17, 6, ...) swapping the six letters of newest, which start just
  // past "unknown variant `", so sort names are case-sensitive. 1e3 is a float shown as 1000.0,
  // and 9223372036854775808, one past the largest i64, fails as a value rather than a type.
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(read_note_query(parse_ok(text))), message) << text;
}

// Absent keys mean leave unchanged; null is accepted for every key, but only reminderAt, sourceUrl
// and shareToken record it, through a given flag with an empty value, which clears them.
TEST(ArgsNotePatch, AbsentNullAndValueForEveryKey) {
  auto empty = read_note_patch(parse_ok("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->notebook_id || empty->title || empty->content || empty->tag_ids || empty->pinned ||
               empty->reminder_done);
  EXPECT_FALSE(empty->reminder_at.given || empty->source_url.given || empty->share_token.given);

  auto nulls = read_note_patch(parse_ok(
      R"({"notebookId":null,"title":null,"content":null,"tagIds":null,"pinned":null,"reminderAt":null,)"
      R"("reminderDone":null,"sourceUrl":null,"shareToken":null})"));
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  // Six keys stay unchanged, three are cleared.
  EXPECT_FALSE(nulls->notebook_id || nulls->title || nulls->content || nulls->tag_ids || nulls->pinned ||
               nulls->reminder_done);
  EXPECT_TRUE(nulls->reminder_at.given && !nulls->reminder_at.value);
  EXPECT_TRUE(nulls->source_url.given && !nulls->source_url.value);
  EXPECT_TRUE(nulls->share_token.given && !nulls->share_token.value);

  auto values = read_note_patch(parse_ok(
      R"({"notebookId":"nb","title":"T","content":"<p>c</p>","tagIds":["a","b"],"pinned":true,)"
      R"("reminderAt":-5,"reminderDone":true,"sourceUrl":"https://x","shareToken":"tok","other":1})"));
  ASSERT_TRUE(values.ok()) << values.error();
  EXPECT_EQ(*values->notebook_id, "nb");
  EXPECT_EQ(*values->title, "T");
  EXPECT_EQ(*values->content, "<p>c</p>");
  EXPECT_EQ(*values->tag_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(*values->pinned && *values->reminder_done);
  // reminderAt accepts negative integers.
  EXPECT_EQ(*values->reminder_at.value, -5);
  EXPECT_EQ(*values->source_url.value, "https://x");
  EXPECT_EQ(*values->share_token.value, "tok");
}

TEST(ArgsNotePatch, FailureTexts) {
  // 18446744073709551615 is the largest u64 and lies outside i64, so it is refused as a value.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "invalid type: sequence, expected struct NotePatch"},
      {"null", "invalid type: null, expected struct NotePatch"},
      {R"({"pinned":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"tagIds":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"tagIds":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"title":5})", "invalid type: integer `5`, expected a string"},
      {R"({"reminderAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"reminderAt":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"reminderAt":18446744073709551615})", "invalid value: integer `18446744073709551615`, expected i64"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(read_note_patch(parse_ok(text))), message) << text;
}

// title, content and tagIds default to empty when absent but refuse null, while the optional keys
// accept null.
TEST(ArgsNewNote, DefaultsValuesAndFailures) {
  auto empty = read_new_note(parse_ok("{}"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->title, "");
  EXPECT_EQ(empty->content, "");
  EXPECT_TRUE(empty->tag_ids.empty());
  EXPECT_FALSE(empty->notebook_id || empty->reminder_at || empty->source_url || empty->created_at ||
               empty->updated_at);

  auto full = read_new_note(parse_ok(
      R"({"notebookId":"nb","title":"T","content":"c","tagIds":["x"],"reminderAt":1,"sourceUrl":"u",)"
      R"("createdAt":2,"updatedAt":3,"pinned":true})"));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(*full->notebook_id, "nb");
  EXPECT_EQ(full->tag_ids, std::vector<std::string>{"x"});
  EXPECT_EQ(*full->reminder_at, 1);
  EXPECT_EQ(*full->source_url, "u");
  EXPECT_EQ(*full->created_at, 2);
  EXPECT_EQ(*full->updated_at, 3);

  auto nulls = read_new_note(parse_ok(
      R"({"notebookId":null,"reminderAt":null,"sourceUrl":null,"createdAt":null,"updatedAt":null})"));
  ASSERT_TRUE(nulls.ok()) << nulls.error();

  const std::pair<const char*, const char*> cases[] = {
      {R"("n")", "invalid type: string \"n\", expected struct NewNote"},
      {R"({"title":null})", "invalid type: null, expected a string"},
      {R"({"content":null})", "invalid type: null, expected a string"},
      {R"({"tagIds":null})", "invalid type: null, expected a sequence"},
      {R"({"createdAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"updatedAt":2e0})", "invalid type: floating point `2.0`, expected i64"},
      {R"({"reminderAt":true})", "invalid type: boolean `true`, expected i64"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(read_new_note(parse_ok(text))), message) << text;
}

// An export format is a bare name or a map with one key whose value is null; two keys or a
// non-null value are refused with distinct messages.
TEST(ArgsExportFormat, StringOrSingleKeyMap) {
  EXPECT_EQ(*read_export_format(parse_ok(R"("enex")")), ExportFormat::Enex);
  EXPECT_EQ(*read_export_format(parse_ok(R"("html")")), ExportFormat::Html);
  EXPECT_EQ(*read_export_format(parse_ok(R"({"markdown":null})")), ExportFormat::Markdown);
  EXPECT_EQ(error_of(read_export_format(parse_ok(R"("md")"))),
            "unknown variant `md`, expected one of `enex`, `html`, `markdown`");
  EXPECT_EQ(error_of(read_export_format(parse_ok("1"))), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(error_of(read_export_format(parse_ok(R"({"enex":null,"html":null})"))),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(error_of(read_export_format(parse_ok(R"({"enex":1})"))),
            "invalid type: integer `1`, expected unit");
}

// The writer emits every field in a fixed order with port 993, folder INBOX and nulls for unset
// optionals as defaults; reading the written text and writing again gives the same bytes.
TEST(ArgsMailSettings, WriterKeyOrderDefaultsAndRoundTrip) {
  std::string out;
  serialize(out, MailSettings{});
  EXPECT_EQ(out,
            R"({"enabled":false,"host":"","port":993,"user":"","password":"","folder":"INBOX","notebookId":null,)"
            R"("lastCheckAt":null,"lastError":null})");
  MailSettings m;
  m.enabled = true;
  m.host = "imap.example.org";
  m.port = 65535;
  m.user = "ich";
  m.password = "geheim \"x\"";
  m.folder = "Notizen";
  m.notebook_id = "nb";
  m.last_check_at = -1;
  m.last_error = "Zeitüberschreitung";
  std::string text;
  serialize(text, m);
  // The second argument is true here, which refuses duplicate keys; the written text has none.
  auto back = read_mail_settings(parse_ok(text), true);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, m);
  std::string again;
  serialize(again, *back);
  EXPECT_EQ(again, text);
}

TEST(ArgsMailSettings, ReaderRules) {
  // Missing keys take the defaults and unknown keys are ignored even with the strict flag.
  auto partial = read_mail_settings(parse_ok(R"({"host":"h","extra":[1]})"), true);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->port, 993);
  EXPECT_EQ(partial->folder, "INBOX");
  // Port 0 is accepted; only values outside 0..65535 fail.
  auto zero = read_mail_settings(parse_ok(R"({"port":0})"), false);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->port, 0);
  // With the flag false a repeated key keeps its last value; the same text fails below with the
  // flag true.
  auto repeated = read_mail_settings(parse_ok(R"({"host":"a","host":"b"})"), false);
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->host, "b");

  // The port must be a JSON integer within u16: 65536 and -1 fail as values, the string "993" as a
  // type.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"host":"a","host":"b"})", "duplicate field `host`"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port":"993"})", "invalid type: string \"993\", expected u16"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"password":null})", "invalid type: null, expected a string"},
      {R"({"lastCheckAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"[]", "invalid type: sequence, expected struct MailSettings"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(error_of(read_mail_settings(parse_ok(text), true)), message) << text;
  }
}

// Result records write fixed key orders; empty maps become {} and the 64-bit count is written
// digit for digit.
TEST(ArgsResultForms, KeyOrderNullsAndIntegers) {
  Counts empty;
  std::string counts;
  serialize(counts, empty);
  EXPECT_EQ(counts, R"({"all":0,"trash":0,"reminders":0,"pinned":0,"shared":0,"perNotebook":{},"perTag":{}})");

  Counts c;
  c.all = 9007199254740993;  // beyond a double's exact range
  c.per_notebook = {{"nb", 2}};
  c.per_tag = {{"t1", 1}, {"t2", 3}};
  std::string full;
  serialize(full, c);
  EXPECT_EQ(full, R"({"all":9007199254740993,"trash":0,"reminders":0,"pinned":0,"shared":0,)"
                  R"("perNotebook":{"nb":2},"perTag":{"t1":1,"t2":3}})");

  std::string backlink;
  // Quotes in titles are escaped and negative timestamps are kept.
  serialize(backlink, Backlink{"a", "Titel \"1\"", "nb", -3});
  EXPECT_EQ(backlink, R"({"id":"a","title":"Titel \"1\"","notebookId":"nb","updatedAt":-3})");

  std::string task;
  serialize(task, TaskNote{"a", "T", "nb", "<ul></ul>", 5});
  EXPECT_EQ(task, R"({"id":"a","title":"T","notebookId":"nb","content":"<ul></ul>","updatedAt":5})");

  std::string version;
  serialize(version, NoteVersion{"v", "n", "T", "<p>x</p>", 7});
  EXPECT_EQ(version, R"({"id":"v","noteId":"n","title":"T","content":"<p>x</p>","savedAt":7})");

  // Unset summary fields serialize as their defaults: empty strings, false, zero counts and null
  // for reminderAt, trashedAt and thumbnail.
  NoteSummary s;
  s.id = "n";
  s.notebook_id = "nb";
  s.tag_ids = {"t"};
  s.updated_at = 1;
  std::string summary;
  serialize(summary, s);
  EXPECT_EQ(summary, R"({"id":"n","notebookId":"nb","title":"","snippet":"","tagIds":["t"],"pinned":false,)"
                     R"("reminderAt":null,"reminderDone":false,"trashedAt":null,"createdAt":0,"updatedAt":1,)"
                     R"("thumbnail":null,"todoOpen":0,"todoDone":0,"shared":false})");
}

}  // namespace
}  // namespace pelvarix::json
