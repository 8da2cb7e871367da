// Stamps ahead of the server's clock: a push is never stored with one, a
// join never hands one to another scope's record, a store that holds some
// gets them back at the start, and a change made on the current revision is
// stored whatever its stamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "core/util/clock.h"
#include "server/src/stamps.h"
#include "server/tests/client.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace {

// The last millisecond a record may carry.
constexpr int64_t kLastTime = 253402300799999;
// Ahead of the clock, but by less than any clock skew the server allows.
constexpr int64_t kSlightlyAhead = 20 * 60 * 1000;

json::Value parsed(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : json::Value();
}

std::string merge_body(int64_t since, const std::string& changes_json) {
  return "{\"since\":" + std::to_string(since) + ",\"changes\":" + changes_json + ",\"merge\":true}";
}

// The record with "baseRev" after its last key.
std::string with_base(const std::string& rec, int64_t base) {
  return rec.substr(0, rec.size() - 1) + ",\"baseRev\":" + std::to_string(base) + "}";
}

// The record of one kind with this id in a member ("changes" or "stale") of
// a reply, or null.
const json::Value* item(const json::Value& reply, const char* member, const char* kind, const std::string& id) {
  const json::Value* m = reply.find(member);
  if (m == nullptr || m->find(kind) == nullptr) return nullptr;
  for (const auto& it : m->find(kind)->items) {
    if (it.find("id")->s == id) return &it;
  }
  return nullptr;
}

// The stamp a client gives its edit of a record stamped `old`.
int64_t client_stamp(int64_t old) { return std::max(now_ms(), old + 1); }

class Stamps : public ::testing::Test {
 protected:
  TestServer server_;
  Client c_{server_.port()};
  std::string alice_ = server_.register_user("alice@example.org");
  std::string bob_ = server_.register_user("bob@example.org");

  json::Value sync(const std::string& token, const std::string& body) {
    auto r = c_.authed(token, "POST", "/api/sync", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r);
  }
  std::string space(const std::string& token, const std::string& name) {
    auto r = c_.authed(token, "POST", "/api/spaces", "{\"name\":\"" + name + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return parsed(r).find("id")->s;
  }
  int add(const std::string& token, const std::string& space_id, const std::string& email) {
    return c_.authed(token, "POST", "/api/spaces/" + space_id + "/members", "{\"email\":\"" + email + "\"}").status;
  }
  // The stored updatedAt of each row of a note, in the column and in the
  // record's text.
  std::vector<std::vector<std::string>> stored_stamps(const std::string& id) {
    return server_.query_rows("SELECT scope, updated_at, json FROM records WHERE kind = 3 AND id = '" + id +
                              "' ORDER BY scope");
  }
};

}  // namespace

// Every kind takes the new stamp and, when given, the deleted flag; a
// deleted note or attachment keeps none of its text, also when it came
// deleted; a record today's reader refuses is a JSON error.
TEST(StampedJson, EveryKindTakesTheStampAndTheDeletedFlag) {
  const std::string deleted_note = R"({"id":"n2","notebookId":"nb1","title":"שלום سلام नमस्ते 漢字",)"
                                   R"("content":"<p>x</p>","text":"x","tagIds":[],"pinned":false,"reminderAt":null,)"
                                   R"("reminderDone":false,"trashedAt":null,"sourceUrl":null,"shareToken":null,)"
                                   R"("createdAt":1,"updatedAt":2,"deleted":true})";
  struct Case {
    Kind kind;
    std::string json;
    std::optional<bool> deleted;
    bool want_deleted;
    const char* text_key;  // a field of the record's text
    bool text_kept;
  };
  std::vector<Case> cases;
  const char* text_keys[] = {"name", "name", "name", "title", "name", "name", "query"};
  for (int k = 0; k < kKindCount; ++k) {
    const Kind kind = static_cast<Kind>(k);
    const bool blanked = kind == Kind::Note || kind == Kind::Attachment;
    cases.push_back({kind, kCanonical[k], std::nullopt, false, text_keys[k], true});
    cases.push_back({kind, kCanonical[k], false, false, text_keys[k], true});
    cases.push_back({kind, kCanonical[k], true, true, text_keys[k], !blanked});
  }
  cases.push_back({Kind::Note, deleted_note, std::nullopt, true, "title", false});
  cases.push_back({Kind::Note, deleted_note, false, false, "title", true});
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(kind_key(tc.kind)) + " " +
                 (tc.deleted ? (*tc.deleted ? "deleted" : "live") : "as stored") + " " + tc.json);
    auto out = stamped_json(tc.kind, tc.json, 77, tc.deleted);
    ASSERT_TRUE(out.ok()) << out.error().text();
    const auto v = json::parse(*out);
    ASSERT_TRUE(v.ok()) << *out;
    const auto before = json::parse(tc.json);
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(v->find("updatedAt")->i, 77);
    EXPECT_EQ(v->find("deleted")->b, tc.want_deleted);
    EXPECT_EQ(v->find("id")->s, before->find("id")->s);
    const std::string was = before->find(tc.text_key)->s;
    EXPECT_EQ(v->find(tc.text_key)->s, tc.text_kept ? was : "");
  }
  for (const std::string bad : {"{", R"({"id":"x"})", "[]"}) {
    auto out = stamped_json(Kind::Note, bad, 77, true);
    ASSERT_FALSE(out.ok()) << bad;
    EXPECT_EQ(out.error().kind(), StoreError::Kind::Json) << bad;
  }
}

