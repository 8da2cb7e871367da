// Commands on notes: reading, creation, update with versions, tags, trash,
// duplication and versions.
#include <atomic>

#include "app/sync/merge.h"
#include "core/store/attachments.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "core/util/unicode.h"
#include "tests/commands/command_fixture.h"
#include "tests/commands/log_capture.h"
#include "tests/shown_titles.h"

namespace pelvarix::testing {
namespace {

namespace fs = std::filesystem;
using commands::Answer;

// Fixture for note commands. Every store time comes from now_, and tests move that clock by adding
// to now_. One notebook, "Arbeit", is created up front, and notes made without a valid notebook
// land in it. Tests compare createdAt, updatedAt and trashedAt with now_.load(), so a stored time
// can be checked exactly.
class CommandNotes : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // The lambda reads now_ on each call, so a later `now_ += 1000` moves the clock for every
    // following command without building a new override.
    clock_ = std::make_unique<ScopedClockOverride>([this] { return now_.load(); });
    // This is the only notebook, which is why CreateNoteDefaultsAndTimes expects it as the
    // fallback for a missing, null or unknown notebookId.
    notebook_ = str(parse(ok("create_notebook", R"({"name":"Arbeit"})")), "id");
  }
  void TearDown() override { clock_.reset(); }

  // Wraps the given members in {"note":{...}}. For example, create(R"("title":"A")") sends
  // {"note":{"title":"A"}}, and create("") sends {"note":{}}, an empty note with all defaults.
  json::Value create(const std::string& fields) { return parse(ok("create_note", R"({"note":{)" + fields + "}}")); }
  std::string create_id(const std::string& fields) { return str(create(fields), "id"); }
  json::Value get(const std::string& id) { return parse(ok("get_note", R"({"id":)" + q(id) + "}")); }
  // The patch is inserted as given, so callers pass a whole JSON value such as {"title":"A"}; this
  // is how the rejection tests send arrays or wrong types.
  json::Value update(const std::string& id, const std::string& patch) {
    return parse(ok("update_note", R"({"id":)" + q(id) + R"(,"patch":)" + patch + "}"));
  }
  json::Value versions(const std::string& id) { return parse(ok("list_versions", R"({"noteId":)" + q(id) + "}")); }
  // Counts the entries in a directory; the duplication tests use it to show that a failed copy
  // leaves no extra attachment file behind.
  int64_t count_files(const fs::path& dir) {
    int64_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  }

  // Start value of the fake clock; only differences and equality with stored times matter in these
  // tests.
  std::atomic<int64_t> now_{1700000000000};
  std::unique_ptr<ScopedClockOverride> clock_;
  std::string notebook_;
};

// Checks the order of the keys in the note answer as well as their set: members keeps insertion
// order, so a reordering would fail here.
TEST_F(CommandNotes, NoteJsonFormHasFifteenKeysInOrder) {
  const json::Value n = create(R"("title":" Plan ","content":"<p>Hallo <b>Welt</b></p>")");
  const char* keys[] = {"id",         "notebookId", "title",     "content",    "text",
                        "tagIds",     "pinned",     "reminderAt", "reminderDone", "trashedAt",
                        "sourceUrl",  "shareToken", "createdAt", "updatedAt",  "deleted"};
  ASSERT_EQ(n.members.size(), 15u);
  for (size_t i = 0; i < 15; ++i) EXPECT_EQ(n.members[i].first, keys[i]);
  EXPECT_EQ(str(n, "title"), "Plan");
  // Optional fields that were not given come back as JSON null, not as 0 or "".
  for (const char* k : {"reminderAt", "trashedAt", "sourceUrl", "shareToken"}) EXPECT_TRUE(n.find(k)->is_null()) << k;
  EXPECT_EQ(n.find("createdAt")->i, now_.load());
}

// An unknown id answers the literal null rather than an error. A trashed note is still readable,
// with trashedAt set, and only delete_note_forever makes get_note answer null.
TEST_F(CommandNotes, GetNoteAnswersNullForUnknownAndPurgedNotes) {
  EXPECT_EQ(ok("get_note", R"({"id":"unbekannt"})"), "null");
  const std::string id = create_id(R"("title":"A")");
  EXPECT_EQ(ok("trash_note", R"({"id":)" + q(id) + "}"), "null");
  EXPECT_EQ(get(id).find("trashedAt")->i, now_.load());
  EXPECT_EQ(ok("delete_note_forever", R"({"id":)" + q(id) + "}"), "null");
  EXPECT_EQ(ok("get_note", R"({"id":)" + q(id) + "}"), "null");
}

