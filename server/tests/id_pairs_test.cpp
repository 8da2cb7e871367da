// One record per id in what one user sees: pushes, moves, joining a space
// and the repair of a store that already holds such pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/json/value.h"
#include "server/src/schema.h"
#include "server/src/scopes.h"
#include "server/tests/client.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace {

json::Value parsed(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : json::Value();
}

// A member of a reply's object; a missing one fails the test and reads as
// null, so a broken reply fails the checks that follow, not the program.
const json::Value& member(const json::Value& v, const char* key) {
  static const json::Value none;
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  if (m == nullptr) ADD_FAILURE() << "no \"" << key << "\"";
  return m != nullptr ? *m : none;
}

// The records of one kind in a reply.
const std::vector<json::Value>& records(const json::Value& reply, const char* kind) {
  return member(member(reply, "changes"), kind).items;
}

std::string notebook_in(const std::string& id, const std::string& space, long long updated = 1) {
  return notebook_json(id, updated, space.empty() ? "null" : "\"" + space + "\"");
}

std::string note_in(const std::string& id, const std::string& notebook, const std::string& title, long long updated) {
  return note_json(id, updated, title, notebook);
}

// The records of one kind with this id in a reply.
std::vector<const json::Value*> with_id(const json::Value& reply, const char* kind, const std::string& id) {
  std::vector<const json::Value*> out;
  for (const auto& item : records(reply, kind)) {
    if (item.find("id")->s == id) out.push_back(&item);
  }
  return out;
}

// Live records of one kind in a reply whose title is `title`.
std::vector<std::string> ids_titled(const json::Value& reply, const std::string& title) {
  std::vector<std::string> out;
  for (const auto& item : records(reply, "notes")) {
    if (!item.find("deleted")->b && item.find("title")->s == title) out.push_back(item.find("id")->s);
  }
  return out;
}

// A note whose content is `html`.
std::string note_with(const std::string& id, const std::string& notebook, const std::string& title, long long updated,
                      const std::string& html) {
  std::string n = note_json(id, updated, title, notebook);
  std::string escaped;
  for (char c : html) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  const std::string plain = "\"content\":\"<p>x</p>\"";
  n.replace(n.find(plain), plain.size(), "\"content\":\"" + escaped + "\"");
  return n;
}

std::string image_of(const std::string& att) {
  return "<p><img src=\"att:" + att + "\" data-attachment-id=\"" + att + "\" alt=\"\"></p>";
}

std::string link_to(const std::string& note) { return "<p><a href=\"note:" + note + "\">Zur Notiz</a></p>"; }

// The live record of one kind with this id in a reply, or null.
const json::Value* live(const json::Value& reply, const char* kind, const std::string& id) {
  for (const auto* item : with_id(reply, kind, id)) {
    if (!item->find("deleted")->b) return item;
  }
  return nullptr;
}

// Live records of one kind in a reply whose `field` is `value`.
std::vector<const json::Value*> live_where(const json::Value& reply, const char* kind, const char* field,
                                           const std::string& value) {
  std::vector<const json::Value*> out;
  for (const auto& item : records(reply, kind)) {
    if (!item.find("deleted")->b && item.find(field)->s == value) out.push_back(&item);
  }
  return out;
}

// The records of the space's team, by kind and id.
const std::pair<const char*, const char*> kTeam[] = {
    {"notebooks", "team"}, {"notes", "x"}, {"notes", "y"}, {"attachments", "p"}};

class OneIdPerUser : public ::testing::Test {
 protected:
  TestServer server_;
  Client c_{server_.port()};
  std::string alice_ = server_.register_user("alice@example.org");
  std::string bob_ = server_.register_user("bob@example.org");

  json::Value sync(const std::string& token, const std::string& cs) {
    auto r = c_.authed(token, "POST", "/api/sync", sync_body(0, cs));
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r);
  }
  json::Value pull(const std::string& token) { return sync(token, empty_changes()); }
  std::string space_with_bob() {
    auto made = c_.authed(alice_, "POST", "/api/spaces", R"({"name":"Team"})");
    EXPECT_EQ(made.status, 201) << made.body;
    const std::string id = member(parsed(made), "id").s;
    EXPECT_EQ(c_.authed(alice_, "POST", "/api/spaces/" + id + "/members", R"({"email":"bob@example.org"})").status,
              201);
    return id;
  }
  // Alice's private note with an attachment and its file.
  void private_note_with_file(const std::string& note, const std::string& att) {
    std::string cs = with(changes("notebooks", notebook_in("priv-" + note, "")), "notes",
                          note_in(note, "priv-" + note, "Geheim", 5));
    sync(alice_, with(cs, "attachments", attachment_json(att, 5, false, note)));
    ASSERT_EQ(c_.authed(alice_, "PUT", "/api/blobs/" + att, "privat").status, 204);
  }
  // What Bob gets for the attachment id.
  Response bobs_file(const std::string& att) { return c_.authed(bob_, "GET", "/api/blobs/" + att); }

  std::string user_id(const std::string& email) {
    const auto row = server_.query_row("SELECT id FROM users WHERE email = '" + email + "'");
    return row.empty() ? std::string() : row[0];
  }
  // Alice's space, without members.
  std::string make_space() {
    auto made = c_.authed(alice_, "POST", "/api/spaces", R"({"name":"Team"})");
    EXPECT_EQ(made.status, 201) << made.body;
    return member(parsed(made), "id").s;
  }
  void add_member(const std::string& space, const std::string& email) {
    auto r = c_.authed(alice_, "POST", "/api/spaces/" + space + "/members", "{\"email\":\"" + email + "\"}");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  std::string share(const std::string& token, const std::string& note) {
    auto r = c_.authed(token, "POST", "/api/shares", "{\"noteId\":\"" + note + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return member(parsed(r), "token").s;
  }
  // The space's team as a desk pushes it: note x shows the file of
  // attachment p, note y links to x.
  void push_team(const std::string& token, const std::string& space) {
    const std::string cs = with(changes("notebooks", notebook_in("team", space)), "notes",
                                note_with("x", "team", "Im Space", 5, image_of("p")) + "," +
                                    note_with("y", "team", "Verweis", 5, link_to("x")));
    sync(token, with(cs, "attachments", attachment_json("p", 5, false, "x")));
    ASSERT_EQ(c_.authed(token, "PUT", "/api/blobs/p", "alices").status, 204);
  }
  // The team as Alice pushed it: each id once and live, the image's file,
  // the link's note and the public page of x.
  void expect_space_intact(const std::string& share_token) {
    auto alices = pull(alice_);
    for (const auto& [kind, id] : kTeam) {
      ASSERT_EQ(with_id(alices, kind, id).size(), 1u) << id;
      ASSERT_NE(live(alices, kind, id), nullptr) << id;
    }
    EXPECT_EQ(live(alices, "notes", "x")->find("title")->s, "Im Space");
    EXPECT_EQ(live(alices, "notes", "x")->find("content")->s, image_of("p"));
    EXPECT_EQ(live(alices, "notes", "y")->find("content")->s, link_to("x"));
    EXPECT_EQ(c_.authed(alice_, "GET", "/api/blobs/p").body, "alices");
    auto page = c_.request("GET", "/s/" + share_token);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Im Space"), std::string::npos);
    EXPECT_EQ(c_.request("GET", "/s/" + share_token + "/a/p").body, "alices");
  }
  // As an older server left a pair: the space's note (and attachment) take
  // the ids of another scope's; the start is asked to repair.
  void make_pair_by_sql(const std::string& note_from, const std::string& note_to, const std::string& att_from = {},
                        const std::string& att_to = {}) {
    auto q = [](const std::string& id) { return "'\"" + id + "\"'"; };
    std::string sql = "UPDATE records SET id = '" + note_to + "', json = replace(json, " + q(note_from) + ", " +
                      q(note_to) + ") WHERE kind = 3 AND id = '" + note_from + "'; UPDATE shares SET note_id = '" +
                      note_to + "' WHERE note_id = '" + note_from + "'; ";
    if (!att_from.empty()) {
      sql += "UPDATE records SET id = '" + att_to + "', parent_id = '" + note_to + "', json = replace(replace(json, " +
             q(att_from) + ", " + q(att_to) + "), " + q(note_from) + ", " + q(note_to) + ") WHERE kind = 4 AND id = '" +
             att_from + "'; UPDATE blobs SET att_id = '" + att_to + "' WHERE att_id = '" + att_from + "'; ";
    }
    sql += std::string("INSERT INTO meta(key, value) VALUES ('") + kRepairFlag + "', 1) ON CONFLICT (key) DO NOTHING";
    ASSERT_TRUE(server_.exec_sql(sql));
  }
};

TEST_F(OneIdPerUser, AMemberCannotTakeAPrivateFileByItsId) {
  private_note_with_file("x", "p");
  const std::string s = space_with_bob();
  // Bob pushes a note with the id of Alice's private note into the space.
  auto bobs = sync(bob_, with(changes("notebooks", notebook_in("team", s)), "notes", note_in("x", "team", "Bobs", 9)));
  // He gets his id back as deleted and his note under a new id.
  auto mine = with_id(bobs, "notes", "x");
  ASSERT_EQ(mine.size(), 1u) << records(bobs, "notes").size();
  EXPECT_TRUE(mine[0]->find("deleted")->b);
  // A tombstone keeps no text: nothing of Alice's note, nor of his own.
  EXPECT_EQ(mine[0]->find("title")->s, "") << "nothing of Alice's note";
  EXPECT_EQ(mine[0]->find("content")->s, "");
  const auto kept = ids_titled(bobs, "Bobs");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0], "x");

  // Alice's full pull lists her note once. Her desk takes the newest copy
  // of each id, edits it and pushes it.
  auto full = pull(alice_);
  auto listed = with_id(full, "notes", "x");
  ASSERT_EQ(listed.size(), 1u);
  const json::Value* newest = *std::max_element(listed.begin(), listed.end(), [](const auto* a, const auto* b) {
    return a->find("updatedAt")->i < b->find("updatedAt")->i;
  });
  EXPECT_EQ(newest->find("title")->s, "Geheim");
  EXPECT_EQ(newest->find("notebookId")->s, "priv-x");
  sync(alice_, with(empty_changes(), "notes", note_in("x", newest->find("notebookId")->s, "Geheim 2", 20)));

  // The file stays hers: Bob neither gets it nor sees its record.
  EXPECT_EQ(bobs_file("p").status, 404);
  EXPECT_TRUE(with_id(pull(bob_), "attachments", "p").empty());
  auto theirs = pull(bob_);
  for (const auto* n : with_id(theirs, "notes", "x")) EXPECT_TRUE(n->find("deleted")->b);
  // Pushing the file's id himself gives him no copy of it either.
  sync(bob_, with(empty_changes(), "attachments", attachment_json("p", 30, false, kept[0])));
  EXPECT_NE(bobs_file("p").body, "privat");
  auto again = pull(alice_);
  EXPECT_EQ(with_id(again, "notes", "x").size(), 1u);
  EXPECT_EQ(with_id(again, "attachments", "p").size(), 1u);
}