// An outsider who learned one id of a space puts a record under it, stamped
// at the last millisecond or slightly ahead of the clock, into a space of
// their own and adds a member of the first space. The space's record keeps
// its id with no stamp ahead of the server's clock, and the member's next
// edit, stamped as the clients stamp, is stored together with the rest of
// the request.
TEST_F(Stamps, AnOutsidersStampAheadNeverReachesASpaceRecord) {
  const std::string eve = server_.register_user("eve@example.org");
  const std::string s = space(alice_, "Team");
  ASSERT_EQ(add(alice_, s, "bob@example.org"), 201);
  sync(bob_, sync_body(0, changes("notebooks", notebook_json("home", 5, "null", true))));
  const struct {
    const char* label;
    int64_t ahead;  // eve's stamp: now plus this, or the last millisecond when 0
  } cases[] = {{"slightly ahead", kSlightlyAhead}, {"last millisecond", 0}};
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const std::string team = "team" + std::to_string(n);
    const std::string note = "plan" + std::to_string(n);
    const std::string own = "mine" + std::to_string(n++);
    sync(alice_, sync_body(0, with(changes("notebooks", notebook_json(team, now_ms(), "\"" + s + "\"")), "notes",
                                   note_json(note, now_ms(), "Plan", team))));

    const std::string t = space(eve, "Falle " + std::string(tc.label));
    const int64_t stamp = tc.ahead == 0 ? kLastTime : now_ms() + tc.ahead;
    auto pushed = c_.authed(eve, "POST", "/api/sync",
                            sync_body(0, with(changes("notebooks", notebook_json("evil" + note, 1, "\"" + t + "\"")),
                                              "notes", note_json(note, stamp, "Eve", "evil" + note))));
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    ASSERT_EQ(add(eve, t, "bob@example.org"), 201);
    const int64_t joined = now_ms();

    // Every member reads the space's record with a stamp no later than the
    // server's clock at the join.
    auto seen = sync(bob_, merge_body(0, empty_changes()));
    const json::Value* plan = item(seen, "changes", "notes", note);
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->find("title")->s, "Plan");
    EXPECT_LE(plan->find("updatedAt")->i, joined);
    for (const auto& row : stored_stamps(note)) {
      EXPECT_LE(std::stoll(row[1]), joined) << row[0];
      EXPECT_NE(row[2].find("\"updatedAt\":" + row[1] + ","), std::string::npos) << row[2];
    }

    // The member's edit on the current revision, stamped as the clients
    // stamp, with a new note of their own in the same request.
    std::string edit = note_json(note, client_stamp(plan->find("updatedAt")->i), "Plan (Ben)", team);
    edit = with_base(edit, plan->find("rev")->i);
    auto r = c_.authed(bob_, "POST", "/api/sync",
                       merge_body(seen.find("rev")->i, changes("notes", edit + "," +
                                                                            note_json(own, now_ms(), "Privat", "home"))));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r).find("stale"), nullptr) << r.body;
    auto alices = sync(alice_, sync_body(0, empty_changes()));
    ASSERT_NE(item(alices, "changes", "notes", note), nullptr);
    EXPECT_EQ(item(alices, "changes", "notes", note)->find("title")->s, "Plan (Ben)");
    auto bobs = sync(bob_, sync_body(0, empty_changes()));
    ASSERT_NE(item(bobs, "changes", "notes", own), nullptr);
    EXPECT_EQ(item(bobs, "changes", "notes", own)->find("title")->s, "Privat");
  }
}

