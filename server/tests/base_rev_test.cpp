// Pushes that name the revision they were based on: a record written since
// then is answered as stale and nothing of the push is stored; merging
// clients learn the revision of every record they send or receive.
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <thread>

#include "core/json/value.h"
#include "core/json/write.h"
#include "server/tests/client.h"
#include "server/tests/records.h"
#include "server/tests/server_process.h"

namespace pelvarix::server::testing {

namespace {

constexpr const char* kEmpty =
    R"({"stacks":[],"notebooks":[],"tags":[],"notes":[],"attachments":[],"templates":[],"savedSearches":[]})";
constexpr const char* kBadBase = "Ungültiger Datensatz in \"notes\": „baseRev“ muss eine ganze Zahl ab 0 sein";

// The record with "baseRev" after its last key.
std::string with_base(const std::string& rec, const std::string& base) {
  return rec.substr(0, rec.size() - 1) + ",\"baseRev\":" + base + "}";
}
std::string with_base(const std::string& rec, int64_t base) { return with_base(rec, std::to_string(base)); }

std::string merge_body(int64_t since, const std::string& changes_json, const std::string& extra = {}) {
  return "{\"since\":" + std::to_string(since) + ",\"changes\":" + changes_json + ",\"merge\":true" + extra + "}";
}

// A change set of notes.
std::string notes(const std::vector<std::string>& items) {
  std::string joined;
  for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
  return changes("notes", joined);
}

std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.members) out.push_back(k);
  return out;
}

// The items of one kind in a member of the reply ("changes" or "stale").
std::vector<json::Value> items(const json::Value& reply, const char* member, const char* kind) {
  const json::Value* m = reply.find(member);
  if (m == nullptr || m->find(kind) == nullptr) return {};
  return m->find(kind)->items;
}

std::vector<std::string> ids(const json::Value& reply, const char* member, const char* kind) {
  std::vector<std::string> out;
  for (const auto& item : items(reply, member, kind)) out.push_back(item.find("id")->s);
  return out;
}

// The revision "accepted" names for a record; -1 when it is not there.
int64_t accepted(const json::Value& reply, const char* kind, const std::string& id) {
  const json::Value* a = reply.find("accepted");
  if (a == nullptr || a->find(kind) == nullptr || a->find(kind)->find(id) == nullptr) return -1;
  return a->find(kind)->find(id)->i;
}

// The record as sent by the server, without its trailing "rev" (which must
// be the last key), and that rev.
std::pair<std::string, int64_t> split_rev(const json::Value& item) {
  json::Value copy = item;
  int64_t rev = -1;
  if (!copy.members.empty() && copy.members.back().first == "rev") {
    rev = copy.members.back().second.i;
    copy.members.pop_back();
  }
  std::string out;
  json::write_value(out, copy);
  return {out, rev};
}

class BaseRev : public ::testing::Test {
 protected:
  TestServer server_;
  Client c_{server_.port()};
  std::string anna_ = server_.register_user("anna@x.de");

  Response post(const std::string& body, const std::string& token = {}) {
    return c_.authed(token.empty() ? anna_ : token, "POST", "/api/sync", body);
  }
  json::Value sync(const std::string& body, const std::string& token = {}) {
    auto r = post(body, token);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value();
  }
  // The stored row of a record: its JSON and rev.
  std::vector<std::string> stored(const std::string& id) {
    return server_.query_row("SELECT json, rev FROM records WHERE id = '" + id + "'");
  }
};

}  // namespace

