// The shared table of sync rules in tests/fixtures/sync_rules.json, run
// against the desktop's round with a scripted server on 127.0.0.1. The
// companion's tests run the same table against its own round.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/sync/account.h"
#include "core/json/records.h"
#include "core/json/value.h"
#include "core/store/notes.h"
#include "core/store/sync_state.h"
#include "core/util/clock.h"
#include "tests/sync/fake_server.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

using Json = nlohmann::ordered_json;

// Runs every case of the shared rules table through the desktop sync round against a scripted fake
// server. Each case gets a fresh desk seeded with the case's local records, sync bases and sign-in
// meta. Each round may restart the store, apply local note edits, queue the scripted replies, sign
// in, and then run one sync round. The requests sent in that round are reduced by described and
// comparable to the table's form and compared as a whole, followed by the round's result, conflict
// notices, page saves and pending count. After the last round, check_state compares the store with
// the case's expectation.
Json read_table() {
  std::ifstream in(shared_fixture("sync_rules.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions turned off, an unreadable or malformed file yields a discarded value rather
  // than a throw, and the test's is_object assertion reports it.
  return Json::parse(text.str(), nullptr, false);
}

// Makes a SQL string literal by doubling every single quote, so it's becomes 'it''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A request as the table describes it: method and path, and for the sync
// request its revision, page size, whether it merges, the ids pushed by
// table and the baseRevs other than 0 they carry.
Json described(const FakeRequest& req) {
  Json d = {{"method", req.method}, {"path", req.path}};
  // Requests other than the sync request, such as a sign-in, are compared by method and path only.
  if (req.path != "/api/sync") return d;
  const Json body = Json::parse(req.body, nullptr, false);
  // A missing since or limit becomes null, so the table can expect null for it.
  d["since"] = body.value("since", Json());
  d["limit"] = body.value("limit", Json());
  d["merge"] = body.value("merge", false);
  Json pushed = Json::object();
  Json base_revs = Json::object();
  if (body.contains("changes")) {
    for (const auto& [table, list] : body["changes"].items()) {
      // A kind sent with an empty list is left out of pushed, matching an expected pushed that
      // does not list it.
      if (list.empty()) continue;
      for (const auto& r : list) {
        // Ids are kept in send order here; comparable sorts them.
        pushed[table].push_back(r["id"]);
        // 0 (never confirmed by the server) is the table's default; a record
        // without any baseRev shows as null, which no case expects.
        const Json base = r.value("baseRev", Json());
        if (base != 0) base_revs[table][r["id"].get<std::string>()] = base;
      }
    }
  }
  d["pushed"] = pushed;
  d["baseRevs"] = base_revs;
  return d;
}

// The expected request with its defaults filled in, and the one sent
// brought to the same form: pushed ids in order, and each id the expected
// list does not name shown as "?".
std::pair<Json, Json> comparable(Json want, Json got) {
  // Only sync requests get defaults; any other request is compared exactly as given.
  if (want["path"] != "/api/sync") return {want, got};
  if (!want.contains("pushed")) want["pushed"] = Json::object();
  if (!want.contains("merge")) want["merge"] = false;
  if (!want.contains("baseRevs")) want["baseRevs"] = Json::object();
  // Each sent id that the expected list does not name becomes "?", and both sides are then sorted,
  // so order is ignored and generated ids can be expected as "?". Sending n1 and x9 against an
  // expected [n1, "?"] gives the same sorted pair on both sides.
  if (got.contains("pushed")) {
    for (auto& [table, list] : got["pushed"].items()) {
      std::set<std::string> named;
      if (want["pushed"].contains(table)) {
        for (const auto& id : want["pushed"][table]) named.insert(id.get<std::string>());
      }
      for (auto& id : list) {
        if (named.count(id.get<std::string>()) == 0) id = "?";
      }
      std::sort(list.begin(), list.end());
    }
  }
  for (auto& [table, list] : want["pushed"].items()) std::sort(list.begin(), list.end());
  // The baseRevs of a kind as a set: keys in order.
  auto sorted = [](const Json& j) { return Json::parse(nlohmann::json::parse(j.dump()).dump()); };
  want["baseRevs"] = sorted(want["baseRevs"]);
  // When comparable is called with an empty request for an expected but unsent request, got has no
  // baseRevs and is left empty.
  if (got.contains("baseRevs")) got["baseRevs"] = sorted(got["baseRevs"]);
  return {want, got};
}

// A scripted reply to `req`: "?" among the accepted ids of a kind stands for
// every record of that kind the request pushed without a baseRev (or with
// 0) and the reply does not name.
Json answered(Json reply, const FakeRequest& req) {
  // Replies without an accepted map, such as errors or non-sync replies, pass through unchanged.
  if (!reply.contains("json") || !reply["json"].contains("accepted")) return reply;
  const Json body = Json::parse(req.body, nullptr, false);
  for (auto& [table, ids] : reply["json"]["accepted"].items()) {
    if (!ids.contains("?")) continue;
    // Example: accepted {"n1": 5, "?": 7} for a push of n1 and n2 with baseRev 0 and n3 with
    // baseRev 4 becomes {"n1": 5, "n2": 7}. n1 keeps its own revision and n3 is not added.
    const Json rev = ids["?"];
    ids.erase("?");
    // If the request pushed nothing of that kind, the "?" entry is simply dropped.
    if (!body.is_object() || !body.contains("changes") || !body["changes"].contains(table)) continue;
    for (const auto& r : body["changes"][table]) {
      const std::string id = r["id"].get<std::string>();
      const bool unconfirmed = !r.contains("baseRev") || r["baseRev"] == 0;
      if (unconfirmed && !ids.contains(id)) ids[id] = rev;
    }
  }
  return reply;
}

// Turns a table entry into a store record by re-parsing its text with the project's JSON reader. A
// failure is recorded as a nonfatal test failure, and a default T is returned so seeding can
// continue.
template <class T>
T record(const Json& j, Result<T, std::string> (*read)(const json::Value&)) {
  auto v = json::parse(j.dump());
  EXPECT_TRUE(v.ok());
  auto r = read(*v);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : T{};
}

class SyncRulesShared : public SyncWorld {
 protected:
  // Does nothing, because each case builds its own desk in desk_with.
  void SetUp() override {}

  // A desk signed in to `fake` holding exactly the case's local state.
  Desk& desk_with(const FakeServer& fake, const Json& local) {
    Desk& d = new_desk();
    // Empties every synced table except the built-in templates, so the desk holds nothing the case
    // does not list.
    d.exec("DELETE FROM notes; DELETE FROM notebooks; DELETE FROM stacks; DELETE FROM tags; "
           "DELETE FROM attachments; DELETE FROM saved_searches; DELETE FROM note_versions; "
           "DELETE FROM templates WHERE builtin = 0;");
    // These meta rows point the desk at the fake server with a token, an email and the case's
    // revision, so the round runs as if signed in. local must carry rev.
    d.exec("INSERT INTO meta(key, value) VALUES ('sync_server', " + quoted(fake.base()) +
           "), ('sync_token', 'tok'), ('sync_email', 'a@b.de'), ('sync_rev', '" +
           std::to_string(local["rev"].get<int64_t>()) + "')");
    // Every kind is optional, but each listed entry must carry dirty. The record fields are read
    // through the wire-format reader.
    for (const auto& j : local.value("notebooks", Json::array())) {
      const Notebook n = record(j, json::read_notebook);
      d.exec("INSERT INTO notebooks(id, name, is_default, created_at, updated_at, deleted, dirty) VALUES (" +
             quoted(n.id) + ", " + quoted(n.name) + ", " + std::to_string(n.is_default) + ", " +
             std::to_string(n.created_at) + ", " + std::to_string(n.updated_at) + ", " + std::to_string(n.deleted) +
             ", " + std::to_string(j["dirty"].get<int>()) + ")");
      keep_base(d, SyncedTable::Notebooks, j);
    }
    for (const auto& j : local.value("tags", Json::array())) {
      const Tag t = record(j, json::read_tag);
      d.exec("INSERT INTO tags(id, name, parent_id, created_at, updated_at, deleted, dirty) VALUES (" + quoted(t.id) +
             ", " + quoted(t.name) + ", " + (t.parent_id ? quoted(*t.parent_id) : std::string("NULL")) + ", " +
             std::to_string(t.created_at) + ", " + std::to_string(t.updated_at) + ", " + std::to_string(t.deleted) +
             ", " + std::to_string(j["dirty"].get<int>()) + ")");
      keep_base(d, SyncedTable::Tags, j);
    }
    for (const auto& j : local.value("savedSearches", Json::array())) {
      const SavedSearch r = record(j, json::read_saved_search);
      d.exec("INSERT INTO saved_searches(id, name, query, created_at, updated_at, deleted, dirty) VALUES (" +
             quoted(r.id) + ", " + quoted(r.name) + ", " + quoted(r.query) + ", " + std::to_string(r.created_at) +
             ", " + std::to_string(r.updated_at) + ", " + std::to_string(r.deleted) + ", " +
             std::to_string(j["dirty"].get<int>()) + ")");
      keep_base(d, SyncedTable::SavedSearches, j);
    }
    for (const auto& j : local.value("notes", Json::array())) {
      const Note n = record(j, json::read_note);
      // Notes are written with write_note_row rather than raw SQL, with the entry's dirty flag.
      auto w = d.with_store([&](Store& s) { return write_note_row(s, n, j["dirty"].get<int>() != 0); });
      EXPECT_TRUE(w.ok()) << w.error().text();
      keep_base(d, SyncedTable::Notes, j);
    }
    for (const auto& j : local.value("attachments", Json::array())) {
      const Attachment a = record(j, json::read_attachment);
      auto nullable = [](const std::optional<std::string>& v) { return v ? quoted(*v) : std::string("NULL"); };
      d.exec("INSERT INTO attachments(id, note_id, name, mime, size, hash, recognition, annotations, uploaded, "
             "created_at, updated_at, deleted, dirty) VALUES (" +
             quoted(a.id) + ", " + quoted(a.note_id) + ", " + quoted(a.name) + ", " + quoted(a.mime) + ", " +
             std::to_string(a.size) + ", " + quoted(a.hash) + ", " + nullable(a.recognition) + ", " +
             nullable(a.annotations) + ", " + std::to_string(j["uploaded"].get<int>()) +
             ", " + std::to_string(a.created_at) + ", " + std::to_string(a.updated_at) + ", " +
             std::to_string(a.deleted) + ", " + std::to_string(j["dirty"].get<int>()) + ")");
      // The attachment's file, when given, is placed at data/attachments/<id>, where check_state
      // later looks for it.
      if (j.contains("file")) write_file(d.dir / "data" / "attachments" / a.id, j["file"].get<std::string>());
    }
    return d;
  }

  // A local change to a note: the fields given, the note dirty.
  static void edit(Desk& d, const Json& change) {
    const std::string id = change["id"].get<std::string>();
    auto w = d.with_store([&](Store& s) -> StoreStatus {
      // Starts from the note's current wire form, or {} when there is none, then overlays the
      // change's fields. A change {"id": "n1", "title": "B"} therefore keeps n1's other fields and
      // only retitles it, leaving it dirty.
      PX_ASSIGN(auto wire, local_wire(s, SyncedTable::Notes, id));
      Json j = Json::parse(wire.value_or("{}"));
      for (const auto& [key, value] : change.items()) j[key] = value;
      const Note n = record(j, json::read_note);
      return write_note_row(s, n, true);
    });
    EXPECT_TRUE(w.ok()) << w.error().text();
  }

  // The program ends and starts again on the same store.
  static void restart(Desk& d) {
    // The old state is dropped before reopening, so its store is closed before the same directory
    // is opened again. The shell is replaced as well, which discards earlier events.
    d.state.reset();
    auto s = Store::open(d.dir / "data");
    ASSERT_TRUE(s.ok()) << s.error().text();
    d.state = std::make_unique<state::AppState>(std::move(s).value());
    d.shell = std::make_unique<FakeShell>(d.dir / "cache");
  }

  // The copies the round named to the page: title, the note's title, whose
  // text the copy holds, and whether the note was deleted where it was.
  static Json notices(const Desk& d) {
    Json out = Json::array();
    // Only sync-conflicts events count, and each one carries a JSON array of copies. noteDeleted
    // is added only when true, so table entries can leave it out otherwise.
    for (const auto& [event, payload] : d.shell->events) {
      if (event != "sync-conflicts") continue;
      for (const auto& c : Json::parse(payload, nullptr, false)) {
        Json notice = {{"title", c.value("title", Json())},
                       {"noteTitle", c.value("noteTitle", Json())},
                       {"side", c.value("side", Json())}};
        if (c.value("noteDeleted", false)) notice["noteDeleted"] = true;
        out.push_back(notice);
      }
    }
    return out;
  }

  // A save as the page sends it after the round, at the table's time, and
  // the conflict copy it is answered with.
  void check_save(Desk& d, const Json& save) {
    const std::string id = save["id"].get<std::string>();
    SCOPED_TRACE("save of " + id);
    // The clock is pinned to a fixed millisecond time so the copy's title, derived from its time,
    // matches the table. Together with UtcZone, it does not depend on the machine.
    const ScopedClockOverride clock([] { return int64_t{1700000000000}; });
    const Json args = {{"id", id}, {"patch", save["patch"]}, {"base", save["base"]}};
    const commands::Answer a = call(d, "update_note", args.dump());
    ASSERT_TRUE(a.ok) << a.body;
    const Json answer = Json::parse(a.body, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("note") && answer.contains("conflictCopy")) << a.body;
    const Json& copy = answer["conflictCopy"];
    // A null expected copy means the save must go through without a conflict copy.
    if (save["conflictCopy"].is_null()) {
      EXPECT_TRUE(copy.is_null()) << a.body;
      return;
    }
    ASSERT_TRUE(copy.is_object()) << a.body;
    EXPECT_EQ(Json({{"title", copy.value("title", Json())}, {"noteTitle", copy.value("noteTitle", Json())}}),
              save["conflictCopy"]);
    // A named copy must also exist as exactly one live note.
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM notes WHERE deleted = 0 AND id = " +
                       quoted(copy.value("id", std::string()))),
              1);
  }

  // The revision the server gave a local record, and its base while dirty.
  static void keep_base(Desk& d, SyncedTable table, const Json& j) {
    // An entry without baseRev gets no sync base row, standing for a record the server never
    // confirmed. base is stored as JSON text only when given.
    if (!j.contains("baseRev")) return;
    SyncBase b;
    b.rev = j["baseRev"].get<int64_t>();
    if (j.contains("base")) b.base = j["base"].dump();
    auto w = d.with_store([&](Store& s) { return set_sync_base(s, table, j["id"].get<std::string>(), b); });
    EXPECT_TRUE(w.ok()) << w.error().text();
  }

  // What differs between the record of `table` with this id (a note
  // unless named) and the expected entry (the id itself aside); empty when
  // nothing does.
  static std::string mismatch(Desk& d, const std::string& id, const Json& n, const std::string& table = "notes") {
    std::string out;
    for (const auto& [key, value] : n.items()) {
      if (key == "id") continue;
      std::string column;
      // Maps a camelCase key to its snake_case column, so noteId becomes note_id and createdAt
      // becomes created_at.
      for (char c : key) column += (c >= 'A' && c <= 'Z') ? std::string("_") + char(c - 'A' + 'a') : std::string(1, c);
      const std::string sql = "SELECT " + column + " FROM " + table + " WHERE id = " + quoted(id);
      Json got;
      Json want = value;
      // A null expectation first asks IS NULL, so that an empty text and NULL are told apart.
      if (value.is_null()) {
        const bool null = d.scalar("SELECT " + column + " IS NULL FROM " + table + " WHERE id = " + quoted(id)) != 0;
        got = null ? Json() : Json(d.text(sql));
      } else if (value.is_array()) {
        // Array values are tag id lists, compared as sets by sorting both sides.
        std::vector<std::string> ids = parse_tag_ids(d.text(sql));
        std::sort(ids.begin(), ids.end());
        got = ids;
        std::sort(want.begin(), want.end());
      } else if (value.is_string()) {
        got = d.text(sql);
      } else if (value.is_boolean()) {
        // Booleans compare against a nonzero column; every other non-string value is read as an
        // integer.
        got = d.scalar(sql) != 0;
      } else {
        got = d.scalar(sql);
      }
      if (got != want) out += " " + key + ": " + got.dump() + " instead of " + want.dump();
    }
    return out;
  }

  // Lists every note id in the store, deleted ones included, in id order.
  static std::vector<std::string> note_ids(Desk& d) {
    auto g = d.state->lock();
    auto st = g.store().conn().prepare("SELECT id FROM notes ORDER BY id");
    EXPECT_TRUE(st.ok());
    if (!st.ok()) return {};
    auto all = st->collect(db::Statement::first_text);
    EXPECT_TRUE(all.ok());
    return all.ok() ? *all : std::vector<std::string>{};
  }

  // Every expectation of the state after the last round. An expected note
  // with the id "?" matches, one to one, a note no other entry names; when
  // notes are expected, every local note must be matched.
  void check_state(Desk& d, const Json& want) {
    // Named entries are checked first and collected. An ASSERT that fails returns from
    // check_state, so a missing note stops the remaining checks.
    std::set<std::string> named;
    std::vector<Json> unnamed;
    for (const auto& n : want.value("notes", Json::array())) {
      const std::string id = n["id"].get<std::string>();
      if (id == "?") {
        unnamed.push_back(n);
        continue;
      }
      named.insert(id);
      ASSERT_EQ(d.scalar("SELECT COUNT(*) FROM notes WHERE id = " + quoted(id)), 1) << id;
      EXPECT_EQ(mismatch(d, id, n), "") << id;
    }
    if (want.contains("notes")) {
      std::vector<std::string> others;
      for (const auto& id : note_ids(d)) {
        if (named.count(id) == 0) others.push_back(id);
      }
      // A count mismatch already fails here, so an extra or missing local note is reported even
      // when the greedy matching below succeeds.
      EXPECT_EQ(others.size(), unnamed.size()) << "notes no entry names";
      std::vector<bool> used(others.size(), false);
      for (const auto& n : unnamed) {
        bool found = false;
        std::string seen;
        // Each "?" entry takes the first unused unnamed note that matches. On no match, the
        // differences of every candidate tried are reported.
        for (size_t i = 0; i < others.size() && !found; ++i) {
          if (used[i]) continue;
          const std::string diff = mismatch(d, others[i], n);
          if (diff.empty()) {
            used[i] = found = true;
          } else {
            seen += "\n  " + others[i] + ":" + diff;
          }
        }
        EXPECT_TRUE(found) << "no note matches " << n.dump() << seen;
      }
    }
    using Kind = std::pair<const char*, const char*>;
    // These kinds are checked by id only, with no "?" entries, and records the table does not list
    // are not checked.
    for (const auto& [kind, table] :
         {Kind{"tags", "tags"}, Kind{"savedSearches", "saved_searches"}, Kind{"attachments", "attachments"}}) {
      for (const auto& r : want.value(kind, Json::array())) {
        const std::string id = r["id"].get<std::string>();
        ASSERT_EQ(d.scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE id = " + quoted(id)), 1) << id;
        EXPECT_EQ(mismatch(d, id, r, table), "") << id;
      }
    }
    const Json base_revs = want.value("baseRevs", Json::object());
    for (const auto& [id, rev] : base_revs.items()) {
      const std::string sql = "SELECT COUNT(*) FROM sync_bases WHERE id = " + quoted(id);
      // A null baseRev means no sync base row may exist for that id. Rows are looked up by id
      // alone, whatever their table.
      if (rev.is_null()) {
        EXPECT_EQ(d.scalar(sql), 0) << id;
        continue;
      }
      ASSERT_EQ(d.scalar(sql), 1) << "no baseRev for " << id;
      EXPECT_EQ(d.scalar("SELECT rev FROM sync_bases WHERE id = " + quoted(id)), rev.get<int64_t>()) << id;
    }
    if (want.contains("absent")) {
      // Absent notes must have no row at all, not even a deleted one.
      for (const auto& id : want["absent"].value("notes", Json::array())) {
        EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM notes WHERE id = " + quoted(id.get<std::string>())), 0) << id;
      }
    }
    const Json versions = want.value("versions", Json::object());
    for (const auto& [id, titles] : versions.items()) {
      std::vector<std::string> got;
      {
        auto g = d.state->lock();
        // Version titles of a note are compared as sorted lists, so the order in which they were
        // saved does not matter.
        auto st = g.store().conn().prepare("SELECT title FROM note_versions WHERE note_id = ?1 ORDER BY title");
        ASSERT_TRUE(st.ok());
        st->bind(1, id);
        auto all = st->collect(db::Statement::first_text);
        ASSERT_TRUE(all.ok());
        got = *all;
      }
      std::vector<std::string> expected = titles.get<std::vector<std::string>>();
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(got, expected) << id;
    }
    const Json files = want.value("files", Json::object());
    for (const auto& [id, text] : files.items()) {
      const auto path = d.dir / "data" / "attachments" / id;
      // A null text means the attachment file must not exist on disk.
      if (text.is_null()) {
        EXPECT_FALSE(std::filesystem::exists(path)) << id;
      } else {
        ASSERT_TRUE(std::filesystem::exists(path)) << id;
        EXPECT_EQ(read_file(path), text.get<std::string>()) << id;
      }
    }
    // sync_rev is kept as text in meta, so it is compared with the decimal form of the expected
    // revision.
    EXPECT_EQ(d.text("SELECT value FROM meta WHERE key = 'sync_rev'"), std::to_string(want["rev"].get<int64_t>()));
  }
};

// The conflict copies are named by their time in the local time zone; the
// table is written for UTC.
class UtcZone {
 public:
  // Remembers whether TZ was set and its value, then forces UTC. tzset makes the C time functions
  // take up the change.
  UtcZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    had_ = std::getenv("TZ") != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Puts TZ back as it was, unsetting it if it was unset, so later tests see the original zone.
  ~UtcZone() {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Copying is deleted so the environment is restored only once.
  UtcZone(const UtcZone&) = delete;
  UtcZone& operator=(const UtcZone&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(SyncRulesShared, TheDesktopRoundFollowsTheTable) {
  const UtcZone utc;
  const Json table = read_table();
  ASSERT_TRUE(table.is_object()) << "cannot read " << shared_fixture("sync_rules.json");
  // Requires at least 21 cases, so a truncated or emptied table fails instead of passing
  // vacuously.
  ASSERT_GE(table["cases"].size(), 21u);
  for (const auto& c : table["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // The mutex guards the reply queue, which both the server's handler and the test touch.
    std::mutex mu;
    std::deque<Json> replies;
    FakeServer fake([&](const FakeRequest& req) -> FakeReply {
      std::lock_guard lock(mu);
      // When the script runs out, status 599 is returned, so an unplanned request shows up as a
      // failed reply in the round.
      if (replies.empty()) return {599, R"({"error":"keine Antwort vorgesehen"})"};
      // The "?" of the front reply is expanded against the request actually received.
      const Json r = answered(replies.front(), req);
      replies.pop_front();
      const int status = r["status"].get<int>();
      // JSON replies get a JSON content type; any other reply sends its body text raw, or an empty
      // one.
      if (r.contains("json")) return {status, r["json"].dump(), "Content-Type: application/json\r\n"};
      return {status, r.value("body", std::string())};
    });
    Desk& d = desk_with(fake, c["local"]);
    // fake.requests() accumulates over all rounds, so seen marks where this round's requests
    // begin.
    size_t seen = 0;
    int number = 0;
    for (const auto& round : c["rounds"]) {
      SCOPED_TRACE("round " + std::to_string(++number));
      if (round.value("restart", false)) restart(d);
      // Events are cleared each round, so notices reflects only this round's conflicts.
      d.shell->events.clear();
      for (const auto& change : round.value("before", Json::object()).value("notes", Json::array())) edit(d, change);
      {
        std::lock_guard lock(mu);
        replies.assign(round["replies"].begin(), round["replies"].end());
      }
      // A sign-in first, then the round the page starts after it.
      if (round.contains("signIn")) {
        auto in = sync::account_login(*d.state, {fake.base(), round["signIn"].get<std::string>(), "geheim1234", false});
        ASSERT_TRUE(in.ok()) << in.error();
      }
      auto r = sync::sync_round(*d.state, d.shell.get());
      const auto all = fake.requests();
      Json requests = Json::array();
      Json expected = Json::array();
      const Json& wanted = round["requests"];
      // Requests beyond the expected list are compared against {} and show up only in requests,
      // while expected ones never sent are added to expected below. Sending three against two
      // expected gives lists of different lengths, and the check fails.
      for (size_t i = seen; i < all.size(); ++i) {
        const size_t k = i - seen;
        auto [want, got] = comparable(k < wanted.size() ? wanted[k] : Json::object(), described(all[i]));
        requests.push_back(got);
        if (k < wanted.size()) expected.push_back(want);
      }
      for (size_t k = all.size() - seen; k < wanted.size(); ++k) expected.push_back(comparable(wanted[k], {}).first);
      seen = all.size();
      EXPECT_EQ(requests, expected);
      if (round.contains("failure")) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), round["failure"].get<std::string>());
      } else {
        ASSERT_TRUE(r.ok()) << r.error();
        // The round's counters are compared as one object, with conflicts defaulting to an empty
        // list when the table leaves it out.
        const Json got = {{"pushed", r->pushed},         {"pulled", r->pulled},   {"uploaded", r->uploaded},
                          {"downloaded", r->downloaded}, {"skipped", r->skipped}, {"errors", r->errors},
                          {"conflicts", r->conflicts}};
        Json want = round["result"];
        if (!want.contains("conflicts")) want["conflicts"] = Json::array();
        EXPECT_EQ(got, want);
      }
      if (round.contains("notices")) {
        EXPECT_EQ(notices(d), round["notices"]);
      }
      // Page saves are checked after the round's result and notices, on the state the round left
      // behind.
      for (const auto& save : round.value("saves", Json::array())) check_save(d, save);
      if (round.contains("pending")) {
        auto status = d.with_store([](Store& s) { return sync::account_status_info(s); });
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(status->pending, round["pending"].get<int64_t>());
      }
    }
    check_state(d, c["expect"]);
  }
}

}  // namespace
}  // namespace pelvarix::testing