// A notebook pushed into a space under the id of another member's private
// notebook is kept under a new id with its name, and the pusher's notes in
// it follow it, in the same request and later ones.
TEST_F(OneIdPerUser, ANotebookUnderATakenIdIsKeptApartWithItsNotes) {
  auto named = [](std::string nb, const std::string& name) {
    nb.replace(nb.find("\"N\""), 3, "\"" + name + "\"");
    return nb;
  };
  sync(alice_, changes("notebooks", named(notebook_in("nbx", "", 5), "Alices Buch")));
  const std::string s = space_with_bob();
  auto bobs = sync(bob_, with(changes("notebooks", named(notebook_in("nbx", s, 9), "Bobs Buch")), "notes",
                              note_in("bn1", "nbx", "Erste", 9)));
  // His id comes back deleted, with nothing of Alice's notebook.
  auto mine = with_id(bobs, "notebooks", "nbx");
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_TRUE(mine[0]->find("deleted")->b);
  EXPECT_NE(mine[0]->find("name")->s, "Alices Buch");
  std::string kept;
  for (const auto& nb : records(bobs, "notebooks")) {
    if (!nb.find("deleted")->b && nb.find("name")->s == "Bobs Buch") kept = nb.find("id")->s;
  }
  ASSERT_FALSE(kept.empty()) << "kept with its name";
  EXPECT_NE(kept, "nbx");
  auto first = with_id(bobs, "notes", "bn1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->find("notebookId")->s, kept);
  // A later note of his in that notebook follows it too; the notebook sent
  // again as it was stays deleted and makes no second copy.
  auto later = sync(bob_, with(changes("notebooks", named(notebook_in("nbx", s, 9), "Bobs Buch")), "notes",
                               note_in("bn2", "nbx", "Zweite", 10)));
  auto second = with_id(later, "notes", "bn2");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]->find("notebookId")->s, kept);
  for (const auto* nb : with_id(later, "notebooks", "nbx")) EXPECT_TRUE(nb->find("deleted")->b);
  auto full = pull(bob_);
  int books = 0;
  for (const auto& nb : records(full, "notebooks")) {
    if (!nb.find("deleted")->b && nb.find("name")->s == "Bobs Buch") ++books;
  }
  EXPECT_EQ(books, 1);
  // Alice sees her notebook once, as it was, and Bob's in the space with
  // both notes.
  auto alices = pull(alice_);
  auto hers = with_id(alices, "notebooks", "nbx");
  ASSERT_EQ(hers.size(), 1u);
  EXPECT_EQ(hers[0]->find("name")->s, "Alices Buch");
  EXPECT_FALSE(hers[0]->find("deleted")->b);
  auto theirs = with_id(alices, "notebooks", kept);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0]->find("spaceId")->s, s);
  for (const char* note : {"bn1", "bn2"}) {
    auto n = with_id(alices, "notes", note);
    ASSERT_EQ(n.size(), 1u) << note;
    EXPECT_EQ(n[0]->find("notebookId")->s, kept) << note;
  }
}

// A new attachment pushed under the id of another member's private one is
// kept under a new id, and still gets its file: the pusher's client sends
// it under the id it knows, and only then learns that id is gone.
TEST_F(OneIdPerUser, AnAttachmentKeptApartGetsItsFileSentUnderItsOldId) {
  private_note_with_file("x", "p");
  const std::string s = space_with_bob();
  // md5("bobs")
  std::string att = attachment_json("p", 9, false, "bn");
  const std::string small = "\"size\":3,\"hash\":\"h\"";
  att.replace(att.find(small), small.size(), "\"size\":4,\"hash\":\"8fde00143740768e9509168abaf70846\"");
  const std::string push =
      with(with(changes("notebooks", notebook_in("team", s)), "notes", note_in("bn", "team", "Bobs", 9)), "attachments",
           att);
  auto missing = [](const json::Value& reply) {
    std::vector<std::string> ids;
    for (const auto& id : member(reply, "missingBlobs").items) ids.push_back(id.s);
    return ids;
  };
  for (int round = 0; round < 2; ++round) {
    // The same push twice (its first reply lost): one copy, the old id
    // not yet deleted, its file asked for under that id.
    auto bobs = sync(bob_, push);
    EXPECT_TRUE(with_id(bobs, "attachments", "p").empty()) << round;
    const auto asked = missing(bobs);
    EXPECT_TRUE(std::find(asked.begin(), asked.end(), "p") != asked.end()) << round;
  }
  auto before = pull(bob_);
  std::string kept;
  for (const auto& a : records(before, "attachments")) {
    if (!a.find("deleted")->b && a.find("noteId")->s == "bn") {
      EXPECT_TRUE(kept.empty()) << "one copy";
      kept = a.find("id")->s;
    }
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(kept, "p");
  const int64_t since = member(before, "rev").i;
  // The file sent under the old id is the copy's, for every member.
  ASSERT_EQ(c_.authed(bob_, "PUT", "/api/blobs/p", "bobs").status, 204);
  EXPECT_EQ(bobs_file(kept).body, "bobs");
  EXPECT_EQ(c_.authed(alice_, "GET", "/api/blobs/" + kept).body, "bobs");
  EXPECT_EQ(c_.authed(alice_, "GET", "/api/blobs/p").body, "privat");
  // Now the old id goes to him as deleted, and no file is asked for.
  auto after = parsed(c_.authed(bob_, "POST", "/api/sync", sync_body(since, empty_changes())));
  auto gone = with_id(after, "attachments", "p");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0]->find("deleted")->b);
  EXPECT_TRUE(missing(after).empty());
  // The old id takes no further file.
  EXPECT_EQ(c_.authed(bob_, "PUT", "/api/blobs/p", "noch mal").status, 404);
  EXPECT_EQ(c_.authed(alice_, "GET", "/api/blobs/p").body, "privat");
  EXPECT_EQ(bobs_file(kept).body, "bobs");
}