// A push stamped far ahead of the server's clock is stored with the
// server's time, which the pusher gets back; one slightly ahead is stored
// as sent.
TEST_F(Stamps, APushFarAheadIsStoredWithTheServersTime) {
  const int64_t year = 365LL * 86400000;
  const struct {
    const char* label;
    const char* kind;
    std::string id;
    std::string rec;
    int64_t sent;
    bool as_sent;
  } cases[] = {
      {"note at the last millisecond", "notes", "far", note_json("far", kLastTime, "Weit", "nb0"), kLastTime, false},
      {"notebook a year ahead", "notebooks", "nb9", notebook_json("nb9", now_ms() + year, "null"), now_ms() + year,
       false},
      {"tag at the last millisecond", "tags", "tg",
       R"({"id":"tg","name":"Etikett","parentId":null,"createdAt":1,"updatedAt":253402300799999,"deleted":false})",
       kLastTime, false},
      {"note slightly ahead", "notes", "near", note_json("near", now_ms() + kSlightlyAhead, "Nah", "nb0"),
       now_ms() + kSlightlyAhead, true},
  };
  sync(alice_, sync_body(0, changes("notebooks", notebook_json("nb0", 5, "null", true))));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const std::string& id = tc.id;
    const int64_t before = now_ms();
    auto reply = sync(alice_, merge_body(0, changes(tc.kind, tc.rec)));
    const int64_t after = now_ms();
    auto all = sync(alice_, sync_body(0, empty_changes()));
    const json::Value* stored = item(all, "changes", tc.kind, id);
    ASSERT_NE(stored, nullptr);
    if (tc.as_sent) {
      EXPECT_EQ(stored->find("updatedAt")->i, tc.sent);
      continue;
    }
    EXPECT_GE(stored->find("updatedAt")->i, before);
    EXPECT_LE(stored->find("updatedAt")->i, after);
    // The pusher learns the stamp the server stored.
    const json::Value* back = item(reply, "changes", tc.kind, id);
    ASSERT_NE(back, nullptr) << tc.label;
    EXPECT_EQ(back->find("updatedAt")->i, stored->find("updatedAt")->i);
  }
}