TEST_F(CommandNotes, CreateNoteDefaultsAndTimes) {
  LogCapture log;
  const json::Value plain = create("");
  EXPECT_EQ(str(plain, "title"), "");
  EXPECT_EQ(str(plain, "content"), "");
  EXPECT_EQ(str(plain, "notebookId"), notebook_);  // the only notebook is the default
  EXPECT_EQ(str(create(R"("notebookId":null)"), "notebookId"), notebook_);
  EXPECT_EQ(str(create(R"("notebookId":"fehlt")"), "notebookId"), notebook_);

  // Times sent by the caller are kept as given, even a negative reminder, instead of being
  // replaced by the clock.
  const json::Value kept = create(R"("createdAt":5,"updatedAt":6,"reminderAt":-7)");
  EXPECT_EQ(kept.find("createdAt")->i, 5);
  EXPECT_EQ(kept.find("updatedAt")->i, 6);
  EXPECT_EQ(kept.find("reminderAt")->i, -7);

  // A refusal shows the caller only the generic kInvalidArgsText; the detailed reason goes to the
  // log, which take() drains so that each check sees just one line.
  EXPECT_EQ(fail("create_note", R"({"note":{"title":null}})"), commands::kInvalidArgsText);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"command `create_note`: invalid args `note`: invalid type: null, expected a string"});
  EXPECT_EQ(fail("create_note", R"({"note":{"reminderAt":1.5}})"), commands::kInvalidArgsText);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"command `create_note`: invalid args `note`: invalid type: floating point `1.5`, expected i64"});
  EXPECT_EQ(fail("create_note", "{}"), commands::kInvalidArgsText);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"command `create_note`: invalid args `note`: command create_note missing required key note"});
  // Four notes: plain, null notebook, unknown notebook, and kept times. The three refused calls
  // stored nothing.
  EXPECT_EQ(scalar("SELECT count(*) FROM notes"), 4);
}