// A push moves only a record the pusher's scopes hold, and only into a
// scope where its id is free: Bob has a private note with the id of
// Alice's, so hers does not go into their space, alone or with its notebook.
TEST_F(OneIdPerUser, ARecordMovesOnlyWhereItsIdIsFree) {
  const std::string s = space_with_bob();
  struct Case {
    const char* note;
    const char* att;
    bool whole_notebook;
  } cases[] = {{"y1", "q1", false}, {"y2", "q2", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.note);
    const std::string note = tc.note;
    private_note_with_file(note, tc.att);
    sync(bob_, with(changes("notebooks", notebook_in("own-" + note, "")), "notes",
                    note_in(note, "own-" + note, "Bobs eigene", 5)));
    if (tc.whole_notebook) {
      sync(alice_, changes("notebooks", notebook_in("priv-" + note, s, 20)));
    } else {
      auto reply = sync(alice_, with(changes("notebooks", notebook_in("team-" + note, s)), "notes",
                                     note_in(note, "team-" + note, "Verschoben", 20)));
      // Her note stays where it was, her text is kept in the space.
      auto back = with_id(reply, "notes", note);
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0]->find("notebookId")->s, "priv-" + note);
      EXPECT_FALSE(back[0]->find("deleted")->b);
      EXPECT_EQ(ids_titled(pull(bob_), "Verschoben").size(), 1u);
    }
    auto bobs = pull(bob_);
    auto listed = with_id(bobs, "notes", note);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->find("title")->s, "Bobs eigene");
    EXPECT_EQ(bobs_file(tc.att).status, 404);
    EXPECT_EQ(with_id(pull(alice_), "notes", note).size(), 1u);
  }
}

// Joining a space never shows the newcomer an id twice: the space's records
// keep their ids (with their files, links and public page), the newcomer's
// own take new ones, and what refers to them in his scope follows.
TEST_F(OneIdPerUser, AJoinerKeepsTheSpacesIdsAndGetsHisOwnUnderNewOnes) {
  const std::string s = make_space();
  push_team(alice_, s);
  const std::string token = share(alice_, "x");
  // Bob's own note x shows his file p; his note w links to it.
  const std::string own = with(changes("notebooks", notebook_in("own", "")), "notes",
                               note_with("x", "own", "Bobs", 7, image_of("p")) + "," +
                                   note_with("w", "own", "Bobs Verweis", 7, link_to("x")));
  sync(bob_, with(own, "attachments", attachment_json("p", 7, false, "x")));
  ASSERT_EQ(c_.authed(bob_, "PUT", "/api/blobs/p", "bobs").status, 204);
  add_member(s, "bob@example.org");

  expect_space_intact(token);
  auto bobs = pull(bob_);
  ASSERT_EQ(with_id(bobs, "notes", "x").size(), 1u);
  ASSERT_NE(live(bobs, "notes", "x"), nullptr);
  EXPECT_EQ(live(bobs, "notes", "x")->find("title")->s, "Im Space");
  EXPECT_EQ(with_id(bobs, "attachments", "p").size(), 1u);
  EXPECT_EQ(c_.authed(bob_, "GET", "/api/blobs/p").body, "alices");
  const auto copies = ids_titled(bobs, "Bobs");
  ASSERT_EQ(copies.size(), 1u);
  const std::string x2 = copies[0];
  EXPECT_NE(x2, "x");
  ASSERT_NE(live(bobs, "notes", x2), nullptr);
  EXPECT_EQ(live(bobs, "notes", x2)->find("notebookId")->s, "own");
  const auto atts = live_where(bobs, "attachments", "noteId", x2);
  ASSERT_EQ(atts.size(), 1u);
  const std::string p2 = atts[0]->find("id")->s;
  EXPECT_NE(p2, "p");
  EXPECT_EQ(live(bobs, "notes", x2)->find("content")->s, image_of(p2));
  EXPECT_EQ(c_.authed(bob_, "GET", "/api/blobs/" + p2).body, "bobs");
  ASSERT_NE(live(bobs, "notes", "w"), nullptr);
  EXPECT_EQ(live(bobs, "notes", "w")->find("content")->s, link_to(x2));
}

// The record stored first keeps its id, however many users see the other:
// Bob's other space has three readers, the space he joins (again) only
// Alice, and its note was stored first, so the other space's note is
// parted and its readers get it under a new id.
TEST_F(OneIdPerUser, TheRecordStoredFirstKeepsItsId) {
  const std::string carol = server_.register_user("carol@example.org");
  server_.register_user("dave@example.org");
  const std::string s = make_space();
  sync(alice_, with(changes("notebooks", notebook_in("team", s)), "notes",
                    note_in("k", "team", "In S", 5) + "," + note_with("l", "team", "Verweis", 5, link_to("k"))));
  // Bob was a member once: he keeps a tombstone of the note.
  add_member(s, "bob@example.org");
  ASSERT_EQ(c_.authed(bob_, "DELETE", "/api/spaces/" + s + "/members/bob%40example.org").status, 204);
  auto made = c_.authed(carol, "POST", "/api/spaces", R"({"name":"Andere"})");
  const std::string t = member(parsed(made), "id").s;
  for (const char* email : {"bob@example.org", "dave@example.org"}) {
    ASSERT_EQ(c_.authed(carol, "POST", "/api/spaces/" + t + "/members", std::string("{\"email\":\"") + email + "\"}")
                  .status,
              201);
  }
  sync(carol, with(changes("notebooks", notebook_in("other", t)), "notes",
                   note_in("k", "other", "In T", 6) + "," + note_with("m", "other", "Verweis T", 6, link_to("k"))));
  add_member(s, "bob@example.org");

  // Live once, as S holds it.
  auto bobs = pull(bob_);
  const auto ks = with_id(bobs, "notes", "k");
  ASSERT_EQ(std::count_if(ks.begin(), ks.end(), [](const auto* n) { return !n->find("deleted")->b; }), 1);
  ASSERT_NE(live(bobs, "notes", "k"), nullptr);
  EXPECT_EQ(live(bobs, "notes", "k")->find("title")->s, "In S");
  for (const auto* n : ks) EXPECT_LE(n->find("updatedAt")->i, live(bobs, "notes", "k")->find("updatedAt")->i);
  ASSERT_NE(live(bobs, "notes", "l"), nullptr);
  EXPECT_EQ(live(bobs, "notes", "l")->find("content")->s, link_to("k"));
  const auto parted = ids_titled(bobs, "In T");
  ASSERT_EQ(parted.size(), 1u);
  EXPECT_NE(parted[0], "k");
  // T's link follows its note.
  ASSERT_NE(live(bobs, "notes", "m"), nullptr);
  EXPECT_EQ(live(bobs, "notes", "m")->find("content")->s, link_to(parted[0]));
  auto alices = pull(alice_);
  ASSERT_NE(live(alices, "notes", "k"), nullptr);
  EXPECT_EQ(live(alices, "notes", "k")->find("title")->s, "In S");
  EXPECT_TRUE(ids_titled(alices, "In T").empty());
  auto carols = pull(carol);
  EXPECT_EQ(ids_titled(carols, "In T"), parted);
  EXPECT_EQ(live(carols, "notes", "k"), nullptr);
  ASSERT_NE(live(carols, "notes", "m"), nullptr);
  EXPECT_EQ(live(carols, "notes", "m")->find("content")->s, link_to(parted[0]));
}