TEST_F(BaseRev, AnOlderBaseStoresNothingAndAnswersTheStoredRecordAsStale) {
  auto first = sync(merge_body(0, notes({note_json("n1", 10, "Eins")})));
  EXPECT_EQ(keys(first), (std::vector<std::string>{"rev", "changes", "missingBlobs", "accepted"}));
  const int64_t r1 = accepted(first, "notes", "n1");
  EXPECT_EQ(r1, first.find("rev")->i);
  EXPECT_TRUE(ids(first, "changes", "notes").empty()) << "an accepted push is not echoed";

  // Another device had it at r1 and changes it.
  auto second = sync(merge_body(r1, notes({with_base(note_json("n1", 20, "Zwei"), r1)})));
  const int64_t r2 = accepted(second, "notes", "n1");
  EXPECT_GT(r2, r1);
  const auto row = stored("n1");
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0], note_json("n1", 20, "Zwei")) << "the base is never stored";
  EXPECT_EQ(row[1], std::to_string(r2));

  // The first device, still at r1, pushes a later edit on the old base.
  auto third = sync(merge_body(r1, notes({with_base(note_json("n1", 30, "Drei"), r1)})));
  EXPECT_EQ(keys(third), (std::vector<std::string>{"rev", "changes", "missingBlobs", "stale", "accepted"}));
  EXPECT_EQ(keys(*third.find("stale")), keys(*third.find("changes"))) << "all seven lists";
  const auto stale = items(third, "stale", "notes");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(split_rev(stale[0]), std::make_pair(note_json("n1", 20, "Zwei"), r2));
  EXPECT_TRUE(ids(third, "changes", "notes").empty()) << "the stale record is not also in changes";
  EXPECT_TRUE(third.find("accepted")->members.empty());
  EXPECT_EQ(stored("n1"), row);
  EXPECT_EQ(third.find("rev")->i, r2);
}

