// The dispatcher: the 66 names, argument extraction and its failure texts,
// the managed state, asynchronous answers and exactly one answer per request.
#include <future>
#include <set>
#include <thread>

#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/templates.h"
#include "core/store/trash.h"
#include "tests/commands/command_fixture.h"
#include "tests/commands/log_capture.h"

namespace pelvarix::testing {
namespace {

namespace fs = std::filesystem;
using commands::Answer;
using commands::Request;

const std::string kNotAvailable = "Noch nicht verfügbar";

// One row per command: minimal valid arguments (with {placeholders}), the
// first argument key in parameter order, and the expected answer.
struct Row {
  // The command name as the dispatcher's table spells it.
  const char* name;
  const char* args;       // "RAW" for the byte body of add_attachment
  const char* first_key;  // "" for commands without arguments
  // For every row except "ok", the answer must be a failure whose body equals this text exactly.
  const char* expect;     // "ok" or the exact failure text
  // For a command that writes: a count that the call must leave at `count`.
  const char* effect = nullptr;
  int64_t count = 0;
};

// There is one row per table command; TableHoldsExactlyTheSixtySixCommands checks that these names
// equal the table's. Some counts include the fixture's own rows. create_note expects 2 because the
// "Plan" note already exists, and so does duplicate_note (the original plus its copy).
// snapshot_note expects 1 because SetUp has already taken a snapshot of that unchanged note.
const Row kRows[] = {
    {"list_stacks", "{}", "", "ok"},
    {"create_stack", R"({"name":"S"})", "name", "ok",
     "SELECT count(*) FROM stacks WHERE name = 'S' AND deleted = 0", 1},
    {"rename_stack", R"({"id":"{stack}","name":"T"})", "id", "ok",
     "SELECT count(*) FROM stacks WHERE id = '{stack}' AND name = 'T'", 1},
    {"delete_stack", R"({"id":"{stack}"})", "id", "ok",
     "SELECT count(*) FROM stacks WHERE id = '{stack}' AND deleted = 0", 0},
    {"list_notebooks", "{}", "", "ok"},
    {"create_notebook", R"({"name":"N"})", "name", "ok",
     "SELECT count(*) FROM notebooks WHERE name = 'N' AND deleted = 0", 1},
    {"rename_notebook", R"({"id":"{notebook}","name":"M"})", "id", "ok",
     "SELECT count(*) FROM notebooks WHERE id = '{notebook}' AND name = 'M'", 1},
    {"move_notebook_to_stack", R"({"id":"{notebook}"})", "id", "ok",
     "SELECT count(*) FROM notebooks WHERE id = '{notebook}' AND stack_id IS NULL", 1},
    {"set_default_notebook", R"({"id":"{notebook}"})", "id", "ok",
     "SELECT count(*) FROM notebooks WHERE id = '{notebook}' AND is_default = 1", 1},
    {"delete_notebook", R"({"id":"{notebook}"})", "id", "ok",
     "SELECT count(*) FROM notebooks WHERE id = '{notebook}' AND deleted = 0", 0},
    {"list_tags", "{}", "", "ok"},
    {"create_tag", R"({"name":"neu"})", "name", "ok",
     "SELECT count(*) FROM tags WHERE name = 'neu' AND deleted = 0", 1},
    {"rename_tag", R"({"id":"{tag}","name":"alt"})", "id", "ok",
     "SELECT count(*) FROM tags WHERE id = '{tag}' AND name = 'alt'", 1},
    {"set_tag_parent", R"({"id":"{tag}"})", "id", "ok"},
    {"delete_tag", R"({"id":"{tag}"})", "id", "ok",
     "SELECT count(*) FROM tags WHERE id = '{tag}' AND deleted = 0", 0},
    {"list_notes", R"({"query":{}})", "query", "ok"},
    {"count_notes", R"({"query":{}})", "query", "ok"},
    {"counts", "{}", "", "ok"},
    {"get_note", R"({"id":"{note}"})", "id", "ok"},
    {"create_note", R"({"note":{}})", "note", "ok",
     "SELECT count(*) FROM notes WHERE deleted = 0", 2},
    {"update_note", R"({"id":"{note}","patch":{}})", "id", "ok"},
    {"add_tag_to_note", R"({"id":"{note}","tag":"t"})", "id", "ok",
     "SELECT count(*) FROM note_tags nt JOIN tags t ON t.id = nt.tag_id WHERE nt.note_id = '{note}' AND t.name = 't'", 1},
    {"trash_note", R"({"id":"{note}"})", "id", "ok",
     "SELECT count(*) FROM notes WHERE id = '{note}' AND trashed_at IS NOT NULL", 1},
    {"restore_note", R"({"id":"{note}"})", "id", "ok"},
    {"delete_note_forever", R"({"id":"{note}"})", "id", "ok",
     "SELECT count(*) FROM notes WHERE id = '{note}' AND deleted = 0", 0},
    {"empty_trash", "{}", "", "ok"},
    {"duplicate_note", R"({"id":"{note}"})", "id", "ok",
     "SELECT count(*) FROM notes WHERE deleted = 0 AND title LIKE 'Plan%'", 2},
    {"backlinks", R"({"id":"{note}"})", "id", "ok"},
    {"list_task_notes", "{}", "", "ok"},
    {"list_versions", R"({"noteId":"{note}"})", "noteId", "ok"},
    {"snapshot_note", R"({"id":"{note}"})", "id", "ok",
     "SELECT count(*) FROM note_versions WHERE note_id = '{note}'", 1},  // unchanged: no second copy
    {"restore_version", R"({"versionId":"{version}"})", "versionId", "ok"},
    {"list_attachments", R"({"noteId":"{note}"})", "noteId", "ok"},
    {"add_attachment", "RAW", "", "ok",
     "SELECT count(*) FROM attachments WHERE note_id = '{note}' AND name = 'a.txt' AND deleted = 0", 1},
    {"add_attachment_from_path", R"({"noteId":"{note}","path":"{file}"})", "noteId", "ok",
     "SELECT count(*) FROM attachments WHERE note_id = '{note}' AND name = 'datei.txt' AND deleted = 0", 1},
    {"remove_attachment", R"({"id":"{att}"})", "id", "ok",
     "SELECT count(*) FROM attachments WHERE id = '{att}' AND deleted = 0", 0},
    {"open_attachment", R"({"id":"{att}"})", "id", "ok"},
    {"save_attachment_as", R"({"id":"{att}","path":"{target}"})", "id", "ok"},
    {"set_attachment_recognition", R"({"id":"{att}","text":""})", "id", "ok"},
    {"set_attachment_annotations", R"({"id":"{att}","json":"{}"})", "id", "ok"},
    {"pending_recognition", "{}", "", "ok"},
    {"list_templates", "{}", "", "ok"},
    {"create_template", R"({"name":"V","content":"<p>x</p>"})", "name", "ok",
     "SELECT count(*) FROM templates WHERE name = 'V' AND deleted = 0", 1},
    {"delete_template", R"({"id":"{template}"})", "id", "ok",
     "SELECT count(*) FROM templates WHERE id = '{template}' AND deleted = 0", 0},
    {"list_saved_searches", "{}", "", "ok"},
    {"create_saved_search", R"({"name":"S","query":"tag:x"})", "name", "ok",
     "SELECT count(*) FROM saved_searches WHERE name = 'S' AND deleted = 0", 1},
    {"delete_saved_search", R"({"id":"{search}"})", "id", "ok",
     "SELECT count(*) FROM saved_searches WHERE id = '{search}' AND deleted = 0", 0},
    {"data_dir", "{}", "", "ok"},
    {"reminder_check", "{}", "", "ok"},
    {"live_url", "{}", "", "ok"},
    {"import_files", R"({"paths":[]})", "paths", "ok"},
    {"export_notes", R"({"ids":[],"format":"enex","path":"{target}"})", "ids", "ok"},
    {"account_status", "{}", "", "ok"},
    {"account_logout", "{}", "", "ok"},
    {"account_login", R"({"server":"http://192.0.2.1","email":"e","password":"p","register":false})", "server",
     "Unverschlüsselte Verbindung abgelehnt: http:// ist nur für diesen Rechner erlaubt, bitte eine "
     "https://-Adresse verwenden"},
    {"cancel_login", R"({"attempt":"a1"})", "attempt", "ok"},
    {"sync_now", "{}", "", "Nicht angemeldet"},
    {"share_note", R"({"id":"{note}"})", "id", "Zum Teilen bitte unter Einstellungen → Konto anmelden"},
    {"unshare_note", R"({"id":"{note}"})", "id", "ok"},
    {"move_notebook_to_space", R"({"id":"{notebook}"})", "id", "ok"},
    {"server_request", R"({"method":"GET","path":"/api/spaces"})", "method",
     "Bitte zuerst unter Einstellungen → Konto anmelden"},
    {"leave_space", R"({"id":"x"})", "id", "Nicht angemeldet"},
    {"mail_settings", "{}", "", "ok"},
    {"save_mail_settings", R"({"settings":{}})", "settings", "ok"},
    {"check_mail_now", "{}", "", "Bitte Server, Benutzer und Passwort angeben"},
    {"clip_url", R"({"url":"ftp://example.org","fullPage":false})", "url",
     "Bitte eine Adresse mit http:// oder https:// angeben"},
};

// With this, gtest prints a row by its command name instead of dumping the struct's bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class DispatchTable : public CommandFixture, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    with_store([&](Store& st) {
      // Each entity below is created once so that every {placeholder} in kRows has a real id. The
      // note is placed in notebook_, which sits in stack_.
      stack_ = create_stack(st, "Stapel A")->id;
      notebook_ = create_notebook(st, "Buch A", stack_, std::nullopt)->id;
      (void)create_notebook(st, "Buch B", std::nullopt, std::nullopt);
      tag_ = create_tag(st, "projekt")->id;
      NewNote n;
      n.title = "Plan";
      n.content = "<p>Inhalt</p>";
      n.notebook_id = notebook_;
      note_ = create_note(st, n)->id;
      // This attachment becomes {att}. Its name, bild.png, differs from a.txt and datei.txt, so
      // the add_attachment effect queries count only new rows.
      att_ = add_attachment(st, note_, "bild.png", "", "PNGDATA")->id;
      // The snapshot must exist before list_versions so that front() has a version to give; an
      // ASSERT failure here only leaves the lambda.
      ASSERT_TRUE(snapshot_note(st, note_, 0).ok());
      version_ = list_versions(st, note_)->front().id;
      template_ = create_template(st, "Vorlage A", "<p>v</p>")->id;
      search_ = create_saved_search(st, "Suche", "plan")->id;
    });
    // This is the file that add_attachment_from_path reads through {file}; its name is the one
    // that row's effect query looks for.
    write_file(tmp_.path() / "datei.txt", "hallo");
  }

  std::string expand(std::string s) {
    const std::pair<std::string, std::string> subst[] = {
        {"{stack}", stack_},       {"{notebook}", notebook_}, {"{tag}", tag_},
        {"{note}", note_},         {"{att}", att_},           {"{version}", version_},
        {"{template}", template_}, {"{search}", search_},     {"{file}", (tmp_.path() / "datei.txt").string()},
        {"{target}", (tmp_.path() / "ziel.bin").string()},
    };
    for (const auto& [from, to] : subst) {
      // Each placeholder is replaced at every place it occurs, and the search starts again from
      // the beginning after each replacement.
      for (size_t p = s.find(from); p != std::string::npos; p = s.find(from)) s.replace(p, from.size(), to);
    }
    return s;
  }

  Answer run_row(const Row& row) {
    if (std::string(row.args) == "RAW") {
      // The byte row sends its note and file name as headers instead of JSON keys; a.txt is the
      // name its effect query counts.
      return call_raw(row.name, "bytes", {{"x-note-id", note_}, {"x-name", "a.txt"}});
    }
    return call(row.name, expand(row.args));
  }

  std::string stack_, notebook_, tag_, note_, att_, version_, template_, search_;
};