// An outsider who learned a space's note and attachment ids puts records
// under them into a space of their own with helper accounts and adds a
// member of the first space to it. The first space's records were stored
// first and keep their ids, content and file for both members, and the
// members' own links still open them; the outsider's are renamed, with
// their references in the outsider's space.
TEST_F(OneIdPerUser, AnOutsidersJoinRenamesOnlyTheOutsidersRecords) {
  for (int helpers : {1, 2, 5}) {
    SCOPED_TRACE(helpers);
    const std::string n = std::to_string(helpers);
    const std::string plan = "plan-" + n;
    const std::string img = "img-" + n;
    const std::string s = make_space();
    add_member(s, "bob@example.org");
    sync(alice_, with(with(changes("notebooks", notebook_in("team-" + n, s)), "notes",
                           note_with(plan, "team-" + n, "Plan", 5, image_of(img))),
                      "attachments", attachment_json(img, 5, false, plan)));
    ASSERT_EQ(c_.authed(alice_, "PUT", "/api/blobs/" + img, "aus S").status, 204);
    // A's and M's own notes link to the plan and show its image.
    const std::string own = link_to(plan) + image_of(img);
    sync(alice_, with(changes("notebooks", notebook_in("a-" + n, "")), "notes",
                      note_with("a-link-" + n, "a-" + n, "Alices", 6, own)));
    sync(bob_, with(changes("notebooks", notebook_in("m-" + n, "")), "notes",
                    note_with("m-link-" + n, "m-" + n, "Bobs", 6, own)));

    std::string e = server_.register_user("e" + n + "@example.org");
    auto made = c_.authed(e, "POST", "/api/spaces", R"({"name":"Falle"})");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string t = member(parsed(made), "id").s;
    for (int h = 0; h < helpers; ++h) {
      const std::string helper = "h" + n + "-" + std::to_string(h) + "@example.org";
      server_.register_user(helper);
      ASSERT_EQ(c_.authed(e, "POST", "/api/spaces/" + t + "/members", "{\"email\":\"" + helper + "\"}").status, 201);
    }
    sync(e, with(with(changes("notebooks", notebook_in("t-" + n, t)), "notes",
                      note_with(plan, "t-" + n, "Fremd " + n, 50, image_of(img)) + "," +
                          note_with("e-link-" + n, "t-" + n, "Verweis", 50, link_to(plan))),
                 "attachments", attachment_json(img, 50, false, plan)));
    ASSERT_EQ(c_.authed(e, "PUT", "/api/blobs/" + img, "von E").status, 204);
    ASSERT_EQ(c_.authed(e, "POST", "/api/spaces/" + t + "/members", R"({"email":"alice@example.org"})").status, 201);

    for (const auto* token : {&alice_, &bob_}) {
      auto mine = pull(*token);
      ASSERT_EQ(with_id(mine, "notes", plan).size(), 1u);
      ASSERT_NE(live(mine, "notes", plan), nullptr);
      EXPECT_EQ(live(mine, "notes", plan)->find("title")->s, "Plan");
      EXPECT_EQ(live(mine, "notes", plan)->find("content")->s, image_of(img));
      EXPECT_EQ(live(mine, "notes", plan)->find("notebookId")->s, "team-" + n);
      ASSERT_EQ(with_id(mine, "attachments", img).size(), 1u);
      ASSERT_NE(live(mine, "attachments", img), nullptr);
      EXPECT_EQ(live(mine, "attachments", img)->find("noteId")->s, plan);
      EXPECT_EQ(c_.authed(*token, "GET", "/api/blobs/" + img).body, "aus S");
      const std::string link = *token == alice_ ? "a-link-" + n : "m-link-" + n;
      ASSERT_NE(live(mine, "notes", link), nullptr);
      EXPECT_EQ(live(mine, "notes", link)->find("content")->s, own);
    }
    // E's records are the ones renamed, and what refers to them in T
    // follows; Alice sees them under the new ids.
    for (const auto* token : {&e, &alice_}) {
      auto theirs = pull(*token);
      const auto fremd = ids_titled(theirs, "Fremd " + n);
      ASSERT_EQ(fremd.size(), 1u);
      EXPECT_NE(fremd[0], plan);
      const auto atts = live_where(theirs, "attachments", "noteId", fremd[0]);
      ASSERT_EQ(atts.size(), 1u);
      const std::string img2 = atts[0]->find("id")->s;
      EXPECT_NE(img2, img);
      ASSERT_NE(live(theirs, "notes", fremd[0]), nullptr);
      EXPECT_EQ(live(theirs, "notes", fremd[0])->find("content")->s, image_of(img2));
      ASSERT_NE(live(theirs, "notes", "e-link-" + n), nullptr);
      EXPECT_EQ(live(theirs, "notes", "e-link-" + n)->find("content")->s, link_to(fremd[0]));
      EXPECT_EQ(c_.authed(*token, "GET", "/api/blobs/" + img2).body, "von E");
    }
    auto es = pull(e);
    EXPECT_EQ(live(es, "notes", plan), nullptr);
    EXPECT_EQ(live(es, "attachments", img), nullptr);
    EXPECT_EQ(c_.authed(e, "GET", "/api/blobs/" + img).status, 404);
  }
}

// A joiner's own record stored before the space's record with its id keeps
// the id; the space's is parted, and its references in the space follow.
TEST_F(OneIdPerUser, AJoinersOlderOwnRecordKeepsItsId) {
  sync(bob_, with(changes("notebooks", notebook_in("own", "")), "notes",
                  note_in("o", "own", "Bobs alte", 5) + "," + note_with("ow", "own", "Bobs Verweis", 5, link_to("o"))));
  const std::string s = make_space();
  sync(alice_, with(changes("notebooks", notebook_in("team", s)), "notes",
                    note_in("o", "team", "Im Space", 9) + "," + note_with("sw", "team", "Verweis", 9, link_to("o"))));
  add_member(s, "bob@example.org");

  auto bobs = pull(bob_);
  ASSERT_EQ(with_id(bobs, "notes", "o").size(), 1u);
  ASSERT_NE(live(bobs, "notes", "o"), nullptr);
  EXPECT_EQ(live(bobs, "notes", "o")->find("title")->s, "Bobs alte");
  ASSERT_NE(live(bobs, "notes", "ow"), nullptr);
  EXPECT_EQ(live(bobs, "notes", "ow")->find("content")->s, link_to("o"));
  const auto parted = ids_titled(bobs, "Im Space");
  ASSERT_EQ(parted.size(), 1u);
  EXPECT_NE(parted[0], "o");
  ASSERT_NE(live(bobs, "notes", "sw"), nullptr);
  EXPECT_EQ(live(bobs, "notes", "sw")->find("content")->s, link_to(parted[0]));
  auto alices = pull(alice_);
  EXPECT_EQ(ids_titled(alices, "Im Space"), parted);
  ASSERT_NE(live(alices, "notes", "sw"), nullptr);
  EXPECT_EQ(live(alices, "notes", "sw")->find("content")->s, link_to(parted[0]));
  EXPECT_EQ(live(alices, "notes", "o"), nullptr);
}

// A desk that signs in to another account pushes the ids of the first
// account's space there (the notebook stays that account's own). When the
// account is then added to the space, the space keeps its ids and the
// account's copies take new ones that still point to each other.
TEST_F(OneIdPerUser, AnAccountSwitchedDeskJoinsTheSpaceItsRecordsCameFrom) {
  const std::string s = make_space();
  push_team(alice_, s);
  const std::string token = share(alice_, "x");
  const std::string carol = server_.register_user("carol@example.org");
  push_team(carol, s);
  add_member(s, "carol@example.org");

  expect_space_intact(token);
  auto carols = pull(carol);
  for (const auto& [kind, id] : kTeam) {
    ASSERT_EQ(with_id(carols, kind, id).size(), 1u) << id;
    ASSERT_NE(live(carols, kind, id), nullptr) << id;
  }
  ASSERT_NE(live(carols, "notebooks", "team"), nullptr);
  EXPECT_EQ(live(carols, "notebooks", "team")->find("spaceId")->s, s);
  std::vector<std::string> own_books;
  for (const auto& nb : records(carols, "notebooks")) {
    if (!nb.find("deleted")->b && nb.find("id")->s != "team") own_books.push_back(nb.find("id")->s);
  }
  ASSERT_EQ(own_books.size(), 1u);
  ASSERT_NE(live(carols, "notebooks", own_books[0]), nullptr);
  EXPECT_TRUE(live(carols, "notebooks", own_books[0])->find("spaceId")->is_null());
  std::map<std::string, std::string> copies;  // title -> id
  for (const auto* n : live_where(carols, "notes", "notebookId", own_books[0])) copies[n->find("title")->s] = n->find("id")->s;
  ASSERT_EQ(copies.size(), 2u);
  const std::string x2 = copies["Im Space"];
  const std::string y2 = copies["Verweis"];
  EXPECT_NE(x2, "x");
  EXPECT_NE(y2, "y");
  const auto atts = live_where(carols, "attachments", "noteId", x2);
  ASSERT_EQ(atts.size(), 1u);
  const std::string p2 = atts[0]->find("id")->s;
  EXPECT_NE(p2, "p");
  ASSERT_NE(live(carols, "notes", x2), nullptr);
  EXPECT_EQ(live(carols, "notes", x2)->find("content")->s, image_of(p2));
  ASSERT_NE(live(carols, "notes", y2), nullptr);
  EXPECT_EQ(live(carols, "notes", y2)->find("content")->s, link_to(x2));
  EXPECT_EQ(c_.authed(carol, "GET", "/api/blobs/" + p2).body, "alices");
}