// An updatedAt past the accepted times, in any form a JSON number takes, is
// a stamp far ahead: stored with the server's time and answered, with the
// rest of the request. What is not a number, or lies before the accepted
// times, is refused.
TEST_F(Stamps, ANumberPastTheLastTimeIsAStampFarAhead) {
  sync(alice_, sync_body(0, changes("notebooks", notebook_json("nb0", 5, "null", true))));
  const struct {
    const char* stamp;
    bool taken;
  } cases[] = {
      {"253402300800000", true},           // the first millisecond of the year 10000
      {"9223372036854775807", true},       // the largest int64
      {"18446744073709551615", true},      // past int64
      {"123456789012345678901234567890", true},  // past uint64
      {"253402300800000.5", true},
      {"3e14", true},
      {"1E300", true},
      {"\"253402300800000\"", false},
      {"null", false},
      {"true", false},
      {"1700000000000.5", false},
      {"-62167219200001", false},
      {"-1e300", false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stamp);
    const std::string id = "weit" + std::to_string(n);
    const std::string other = "neu" + std::to_string(n++);
    std::string far = note_json(id, 0, "Weit", "nb0");
    far.replace(far.find("\"updatedAt\":0,"), 14, std::string("\"updatedAt\":") + tc.stamp + ",");
    const int64_t before = now_ms();
    auto r = c_.authed(alice_, "POST", "/api/sync",
                       merge_body(0, changes("notes", far + "," + note_json(other, now_ms(), "Neu", "nb0"))));
    const int64_t after = now_ms();
    if (!tc.taken) {
      EXPECT_EQ(r.status, 400) << r.body;
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value reply = parsed(r);
    const json::Value* back = item(reply, "changes", "notes", id);
    ASSERT_NE(back, nullptr) << r.body;
    EXPECT_GE(back->find("updatedAt")->i, before);
    EXPECT_LE(back->find("updatedAt")->i, after);
    auto all = sync(alice_, sync_body(0, empty_changes()));
    const json::Value* stored = item(all, "changes", "notes", id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->find("updatedAt")->i, back->find("updatedAt")->i);
    EXPECT_NE(item(all, "changes", "notes", other), nullptr);
    for (const auto& row : stored_stamps(id)) {
      EXPECT_LE(std::stoll(row[1]), after);
      EXPECT_NE(row[2].find("\"updatedAt\":" + row[1] + ","), std::string::npos) << row[2];
    }
  }
}

// A store holding stamps past the accepted times has them brought back at
// the start like any stamp far ahead.
TEST_F(Stamps, StampsPastTheLastTimeAreBroughtBackAtTheStart) {
  sync(alice_, sync_body(0, with(changes("notebooks", notebook_json("nb0", 5, "null", true)), "notes",
                                 note_json("a", 10, "A", "nb0") + "," + note_json("b", 10, "B", "nb0"))));
  const int64_t rev = sync(alice_, sync_body(0, empty_changes())).find("rev")->i;
  for (const auto& [id, stamp] : std::vector<std::pair<std::string, std::string>>{
           {"a", "253402300800000"}, {"b", "9223372036854775807"}}) {
    ASSERT_TRUE(server_.exec_sql("UPDATE records SET updated_at = " + stamp +
                                 ", json = replace(json, '\"updatedAt\":10,', '\"updatedAt\":" + stamp +
                                 ",') WHERE id = '" + id + "'"));
  }
  ASSERT_TRUE(server_.exec_sql("DELETE FROM meta WHERE key LIKE 'stamp%'"));
  ASSERT_NE(server_.open_storage(), nullptr);
  const int64_t after = now_ms();
  auto changed = sync(alice_, sync_body(rev, empty_changes()));
  for (const char* id : {"a", "b"}) {
    const json::Value* rec = item(changed, "changes", "notes", id);
    ASSERT_NE(rec, nullptr) << id;
    EXPECT_LE(rec->find("updatedAt")->i, after) << id;
    for (const auto& row : stored_stamps(id)) EXPECT_LE(std::stoll(row[1]), after) << id;
  }
}

// A change made on the stored record's current revision is stored whatever
// its stamp, newer than the stored one; without a base the later stamp
// wins, and an older base is answered as stale.
TEST_F(Stamps, AChangeOnTheCurrentRevisionIsStoredWhateverItsStamp) {
  sync(alice_, sync_body(0, changes("notebooks", notebook_json("nb0", 5, "null", true))));
  const struct {
    const char* label;
    int base;  // 1: the current revision, 0: none, -1: the one before
    bool stored;
    bool stale;
  } cases[] = {{"current revision", 1, true, false}, {"no base", 0, false, false}, {"older revision", -1, false, true}};
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const std::string id = "n" + std::to_string(n++);
    // Stored by a device whose clock runs slightly ahead.
    sync(alice_, sync_body(0, changes("notes", note_json(id, now_ms() + kSlightlyAhead, "Zwei", "nb0"))));
    auto seen = sync(alice_, merge_body(0, empty_changes()));
    const json::Value* now_stored = item(seen, "changes", "notes", id);
    ASSERT_NE(now_stored, nullptr);
    const int64_t rev = now_stored->find("rev")->i;
    const int64_t stored_at = now_stored->find("updatedAt")->i;

    // Another device of hers, whose clock is right, edits it.
    // Without a base: an older client, which does not merge.
    std::string edit = note_json(id, now_ms(), "Drei", "nb0");
    if (tc.base != 0) edit = with_base(edit, tc.base == 1 ? rev : rev - 1);
    auto reply = sync(alice_, tc.base == 0 ? sync_body(seen.find("rev")->i, changes("notes", edit))
                                           : merge_body(seen.find("rev")->i, changes("notes", edit)));
    EXPECT_EQ(item(reply, "stale", "notes", id) != nullptr, tc.stale);
    auto after = sync(alice_, sync_body(0, empty_changes()));
    const json::Value* rec = item(after, "changes", "notes", id);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->find("title")->s, tc.stored ? "Drei" : "Zwei");
    if (tc.stored) {
      // Newer than what the other devices hold, and the pusher learns it.
      EXPECT_GT(rec->find("updatedAt")->i, stored_at);
      const json::Value* back = item(reply, "changes", "notes", id);
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->find("updatedAt")->i, rec->find("updatedAt")->i);
    } else {
      EXPECT_EQ(rec->find("updatedAt")->i, stored_at);
    }
  }
}