TEST_P(DispatchTable, MinimalArgumentsAnswerAsExpected) {
  const Row& row = GetParam();
  const Answer a = run_row(row);
  if (std::string(row.expect) == "ok") {
    EXPECT_TRUE(a.ok) << row.name << ": " << a.body;
    // A successful answer must also have a body that parses as JSON, not just the ok flag.
    EXPECT_TRUE(json::parse(a.body).ok()) << a.body;
    if (row.effect != nullptr) {
      EXPECT_EQ(scalar(expand(row.effect)), row.count) << row.name << ": " << row.effect;
    }
  } else {
    // A failing row is compared as a whole Answer, so both the ok flag and the exact German text
    // must match.
    EXPECT_EQ(a, (Answer{false, row.expect})) << row.name;
  }
}

TEST_P(DispatchTable, MissingFirstKeyIsAnsweredInGermanAndLogged) {
  const Row& row = GetParam();
  const std::string key = row.first_key;
  // Commands that take no keys must give the same result for a stray JSON object and for a byte
  // body: each succeeds exactly when the row expects "ok".
  if (key.empty()) {
    // No keyed argument: any arguments object will do, and so will bytes.
    if (std::string(row.args) == "RAW") return;
    const Answer json_answer = call(row.name, R"({"unrelated":[1,2]})");
    const Answer raw_answer = call_raw(row.name, "xyz", {});
    EXPECT_EQ(json_answer.ok, std::string(row.expect) == "ok") << row.name << json_answer.body;
    EXPECT_EQ(raw_answer.ok, json_answer.ok) << row.name << raw_answer.body;
    return;
  }
  const std::string name = row.name;
  LogCapture log;
  // Both an empty object and a byte body must fail with the same German text. The log must hold
  // one line for each, naming the first key with the reason that fits the payload type.
  EXPECT_EQ(call(name, "{}"), (Answer{false, std::string(commands::kInvalidArgsText)}));
  EXPECT_EQ(call_raw(name, "bytes", {}), (Answer{false, std::string(commands::kInvalidArgsText)}));
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "command `" + name + "`: invalid args `" + key + "`: command " + name +
                                " missing required key " + key,
                            "command `" + name + "`: invalid args `" + key + "`: command " + name +
                                " expected a value for key " + key + " but the IPC call used a bytes payload"}));
}