TEST_F(CommandNotes, UpdateNoteKeepsTheStateBeforeItAsVersion) {
  const std::string id = create_id(R"("title":"Alt","content":"<p>eins</p>")");
  // Moves the clock so the new updatedAt can be told apart from the creation time.
  now_ += 1000;
  const json::Value n = update(id, R"({"title":"A"})");
  EXPECT_EQ(str(n, "title"), "A");
  EXPECT_EQ(n.find("updatedAt")->i, now_.load());
  // The version holds the text from before the update ("Alt" and <p>eins</p>), not the new title.
  const json::Value v = versions(id);
  ASSERT_EQ(v.items.size(), 1u);
  EXPECT_EQ(str(v.items[0], "title"), "Alt");
  EXPECT_EQ(str(v.items[0], "content"), "<p>eins</p>");
  const char* keys[] = {"id", "noteId", "title", "content", "savedAt"};
  ASSERT_EQ(v.items[0].members.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(v.items[0].members[i].first, keys[i]);
}

// The first update happens at creation time and keeps <p>0</p> as a version. The second comes
// 60000 later, inside the window, and keeps none. The third comes 300000 after that, and 360000
// after the first version, so it adds a second version.
TEST_F(CommandNotes, EditsWithinFiveMinutesAddNoVersion) {
  const std::string id = create_id(R"("content":"<p>0</p>")");
  update(id, R"({"content":"<p>1</p>"})");
  now_ += 60000;
  update(id, R"({"content":"<p>2</p>"})");
  const json::Value v = versions(id);
  ASSERT_EQ(v.items.size(), 1u);
  EXPECT_EQ(str(v.items[0], "content"), "<p>0</p>");
  now_ += 300000;
  update(id, R"({"content":"<p>3</p>"})");
  EXPECT_EQ(versions(id).items.size(), 2u);
}

// Covers what null means per field in a patch. For reminderAt, sourceUrl and shareToken it clears
// the field; for title it leaves the value as is; a patch of only pinned:null still counts as an
// edit.
TEST_F(CommandNotes, UpdateNotePatchStates) {
  const std::string id =
      create_id(R"("title":"T","reminderAt":100,"sourceUrl":"https://quelle")");
  update(id, R"({"reminderDone":true,"shareToken":"tok"})");
  // Null clears the reminder and its done flag, the source and the share token.
  const json::Value cleared = update(id, R"({"reminderAt":null,"sourceUrl":null,"shareToken":null,"title":null})");
  EXPECT_TRUE(cleared.find("reminderAt")->is_null());
  EXPECT_FALSE(cleared.find("reminderDone")->b);
  EXPECT_TRUE(cleared.find("sourceUrl")->is_null());
  EXPECT_TRUE(cleared.find("shareToken")->is_null());
  EXPECT_EQ(str(cleared, "title"), "T");

  // Clears dirty straight in the table so the check after the next update can only pass if
  // update_note itself marks the note dirty again.
  exec("UPDATE notes SET dirty = 0");
  now_ += 10;
  // Even a patch that changes nothing visible moves updatedAt to now_ and sets dirty back to 1.
  const json::Value same = update(id, R"({"pinned":null})");
  EXPECT_EQ(same.find("updatedAt")->i, now_.load());
  EXPECT_EQ(scalar("SELECT dirty FROM notes"), 1);
  EXPECT_EQ(update(id, R"({"reminderAt":-1})").find("reminderAt")->i, -1);
}

// Each refusal is checked for its log line, and none of them leaves a version behind.
TEST_F(CommandNotes, UpdateNoteRejectionsChangeNothing) {
  LogCapture log;
  const std::string id = create_id(R"("title":"T")");
  EXPECT_EQ(fail("update_note", R"({"id":)" + q(id) + R"(,"patch":{"pinned":"ja"}})"), commands::kInvalidArgsText);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"command `update_note`: invalid args `patch`: invalid type: string \"ja\", expected a boolean"});
  EXPECT_EQ(fail("update_note", R"({"id":)" + q(id) + R"(,"patch":{"reminderAt":1.5}})"), commands::kInvalidArgsText);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"command `update_note`: invalid args `patch`: invalid type: floating point `1.5`, expected i64"});
  EXPECT_EQ(fail("update_note", R"({"id":)" + q(id) + R"(,"patch":["x"]})"), commands::kInvalidArgsText);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"command `update_note`: invalid args `patch`: invalid type: sequence, expected struct NotePatch"});
  // An unknown id is a separate refusal: it names the missing id instead of giving the generic
  // invalid-args text.
  EXPECT_EQ(fail("update_note", R"({"id":"fehlt","patch":{"title":"x"}})"), "Nicht gefunden: Notiz fehlt");
  EXPECT_EQ(scalar("SELECT count(*) FROM note_versions"), 0);
}

