// The paged feed: "limit" in a sync request, pages in rev order.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "core/json/value.h"
#include "core/json/write.h"
#include "server/tests/client.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace {

// The seven change lists in the order request() reads them. A record's key prefix and its place in
// Page::records follow this order, and every 200 reply must hold all seven lists, because find()
// is dereferenced without a check.
const char* const kKinds[7] = {"stacks", "notebooks", "tags", "notes", "attachments", "templates", "savedSearches"};

// One sync reply taken apart. When the status is not 200, only status and error are filled and rev
// stays -1.
struct Page {
  int status = 0;
  int64_t rev = -1;
  bool more = false;
  std::vector<std::string> keys;  // top-level keys in order
  // "kind/id" and the record as received, in reply order.
  std::vector<std::pair<std::string, std::string>> records;
  // The ids under "missingBlobs", in reply order.
  std::vector<std::string> missing;
  std::string error;
};

// Builds the body by joining strings. An empty limit leaves the field out, which is how whole()
// asks for the unpaged feed. Any other limit goes in raw, so "1.5", "null" or "[]" reach the
// server unquoted. For example, body_of(4, cs, "2") gives {"since":4,"changes":cs,"limit":2}.
std::string body_of(int64_t since, const std::string& changes_json, const std::string& limit) {
  std::string b = "{\"since\":" + std::to_string(since) + ",\"changes\":" + changes_json;
  if (!limit.empty()) b += ",\"limit\":" + limit;
  return b + "}";
}

// A reply that is not a JSON object adds a gtest failure and returns with only status set. On 200
// it assumes rev, changes, missingBlobs and an id on every item, since those finds are
// dereferenced directly; "more" is optional and stays false.
Page request(Client& c, const std::string& token, const std::string& body) {
  Page p;
  auto r = c.authed(token, "POST", "/api/sync", body);
  p.status = r.status;
  auto v = json::parse(r.body);
  if (!v.ok() || !v->is_object()) {
    ADD_FAILURE() << "not JSON: " << r.body;
    return p;
  }
  if (r.status != 200) {
    p.error = v->find("error") ? v->find("error")->s : "<none>";
    return p;
  }
  // Keeps the top-level keys in order so tests can check which fields appear and in what order.
  for (const auto& [k, val] : v->members) p.keys.push_back(k);
  p.rev = v->find("rev")->i;
  if (const auto* more = v->find("more")) p.more = more->b;
  const auto& ch = *v->find("changes");
  for (int k = 0; k < 7; ++k) {
    for (const auto& item : ch.find(kKinds[k])->items) {
      std::string s;
      // Records from different replies are compared by this string, so equal records must
      // serialize alike.
      json::write_value(s, item);
      p.records.emplace_back(std::string(kKinds[k]) + "/" + item.find("id")->s, s);
    }
  }
  for (const auto& id : v->find("missingBlobs")->items) p.missing.push_back(id.s);
  return p;
}

Page page(Client& c, const std::string& token, int64_t since, int limit, const std::string& cs = empty_changes()) {
  return request(c, token, body_of(since, cs, std::to_string(limit)));
}

// The updatedAt of a record as received.
int64_t updated_at(const std::string& record) {
  auto v = json::parse(record);
  // Gives -1 when the record does not parse or has no updatedAt.
  return v.ok() && v->find("updatedAt") ? v->find("updatedAt")->i : -1;
}

struct Walk {
  std::vector<Page> pages;
  // rev is the rev of the last good page, or `since` if the first request fails.
  std::vector<std::pair<std::string, std::string>> all;  // every record received, in order
  int64_t rev = 0;
};