TEST_P(DispatchTable, WithoutManagedStateEveryCommandAnswersTheNotReadyText) {
  const Row& row = GetParam();
  const std::string name = row.name;
  LogCapture log;
  // Bad arguments too: the state is looked up first.
  EXPECT_EQ(call(name, "[1]", false), (Answer{false, std::string(commands::kNotReadyText)}));
  EXPECT_EQ(log.take(), std::vector<std::string>{"command `" + name + "`: no state registered yet"});
}

// Each instance is named after its command, which works because the table's names are unique and
// use only letters and underscores.
INSTANTIATE_TEST_SUITE_P(All, DispatchTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

TEST(DispatchNames, TableHoldsExactlyTheSixtySixCommands) {
  std::set<std::string> table_names, row_names;
  for (const auto& spec : commands::command_table()) {
    table_names.insert(std::string(spec.name));
    // Every table name must be between 6 and 26 characters long.
    EXPECT_GE(spec.name.size(), 6u);
    EXPECT_LE(spec.name.size(), 26u);
  }
  for (const auto& row : kRows) row_names.insert(row.name);
  EXPECT_EQ(table_names.size(), 66u);
  // Comparing the two sets finds both a command without a row and a row without a command.
  EXPECT_EQ(table_names, row_names);
}

class DispatchTest : public CommandFixture {};

TEST_F(DispatchTest, OnlyTheCommandsThatWaitOnTheNetworkLeaveTheCallersThread) {
  const std::set<std::string> network = {"account_login",  "sync_now",    "share_note",
                                         "unshare_note",   "move_notebook_to_space",
                                         "server_request", "leave_space", "check_mail_now",
                                         "clip_url"};
  for (const auto& spec : commands::command_table()) {
    const std::string name(spec.name);
    // Each command gets a fresh promise, so a second answer to the same request would throw from
    // set_value inside the responder.
    auto answered_on = std::make_shared<std::promise<std::thread::id>>();
    auto future = answered_on->get_future();
    // Without state every command answers at once, wherever its body runs.
    commands::dispatch(context(false),
                       Request::json(name, "{}", commands::Responder([answered_on](commands::Answer) {
                                       answered_on->set_value(std::this_thread::get_id());
                                     })));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    // Only the commands in network may answer on another thread. For example, counts must answer
    // on this test's thread even though no state is present.
    EXPECT_EQ(future.get() != std::this_thread::get_id(), network.count(name) == 1) << name;
  }
}


TEST_F(DispatchTest, UnknownNamesAndNearMissesAreNotFound) {
  // The near misses differ from real names only by case, a trailing or leading space, a newline or
  // a missing letter, so the lookup must match names exactly.
  for (const std::string name : {"Counts", "count", "counts ", " counts", "list_note", "plugin:event|listen", "",
                                 "LIST_STACKS", "counts\n"}) {
    LogCapture log;
    EXPECT_EQ(call(name), (Answer{false, std::string(commands::kUnknownCommandText)})) << name;
    // Each name must produce one not-found line in the log and nothing else.
    EXPECT_EQ(log.take(), std::vector<std::string>{"command `" + name + "` not found"});
  }
  // No stack was created, so none of the near misses reached create_stack or any other command
  // that writes stacks.
  EXPECT_EQ(scalar("SELECT count(*) FROM stacks"), 0);
}

TEST_F(DispatchTest, InvokeLeavesAnUnknownRequestUntouched) {
  AnswerLog log;
  Request r = Request::json("Counts", "{}", log.responder("x"));
  // invoke returns false for an unknown name and leaves the request, including its unanswered
  // responder, with the caller. The caller can then answer it, as the fail call below does once.
  EXPECT_FALSE(commands::invoke(context(), std::move(r)));
  EXPECT_EQ(r.name, "Counts");  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(r.responder.answered());
  EXPECT_TRUE(log.entries().empty());
  r.responder.fail("Command Counts not found");
  ASSERT_EQ(log.entries().size(), 1u);
}

// Arguments a command cannot use are answered with a German sentence, the
// port with its own; the detail goes to the log, never a password in it.
TEST_F(DispatchTest, ArgumentFailuresAnswerInGermanAndLogTheDetail) {
  // The new notebook's id is quoted with q so it can be spliced into the move_notebook_to_stack
  // arguments below.
  const std::string id = q(str(parse(ok("create_notebook", R"({"name":"A"})")), "id"));
  const std::string invalid(commands::kInvalidArgsText);
  const std::string port(commands::kInvalidPortText);
  // The secret mixes several scripts so the later checks can look for each piece of it in the log
  // on its own.
  const std::string secret = "geheim-סוד-رمز-पासवर्ड-密码";
  struct Case {
    const char* name;
    std::string args;
    std::string answer;
    std::string logged;  // after "command `{name}`: invalid args "
  };
  // Each case gives the expected answer and the log text. Port problems in mail settings (out of
  // u16 range, or a string instead of a number) answer with the port sentence; every other problem
  // answers with the general one. In the log a password value shows up only as ***, and so does
  // the register value in the last case, which repeats the password text.
  const Case cases[] = {
      {"get_note", R"({"id":null})", invalid, "`id`: invalid type: null, expected a string"},
      {"get_note", R"({"id":5})", invalid, "`id`: invalid type: integer `5`, expected a string"},
      {"get_note", R"({"id":["a"]})", invalid, "`id`: invalid type: sequence, expected a string"},
      {"get_note", "[\"x\"]", invalid, "`id`: command get_note missing required key id"},
      {"get_note", "\"x\"", invalid, "`id`: command get_note missing required key id"},
      {"get_note", "null", invalid, "`id`: command get_note missing required key id"},
      {"get_note", "", invalid, "`id`: command get_note missing required key id"},
      {"rename_stack", R"({"name":"מחסנית"})", invalid, "`id`: command rename_stack missing required key id"},
      {"rename_stack", R"({"id":"x","name":false})", invalid, "`name`: invalid type: boolean `false`, expected a string"},
      {"move_notebook_to_stack", R"({"id":)" + id + R"(,"stackId":5})", invalid,
       "`stackId`: invalid type: integer `5`, expected a string"},
      {"clip_url", R"({"url":"u","fullPage":"نعم"})", invalid,
       "`fullPage`: invalid type: string \"نعم\", expected a boolean"},
      {"clip_url", R"({"url":"u","fullPage":null})", invalid, "`fullPage`: invalid type: null, expected a boolean"},
      {"import_files", R"({"paths":["a",1]})", invalid, "`paths`: invalid type: integer `1`, expected a string"},
      {"import_files", R"({"paths":"हिन्दी"})", invalid,
       "`paths`: invalid type: string \"हिन्दी\", expected a sequence"},
      {"import_files", R"({"paths":[],"notebookId":3})", invalid,
       "`notebookId`: invalid type: integer `3`, expected a string"},
      {"export_notes", R"({"ids":[],"format":"pdf","path":"p"})", invalid,
       "`format`: unknown variant `pdf`, expected one of `enex`, `html`, `markdown`"},
      {"list_notes", R"({"query":null})", invalid, "`query`: invalid type: null, expected struct NoteQuery"},
      {"list_notes", R"({"query":{},"listTicket":18446744073709551615})", invalid,
       "`listTicket`: invalid value: integer `18446744073709551615`, expected i64"},
      {"update_note", R"({"id":"x","patch":"p"})", invalid, "`patch`: invalid type: string \"p\", expected struct NotePatch"},
      {"create_note", R"({"note":[]})", invalid, "`note`: invalid type: sequence, expected struct NewNote"},
      {"save_mail_settings", R"({"settings":{"host":"mail.例え.jp","password":")" + secret + R"(","port":70000}})", port,
       "`settings`: invalid value: integer `70000`, expected u16"},
      {"save_mail_settings", R"({"settings":{"password":")" + secret + R"(","port":-1}})", port,
       "`settings`: invalid value: integer `-1`, expected u16"},
      {"save_mail_settings", R"({"settings":{"port":"993"}})", port, "`settings`: invalid type: string \"993\", expected u16"},
      {"save_mail_settings", R"({"settings":{"host":"a.example","host":"b.example"}})", invalid,
       "`settings`: duplicate field `host`"},
      {"save_mail_settings", R"({"settings":{"user":"משתמש","password":123456789}})", invalid,
       "`settings`: invalid type: integer `***`, expected a string"},
      {"account_login", R"({"server":"s","email":"e","password":123456789,"register":false})", invalid,
       "`password`: invalid type: integer `***`, expected a string"},
      {"account_login", R"({"server":"s","email":"e","Password":"geheim","password":"geheim","register":"geheim"})",
       invalid, "`register`: invalid type: string ***, expected a boolean"},
  };
  // Neither sentence holds a backquote or an English word of the detail.
  for (const std::string& sentence : {invalid, port}) {
    // Both the general and the port sentence are checked against each fragment, so no detail text
    // can leak into what the user sees.
    for (const char* english : {"`", "invalid", "expected", "command", "args"}) {
      EXPECT_EQ(sentence.find(english), std::string::npos) << sentence;
    }
  }
  LogCapture log;
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name, c.args), (Answer{false, c.answer})) << c.name << " " << c.args;
    // take() empties the captured log, so each case is checked against only the single line it
    // produced.
    EXPECT_EQ(log.take(), std::vector<std::string>{"command `" + std::string(c.name) + "`: invalid args " + c.logged})
        << c.name << " " << c.args;
  }

  // Text that is no JSON: the parser's message goes to the log without what
  // it last read, which may hold a piece of a password.
  const struct {
    const char* name;
    std::string args;
    std::string logged;  // in the parser's message
  } broken[] = {
      {"get_note", "{\"id\":", "unexpected end of input"},
      {"get_note", "kein JSON", "invalid literal"},
      {"get_note", std::string("{\"id\0\":\"x\"}", 11), "control character U+0000 (NUL)"},
      {"save_mail_settings", std::string("{\"settings\":{\"password\":\"geheim") + '\0' + secret + "\"}}",
       "control character U+0000 (NUL)"},
      {"account_login", R"({"server":"s","email":"e","password":")" + secret, "missing closing quote"},
  };
  for (const auto& c : broken) {
    // A parse failure is logged against the command's first key: id, server or settings.
    const std::string key = std::string(c.name) == "get_note" ? "id" : std::string(c.name) == "account_login" ? "server" : "settings";
    EXPECT_EQ(call(c.name, c.args), (Answer{false, invalid})) << c.name << " " << c.args;
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u) << c.args;
    const std::string head = "command `" + std::string(c.name) + "`: invalid args `" + key + "`: [json.exception.parse_error";
    // rfind with position 0 only matches at the start, so this checks that the line begins with
    // head.
    EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("last read"), std::string::npos) << lines[0];
    for (const char* hidden : {"geheim", "סוד", "رمز", "पासवर्ड", "密码"}) {
      EXPECT_EQ(lines[0].find(hidden), std::string::npos) << lines[0];
    }
  }
  // None of the failed calls wrote anything: no note was created and no mail settings were saved.
  EXPECT_EQ(scalar("SELECT count(*) FROM notes"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM meta WHERE key = 'mail_settings'"), 0);
}

TEST_F(DispatchTest, OptionalKeysRepeatedKeysExtraKeysAndEmptyTexts) {
  // A repeated key keeps its last value, extra keys are ignored.
  const json::Value nb = parse(ok("create_notebook", R"({"name":5,"name":"","extra":{"a":1}})"));
  EXPECT_EQ(str(nb, "name"), "Neues Notizbuch");
  EXPECT_TRUE(nb.find("stackId")->is_null());
  EXPECT_TRUE(nb.find("spaceId")->is_null());
  // Null and absent optional keys mean the same.
  const json::Value with_nulls = parse(ok("create_notebook", R"({"name":"X","stackId":null,"spaceId":null})"));
  EXPECT_TRUE(with_nulls.find("stackId")->is_null());
  EXPECT_TRUE(with_nulls.find("spaceId")->is_null());
}

TEST_F(DispatchTest, AddAttachmentRefusesJsonArguments) {
  // add_attachment takes only a byte body, so JSON arguments get their own German refusal text.
  EXPECT_EQ(call("add_attachment", R"({"noteId":"x"})"), (Answer{false, "Erwarte Binärdaten"}));
}

TEST_F(DispatchTest, AsynchronousAnswerArrivesAfterALaterSynchronousOne) {
  // Hold both workers until the synchronous command has been answered.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // Two tasks block both of the pool's workers on the gate, so sync_now's task cannot run until
  // the gate opens.
  shell_->pool.submit([open] { open.wait(); });
  shell_->pool.submit([open] { open.wait(); });

  std::mutex m;
  std::vector<std::pair<std::string, Answer>> log;
  std::thread::id async_thread;
  std::condition_variable done;
  auto responder = [&](std::string tag) {
    return commands::Responder([&, tag](Answer a) {
      std::lock_guard lock(m);
      if (tag == "sync_now") async_thread = std::this_thread::get_id();
      log.emplace_back(tag, std::move(a));
      done.notify_all();
    });
  };
  // sync_now is invoked first but goes to the pool, while counts answers on this thread. So the
  // log holds only counts until the gate opens.
  EXPECT_TRUE(commands::invoke(context(), Request::json("sync_now", "{}", responder("sync_now"))));
  EXPECT_TRUE(commands::invoke(context(), Request::json("counts", "{}", responder("counts"))));
  {
    std::lock_guard lock(m);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, "counts");
    EXPECT_TRUE(log[0].second.ok);
  }
  gate.set_value();
  std::unique_lock lock(m);
  // After the gate opens, the wait ends as soon as sync_now's answer arrives, or fails after 10
  // seconds.
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return log.size() == 2; }));
  EXPECT_EQ(log[1].first, "sync_now");
  EXPECT_EQ(log[1].second, (Answer{false, "Nicht angemeldet"}));
  EXPECT_NE(async_thread, std::this_thread::get_id());
  // Only sync_now went through run_task; the gate tasks were submitted straight to the pool and
  // are not counted.
  EXPECT_EQ(shell_->tasks_run.load(), 1);
}