// A save with a base: a field it changes whose stored text is neither its
// base nor its new value (a pull landed meanwhile) keeps the stored text in
// the note and the save's text in a conflict copy beside it.
TEST_F(CommandNotes, SaveWithABaseKeepsAPulledTextAndTheTypedOne) {
  LogCapture log;
  const std::string tag = str(parse(ok("create_tag", R"({"name":"Haus"})")), "id");
  // One save scenario. base nullptr sends no "base" key, while the string "null" sends
  // "base":null; both skip the conflict check.
  struct Case {
    const char* label;
    const char* patch;
    const char* base;  // null: sent without one
    // What the note and the copy hold after the save; copy_title "" for no copy.
    const char* title;
    const char* content;
    const char* copy_title;
    const char* copy_content;
  };
  // Loaded: "Einkauf" / <p>Milch</p>; pulled since: "Einkäufe" / <p>Milch</p><p>Brot</p>.
  const Case cases[] = {
      {"content from the stored text", R"({"content":"<p>Milch</p><p>Brot</p><p>Eier</p>"})",
       R"({"content":"<p>Milch</p><p>Brot</p>"})", "Einkäufe", "<p>Milch</p><p>Brot</p><p>Eier</p>", "", ""},
      {"content already stored", R"({"content":"<p>Milch</p><p>Brot</p>"})", R"({"content":"<p>Milch</p>"})",
       "Einkäufe", "<p>Milch</p><p>Brot</p>", "", ""},
      {"content that moved on", R"({"content":"<p>Milch</p><p>Eier</p>"})", R"({"content":"<p>Milch</p>"})",
       "Einkäufe", "<p>Milch</p><p>Brot</p>", "Einkäufe", "<p>Milch</p><p>Eier</p>"},
      {"title from the stored title", R"({"title":"Wocheneinkauf"})", R"({"title":"Einkäufe"})", "Wocheneinkauf",
       "<p>Milch</p><p>Brot</p>", "", ""},
      {"title already stored", R"({"title":"Einkäufe"})", R"({"title":"Einkauf"})", "Einkäufe",
       "<p>Milch</p><p>Brot</p>", "", ""},
      {"title that moved on", R"({"title":"Markt"})", R"({"title":"Einkauf"})", "Einkäufe",
       "<p>Milch</p><p>Brot</p>", "Markt", "<p>Milch</p><p>Brot</p>"},
      {"title and content, the content moved on", R"({"title":"Markt","content":"<p>Eier</p>"})",
       R"({"title":"Einkäufe","content":"<p>Milch</p>"})", "Einkäufe", "<p>Milch</p><p>Brot</p>", "Markt",
       "<p>Eier</p>"},
      {"a field without a base is not checked", R"({"content":"<p>Eier</p>"})", R"({"title":"Einkauf"})",
       "Einkäufe", "<p>Eier</p>", "", ""},
      {"a base of a field the save leaves alone", R"({"content":"<p>Eier</p>"})",
       R"({"title":"Einkauf","content":"<p>Milch</p><p>Brot</p>"})", "Einkäufe", "<p>Eier</p>", "", ""},
      {"no base saves as asked", R"({"content":"<p>Eier</p>"})", nullptr, "Einkäufe", "<p>Eier</p>", "", ""},
      {"a null base saves as asked", R"({"title":"Markt"})", "null", "Markt", "<p>Milch</p><p>Brot</p>", "", ""},
  };
  // Each case starts from a fresh note with a tag and a notebook. An ordinary update then stores
  // the pulled text, so the save below meets stored text that may differ from its base.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const std::string id = create_id(R"("title":"Einkauf","content":"<p>Milch</p>","notebookId":)" + q(notebook_) +
                                     R"(,"tagIds":[)" + q(tag) + "]");
    now_ += 1000;
    update(id, R"({"title":"Einkäufe","content":"<p>Milch</p><p>Brot</p>"})");
    const int64_t notes_before = scalar("SELECT count(*) FROM notes");
    now_ += 1000;
    const std::string args = R"({"id":)" + q(id) + R"(,"patch":)" + tc.patch +
                             (tc.base ? std::string(R"(,"base":)") + tc.base : std::string()) + "}";
    const json::Value answer = parse(ok("update_note", args));
    // The answer has the {note, conflictCopy} shape only when a real base object was sent; without
    // one, or with null, it is the plain note.
    const bool checked = tc.base != nullptr && std::string(tc.base) != "null";
    // The answer: a note as before, or with a base the note and the copy.
    const json::Value* note = checked ? answer.find("note") : &answer;
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(str(*note, "id"), id);
    EXPECT_EQ(str(*note, "title"), tc.title);
    EXPECT_EQ(str(*note, "content"), tc.content);
    const json::Value stored = get(id);
    EXPECT_EQ(str(stored, "title"), tc.title);
    EXPECT_EQ(str(stored, "content"), tc.content);
    // The expected copy title uses now_ at the time of the save, because the clock does not move
    // during update_note.
    const std::string copy_title = tc.copy_title[0] ? sync::conflict_title(tc.copy_title, now_.load()) : "";
    EXPECT_EQ(scalar("SELECT count(*) FROM notes"), notes_before + (copy_title.empty() ? 0 : 1));
    if (!checked) {
      EXPECT_EQ(answer.find("conflictCopy"), nullptr);
      continue;
    }
    const json::Value* named = answer.find("conflictCopy");
    ASSERT_NE(named, nullptr);
    // With a base but no conflict, conflictCopy is still present, as null, unlike the unchecked
    // case where the key is absent.
    if (copy_title.empty()) {
      EXPECT_TRUE(named->is_null());
      continue;
    }
    ASSERT_TRUE(named->is_object());
    EXPECT_EQ(str(*named, "title"), copy_title);
    // noteTitle names the note the copy sits beside, which is the stored title kept in the note.
    EXPECT_EQ(str(*named, "noteTitle"), tc.title);
    const json::Value copy = get(str(*named, "id"));
    EXPECT_EQ(str(copy, "title"), copy_title);
    EXPECT_EQ(str(copy, "content"), tc.copy_content);
    // The copy takes over the note's notebook and its one tag, and is marked dirty like any newly
    // written note.
    EXPECT_EQ(str(copy, "notebookId"), notebook_);
    ASSERT_EQ(copy.find("tagIds")->items.size(), 1u);
    EXPECT_EQ(copy.find("tagIds")->items[0].s, tag);
    EXPECT_EQ(scalar("SELECT dirty FROM notes WHERE id = '" + str(*named, "id") + "'"), 1);
  }
  // A note that is gone keeps the save's text as a new note, answered as
  // the conflict copy beside no note and named by the typed title.
  const int64_t notes_before = scalar("SELECT count(*) FROM notes");
  // The id does not exist, yet a base is sent: the answer carries note null and a copy named after
  // the typed title "x".
  const json::Value kept = parse(ok("update_note", R"({"id":"fehlt","patch":{"title":"x"},"base":{"title":"y"}})"));
  ASSERT_NE(kept.find("note"), nullptr);
  EXPECT_TRUE(kept.find("note")->is_null());
  const json::Value* named = kept.find("conflictCopy");
  ASSERT_TRUE(named != nullptr && named->is_object());
  EXPECT_EQ(str(*named, "title"), sync::conflict_title("x", now_.load()));
  EXPECT_EQ(str(*named, "noteTitle"), "x");
  EXPECT_EQ(str(get(str(*named, "id")), "title"), sync::conflict_title("x", now_.load()));
  EXPECT_EQ(scalar("SELECT count(*) FROM notes"), notes_before + 1);
  // Sent with the title and tags the note was shown with, a save that types
  // no title keeps them in the copy.
  const std::string shown_tag = str(parse(ok("create_tag", R"({"name":"gezeigt"})")), "id");
  // The patch has no title, so the copy is named after the shown title "Plan" and gets the shown
  // tag, not a default.
  const json::Value shown = parse(ok("update_note", R"({"id":"fehlt","patch":{"content":"<p>z</p>"},)"
                                                    R"("base":{"content":"<p>y</p>","shown":{"title":"Plan","tagIds":[)" +
                                                        q(shown_tag) + "]}}}"));
  const json::Value* copied = shown.find("conflictCopy");
  ASSERT_TRUE(copied != nullptr && copied->is_object());
  EXPECT_EQ(str(*copied, "title"), sync::conflict_title("Plan", now_.load()));
  EXPECT_EQ(str(*copied, "noteTitle"), "Plan");
  const json::Value kept_copy = get(str(*copied, "id"));
  EXPECT_EQ(str(kept_copy, "content"), "<p>z</p>");
  ASSERT_EQ(kept_copy.find("tagIds")->items.size(), 1u);
  EXPECT_EQ(kept_copy.find("tagIds")->items[0].s, shown_tag);
  // A base that is no object changes nothing, nor does a shown note that is none.
  const int64_t notes_now = scalar("SELECT count(*) FROM notes");
  EXPECT_EQ(fail("update_note", R"({"id":"fehlt","patch":{"title":"x"},"base":["y"]})"), commands::kInvalidArgsText);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"command `update_note`: invalid args `base`: invalid type: sequence, expected struct SaveBase"});
  EXPECT_EQ(fail("update_note", R"({"id":"fehlt","patch":{"title":"x"},"base":{"shown":"y"}})"), commands::kInvalidArgsText);
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"command `update_note`: invalid args `base`: invalid type: string \"y\", expected struct ShownNote"});
  EXPECT_EQ(scalar("SELECT count(*) FROM notes"), notes_now);
}