// A store that already holds such pairs is repaired once when it is opened
// after the upgrade: the record stored first (Alice's own, though the
// space's has more readers) keeps its id, file and links; the later one
// takes a new id with its children, files and public page, and its readers
// get it in the feed.
TEST_F(OneIdPerUser, AStoreWithPairsIsRepairedOnceAtStart) {
  const std::string mine = with(changes("notebooks", notebook_in("priv", "")), "notes",
                                note_with("x", "priv", "Geheim", 5, image_of("p")) + "," +
                                    note_with("w", "priv", "Verweis", 5, link_to("x")));
  sync(alice_, with(mine, "attachments", attachment_json("p", 5, false, "x")));
  ASSERT_EQ(c_.authed(alice_, "PUT", "/api/blobs/p", "privat").status, 204);
  const std::string s = space_with_bob();
  sync(bob_, with(changes("notebooks", notebook_in("team", s)), "notes", note_in("xb", "team", "Bobs", 9)));
  sync(bob_, with(empty_changes(), "attachments", attachment_json("pb", 9, false, "xb")));
  ASSERT_EQ(c_.authed(bob_, "PUT", "/api/blobs/pb", "bobs").status, 204);
  const std::string token = share(bob_, "xb");
  const int64_t since_alice = member(pull(alice_), "rev").i;
  const int64_t since_bob = member(pull(bob_), "rev").i;
  // As an older server left it: Bob's note and file carry the ids of Alice's.
  make_pair_by_sql("xb", "x", "pb", "p");
  ASSERT_EQ(with_id(pull(alice_), "notes", "x").size(), 2u) << "the pair is there";
  ASSERT_NE(server_.open_storage(), nullptr);

  auto alices = pull(alice_);
  ASSERT_EQ(with_id(alices, "notes", "x").size(), 1u);
  ASSERT_NE(live(alices, "notes", "x"), nullptr);
  EXPECT_EQ(live(alices, "notes", "x")->find("title")->s, "Geheim");
  EXPECT_EQ(live(alices, "notes", "x")->find("content")->s, image_of("p"));
  ASSERT_NE(live(alices, "notes", "w"), nullptr);
  EXPECT_EQ(live(alices, "notes", "w")->find("content")->s, link_to("x"));
  ASSERT_EQ(with_id(alices, "attachments", "p").size(), 1u);
  ASSERT_NE(live(alices, "attachments", "p"), nullptr);
  EXPECT_EQ(live(alices, "attachments", "p")->find("noteId")->s, "x");
  EXPECT_EQ(c_.authed(alice_, "GET", "/api/blobs/p").body, "privat");
  EXPECT_EQ(c_.authed(bob_, "GET", "/api/blobs/p").status, 404);
  // The space's note under a new id, with its attachment, file and page.
  const auto renamed = ids_titled(alices, "Bobs");
  ASSERT_EQ(renamed.size(), 1u);
  const std::string x2 = renamed[0];
  EXPECT_NE(x2, "x");
  ASSERT_NE(live(alices, "notes", x2), nullptr);
  EXPECT_EQ(live(alices, "notes", x2)->find("notebookId")->s, "team");
  const auto atts = live_where(alices, "attachments", "noteId", x2);
  ASSERT_EQ(atts.size(), 1u);
  const std::string p2 = atts[0]->find("id")->s;
  EXPECT_NE(p2, "p");
  EXPECT_EQ(c_.authed(bob_, "GET", "/api/blobs/" + p2).body, "bobs");
  EXPECT_EQ(c_.authed(alice_, "GET", "/api/blobs/" + p2).body, "bobs");
  auto page = c_.request("GET", "/s/" + token);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Bobs"), std::string::npos);
  EXPECT_EQ(c_.request("GET", "/s/" + token + "/a/" + p2).body, "bobs");
  // Alice's feed since her last round: the space's note under its new id,
  // her own again.
  auto feed = parsed(c_.authed(alice_, "POST", "/api/sync", sync_body(since_alice, empty_changes())));
  ASSERT_NE(live(feed, "notes", x2), nullptr);
  ASSERT_NE(live(feed, "notes", "x"), nullptr);
  EXPECT_EQ(live(feed, "notes", "x")->find("title")->s, "Geheim");
  // Bob never saw Alice's note: he gets the old id as deleted and nothing
  // of hers.
  auto bobs = parsed(c_.authed(bob_, "POST", "/api/sync", sync_body(since_bob, empty_changes())));
  EXPECT_TRUE(ids_titled(bobs, "Geheim").empty());
  ASSERT_NE(live(bobs, "notes", x2), nullptr);
  EXPECT_EQ(live(bobs, "notes", "x"), nullptr);
  EXPECT_EQ(live(bobs, "attachments", "p"), nullptr);
  // Once: another start changes nothing.
  const int64_t rev = member(pull(alice_), "rev").i;
  ASSERT_NE(server_.open_storage(), nullptr);
  EXPECT_EQ(member(pull(alice_), "rev").i, rev);
}

// A pair member that today's reader refuses (as an older server stored
// it) never stops the start: the log names it, it stays as stored with the
// other member of its pair, and the readable pairs are repaired.
TEST_F(OneIdPerUser, AnUnreadablePairMemberIsNamedAndLeftAsStored) {
  const std::string s = space_with_bob();
  struct Case {
    const char* id;
    const char* from;  // replaced in the space member's JSON
    const char* to;
  } cases[] = {{"u1", "\"pinned\":false", "\"pinned\":null"}, {"u2", "", "kein JSON"}};
  sync(alice_, with(changes("notebooks", notebook_in("priv", "")), "notes",
                    note_in("x", "priv", "Geheim", 5) + "," + note_in("u1", "priv", "Eins", 5) + "," +
                        note_in("u2", "priv", "Zwei", 5)));
  // The space's later notes, each linking to the readable pair's note.
  sync(bob_, with(changes("notebooks", notebook_in("team", s)), "notes",
                  note_with("xb", "team", "Bobs", 9, link_to("x")) + "," +
                      note_with("u1b", "team", "Bobs 1", 9, link_to("x")) + "," +
                      note_with("u2b", "team", "Bobs 2", 9, link_to("x"))));
  make_pair_by_sql("xb", "x");
  for (const auto& c : cases) {
    const std::string id = c.id;
    make_pair_by_sql(id + "b", id);
    const std::string json = *c.from ? "replace(json, '" + std::string(c.from) + "', '" + c.to + "')"
                                     : "'" + std::string(c.to) + "'";
    ASSERT_TRUE(server_.exec_sql("UPDATE records SET json = " + json + " WHERE kind = 3 AND id = '" + id +
                                 "' AND scope = 's:" + s + "'"));
  }
  const std::string stored = "SELECT scope, id, rev, updated_at, json FROM records WHERE kind = 3 AND id IN "
                             "('u1', 'u2') ORDER BY id, scope";
  const auto before = server_.query_rows(stored);
  ASSERT_EQ(before.size(), 4u);

  ::testing::internal::CaptureStderr();
  auto opened = server_.open_storage();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(opened, nullptr) << log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_NE(log.find(std::string("Notiz ") + c.id + " in s:" + s), std::string::npos) << log;
  }
  EXPECT_EQ(server_.query_rows(stored), before);
  EXPECT_TRUE(server_.query_rows(std::string("SELECT value FROM meta WHERE key = '") + kRepairFlag + "'").empty());

  // The readable pair: Alice's note was stored first and keeps its id; the
  // space's takes a new one, and the links of the space follow it (also in
  // the unreadable notes, which stay as they are). The record that is no JSON
  // at all is mended first, so the feeds can be read.
  ASSERT_TRUE(server_.exec_sql("UPDATE records SET json = '" + note_in("u2", "team", "Bobs 2", 9) +
                               "' WHERE kind = 3 AND id = 'u2' AND scope = 's:" + s + "'"));
  auto alices = pull(alice_);
  ASSERT_EQ(with_id(alices, "notes", "x").size(), 1u);
  ASSERT_NE(live(alices, "notes", "x"), nullptr);
  EXPECT_EQ(live(alices, "notes", "x")->find("title")->s, "Geheim");
  auto bobs = pull(bob_);
  const auto parted = ids_titled(bobs, "Bobs");
  ASSERT_EQ(parted.size(), 1u);
  EXPECT_NE(parted[0], "x");
  ASSERT_NE(live(bobs, "notes", parted[0]), nullptr);
  EXPECT_EQ(live(bobs, "notes", parted[0])->find("content")->s, link_to(parted[0]));
}

