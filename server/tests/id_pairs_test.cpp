// One record per id in what one user sees: pushes, moves, joining a space
// and the repair of a store that already holds such pairs.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/json/value.h"
#include "server/tests/client.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace {

json::Value parsed(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : json::Value();
}

std::string with(std::string cs, const char* kind, const std::string& items) {
  const std::string key = std::string("\"") + kind + "\":[]";
  cs.replace(cs.find(key), key.size(), std::string("\"") + kind + "\":[" + items + "]");
  return cs;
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
  for (const auto& item : reply.find("changes")->find(kind)->items) {
    if (item.find("id")->s == id) out.push_back(&item);
  }
  return out;
}

// Live records of one kind in a reply whose title is `title`.
std::vector<std::string> ids_titled(const json::Value& reply, const std::string& title) {
  std::vector<std::string> out;
  for (const auto& item : reply.find("changes")->find("notes")->items) {
    if (!item.find("deleted")->b && item.find("title")->s == title) out.push_back(item.find("id")->s);
  }
  return out;
}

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
    const std::string id = parsed(made).find("id")->s;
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
};

TEST_F(OneIdPerUser, AMemberCannotTakeAPrivateFileByItsId) {
  private_note_with_file("x", "p");
  const std::string s = space_with_bob();
  // Bob pushes a note with the id of Alice's private note into the space.
  auto bobs = sync(bob_, with(changes("notebooks", notebook_in("team", s)), "notes", note_in("x", "team", "Bobs", 9)));
  // He gets his id back as deleted and his note under a new id.
  auto mine = with_id(bobs, "notes", "x");
  ASSERT_EQ(mine.size(), 1u) << bobs.find("changes")->find("notes")->items.size();
  EXPECT_TRUE(mine[0]->find("deleted")->b);
  EXPECT_EQ(mine[0]->find("title")->s, "Bobs") << "nothing of Alice's note";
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
  for (const auto& nb : bobs.find("changes")->find("notebooks")->items) {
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
  for (const auto& nb : full.find("changes")->find("notebooks")->items) {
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
    for (const auto& id : reply.find("missingBlobs")->items) ids.push_back(id.s);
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
  for (const auto& a : before.find("changes")->find("attachments")->items) {
    if (!a.find("deleted")->b && a.find("noteId")->s == "bn") {
      EXPECT_TRUE(kept.empty()) << "one copy";
      kept = a.find("id")->s;
    }
  }
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(kept, "p");
  const int64_t since = before.find("rev")->i;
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

// Joining a space never shows the newcomer an id twice: the space's record
// takes a new id, the newcomer's own keeps its id.
TEST_F(OneIdPerUser, AJoinerSeesEachIdOnce) {
  auto made = c_.authed(alice_, "POST", "/api/spaces", R"({"name":"Team"})");
  const std::string s = parsed(made).find("id")->s;
  sync(alice_, with(changes("notebooks", notebook_in("team", s)), "notes", note_in("z", "team", "Im Space", 5)));
  sync(bob_, with(changes("notebooks", notebook_in("own", "")), "notes", note_in("z", "own", "Bobs", 5)));
  ASSERT_EQ(c_.authed(alice_, "POST", "/api/spaces/" + s + "/members", R"({"email":"bob@example.org"})").status, 201);
  auto bobs = pull(bob_);
  auto listed = with_id(bobs, "notes", "z");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->find("title")->s, "Bobs");
  EXPECT_FALSE(listed[0]->find("deleted")->b);
  ASSERT_EQ(ids_titled(bobs, "Im Space").size(), 1u);
  // Alice gets the space's note under its new id, the old one as deleted.
  auto alices = pull(alice_);
  EXPECT_EQ(ids_titled(alices, "Im Space"), ids_titled(bobs, "Im Space"));
  for (const auto* n : with_id(alices, "notes", "z")) EXPECT_TRUE(n->find("deleted")->b);
}

// A store that already holds such pairs is repaired once when it is opened
// after the upgrade: the later record takes a new id with its children and
// files, its readers get it in their feed, the other keeps its id.
TEST_F(OneIdPerUser, AStoreWithPairsIsRepairedOnceAtStart) {
  private_note_with_file("x", "p");
  const std::string s = space_with_bob();
  sync(bob_, with(changes("notebooks", notebook_in("team", s)), "notes", note_in("xb", "team", "Bobs", 9)));
  sync(bob_, with(empty_changes(), "attachments", attachment_json("pb", 9, false, "xb")));
  ASSERT_EQ(c_.authed(bob_, "PUT", "/api/blobs/pb", "bobs").status, 204);
  const int64_t since_alice = pull(alice_).find("rev")->i;
  const int64_t since_bob = pull(bob_).find("rev")->i;
  // As an older server left it: Bob's note and file carry the ids of Alice's.
  ASSERT_TRUE(server_.exec_sql(
      "UPDATE records SET id = 'x', json = replace(json, '\"xb\"', '\"x\"') WHERE kind = 3 AND id = 'xb'; "
      "UPDATE records SET id = 'p', parent_id = 'x', json = replace(replace(json, '\"pb\"', '\"p\"'), '\"xb\"', "
      "'\"x\"') WHERE kind = 4 AND id = 'pb'; UPDATE blobs SET att_id = 'p' WHERE att_id = 'pb'; " +
      std::string(server_.on_postgres() ? "UPDATE schema_version SET version = 6" : "PRAGMA user_version = 6")));
  ASSERT_EQ(with_id(pull(alice_), "notes", "x").size(), 2u) << "the pair is there";
  ASSERT_NE(server_.open_storage(), nullptr);

  auto alices = pull(alice_);
  auto listed = with_id(alices, "notes", "x");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->find("title")->s, "Geheim");
  EXPECT_EQ(with_id(alices, "attachments", "p").size(), 1u);
  // Bob's feed since his last round: his note and file under new ids, the
  // old ids as deleted.
  auto bobs = parsed(c_.authed(bob_, "POST", "/api/sync", sync_body(since_bob, empty_changes())));
  const auto renamed = ids_titled(bobs, "Bobs");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_NE(renamed[0], "x");
  auto gone = with_id(bobs, "notes", "x");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0]->find("deleted")->b);
  std::string att_id;
  for (const auto& a : bobs.find("changes")->find("attachments")->items) {
    if (!a.find("deleted")->b && a.find("noteId")->s == renamed[0]) att_id = a.find("id")->s;
  }
  ASSERT_FALSE(att_id.empty());
  EXPECT_NE(att_id, "p");
  EXPECT_EQ(bobs_file(att_id).body, "bobs");
  EXPECT_EQ(bobs_file("p").status, 404);
  // Alice, who sees both scopes, gets the new ids too.
  auto alices_feed = parsed(c_.authed(alice_, "POST", "/api/sync", sync_body(since_alice, empty_changes())));
  EXPECT_EQ(ids_titled(alices_feed, "Bobs"), renamed);
  EXPECT_EQ(c_.authed(alice_, "GET", "/api/blobs/p").body, "privat");
  // Once: another start changes nothing.
  const int64_t rev = pull(alice_).find("rev")->i;
  ASSERT_NE(server_.open_storage(), nullptr);
  EXPECT_EQ(pull(alice_).find("rev")->i, rev);
}

}  // namespace
}  // namespace pelvarix::server::testing