// A save into a gone note keeps the typed text as a copy named by the title
// the note was shown with: "Ohne Titel" for one that shows nothing, a long
// one cut before the time so that the whole title fits; the typed text is
// the copy's content as it is, nothing added.
TEST_F(CommandNotes, AConflictCopyIsNamedWithinTheLongestTitle) {
  const std::string time = sync::conflict_title("x", now_.load()).substr(1);
  ASSERT_EQ(time.rfind(" (Konflikt vom ", 0), 0u) << time;
  const auto cases = shown_title_cases();
  // Guards against the shared case list shrinking unnoticed.
  ASSERT_GE(cases.size(), 10u);
  for (const auto& given : cases) {
    SCOPED_TRACE(given.name);
    // The title as a note holds it.
    ShownTitleCase c = given;
    // Cuts the shown title to at most kMaxTitleChars code points, as a stored note title would be,
    // before it is sent.
    c.title.resize(code_point_prefix(c.title, kMaxTitleChars));
    const json::Value answer = parse(ok("update_note", R"({"id":"fehlt","patch":{"content":"<p>getippt</p>"},)"
                                                       R"("base":{"content":"<p>y</p>","shown":{"title":)" +
                                                           q(c.title) + "}}}"));
    const json::Value* named = answer.find("conflictCopy");
    ASSERT_TRUE(named != nullptr && named->is_object());
    const json::Value copy = get(str(*named, "id"));
    const std::string title = str(copy, "title");
    EXPECT_EQ(str(*named, "title"), title);
    EXPECT_EQ(str(copy, "content"), "<p>getippt</p>");
    // A shown title that displays nothing gives the copy the name "Ohne Titel" plus the time
    // suffix.
    if (!c.shows) {
      EXPECT_EQ(title, "Ohne Titel" + time);
    } else if (code_point_count(c.title) + code_point_count(time) <= kMaxTitleChars) {
      EXPECT_EQ(title, c.title + time);
    } else {
      // Otherwise the title is cut at a code-point boundary so that title plus suffix is exactly
      // kMaxTitleChars code points; the suffix is always kept whole.
      EXPECT_EQ(code_point_count(title), kMaxTitleChars);
      EXPECT_EQ(title, c.title.substr(0, code_point_prefix(c.title, kMaxTitleChars - time.size())) + time);
    }
  }
}