TEST_F(BaseRev, TheBaseDecidesFirstThenTheLaterUpdateTime) {
  // Marks a base of 0 rather than an offset.
  constexpr int64_t kFromZero = 1000000;
  struct Case {
    const char* label;
    std::optional<int64_t> base_offset;  // from the stored rev; none: no baseRev
    int64_t updated_at;                  // the stored record has 20
    const char* outcome;                 // "stored", "stale", "restamped" (stored newer than the
                                         // stored one, which the reply carries) or "same" (sent
                                         // again as stored: accepted at its rev)
    const char* title = "Meins";
  };
  const Case cases[] = {
      {"an older base", -1, 30, "stale"},
      {"an older base, older edit", -1, 10, "stale"},
      {"the same base", 0, 30, "stored"},
      {"a newer base", 5, 30, "stored"},
      // A change on the current revision is stored whatever its time.
      {"the same base, older edit", 0, 10, "restamped"},
      {"the same base, same time", 0, 20, "restamped"},
      // A merging client that names no base, or base 0, never had the
      // stored record: it merges whatever the times say.
      {"no base, later edit", std::nullopt, 30, "stale"},
      {"no base, older edit", std::nullopt, 10, "stale"},
      {"base 0, later edit", -kFromZero, 30, "stale"},
      {"base 0, older edit", -kFromZero, 10, "stale"},
      {"the stored record again", 0, 20, "same", "Server"},
      {"the stored record again, no base", std::nullopt, 20, "stale", "Server"},
      {"the stored record again, base 0", -kFromZero, 20, "stale", "Server"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    const std::string id = "c" + std::to_string(++n);
    auto put = sync(merge_body(0, notes({note_json(id, 20, "Server")})));
    const int64_t rev = accepted(put, "notes", id);
    const std::string mine = note_json(id, tc.updated_at, tc.title);
    const int64_t base = tc.base_offset == -kFromZero ? 0 : rev + tc.base_offset.value_or(0);
    const std::string pushed = tc.base_offset ? with_base(mine, base) : mine;
    auto r = sync(merge_body(rev, notes({pushed})));
    const std::string outcome = tc.outcome;
    if (outcome == "stored") {
      EXPECT_GT(accepted(r, "notes", id), rev) << tc.label;
      EXPECT_EQ(stored(id).at(0), mine) << tc.label;
      EXPECT_TRUE(ids(r, "changes", "notes").empty()) << tc.label;
    } else if (outcome == "restamped") {
      EXPECT_EQ(accepted(r, "notes", id), -1) << tc.label;
      const auto now = stored(id);
      ASSERT_EQ(now.size(), 2u) << tc.label;
      EXPECT_EQ(now[0], note_json(id, 21, tc.title)) << tc.label;
      EXPECT_GT(std::stoll(now[1]), rev) << tc.label;
      const auto got = items(r, "changes", "notes");
      ASSERT_EQ(got.size(), 1u) << tc.label;
      EXPECT_EQ(split_rev(got[0]), std::make_pair(now[0], static_cast<int64_t>(std::stoll(now[1])))) << tc.label;
    } else if (outcome == "same") {
      EXPECT_EQ(accepted(r, "notes", id), rev) << tc.label;
      EXPECT_EQ(stored(id), (std::vector<std::string>{mine, std::to_string(rev)})) << tc.label;
      EXPECT_TRUE(ids(r, "changes", "notes").empty()) << tc.label;
    } else {
      EXPECT_EQ(accepted(r, "notes", id), -1) << tc.label;
      EXPECT_EQ(stored(id), (std::vector<std::string>{note_json(id, 20, "Server"), std::to_string(rev)})) << tc.label;
      // A refused push gets the server's version in "changes", a stale one
      // in "stale"; never both.
      const char* member = outcome == "stale" ? "stale" : "changes";
      const char* other = outcome == "stale" ? "changes" : "stale";
      const auto got = items(r, member, "notes");
      ASSERT_EQ(got.size(), 1u) << tc.label;
      EXPECT_EQ(split_rev(got[0]), std::make_pair(note_json(id, 20, "Server"), rev)) << tc.label;
      EXPECT_TRUE(ids(r, other, "notes").empty()) << tc.label;
    }
    EXPECT_EQ(r.find("stale") != nullptr, outcome == "stale") << tc.label;
  }
}

TEST_F(BaseRev, EveryKindIsAcceptedWithItsRevisionAndReceivedWithIt) {
  auto pushed = sync(merge_body(0, all_kinds()));
  const json::Value* acc = pushed.find("accepted");
  ASSERT_NE(acc, nullptr);
  const char* kinds[] = {"stacks", "notebooks", "tags", "notes", "attachments", "templates", "savedSearches"};
  const char* first_ids[] = {"s1", "nb1", "t1", "n1", "a1", "tp1", "ss1"};
  EXPECT_EQ(keys(*acc), std::vector<std::string>(std::begin(kinds), std::end(kinds)));

  // Another device of the account receives every record with that revision
  // as its last key; without "merge" exactly as pushed.
  auto merged = sync(merge_body(0, empty_changes()));
  EXPECT_EQ(keys(merged), (std::vector<std::string>{"rev", "changes", "missingBlobs", "accepted"}));
  EXPECT_TRUE(merged.find("accepted")->members.empty());
  auto plain = sync(sync_body(0, empty_changes()));
  EXPECT_EQ(keys(plain), (std::vector<std::string>{"rev", "changes", "missingBlobs"}));
  for (int k = 0; k < 7; ++k) {
    const int64_t rev = accepted(pushed, kinds[k], first_ids[k]);
    EXPECT_GT(rev, 0) << kinds[k];
    const auto got = items(merged, "changes", kinds[k]);
    ASSERT_EQ(got.size(), 1u) << kinds[k];
    EXPECT_EQ(split_rev(got[0]), std::make_pair(std::string(kCanonical[k]), rev)) << kinds[k];
    const auto old = items(plain, "changes", kinds[k]);
    ASSERT_EQ(old.size(), 1u) << kinds[k];
    std::string text;
    json::write_value(text, old[0]);
    EXPECT_EQ(text, kCanonical[k]) << kinds[k];
  }
}

TEST_F(BaseRev, WithoutMergeTheReplyIsTheOldOne) {
  const std::string empty = kEmpty;
  auto plain = [](int64_t rev, const std::string& changes_json, const std::string& tail = {}) {
    return "{\"rev\":" + std::to_string(rev) + ",\"changes\":" + changes_json + ",\"missingBlobs\":[]" + tail + "}";
  };
  // A base (equal, or on a new record) changes nothing in the reply.
  EXPECT_EQ(post(sync_body(0, notes({with_base(note_json("n1", 10), 0)}))).body, plain(1, empty));
  EXPECT_EQ(post(sync_body(1, notes({with_base(note_json("n1", 20, "Zwei"), 1)}))).body, plain(2, empty));
  EXPECT_EQ(post(sync_body(0, empty_changes())).body, plain(2, notes({note_json("n1", 20, "Zwei")})));
  EXPECT_EQ(post("{\"since\":0,\"changes\":" + empty + ",\"limit\":5}").body,
            plain(2, notes({note_json("n1", 20, "Zwei")}), ",\"more\":false"));
  EXPECT_EQ(post("{\"since\":0,\"changes\":" + empty + ",\"merge\":false}").body,
            plain(2, notes({note_json("n1", 20, "Zwei")})));
  // Without a base the later push is stored and an older one gets the
  // server's version back, whatever is stored.
  EXPECT_EQ(post(sync_body(2, notes({note_json("n1", 25, "Spaeter")}))).body, plain(3, empty));
  EXPECT_EQ(post(sync_body(3, notes({note_json("n1", 15, "Frueher")}))).body,
            plain(3, notes({note_json("n1", 25, "Spaeter")})));
  EXPECT_EQ(post(sync_body(3, notes({note_json("n1", 20, "Zwei")}))).body,
            plain(3, notes({note_json("n1", 25, "Spaeter")})));
  EXPECT_EQ(post(sync_body(3, notes({note_json("n1", 26, "Zwei")}))).body, plain(4, empty));
  // A stale push of such a client: "stale" without revisions, no "accepted".
  EXPECT_EQ(post(sync_body(4, notes({with_base(note_json("n1", 30, "Drei"), 1)}))).body,
            plain(4, empty, ",\"stale\":" + notes({note_json("n1", 26, "Zwei")})));
  EXPECT_EQ(stored("n1").at(0), note_json("n1", 26, "Zwei"));
}

TEST_F(BaseRev, ServerMadeChangesTakeANewRevision) {
  const std::string ben = server_.register_user("ben@x.de");
  auto made = c_.authed(anna_, "POST", "/api/spaces", R"({"name":"Team"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string space = json::parse(made.body)->find("id")->s;
  ASSERT_EQ(c_.authed(anna_, "POST", "/api/spaces/" + space + "/members", R"({"email":"ben@x.de"})").status, 201);

  // A move into the space: the notebook's note is moved with a fresh revision.
  std::string cs = changes("notebooks", notebook_json("nb1", 10));
  cs.replace(cs.find("\"notes\":[]"), 10, "\"notes\":[" + note_json("n1", 10) + "]");
  auto put = sync(merge_body(0, cs));
  const int64_t note_rev = accepted(put, "notes", "n1");
  const int64_t nb_rev = accepted(put, "notebooks", "nb1");
  auto moved = sync(merge_body(put.find("rev")->i,
                               changes("notebooks", with_base(notebook_json("nb1", 20, "\"" + space + "\""), nb_rev))));
  const int64_t moved_rev = accepted(moved, "notebooks", "nb1");
  EXPECT_GT(moved_rev, nb_rev);
  auto late_edit = sync(merge_body(put.find("rev")->i, notes({with_base(note_json("n1", 30, "Spät"), note_rev)})));
  const auto stale_note = items(late_edit, "stale", "notes");
  ASSERT_EQ(stale_note.size(), 1u);
  EXPECT_EQ(split_rev(stale_note[0]).first, note_json("n1", 10));
  EXPECT_GT(split_rev(stale_note[0]).second, note_rev);

  // A bounce-back: Ben may not take Anna's notebook out of the space; the
  // notebook he gets back is a new write, so Anna's older base is stale.
  auto ben_view = sync(merge_body(0, empty_changes()), ben);
  const auto nbs = items(ben_view, "changes", "notebooks");
  ASSERT_EQ(nbs.size(), 1u);
  EXPECT_EQ(split_rev(nbs[0]).second, moved_rev);
  auto out = sync(merge_body(ben_view.find("rev")->i, changes("notebooks", with_base(notebook_json("nb1", 40), moved_rev))),
                  ben);
  EXPECT_EQ(accepted(out, "notebooks", "nb1"), -1);
  const auto back = items(out, "changes", "notebooks");
  ASSERT_EQ(back.size(), 1u);
  const auto [bounced, bounce_rev] = split_rev(back[0]);
  EXPECT_EQ(bounced, notebook_json("nb1", 41, "\"" + space + "\""));
  EXPECT_GT(bounce_rev, moved_rev);
  auto rename = sync(merge_body(moved_rev, changes("notebooks", with_base(notebook_json("nb1", 25, "\"" + space + "\""),
                                                                          moved_rev))));
  const auto stale_nb = items(rename, "stale", "notebooks");
  ASSERT_EQ(stale_nb.size(), 1u);
  EXPECT_EQ(split_rev(stale_nb[0]), std::make_pair(bounced, bounce_rev));
  EXPECT_TRUE(ids(rename, "changes", "notebooks").empty());
}

TEST_F(BaseRev, APagedReplyCarriesEveryStaleRecord) {
  std::vector<std::string> five;
  for (int i = 1; i <= 5; ++i) five.push_back(note_json("n" + std::to_string(i), 10));
  auto put = sync(merge_body(0, notes(five)));
  const int64_t seen = put.find("rev")->i;
  // Another device edits three of them and adds two more.
  std::vector<std::string> edits;
  for (int i = 1; i <= 3; ++i) {
    const std::string id = "n" + std::to_string(i);
    edits.push_back(with_base(note_json(id, 20, "Anders"), accepted(put, "notes", id)));
  }
  edits.push_back(note_json("n6", 20));
  edits.push_back(note_json("n7", 20));
  sync(merge_body(seen, notes(edits)));

  // The first device pushes its own edits of the three on the old bases,
  // one record a page.
  std::vector<std::string> mine;
  for (int i = 1; i <= 3; ++i) {
    const std::string id = "n" + std::to_string(i);
    mine.push_back(with_base(note_json(id, 30, "Meins"), accepted(put, "notes", id)));
  }
  auto page = sync(merge_body(seen, notes(mine), ",\"limit\":1"));
  EXPECT_EQ(keys(page), (std::vector<std::string>{"rev", "changes", "missingBlobs", "more", "stale", "accepted"}));
  EXPECT_EQ(ids(page, "stale", "notes"), (std::vector<std::string>{"n1", "n2", "n3"}));
  for (const auto& item : items(page, "stale", "notes")) EXPECT_EQ(item.find("title")->s, "Anders");
  EXPECT_EQ(ids(page, "changes", "notes"), std::vector<std::string>{"n6"}) << "stale records are not counted";
  EXPECT_TRUE(page.find("more")->b);
  auto next = sync(merge_body(page.find("rev")->i, empty_changes(), ",\"limit\":1"));
  EXPECT_EQ(keys(next), (std::vector<std::string>{"rev", "changes", "missingBlobs", "more", "accepted"}));
  EXPECT_EQ(ids(next, "changes", "notes"), std::vector<std::string>{"n7"});
  EXPECT_FALSE(next.find("more")->b);
}

TEST_F(BaseRev, BadBaseRevisionsAreRefusedAndNothingIsStored) {
  const char* bad[] = {"\"5\"", "-1", "1.5", "1e3", "99999999999999999999", "-99999999999999999999",
                       "null", "true", "[1]", "{}"};
  for (const char* value : bad) {
    for (const char* form : {"plain", "merge"}) {
      const std::string cs = notes({note_json("n0", 10), with_base(note_json("n1", 10), value)});
      auto r = post(std::string(form) == "merge" ? merge_body(0, cs) : sync_body(0, cs));
      EXPECT_EQ(r.status, 400) << value;
      auto v = json::parse(r.body);
      ASSERT_TRUE(v.ok() && v->find("error")) << r.body;
      EXPECT_EQ(v->find("error")->s, kBadBase) << value;
    }
  }
  auto twice = post(merge_body(0, notes({with_base(with_base(note_json("n1", 10), 1), 1)})));
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(json::parse(twice.body)->find("error")->s,
            "Ungültiger Datensatz in \"notes\": duplicate field `baseRev`");
  auto merge_text = post("{\"since\":0,\"changes\":" + notes({note_json("n0", 10)}) + ",\"merge\":\"ja\"}");
  EXPECT_EQ(merge_text.status, 400);
  EXPECT_EQ(json::parse(merge_text.body)->find("error")->s,
            "Ungültige Synchronisationsanfrage: `merge`: invalid type: string \"ja\", expected a boolean");
  EXPECT_EQ(server_.query_row("SELECT count(*) FROM records").at(0), "0");
  // The largest revision there can be is a base like any other.
  auto top = sync(merge_body(0, notes({with_base(note_json("n1", 10), "9223372036854775807")})));
  EXPECT_GT(accepted(top, "notes", "n1"), 0);
}

TEST_F(BaseRev, TwoProcessesPushingOnTheSameBaseStoreExactlyOne) {
  constexpr int kNotes = 40;
  std::vector<std::string> first;
  for (int i = 0; i < kNotes; ++i) first.push_back(note_json("n" + std::to_string(i), 10));
  auto put = sync(merge_body(0, notes(first)));
  const int64_t seen = put.find("rev")->i;

  // Two more server processes on the same database; each gets one device's
  // edits of every note on the same bases, sent at the same moment. Without
  // the check, the later update time would win every note.
  const std::string db = server_.on_postgres() ? server_.pg_db_url() : (server_.dir() / "server.db").string();
  ServerProcess one({"--quiet", "--threads", "2", "--db", db}, 0, false);
  ServerProcess two({"--quiet", "--threads", "2", "--db", db}, 0, false);
  ASSERT_GT(one.port, 0);
  ASSERT_GT(two.port, 0);
  auto body = [&](const std::string& title, int64_t updated_at) {
    std::vector<std::string> edits;
    for (int i = 0; i < kNotes; ++i) {
      const std::string id = "n" + std::to_string(i);
      edits.push_back(with_base(note_json(id, updated_at, title), accepted(put, "notes", id)));
    }
    return merge_body(seen, notes(edits));
  };
  const std::string bodies[2] = {body("Eins", 20), body("Zwei", 30)};
  const uint16_t ports[2] = {one.port, two.port};
  Response replies[2];
  std::latch start(2);
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&, k] {
      Client c(ports[k]);
      c.request("GET", "/api/health");
      start.arrive_and_wait();
      replies[k] = c.authed(anna_, "POST", "/api/sync", bodies[k]);
    });
  }
  for (auto& t : threads) t.join();
  json::Value got[2];
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(replies[k].status, 200) << replies[k].body;
    got[k] = *json::parse(replies[k].body);
  }
  for (int i = 0; i < kNotes; ++i) {
    const std::string id = "n" + std::to_string(i);
    const int64_t revs[2] = {accepted(got[0], "notes", id), accepted(got[1], "notes", id)};
    ASSERT_NE(revs[0] > 0, revs[1] > 0) << id << " stored exactly once";
    const int winner = revs[0] > 0 ? 0 : 1;
    const auto row = stored(id);
    EXPECT_EQ(row.at(0), note_json(id, winner == 0 ? 20 : 30, winner == 0 ? "Eins" : "Zwei")) << id;
    EXPECT_EQ(row.at(1), std::to_string(revs[winner])) << id;
    // The other push is answered with exactly that record.
    bool found = false;
    for (const auto& item : items(got[1 - winner], "stale", "notes")) {
      if (item.find("id")->s != id) continue;
      found = true;
      EXPECT_EQ(split_rev(item), std::make_pair(row.at(0), revs[winner])) << id;
    }
    EXPECT_TRUE(found) << id << " is stale for the other push";
  }
}

}  // namespace pelvarix::server::testing