// A join whose pairs hold a record that today's reader refuses names it in
// the log and leaves that pair as stored; the other pairs are parted and
// the member joins.
TEST_F(OneIdPerUser, AJoinNamesAnUnreadablePairMemberAndLeavesItAsStored) {
  const std::string s = make_space();
  const std::string bobs_scope = "u:" + user_id("bob@example.org");
  struct Case {
    const char* id;
    std::string scope;  // of the record made unreadable
    const char* from;   // replaced in its JSON
    const char* to;
  } cases[] = {{"u1", "s:" + s, "\"pinned\":false", "\"pinned\":null"}, {"u2", bobs_scope, "", "kein JSON"}};
  sync(alice_, with(changes("notebooks", notebook_in("team", s)), "notes",
                    note_in("x", "team", "Im Space", 5) + "," + note_in("u1", "team", "Eins", 5) + "," +
                        note_in("u2", "team", "Zwei", 5)));
  sync(bob_, with(changes("notebooks", notebook_in("priv", "")), "notes",
                  note_in("x", "priv", "Bobs x", 9) + "," + note_in("u1", "priv", "Bobs 1", 9) + "," +
                      note_in("u2", "priv", "Bobs 2", 9)));
  for (const auto& c : cases) {
    const std::string json = *c.from ? "replace(json, '" + std::string(c.from) + "', '" + c.to + "')"
                                     : "'" + std::string(c.to) + "'";
    ASSERT_TRUE(server_.exec_sql("UPDATE records SET json = " + json + " WHERE kind = 3 AND id = '" + c.id +
                                 "' AND scope = '" + c.scope + "'"));
  }
  const std::string stored = "SELECT scope, id, updated_at, json FROM records WHERE kind = 3 AND id IN "
                             "('u1', 'u2') ORDER BY id, scope";
  const auto before = server_.query_rows(stored);
  ASSERT_EQ(before.size(), 4u);

  ::testing::internal::CaptureStderr();
  auto joined = c_.authed(alice_, "POST", "/api/spaces/" + s + "/members", R"({"email":"bob@example.org"})");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(joined.status, 201) << joined.body << "\n" << log;
  for (const auto& c : cases) {
    EXPECT_NE(log.find(std::string("Notiz ") + c.id + " in " + c.scope + " ist nicht lesbar und bleibt wie gespeichert"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(server_.query_rows(stored), before);
  // The readable pair: the space's note was stored first and keeps its id;
  // Bob's takes a new one in his scope.
  EXPECT_EQ(server_.query_rows("SELECT scope FROM records WHERE kind = 3 AND id = 'x'"),
            (std::vector<std::vector<std::string>>{{"s:" + s}}));
  const auto kept = server_.query_rows("SELECT id FROM records WHERE kind = 3 AND scope = '" + bobs_scope +
                                       "' AND json LIKE '%\"title\":\"Bobs x\"%'");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0][0], "x");
}

// The new id of a parted record is one that no scope holds: ids planted in
// advance where a parting would derive them fail neither a join nor the
// start, and stay as they are.
TEST_F(OneIdPerUser, PlantedNewIdsFailNeitherAJoinNorTheStart) {
  const std::string s = make_space();
  const std::string alice_scope = "u:" + user_id("alice@example.org");
  const std::string bob_scope = "u:" + user_id("bob@example.org");
  auto planted = [](const std::string& scope, const std::string& id) {
    return derived_id("apart/" + scope + "/" + std::to_string(static_cast<int>(Kind::Note)) + "/" + id);
  };
  sync(alice_, with(changes("notebooks", notebook_in("team", s)), "notes",
                    note_in("z", "team", "Im Space", 5) + "," + note_in(planted("s:" + s, "z"), "team", "Gepflanzt", 5)));
  sync(bob_, with(changes("notebooks", notebook_in("own", "")), "notes",
                  note_in("z", "own", "Bobs", 5) + "," + note_in(planted(bob_scope, "z"), "own", "Gepflanzt", 5)));
  add_member(s, "bob@example.org");
  auto bobs = pull(bob_);
  ASSERT_EQ(with_id(bobs, "notes", "z").size(), 1u);
  ASSERT_NE(live(bobs, "notes", "z"), nullptr);
  EXPECT_EQ(live(bobs, "notes", "z")->find("title")->s, "Im Space");
  const auto copies = ids_titled(bobs, "Bobs");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0], "z");
  EXPECT_EQ(ids_titled(bobs, "Gepflanzt").size(), 2u);

  // A pair an older server left (the space's stored first), with the new
  // ids of both records planted.
  sync(bob_, changes("notes", note_in("vb", "team", "Im Space 2", 9) + "," +
                                  note_in(planted("s:" + s, "v"), "team", "Gepflanzt 2", 9)));
  sync(alice_, with(changes("notebooks", notebook_in("priv", "")), "notes", note_in("v", "priv", "Geheim", 5)));
  sync(alice_, changes("notes", note_in(planted(alice_scope, "v"), "priv", "Gepflanzt 2", 9)));
  make_pair_by_sql("vb", "v");
  ASSERT_NE(server_.open_storage(), nullptr);
  auto alices = pull(alice_);
  ASSERT_EQ(with_id(alices, "notes", "v").size(), 1u);
  ASSERT_NE(live(alices, "notes", "v"), nullptr);
  EXPECT_EQ(live(alices, "notes", "v")->find("title")->s, "Im Space 2");
  const auto parted = ids_titled(alices, "Geheim");
  ASSERT_EQ(parted.size(), 1u);
  EXPECT_NE(parted[0], "v");
  EXPECT_EQ(ids_titled(alices, "Gepflanzt 2").size(), 2u);
}

// Bob's pushes under ids taken in the space are kept apart under new ids.
// Alice planted records under the ids a push of his would once have been
// kept under, in the space and in her own scope: his copies take ids no
// scope holds, hers stay as they were, the push sent again makes no second
// copy, and his kept attachments get their files.
TEST_F(OneIdPerUser, PlantedKeptIdsTakeNoRecordOfAnothers) {
  const std::string s = space_with_bob();
  const std::string bob_id = user_id("bob@example.org");
  // Bob's pushes are stamped 9; what is kept of them, 10.
  auto planted = [&](Kind kind, const std::string& id) {
    return derived_id("kept/" + bob_id + "/" + std::to_string(static_cast<int>(kind)) + "/" + id + "/10");
  };
  auto named = [](std::string nb, const std::string& name) {
    nb.replace(nb.find("\"N\""), 3, "\"" + name + "\"");
    return nb;
  };
  // Alice's private records whose ids Bob takes: "-s" planted in the space,
  // "-u" in her own scope.
  const std::string where[] = {"s", "u"};
  std::string nbs;
  std::string notes;
  std::string atts;
  for (const auto& w : where) {
    nbs += (nbs.empty() ? "" : ",") + named(notebook_in("nb-" + w, "", 5), "Alices");
    notes += (notes.empty() ? "" : ",") + note_in("x-" + w, "priv", "Alices", 5);
    atts += (atts.empty() ? "" : ",") + attachment_json("p-" + w, 5, false, "x-s");
  }
  nbs += "," + notebook_in("priv", "", 5) + "," + notebook_in("team", s, 5);
  notes += "," + note_in("host", "team", "Wirt", 5);
  // What Alice planted, by kind and id.
  std::vector<std::pair<const char*, std::string>> plants;
  for (const auto& w : where) {
    const std::string space = w == "s" ? s : "";
    const std::string book = w == "s" ? "team" : "priv";
    const std::string nb = planted(Kind::Notebook, "nb-" + w);
    const std::string note = planted(Kind::Note, "x-" + w);
    const std::string att = planted(Kind::Attachment, "p-" + w);
    nbs += "," + named(notebook_in(nb, space, 5), "Gepflanzt");
    notes += "," + note_in(note, book, "Gepflanzt", 5);
    atts += "," + attachment_json(att, 5, false, w == "s" ? "host" : "x-s");
    plants.insert(plants.end(), {{"notebooks", nb}, {"notes", note}, {"attachments", att}});
  }
  sync(alice_, with(with(changes("notebooks", nbs), "notes", notes), "attachments", atts));
  for (const auto& w : where) {
    ASSERT_EQ(c_.authed(alice_, "PUT", "/api/blobs/" + planted(Kind::Attachment, "p-" + w), "gepflanzt").status, 204);
  }

  // Bob pushes all three kinds under Alice's private ids into the space;
  // the push is sent twice (its first reply lost).
  // md5("bobs")
  const std::string small = "\"size\":3,\"hash\":\"h\"";
  std::string bobs_nbs;
  std::string bobs_notes = note_in("bn", "team", "Bobs Wirt", 9);
  std::string bobs_atts;
  for (const auto& w : where) {
    bobs_nbs += (bobs_nbs.empty() ? "" : ",") + named(notebook_in("nb-" + w, s, 9), "Bobs Buch");
    bobs_notes += "," + note_in("x-" + w, "team", "Bobs", 9);
    std::string att = attachment_json("p-" + w, 9, false, "bn");
    att.replace(att.find(small), small.size(), "\"size\":4,\"hash\":\"8fde00143740768e9509168abaf70846\"");
    bobs_atts += (bobs_atts.empty() ? "" : ",") + att;
  }
  const std::string push = with(with(changes("notebooks", bobs_nbs), "notes", bobs_notes), "attachments", bobs_atts);
  auto is_planted = [&](const std::string& id) {
    return std::any_of(plants.begin(), plants.end(), [&](const auto& pl) { return pl.second == id; });
  };
  std::map<std::string, std::vector<std::string>> copies;
  for (int round = 0; round < 2; ++round) {
    auto r = c_.authed(bob_, "POST", "/api/sync", sync_body(0, push));
    ASSERT_EQ(r.status, 200) << round << ": " << r.body;
    auto bobs = pull(bob_);
    std::map<std::string, std::vector<std::string>> found = {
        {"notebooks", {}}, {"notes", ids_titled(bobs, "Bobs")}, {"attachments", {}}};
    for (const auto* nb : live_where(bobs, "notebooks", "name", "Bobs Buch")) {
      found["notebooks"].push_back(nb->find("id")->s);
    }
    for (const auto* a : live_where(bobs, "attachments", "noteId", "bn")) {
      found["attachments"].push_back(a->find("id")->s);
    }
    for (auto& [kind, ids] : found) {
      std::sort(ids.begin(), ids.end());
      ASSERT_EQ(ids.size(), 2u) << kind << " round " << round;
      for (const auto& id : ids) {
        EXPECT_FALSE(is_planted(id)) << kind << " " << id;
        EXPECT_EQ(server_.query_row("SELECT count(*) FROM records WHERE id = '" + id + "'"),
                  std::vector<std::string>{"1"})
            << kind << " " << id << ": held by one scope";
      }
      // The push sent again found its copies.
      if (round == 1) {
        EXPECT_EQ(ids, copies[kind]) << kind;
      }
    }
    copies = found;
  }
  // Sent under the ids he knows, the files are his copies'.
  for (const auto& w : where) ASSERT_EQ(c_.authed(bob_, "PUT", "/api/blobs/p-" + w, "bobs").status, 204);
  for (const auto& id : copies["attachments"]) EXPECT_EQ(bobs_file(id).body, "bobs") << id;

  // Alice's planted records are each hers, once, as she pushed them.
  auto alices = pull(alice_);
  for (const auto& [kind, id] : plants) {
    auto listed = with_id(alices, kind, id);
    ASSERT_EQ(listed.size(), 1u) << kind << " " << id;
    EXPECT_FALSE(listed[0]->find("deleted")->b) << kind << " " << id;
    const char* field = std::string(kind) == "notebooks" ? "name" : std::string(kind) == "notes" ? "title" : "id";
    if (std::string(kind) != "attachments") {
      EXPECT_EQ(listed[0]->find(field)->s, "Gepflanzt") << id;
    }
    if (std::string(kind) == "attachments") {
      EXPECT_NE(listed[0]->find("noteId")->s, "bn") << id;
      EXPECT_EQ(c_.authed(alice_, "GET", "/api/blobs/" + id).body, "gepflanzt") << id;
    }
  }
}