TEST_F(CommandNotes, ContentOverTheLimitIsRefusedAndNothingIsStored) {
  const std::string id = create_id(R"("title":"T","content":"<p>alt</p>")");
  // The edit is made far outside the version window, so a zero version count below shows the
  // refusal came before any write.
  now_ += 600000;  // an edit now would keep a version
  // One byte over kMaxNoteContentBytes, the smallest content that must be refused.
  const std::string big = q(std::string(kMaxNoteContentBytes + 1, 'x'));
  EXPECT_EQ(fail("update_note", R"({"id":)" + q(id) + R"(,"patch":{"content":)" + big + "}}"),
            "Die Notiz ist zu groß (höchstens 32 MB).");
  EXPECT_EQ(scalar("SELECT count(*) FROM note_versions"), 0);
  EXPECT_EQ(str(get(id), "content"), "<p>alt</p>");
}

TEST_F(CommandNotes, AddTagToNote) {
  const std::string first_tag = str(parse(ok("create_tag", R"({"name":"erst"})")), "id");
  const std::string id = create_id(R"("tagIds":[)" + q(first_tag) + "]");
  now_ += 5;
  // "#Projekt" loses its leading # and becomes a new tag, appended after the existing tag in
  // tagIds.
  const json::Value tagged = parse(ok("add_tag_to_note", R"({"id":)" + q(id) + R"(,"tag":"#Projekt"})"));
  const auto& ids = tagged.find("tagIds")->items;
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].s, first_tag);
  const std::string projekt = ids[1].s;
  // create_tag with an existing name answers that tag's id instead of making a second tag.
  EXPECT_EQ(str(parse(ok("create_tag", R"({"name":"Projekt"})")), "id"), projekt);

  now_ += 5;
  // Matching is case-insensitive: "projekt" finds the existing tag. The note is unchanged, so
  // updatedAt stays put even though the clock moved 5, and no version is kept.
  const json::Value again = parse(ok("add_tag_to_note", R"({"id":)" + q(id) + R"(,"tag":"projekt"})"));
  EXPECT_EQ(again.find("tagIds")->items.size(), 2u);
  EXPECT_EQ(again.find("updatedAt")->i, tagged.find("updatedAt")->i);
  EXPECT_EQ(scalar("SELECT count(*) FROM note_versions"), 0);

  EXPECT_EQ(fail("add_tag_to_note", R"({"id":)" + q(id) + R"(,"tag":"  "})"), "Tag-Name ist leer");
  EXPECT_EQ(fail("add_tag_to_note", R"({"id":"fehlt","tag":"neu"})"), "Nicht gefunden: fehlt");
  EXPECT_EQ(scalar("SELECT count(*) FROM tags WHERE name = 'neu'"), 1);
}