// Asks page after page from `since` until "more" is false; `between` runs
// after each page but the last.
Walk walk(Client& c, const std::string& token, int64_t since, int limit,
          const std::function<void(size_t)>& between = {}) {
  Walk w;
  int64_t at = since;
  // The cap of 10000 pages keeps a server that never stops sending "more" from hanging the test.
  for (size_t i = 0; i < 10000; ++i) {
    Page p = page(c, token, at, limit);
    EXPECT_EQ(p.status, 200) << p.error;
    if (p.status != 200) break;
    EXPECT_LE(p.records.size(), static_cast<size_t>(limit)) << "page " << i;
    if (p.more) {
      // If a page with "more" did not raise rev, the next request would ask from the same point
      // forever.
      EXPECT_GT(p.rev, at) << "page " << i << " must make progress";
    }
    // The next request starts from this page's rev; that is the only cursor the client keeps.
    at = p.rev;
    for (const auto& r : p.records) w.all.push_back(r);
    const bool more = p.more;
    w.pages.push_back(std::move(p));
    if (!more) break;
    // Runs only when another page follows, so its writes land between two requests of the same
    // walk.
    if (between) between(i);
  }
  w.rev = at;
  return w;
}

// The whole feed from `since` in one unpaged reply.
Page whole(Client& c, const std::string& token, int64_t since) {
  return request(c, token, body_of(since, empty_changes(), ""));
}

// Compares record contents, ignoring keys and order; a multiset keeps duplicates, so a record
// received twice makes the sets differ.
std::multiset<std::string> as_set(const std::vector<std::pair<std::string, std::string>>& records) {
  std::multiset<std::string> out;
  for (const auto& [key, json] : records) out.insert(json);
  return out;
}

std::string with_list(std::string cs, const char* kind, const std::string& items) {
  const std::string empty = "\"" + std::string(kind) + "\":[]";
  // Needs `"kind":[]` exactly as written; if find() gives npos, replace() throws
  // std::out_of_range. Only an empty list can be filled, so each kind can be filled once.
  cs.replace(cs.find(empty), empty.size(), "\"" + std::string(kind) + "\":[" + items + "]");
  return cs;
}

// Members are initialised in declaration order, so server_ has to come before c_ and the two
// tokens, which use its port.
class FeedPages : public ::testing::Test {
 protected:
  TestServer server_;
  Client c_{server_.port()};
  std::string owner_ = server_.register_user("owner@example.org");
  std::string member_ = server_.register_user("member@example.org");