TEST_F(DispatchTest, AsynchronousCommandsReadTheirArgumentsInTheTask) {
  // account_login without register only fails inside its task, and server_request with a body gets
  // "Nicht erlaubt" there too. Both calls add to tasks_run, which ends at 2.
  EXPECT_EQ(call("account_login", R"({"server":"s","email":"e","password":"p"})"),
            (Answer{false, std::string(commands::kInvalidArgsText)}));
  EXPECT_EQ(call("server_request", R"({"method":"GET","path":"/api/x","body":{"a":[1]}})"),
            (Answer{false, "Nicht erlaubt"}));
  EXPECT_EQ(shell_->tasks_run.load(), 2);
}

TEST_F(DispatchTest, ExceptionInABodyIsOneInternalFailureAndFreesTheLock) {
  const std::string note = str(parse(ok("create_note", R"({"note":{"title":"A"}})")), "id");
  with_store([&](Store& st) { ASSERT_TRUE(add_attachment(st, note, "a.txt", "", "x").ok()); });
  const std::string att = str(parse(ok("list_attachments", R"({"noteId":)" + q(note) + "}")).items[0], "id");
  // With this flag set, open_attachment's body throws. The answer is "Interner Fehler: " followed
  // by the exception's text, and the counts call after it shows the store lock was released.
  shell_->throw_on_cache_dir = true;
  EXPECT_EQ(call("open_attachment", R"({"id":)" + q(att) + "}"), (Answer{false, "Interner Fehler: boom"}));
  EXPECT_TRUE(call("counts").ok);
}