// Stamps far ahead of the clock that an older build stored (records and
// users' tombstones) are brought back to the server's time at the start,
// with fresh revisions, once; stamps slightly ahead stay. Then the clients'
// edits of them are taken.
TEST_F(Stamps, StampsFarAheadThatAStoreHoldsAreBroughtBackAtTheStart) {
  const std::string s = space(alice_, "Team");
  ASSERT_EQ(add(alice_, s, "bob@example.org"), 201);
  const int64_t near = now_ms() + kSlightlyAhead;
  std::string cs = with(changes("notebooks", notebook_json("nb0", 5, "null", true) + "," +
                                                 notebook_json("team", 5, "\"" + s + "\"")),
                        "notes", note_json("far", 10, "Weit", "nb0") + "," + note_json("near", near, "Nah", "nb0") +
                                     "," + note_json("shared", 10, "Geteilt", "team"));
  cs = with(cs, "tags", R"({"id":"tg","name":"Etikett","parentId":null,"createdAt":1,"updatedAt":10,"deleted":false})");
  sync(alice_, sync_body(0, cs));
  // Bob leaves: he keeps a tombstone of the shared note.
  ASSERT_EQ(c_.authed(bob_, "DELETE", "/api/spaces/" + s + "/members/bob%40example.org").status, 204);
  const int64_t alice_rev = sync(alice_, sync_body(0, empty_changes())).find("rev")->i;
  const int64_t bob_rev = sync(bob_, sync_body(0, empty_changes())).find("rev")->i;

  // As an older build stored them: pushed at the last millisecond.
  const std::string top = std::to_string(kLastTime);
  for (const char* table : {"records", "revocations"}) {
    ASSERT_TRUE(server_.exec_sql(std::string("UPDATE ") + table + " SET updated_at = " + top +
                                 ", json = replace(json, '\"updatedAt\":' || updated_at || ',', '\"updatedAt\":" + top +
                                 ",') WHERE id IN ('far', 'tg', 'shared')"));
  }
  ASSERT_TRUE(server_.exec_sql("DELETE FROM meta WHERE key LIKE 'stamp%'"));
  ASSERT_EQ(server_.query_rows("SELECT id FROM revocations WHERE updated_at = " + top).size(), 1u);
  const int64_t before = now_ms();
  ASSERT_NE(server_.open_storage(), nullptr);
  const int64_t after = now_ms();
  const std::string all = "SELECT kind, id, scope, updated_at, json FROM records ORDER BY kind, id, scope";
  const auto once = server_.query_rows(all);
  const auto tombstones = server_.query_rows("SELECT id, updated_at, json FROM revocations ORDER BY id");
  for (const auto& rows : {once, tombstones}) {
    for (const auto& row : rows) {
      const std::string& stamp = row[row.size() - 2];
      EXPECT_LE(std::stoll(stamp), row[1] == "near" ? near : after) << row[1];
      EXPECT_NE(row.back().find("\"updatedAt\":" + stamp + ","), std::string::npos) << row.back();
    }
  }
  // Opened again: nothing changes.
  const auto revs = server_.query_rows("SELECT rev FROM records ORDER BY kind, id, scope");
  ASSERT_NE(server_.open_storage(), nullptr);
  EXPECT_EQ(server_.query_rows(all), once);
  EXPECT_EQ(server_.query_rows("SELECT rev FROM records ORDER BY kind, id, scope"), revs);

  // Everyone gets them again with the server's time, and edits them.
  auto alices = sync(alice_, sync_body(alice_rev, empty_changes()));
  for (const auto& [kind, id] : std::vector<std::pair<const char*, std::string>>{
           {"notes", "far"}, {"notes", "shared"}, {"tags", "tg"}}) {
    const json::Value* rec = item(alices, "changes", kind, id);
    ASSERT_NE(rec, nullptr) << id;
    EXPECT_GE(rec->find("updatedAt")->i, before) << id;
    EXPECT_LE(rec->find("updatedAt")->i, after) << id;
  }
  EXPECT_EQ(item(alices, "changes", "notes", "near"), nullptr);
  auto bobs = sync(bob_, sync_body(bob_rev, empty_changes()));
  const json::Value* gone = item(bobs, "changes", "notes", "shared");
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone->find("deleted")->b);
  EXPECT_LE(gone->find("updatedAt")->i, after);
  const int64_t far_at = item(alices, "changes", "notes", "far")->find("updatedAt")->i;
  auto r = c_.authed(alice_, "POST", "/api/sync",
                     sync_body(0, changes("notes", note_json("far", client_stamp(far_at), "Weiter", "nb0"))));
  EXPECT_EQ(r.status, 200) << r.body;
  auto edited = sync(alice_, sync_body(0, empty_changes()));
  EXPECT_EQ(item(edited, "changes", "notes", "far")->find("title")->s, "Weiter");
}

}  // namespace pelvarix::server::testing