// empty_trash answers the number of notes it purged. trash_note on an unknown id answers null,
// while restore_note on one is refused.
TEST_F(CommandNotes, TrashRestoreAndEmpty) {
  EXPECT_EQ(ok("empty_trash"), "0");
  EXPECT_EQ(ok("trash_note", R"({"id":"fehlt"})"), "null");
  EXPECT_EQ(fail("restore_note", R"({"id":"fehlt"})"), "Nicht gefunden: fehlt");
  const std::string a = create_id(R"("title":"a")");
  const std::string b = create_id(R"("title":"b")");
  ok("trash_note", R"({"id":)" + q(a) + "}");
  ok("trash_note", R"({"id":)" + q(b) + "}");
  EXPECT_EQ(ok("restore_note", R"({"id":)" + q(b) + "}"), "null");
  EXPECT_TRUE(get(b).find("trashedAt")->is_null());
  EXPECT_EQ(ok("empty_trash"), "1");
  EXPECT_EQ(ok("get_note", R"({"id":)" + q(a) + "}"), "null");
}

// A copy keeps the title plus " (Kopie)", the notebook, the tags and the attachments. It drops
// pinned, reminder, source, trash state and share token, and both of its times are set to now.
TEST_F(CommandNotes, DuplicateNoteCopiesTitleTagsAndAttachments) {
  const std::string tag = str(parse(ok("create_tag", R"({"name":"t"})")), "id");
  const std::string id = create_id(R"("title":"Plan","tagIds":[)" + q(tag) +
                                   R"(],"reminderAt":5,"sourceUrl":"https://q","createdAt":1,"updatedAt":2)");
  // The attachment is added through the store with an empty mime; its 6 bytes "PIXELS" explain the
  // size and hash checked below.
  const std::string att = with_store([&](Store& st) { return add_attachment(st, id, "bild.png", "", "PIXELS")->id; });
  update(id, R"({"pinned":true,"content":"<p><img src=\"att:)" + att + R"(\" data-attachment-id=\")" + att +
                 R"(\"></p>"})");
  // The original is trashed before copying; the copy still comes back untrashed, and the search at
  // the end finds only the copy.
  ok("trash_note", R"({"id":)" + q(id) + "}");
  now_ += 1000;

  const json::Value copy = parse(ok("duplicate_note", R"({"id":)" + q(id) + "}"));
  const std::string copy_id = str(copy, "id");
  EXPECT_EQ(str(copy, "title"), "Plan (Kopie)");
  EXPECT_EQ(str(copy, "notebookId"), notebook_);
  ASSERT_EQ(copy.find("tagIds")->items.size(), 1u);
  EXPECT_EQ(copy.find("tagIds")->items[0].s, tag);
  EXPECT_FALSE(copy.find("pinned")->b);
  for (const char* k : {"reminderAt", "sourceUrl", "trashedAt", "shareToken"}) EXPECT_TRUE(copy.find(k)->is_null()) << k;
  EXPECT_EQ(copy.find("createdAt")->i, now_.load());
  EXPECT_EQ(copy.find("updatedAt")->i, now_.load());

  const json::Value copies = parse(ok("list_attachments", R"({"noteId":)" + q(copy_id) + "}"));
  ASSERT_EQ(copies.items.size(), 1u);
  const json::Value& b = copies.items[0];
  const std::string new_att = str(b, "id");
  EXPECT_NE(new_att, att);
  EXPECT_EQ(str(b, "name"), "bild.png");
  EXPECT_EQ(str(b, "mime"), "image/png");
  EXPECT_EQ(b.find("size")->i, 6);
  EXPECT_EQ(str(b, "hash"), md5_hex("PIXELS"));
  // The copy's content points to the new attachment id, and no reference to the original id
  // remains in it.
  EXPECT_NE(str(copy, "content").find("att:" + new_att), std::string::npos);
  EXPECT_EQ(str(copy, "content").find(att), std::string::npos);
  // The original still has its own single attachment; copying does not move it.
  EXPECT_EQ(parse(ok("list_attachments", R"({"noteId":)" + q(id) + "}")).items.size(), 1u);
  EXPECT_EQ(read_file(data_dir() / "attachments" / new_att), "PIXELS");

  // The copy's full-text row holds its attachment's name.
  const json::Value found = parse(ok("list_notes", R"({"query":{"search":"bild"}})"));
  ASSERT_EQ(found.items.size(), 1u);
  EXPECT_EQ(str(found.items[0], "id"), copy_id);
}