TEST_F(DispatchTest, PoisonedStoreLockIsTakenAndUsedAllTheSame) {
  // The lambda declares int as its return type so with_store has a result type to deduce. The
  // throw inside the lock marks the state as poisoned.
  EXPECT_THROW(with_store([](Store&) -> int { throw std::runtime_error("abgestürzt"); }), std::runtime_error);
  EXPECT_TRUE(state_->poisoned());
  // Even with the state poisoned, reading and writing commands both still work.
  EXPECT_TRUE(call("counts").ok);
  EXPECT_TRUE(call("create_stack", R"({"name":"weiter"})").ok);
}

TEST(DispatchResponder, TakesExactlyOneAnswer) {
  std::vector<Answer> got;
  {
    commands::Responder r([&](Answer a) { got.push_back(std::move(a)); });
    // Only the first answer counts: the later fail is dropped, and answered() reports true.
    r.succeed("1");
    r.fail("zweite");
    EXPECT_TRUE(r.answered());
  }
  {
    // A responder dropped without an answer sends the internal failure text once on destruction.
    commands::Responder dropped([&](Answer a) { got.push_back(std::move(a)); });
  }
  {
    commands::Responder moved_from([&](Answer a) { got.push_back(std::move(a)); });
    // The moved-from responder sends nothing when destroyed; only owner answers, with "null".
    commands::Responder owner = std::move(moved_from);
    owner.succeed("null");
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Answer{true, "1"}));
  EXPECT_EQ(got[1], (Answer{false, "Interner Fehler: Anfrage ohne Antwort"}));
  EXPECT_EQ(got[2], (Answer{true, "null"}));
}

TEST(DispatchWorkerPool, RunsEveryQueuedTaskBeforeItIsDestroyed) {
  std::atomic<int> n{0};
  {
    // Three workers share 100 increments plus one task that throws. The count must reach 100 after
    // the pool is destroyed, which shows the destructor runs every queued task and that the
    // throwing task stops none of them.
    commands::WorkerPool pool(3);
    for (int i = 0; i < 100; ++i) pool.submit([&] { n++; });
    pool.submit([] { throw std::runtime_error("escapes nothing"); });
  }
  EXPECT_EQ(n.load(), 100);
}

}  // namespace
}  // namespace pelvarix::testing