// A note and an attachment of Bob's kept apart on push take their
// references in the space along: his note's image and link name the kept
// copies, not Alice's private records with the ids he pushed.
TEST_F(OneIdPerUser, ReferencesFollowWhatAPushKeptApart) {
  private_note_with_file("x", "p");
  const std::string s = space_with_bob();
  const std::string cs = with(changes("notebooks", notebook_in("team", s)), "notes",
                              note_with("bn", "team", "Bobs Wirt", 9, image_of("p") + link_to("x")) + "," +
                                  note_in("x", "team", "Bobs", 9));
  const std::string push = with(cs, "attachments", attachment_json("p", 9, false, "bn"));
  auto r = c_.authed(bob_, "POST", "/api/sync", sync_body(0, push));
  ASSERT_EQ(r.status, 200) << r.body;
  // What the reply gives Bob back for his note.
  auto reply = parsed(r);
  auto bobs = pull(bob_);
  const auto note = ids_titled(bobs, "Bobs");
  ASSERT_EQ(note.size(), 1u);
  const auto att = live_where(bobs, "attachments", "noteId", "bn");
  ASSERT_EQ(att.size(), 1u);
  const std::string want = image_of(att[0]->find("id")->s) + link_to(note[0]);
  EXPECT_NE(note[0], "x");
  EXPECT_NE(att[0]->find("id")->s, "p");
  const auto* sent_back = live(reply, "notes", "bn");
  ASSERT_NE(sent_back, nullptr) << r.body;
  EXPECT_EQ(sent_back->find("content")->s, want);
  for (const auto& token : {bob_, alice_}) {
    auto pulled = pull(token);
    ASSERT_NE(live(pulled, "notes", "bn"), nullptr);
    EXPECT_EQ(live(pulled, "notes", "bn")->find("content")->s, want);
  }
  // Alice's own records keep what they had.
  auto alices = pull(alice_);
  ASSERT_NE(live(alices, "notes", "x"), nullptr);
  EXPECT_EQ(live(alices, "notes", "x")->find("title")->s, "Geheim");
  ASSERT_NE(live(alices, "attachments", "p"), nullptr);
  EXPECT_EQ(live(alices, "attachments", "p")->find("noteId")->s, "x");
}

// Passes every call to a transaction of the store and counts those that
// read or write one record.
class CountingTxn final : public WriteTxn {
 public:
  explicit CountingTxn(WriteTxn& t) : t_(t) {}
  int per_record = 0;

  StoreResult<std::optional<StoredRecord>> find(Kind kind, const std::string& id,
                                                 const std::vector<std::string>& scopes) override {
    ++per_record;
    return t_.find(kind, id, scopes);
  }
  StoreStatus prefetch(const std::vector<std::pair<Kind, std::string>>& wanted,
                       const std::vector<std::string>& scopes) override {
    return t_.prefetch(wanted, scopes);
  }
  StoreResult<int64_t> put(const RecordWrite& rec) override {
    ++per_record;
    return t_.put(rec);
  }
  StoreResult<int64_t> move(Kind kind, const std::string& id, const std::string& from,
                            const std::string& to) override {
    ++per_record;
    return t_.move(kind, id, from, to);
  }
  StoreStatus drop_blob(const std::string& scope, const std::string& att_id) override {
    return t_.drop_blob(scope, att_id);
  }
  StoreResult<std::vector<ScopedRow>> rows(const std::string& scope, Kind kind,
                                           const std::optional<std::string>& parent_id) override {
    if (parent_id) ++per_record;
    return t_.rows(scope, kind, parent_id);
  }
  StoreResult<std::vector<std::string>> ids(const std::string& scope, Kind kind) override {
    return t_.ids(scope, kind);
  }
  StoreResult<int64_t> restamp(const std::string& scope, Kind kind, const std::string& id) override {
    ++per_record;
    return t_.restamp(scope, kind, id);
  }
  StoreStatus restamp_all(const std::string& scope, Kind kind, const std::vector<std::string>& ids) override {
    return t_.restamp_all(scope, kind, ids);
  }
  StoreStatus revoke(int64_t user_id, Kind kind, const std::string& id, int64_t updated_at,
                     const std::string& json) override {
    ++per_record;
    return t_.revoke(user_id, kind, id, updated_at, json);
  }
  StoreStatus hold_revocation(int64_t user_id, Kind kind, const std::string& id, int64_t updated_at,
                              const std::string& json) override {
    return t_.hold_revocation(user_id, kind, id, updated_at, json);
  }
  StoreResult<std::optional<StoredRecord>> revocation(int64_t user_id, Kind kind, const std::string& id) override {
    ++per_record;
    return t_.revocation(user_id, kind, id);
  }
  StoreResult<std::vector<std::string>> scopes_holding(Kind kind, const std::string& id) override {
    ++per_record;
    return t_.scopes_holding(kind, id);
  }
  StoreResult<std::vector<std::string>> ids_also_in(const std::string& scope, Kind kind,
                                                    const std::vector<std::string>& others) override {
    return t_.ids_also_in(scope, kind, others);
  }
  StoreResult<std::vector<std::pair<std::string, int64_t>>> newest_revocations_in(
      const std::vector<int64_t>& user_ids, const std::string& scope, Kind kind) override {
    return t_.newest_revocations_in(user_ids, scope, kind);
  }
  StoreResult<std::vector<KeyedRecord>> records_in_several_scopes() override {
    return t_.records_in_several_scopes();
  }
  StoreResult<std::vector<KeyedRecord>> records_stamped_after(int64_t t) override {
    return t_.records_stamped_after(t);
  }
  StoreResult<std::vector<UserTombstone>> tombstones_stamped_after(int64_t t) override {
    return t_.tombstones_stamped_after(t);
  }
  StoreResult<std::vector<KeyedRecord>> deleted_records_after(Kind kind, const std::string& scope,
                                                              const std::string& id, int limit) override {
    return t_.deleted_records_after(kind, scope, id, limit);
  }
  StoreResult<std::vector<UserTombstone>> revocations_after(Kind kind, int64_t user_id, const std::string& id,
                                                            int limit) override {
    return t_.revocations_after(kind, user_id, id, limit);
  }
  StoreStatus set_record_json(const std::string& scope, Kind kind, const std::string& id,
                              const std::string& json) override {
    return t_.set_record_json(scope, kind, id, json);
  }
  StoreStatus set_revocation_json(int64_t user_id, Kind kind, const std::string& id,
                                  const std::string& json) override {
    return t_.set_revocation_json(user_id, kind, id, json);
  }
  StoreResult<std::vector<std::string>> held_ids(Kind kind, const std::vector<std::string>& ids) override {
    return t_.held_ids(kind, ids);
  }
  StoreResult<std::vector<ScopedRow>> rows_among(const std::string& scope, Kind kind,
                                                 const std::vector<std::string>& keys, bool by_parent) override {
    return t_.rows_among(scope, kind, keys, by_parent);
  }
  StoreResult<int64_t> rename(Kind kind, const std::string& scope, const std::string& from_id,
                              const std::string& to_id) override {
    ++per_record;
    return t_.rename(kind, scope, from_id, to_id);
  }
  StoreStatus end_stray_shares() override { return t_.end_stray_shares(); }
  StoreResult<bool> take_flag(const std::string& key) override { return t_.take_flag(key); }
  StoreResult<std::optional<int64_t>> meta_value(const std::string& key) override { return t_.meta_value(key); }
  StoreStatus set_meta_value(const std::string& key, int64_t value) override { return t_.set_meta_value(key, value); }
  StoreResult<std::vector<std::string>> blob_scopes(const std::string& att_id) override {
    return t_.blob_scopes(att_id);
  }
  StoreStatus copy_blob(const std::string& from_scope, const std::string& from_id, const std::string& to_scope,
                        const std::string& to_id) override {
    return t_.copy_blob(from_scope, from_id, to_scope, to_id);
  }
  StoreResult<std::optional<int64_t>> newest_revocation(const std::vector<int64_t>& user_ids, Kind kind,
                                                         const std::string& id) override {
    ++per_record;
    return t_.newest_revocation(user_ids, kind, id);
  }
  StoreStatus drop_revocations(const std::vector<int64_t>& user_ids, Kind kind, const std::string& id) override {
    ++per_record;
    return t_.drop_revocations(user_ids, kind, id);
  }
  SpaceWrites& spaces() override { return t_.spaces(); }
  StoreStatus commit() override { return t_.commit(); }