// An empty title becomes "(Kopie)" with no leading space.
TEST_F(CommandNotes, DuplicateNoteWithEmptyTitle) {
  const std::string id = create_id("");
  EXPECT_EQ(str(parse(ok("duplicate_note", R"({"id":)" + q(id) + "}")), "title"), "(Kopie)");
  EXPECT_EQ(fail("duplicate_note", R"({"id":"fehlt"})"), "Nicht gefunden: fehlt");
}

// The second attachment's file is deleted on disk, so copying fails partway. The test checks that
// no note, attachment row or file from the failed attempt remains.
TEST_F(CommandNotes, DuplicateNoteWithAMissingFileLeavesNothingBehind) {
  const std::string id = create_id(R"("title":"Plan")");
  with_store([&](Store& st) {
    ASSERT_TRUE(add_attachment(st, id, "a.txt", "", "erste").ok());
    ASSERT_TRUE(add_attachment(st, id, "b.txt", "", "zweite").ok());
  });
  const std::string second = str(parse(ok("list_attachments", R"({"noteId":)" + q(id) + "}")).items[1], "id");
  fs::remove(data_dir() / "attachments" / second);
  const int64_t files = count_files(data_dir() / "attachments");

  // This error text is what the caller gets when an attachment's file is absent.
  EXPECT_EQ(fail("duplicate_note", R"({"id":)" + q(id) + "}"), "Datei ist auf diesem Gerät noch nicht vorhanden");
  EXPECT_EQ(scalar("SELECT count(*) FROM notes"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments"), 2);
  EXPECT_EQ(count_files(data_dir() / "attachments"), files);

  // Once the file is back, the next copy gets exactly its own two attachments.
  write_file(data_dir() / "attachments" / second, "zweite");
  const std::string copy = str(parse(ok("duplicate_note", R"({"id":)" + q(id) + "}")), "id");
  EXPECT_EQ(parse(ok("list_attachments", R"({"noteId":)" + q(copy) + "}")).items.size(), 2u);
  // No attachment rows are left under a pending note id after the successful copy.
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments WHERE note_id LIKE '__pending__%'"), 0);
}

TEST_F(CommandNotes, SnapshotAndRestoreVersion) {
  const std::string id = create_id(R"("title":"Eins","content":"<p>1</p>")");
  // The first snapshot keeps a version and answers true. A second snapshot of the same text
  // answers false, as does a snapshot of an unknown note.
  EXPECT_EQ(ok("snapshot_note", R"({"id":)" + q(id) + "}"), "true");
  EXPECT_EQ(ok("snapshot_note", R"({"id":)" + q(id) + "}"), "false");
  EXPECT_EQ(ok("snapshot_note", R"({"id":"fehlt"})"), "false");
  const std::string version = str(versions(id).items[0], "id");
  now_ += 1000;
  update(id, R"({"title":"Zwei","content":"<p>2</p>"})");

  now_ += 1000;
  // Restoring keeps the current state ("Zwei") as a version first, which is why there are two
  // versions afterwards, with the newest listed first.
  const json::Value restored = parse(ok("restore_version", R"({"versionId":)" + q(version) + "}"));
  EXPECT_EQ(str(restored, "title"), "Eins");
  EXPECT_EQ(str(restored, "content"), "<p>1</p>");
  const json::Value v = versions(id);
  ASSERT_EQ(v.items.size(), 2u);
  EXPECT_EQ(str(v.items[0], "title"), "Zwei");
  // An unknown version id surfaces as a database error, unlike list_versions, which answers an
  // empty list for an unknown note.
  EXPECT_EQ(fail("restore_version", R"({"versionId":"fehlt"})"), "Datenbankfehler: Query returned no rows");
  EXPECT_EQ(ok("list_versions", R"({"noteId":"fehlt"})"), "[]");
}

}  // namespace
}  // namespace pelvarix::testing