  std::string create_space(const std::string& token, const std::string& name) {
    auto r = c_.authed(token, "POST", "/api/spaces", "{\"name\":\"" + name + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    auto v = json::parse(r.body);
    // Gives an empty id when creation fails; the expectation above has already recorded the
    // failure.
    return v.ok() && v->find("id") ? v->find("id")->s : std::string();
  }
  void add_member(const std::string& space, const std::string& email) {
    // A fatal assertion in a void helper returns only from the helper, so the test goes on running
    // after it.
    ASSERT_EQ(c_.authed(owner_, "POST", "/api/spaces/" + space + "/members", "{\"email\":\"" + email + "\"}").status,
              201);
  }
  void push(const std::string& token, const std::string& cs) {
    // Always pushes with since 0, and the records in the reply are ignored.
    auto r = c_.authed(token, "POST", "/api/sync", sync_body(0, cs));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string notes(const std::string& prefix, int n, long long updated, const std::string& notebook = "nb1") {
    std::string out;
    // For example, notes("t", 3, 10) gives t0, t1 and t2, all stamped 10 and all in nb1.
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + note_json(prefix + std::to_string(i), updated, "T", notebook);
    return out;
  }

  // A member's feed of several scopes: their own records of every kind, a
  // space of the owner's with a notebook, notes and attachments, a space of
  // their own, and tombstones of a notebook taken out of the owner's space.
  void build_mixed_feed() {
    const std::string team = create_space(owner_, "Team");
    add_member(team, "member@example.org");
    // The member's own records come first, one of each kind.
    push(member_, all_kinds());
    std::string cs = changes("notebooks", notebook_json("nbT", 10, "\"" + team + "\"") + "," +
                                              notebook_json("nbOut", 10, "\"" + team + "\""));
    // Twelve notes go into the shared notebook nbT and three into nbOut, so taking nbOut out later
    // leaves four tombstones.
    cs = with_list(cs, "notes", notes("t", 12, 10, "nbT") + "," + notes("o", 3, 10, "nbOut"));
    cs = with_list(cs, "attachments", attachment_json("ta1", 10, false, "t1") + "," +
                                          attachment_json("ta2", 10, false, "t2"));
    push(owner_, cs);
    // Nine more of the member's own notes, stamped 20.
    push(member_, changes("notes", notes("m", 9, 20)));
    const std::string own = create_space(member_, "Eigen");
    push(member_, with_list(changes("notebooks", notebook_json("nbE", 30, "\"" + own + "\"")), "notes",
                            notes("e", 4, 30, "nbE")));
    // The owner takes a notebook out: the member gets tombstones.
    push(owner_, changes("notebooks", notebook_json("nbOut", 40)));
    // The member edits a note in the owner's space, so the feed also holds a write of theirs in a
    // space they do not own.
    push(member_, changes("notes", note_json("t3", 50, "neu", "nbT")));
  }
};

}  // namespace

TEST_F(FeedPages, PagesCoverTheWholeFeedExactlyOnceForEveryLimit) {
  build_mixed_feed();
  Client other(server_.port());
  const Page full = whole(other, member_, 0);
  ASSERT_EQ(full.status, 200);
  // More than 30 records means small limits need many pages.
  ASSERT_GT(full.records.size(), 30u);
  // Without a limit, the reply carries no "more" key at all.
  EXPECT_EQ(full.keys, (std::vector<std::string>{"rev", "changes", "missingBlobs"})) << "no \"more\" without limit";
  // Limits range from one record per page up to 100000, the largest limit that BadLimits accepts.
  for (int limit : {1, 2, 3, 7, 16, 1000, 100000}) {
    const Walk w = walk(other, member_, 0, limit);
    EXPECT_EQ(as_set(w.all), as_set(full.records)) << "limit " << limit;
    std::set<std::string> keys;
    // set::insert returns false in .second when the key is already present, so a record sent on
    // two pages fails here.
    for (const auto& [key, json] : w.all) EXPECT_TRUE(keys.insert(key).second) << key << " twice, limit " << limit;
    // Rounds up: if the feed held 35 records, a limit of 16 would give (35 + 15) / 16 = 3 pages.
    const size_t expected_pages = (full.records.size() + limit - 1) / limit;
    EXPECT_EQ(w.pages.size(), expected_pages) << "limit " << limit;
    for (size_t i = 0; i < w.pages.size(); ++i) {
      const Page& p = w.pages[i];
      EXPECT_EQ(p.keys, (std::vector<std::string>{"rev", "changes", "missingBlobs", "more"}));
      if (i + 1 < w.pages.size()) {
        EXPECT_TRUE(p.more);
        // Every page but the last is full, so none is cut short early.
        EXPECT_EQ(p.records.size(), static_cast<size_t>(limit)) << "full pages but the last";
        // A page before the last never reaches the final rev.
        EXPECT_LT(p.rev, full.rev);
      }
      // Every page names every missing file.
      EXPECT_EQ(p.missing, full.missing) << "page " << i << ", limit " << limit;
    }
    EXPECT_FALSE(w.pages.back().more);
    EXPECT_EQ(w.rev, full.rev) << "limit " << limit;
  }
  // Nothing past the last page.
  const Page after = page(other, member_, full.rev, 5);
  EXPECT_TRUE(after.records.empty());
  EXPECT_FALSE(after.more);
  EXPECT_EQ(after.rev, full.rev);
}

TEST_F(FeedPages, WritesBetweenPageRequestsAreNeitherSkippedNorReceivedOutOfOrder) {
  const std::string team = create_space(owner_, "Team");
  add_member(team, "member@example.org");
  push(owner_, with_list(changes("notebooks", notebook_json("nbT", 10, "\"" + team + "\"")), "notes",
                         notes("t", 20, 10, "nbT")));
  push(member_, changes("notes", notes("m", 20, 10)));
  Client reader(server_.port());
  Client writer(server_.port());
  // Starting above 10, every write made between pages is newer than anything pushed before.
  long long stamp = 100;
  // Limit 6 over 40 records gives at least 7 pages, and the writes made between them add more.
  const Walk w = walk(reader, member_, 0, 6, [&](size_t i) {
    ++stamp;
    const std::string n = std::to_string(i);
    // Changes to records already received and to records still ahead, new
    // records and a tombstone, in both scopes.
    std::string mine = note_json("m" + n, stamp, "neu") + "," + note_json("m19", stamp, "spät") + "," +
                       note_json("new" + n, stamp);
    std::string theirs = note_json("t" + n, stamp, "neu", "nbT") + "," + note_json("tn" + n, stamp, "T", "nbT");
    if (i == 2) {
      std::string gone = note_json("m5", stamp);
      // 15 is the length of "deleted":false; the swap turns the same note into a tombstone of m5.
      gone.replace(gone.find("\"deleted\":false"), 15, "\"deleted\":true");
      mine += "," + gone;
    }
    ASSERT_EQ(writer.authed(member_, "POST", "/api/sync", sync_body(0, changes("notes", mine))).status, 200);
    ASSERT_EQ(writer.authed(owner_, "POST", "/api/sync", sync_body(0, changes("notes", theirs))).status, 200);
  });
  // More than five pages means the writes really fell between requests.
  ASSERT_GT(w.pages.size(), 5u);
  // What the pages leave on a device equals the whole feed now.
  std::map<std::string, std::string> device;
  std::map<std::string, int64_t> newest;
  for (const auto& [key, json] : w.all) {
    const int64_t t = updated_at(json);
    if (newest.count(key)) {
      // A record may arrive twice only when the later copy is newer, which is the rule for order.
      EXPECT_GT(t, newest[key]) << key << " came again without being newer";
    }
    newest[key] = t;
    // Later copies overwrite earlier ones, the way a device applies pages in order.
    device[key] = json;
  }
  const Page full = whole(reader, member_, 0);
  std::map<std::string, std::string> server;
  for (const auto& [key, json] : full.records) server[key] = json;
  // After every write in between, the pages still leave exactly the current whole feed.
  EXPECT_EQ(device, server);
  EXPECT_EQ(w.rev, full.rev);
}

TEST_F(FeedPages, RecordsRestampedForANewMemberArePagedLikeOthers) {
  const std::string team = create_space(owner_, "Team");
  std::string atts;
  // Attachments a0 to a2 hang on notes t0 to t2.
  for (int i = 0; i < 3; ++i) atts += (i ? "," : "") + attachment_json("a" + std::to_string(i), 10, false, "t" + std::to_string(i));
  push(owner_, with_list(with_list(changes("notebooks", notebook_json("nbT", 10, "\"" + team + "\"")), "notes",
                                   notes("t", 10, 10, "nbT")),
                         "attachments", atts));
  // Only a1 gets a file, so a0 and a2 stay missing.
  ASSERT_EQ(c_.authed(owner_, "PUT", "/api/blobs/a1", "png").status, 204);
  push(member_, changes("notes", notes("m", 5, 10)));
  Client device(server_.port());
  const Walk before = walk(device, member_, 0, 4);
  // Before joining, the member sees only their five notes.
  ASSERT_EQ(before.all.size(), 5u);
  add_member(team, "member@example.org");
  // After joining, the 14 records of the team arrive from before.rev, although their updatedAt of
  // 10 is older.
  const Walk joined = walk(device, member_, before.rev, 4);
  std::multiset<std::string> keys;
  for (const auto& [key, json] : joined.all) keys.insert(key);
  std::multiset<std::string> want = {"notebooks/nbT", "attachments/a0", "attachments/a1", "attachments/a2"};
  for (int i = 0; i < 10; ++i) want.insert("notes/t" + std::to_string(i));
  EXPECT_EQ(keys, want);
  // 14 records at limit 4 give (14 + 3) / 4 = 4 pages.
  EXPECT_EQ(joined.pages.size(), 4u);
  // Each page of the joined walk names both missing files.
  for (const auto& p : joined.pages) EXPECT_EQ(p.missing, (std::vector<std::string>{"a0", "a2"}));
}

TEST_F(FeedPages, BadLimitsAreRefusedAndTheirPushIsNotStored) {
  struct Case {
    std::string limit;
    int status;
  };
  // Zero, negative, over 100000, non-integer, string, null, boolean and array limits are refused;
  // 1 and 100000 are accepted.
  const Case cases[] = {
      {"0", 400},     {"-1", 400},       {"100001", 400}, {"9223372036854775807", 400}, {"1.5", 400},
      {"1e3", 400},   {"\"10\"", 400},   {"null", 400},   {"true", 400},                {"[]", 400},
      {"1", 200},     {"100000", 200},
  };
  int stored = 0;
  for (const auto& tc : cases) {
    // The case index makes a distinct note id for each request, so every accepted push stores a
    // new note.
    const std::string id = "x" + std::to_string(&tc - cases);
    Page p = request(c_, owner_, body_of(0, changes("notes", note_json(id, 5)), tc.limit));
    EXPECT_EQ(p.status, tc.status) << tc.limit;
    if (tc.status == 400) {
      // rfind(prefix, 0) == 0 is a starts-with check.
      EXPECT_EQ(p.error.rfind("Ungültige Synchronisationsanfrage: ", 0), 0u) << tc.limit << ": " << p.error;
      EXPECT_NE(p.error.find("limit"), std::string::npos) << tc.limit << ": " << p.error;
    } else {
      // Counts the requests whose push should have been stored.
      ++stored;
    }
  }
  // A limit given twice is refused like any repeated field.
  Page twice = request(c_, owner_, "{\"since\":0,\"limit\":5,\"changes\":" + empty_changes() + ",\"limit\":5}");
  EXPECT_EQ(twice.status, 400);
  const Page full = whole(c_, member_, 0);
  // The member shares no space with the owner, so their feed stays empty whatever was stored.
  EXPECT_TRUE(full.records.empty());
  const Page mine = whole(c_, owner_, 0);
  // The owner holds exactly the accepted notes, which shows that refused requests stored nothing.
  EXPECT_EQ(mine.records.size(), static_cast<size_t>(stored));
}

TEST_F(FeedPages, APushInTheFirstPageIsNotCountedAndRefusalsComeBack) {
  push(owner_, changes("notes", notes("a", 5, 10)));
  Client b(server_.port());
  const Page seen = whole(b, owner_, 0);
  // Up to date: pushing three new notes and a stale copy of a0.
  const std::string cs = changes("notes", notes("b", 3, 20) + "," + note_json("a0", 1, "alt"));
  Page p = page(b, owner_, seen.rev, 2, cs);
  ASSERT_EQ(p.status, 200) << p.error;
  // The pushed notes b0 to b2 are not sent back; only the server's newer a0 answers the stale
  // copy.
  ASSERT_EQ(p.records.size(), 1u) << "only the server's a0";
  EXPECT_EQ(p.records[0].second, note_json("a0", 10));
  EXPECT_FALSE(p.more);
  // rev rises by three, one for each note that was taken.
  EXPECT_EQ(p.rev, seen.rev + 3);

  // Behind by five: the first page carries two of them, the echoes of the
  // push are left out of it and the rest follows page by page.
  push(owner_, changes("notes", notes("c", 5, 30)));
  // The client is five behind (c0 to c4) and pushes d0 to d2 at the same time.
  p = page(b, owner_, p.rev, 2, changes("notes", notes("d", 3, 40)));
  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_TRUE(p.more);
  std::set<std::string> got;
  for (const auto& r : p.records) got.insert(r.first);
  // Walks the rest of the feed from the first page's rev, with the same limit of 2.
  for (const Walk w = walk(b, owner_, p.rev, 2); const auto& r : w.all) got.insert(r.first);
  // Every c note is received, either on the first page or in the walk after it.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(got.count("notes/c" + std::to_string(i))) << i;
}

}  // namespace pelvarix::server::testing