 private:
  WriteTxn& t_;
};

// A space of many records, over the size of one batch of ids, that Bob
// joins: four of his own notes carry ids of the space's (stored after
// them), at both ends of the batches; he holds tombstones of two others,
// one as new as the record. Every record of the space reaches him once
// with a revision of its own, his notes are parted, the tombstoned records
// come back newer than his tombstones, and only the parted and tombstoned
// records are read or written one by one.
TEST_F(OneIdPerUser, AJoinOfAManyRecordSpaceGivesEachRecordOnceAndPartsItsPairs) {
  constexpr int kNotes = 5003;
  const std::string s = make_space();
  const std::string scope = "s:" + s;
  const int64_t bob_id = std::stoll(user_id("bob@example.org"));
  auto storage = server_.open_storage();
  ASSERT_NE(storage, nullptr);
  auto id_of = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "n-%05d", i);
    return std::string(buf);
  };
  const int paired[] = {0, 4999, 5000, kNotes - 1};
  const int newer_tombstone = 1;
  const int older_tombstone = 5001;
  {
    auto txn = storage->begin_write();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE((*txn)->put(RecordWrite{scope, Kind::Notebook, "big", "", 5, false, notebook_in("big", s, 5)}).ok());
    for (int i = 0; i < kNotes; ++i) {
      const std::string id = id_of(i);
      ASSERT_TRUE((*txn)->put(RecordWrite{scope, Kind::Note, id, "big", 5, false, note_in(id, "big", "Im Space", 5)}).ok());
    }
    ASSERT_TRUE((*txn)->put(RecordWrite{scope, Kind::Attachment, "p", id_of(5000), 5, false,
                                        attachment_json("p", 5, false, id_of(5000))})
                    .ok());
    const std::string own = "u:" + std::to_string(bob_id);
    ASSERT_TRUE((*txn)->put(RecordWrite{own, Kind::Notebook, "own", "", 5, false, notebook_in("own", "", 5)}).ok());
    for (int i : paired) {
      ASSERT_TRUE(
          (*txn)->put(RecordWrite{own, Kind::Note, id_of(i), "own", 7, false, note_in(id_of(i), "own", "Bobs", 7)}).ok());
    }
    ASSERT_TRUE((*txn)->revoke(bob_id, Kind::Note, id_of(newer_tombstone), 9, note_json(id_of(newer_tombstone), 9)).ok());
    ASSERT_TRUE((*txn)->revoke(bob_id, Kind::Note, id_of(older_tombstone), 3, note_json(id_of(older_tombstone), 3)).ok());
    ASSERT_TRUE((*txn)->commit().ok());
  }
  auto before = storage->max_rev();
  ASSERT_TRUE(before.ok());
  {
    auto txn = storage->begin_write();
    ASSERT_TRUE(txn.ok());
    CountingTxn counted(**txn);
    ASSERT_TRUE(counted.spaces().add_member(s, bob_id, "member", 10).ok());
    auto r = reveal_scope(counted, scope, {bob_id});
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(counted.commit().ok());
    // Each pair: a look at its holders, both records, the rename and the
    // kept record written again; each tombstone: taken and maybe written.
    EXPECT_LE(counted.per_record, 40);
  }

  // Every record of the space once, at a revision of its own after the join.
  const auto revs = server_.query_row("SELECT count(*), count(DISTINCT rev), min(rev) FROM records WHERE scope = '" +
                                      scope + "'");
  ASSERT_EQ(revs.size(), 3u);
  EXPECT_EQ(revs[0], std::to_string(kNotes + 2));
  EXPECT_EQ(revs[1], revs[0]);
  EXPECT_GT(std::stoll(revs[2]), *before);
  auto bobs = pull(bob_);
  EXPECT_EQ(live_where(bobs, "notes", "notebookId", "big").size(), static_cast<size_t>(kNotes));
  for (int i : {0, 1, 2, 4998, 4999, 5000, 5001, kNotes - 1}) {
    ASSERT_EQ(with_id(bobs, "notes", id_of(i)).size(), 1u) << i;
    ASSERT_NE(live(bobs, "notes", id_of(i)), nullptr) << i;
    EXPECT_EQ(live(bobs, "notes", id_of(i))->find("title")->s, "Im Space") << i;
  }
  EXPECT_GT(live(bobs, "notes", id_of(newer_tombstone))->find("updatedAt")->i, 9);
  EXPECT_EQ(live(bobs, "notes", id_of(older_tombstone))->find("updatedAt")->i, 5);
  ASSERT_NE(live(bobs, "attachments", "p"), nullptr);
  const auto copies = ids_titled(bobs, "Bobs");
  EXPECT_EQ(copies.size(), std::size(paired));
  for (const auto& id : copies) EXPECT_EQ(id.rfind("n-", 0), std::string::npos) << id;
  EXPECT_TRUE(server_.query_rows("SELECT id FROM revocations WHERE user_id = " + std::to_string(bob_id)).empty());
}

// Children by parent (moving a notebook or a note, parting a record) are
// read through the index that holds them in order, not by scanning the
// scope by revision.
TEST_F(OneIdPerUser, ChildrenAreReadThroughTheParentIndex) {
  if (server_.on_postgres()) GTEST_SKIP() << "SQLite's plan";
  const auto plan = server_.query_rows(std::string("EXPLAIN QUERY PLAN ") + kSqliteChildRows);
  std::string details;
  for (const auto& row : plan) details += row.back() + "\n";
  EXPECT_NE(details.find("USING INDEX records_parent_rev (scope=? AND parent_id=? AND kind=?)"), std::string::npos)
      << details;
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
}
}  // namespace
}  // namespace pelvarix::server::testing
