/*
 * End-to-end tests of POST /api/sync: each test starts a server, registers accounts, pushes bodies
 * built by the record helpers and reads each reply through sync(), which checks the reply's exact
 * shape and turns every returned record back into text. Together they cover the canonical form
 * records are stored and served in, refusal of a bad body as a whole, correction of attachment and
 * tag names, time ranges, the per-record size limit, last-writer-wins on updatedAt, revision
 * numbering, account and space scopes, missing blobs and concurrent pushes.
 */
#include <gtest/gtest.h>

#include "core/json/value.h"
#include "core/json/write.h"

#include <limits>
#include <map>
#include <thread>
#include "server/tests/client.h"
#include "server/tests/records.h"
#include "server/tests/server_process.h"

namespace pelvarix::server::testing {

namespace {

// Filled by sync(); rev stays -1 and the lists stay empty when the reply was not 200 or not a JSON
// object, and error is set only for a non-200 JSON reply.
struct SyncReply {
  int status = 0;
  int64_t rev = -1;
  // Indexed in the reply's list order: 0 stacks, 1 notebooks, 2 tags, 3 notes, 4 attachments, 5
  // templates, 6 savedSearches.
  std::vector<std::string> lists[7];  // records of each kind, as received
  std::vector<std::string> missing;
  std::string error;
};

// Posts body with the account's token and keeps the status. A 200 reply must hold exactly rev,
// changes and missingBlobs in that order, with the seven lists in fixed order; each record is
// written back to text with json::write_value so tests can compare it as a string with the
// canonical form.
SyncReply sync(Client& c, const std::string& token, const std::string& body) {
  SyncReply out;
  auto r = c.authed(token, "POST", "/api/sync", body);
  out.status = r.status;
  auto v = json::parse(r.body);
  if (!v.ok() || !v->is_object()) {
    ADD_FAILURE() << "not JSON: " << r.body;
    return out;
  }
  if (r.status != 200) {
    out.error = v->find("error") ? v->find("error")->s : "<none>";
    return out;
  }
  // Exactly rev, changes (seven lists in order), missingBlobs.
  EXPECT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "rev");
  EXPECT_EQ(v->members[1].first, "changes");
  EXPECT_EQ(v->members[2].first, "missingBlobs");
  out.rev = v->members[0].second.i;
  const auto& ch = v->members[1].second;
  const char* kinds[] = {"stacks", "notebooks", "tags", "notes", "attachments", "templates", "savedSearches"};
  EXPECT_EQ(ch.members.size(), 7u);
  // The bound on ch.members.size() keeps a short changes object from being indexed past its end
  // after the count check has already failed.
  for (size_t i = 0; i < 7 && i < ch.members.size(); ++i) {
    EXPECT_EQ(ch.members[i].first, kinds[i]);
    for (const auto& item : ch.members[i].second.items) {
      std::string s;
      json::write_value(s, item);
      out.lists[i].push_back(s);
    }
  }
  for (const auto& id : v->members[2].second.items) out.missing.push_back(id.s);
  return out;
}

// Number of records across all seven lists; tests compare it with zero to show that nothing was
// echoed.
size_t total(const SyncReply& r) {
  size_t n = 0;
  for (const auto& l : r.lists) n += l.size();
  return n;
}

constexpr int kNotes = 3;
constexpr int kAttachments = 4;
constexpr int kNotebooks = 1;

}  // namespace

TEST(ServerSync, EveryKindRoundTripsInCanonicalForm) {
  TestServer s;
  const std::string token = s.register_user("anna@x.de");
  Client a(s.port());
  // Each stored record takes one revision, and all_kinds() holds one record of each kind, so the
  // reply's rev is 7.
  auto pushed = sync(a, token, sync_body(0, all_kinds()));
  ASSERT_EQ(pushed.status, 200) << pushed.error;
  EXPECT_EQ(pushed.rev, 7);
  // The pusher's own records are not echoed.
  EXPECT_EQ(total(pushed), 0u);
  // The attachment a1 from all_kinds has no file uploaded yet, so it is named as missing.
  EXPECT_EQ(pushed.missing, std::vector<std::string>{"a1"});

  Client b(s.port());
  // A second client with the same token and since 0 receives every record, each identical to the
  // canonical string of its kind.
  auto pulled = sync(b, token, sync_body(0, empty_changes()));
  ASSERT_EQ(pulled.status, 200);
  EXPECT_EQ(pulled.rev, 7);
  for (int k = 0; k < 7; ++k) {
    ASSERT_EQ(pulled.lists[k].size(), 1u) << k;
    EXPECT_EQ(pulled.lists[k][0], kCanonical[k]);
  }
  // Nothing new since.
  auto again = sync(b, token, sync_body(pulled.rev, empty_changes()));
  EXPECT_EQ(again.rev, 7);
  EXPECT_EQ(total(again), 0u);
}

TEST(ServerSync, PushedRecordsAreRewrittenInCanonicalForm) {
  TestServer s;
  const std::string token = s.register_user("anna@x.de");
  Client c(s.port());
  // Optional keys left out, an unknown key, blanks and escapes.
  const std::string note =
      R"( { "x-extra" : {"a":[1,2]}, "id":"n1", "notebookId":"nb1", "title":"A\u00e4\"", "content":"<p>]}</p>",
        "createdAt":1, "updatedAt":2 } )";
  // "changes" comes before "since", with blanks and a newline around them, so the head may name
  // its keys in either order.
  ASSERT_EQ(sync(c, token, "  {\"changes\":" + changes("notes", note) + ",  \"since\":0 }\n").status, 200);
  auto pulled = sync(c, token, sync_body(0, empty_changes()));
  ASSERT_EQ(pulled.lists[3].size(), 1u);
  // The unknown key is dropped, left-out optional fields get their defaults, deleted defaults to
  // false, the escaped a-umlaut is stored as the raw character while the escaped quote stays
  // escaped, and the brackets inside content remain part of the string.
  EXPECT_EQ(pulled.lists[3][0],
            R"({"id":"n1","notebookId":"nb1","title":"Aä\"","content":"<p>]}</p>","text":"","tagIds":[],"pinned":false,"reminderAt":null,"reminderDone":false,"trashedAt":null,"sourceUrl":null,"shareToken":null,"createdAt":1,"updatedAt":2,"deleted":false})");
}

TEST(ServerSync, BadFormsAreRefusedAndNothingIsStored) {
  TestServer s;
  const std::string token = s.register_user("anna@x.de");
  Client c(s.port());
  // A valid note goes before the bad element in each body; the final pull shows it was never
  // stored, so a push that fails anywhere stores nothing.
  const std::string good = note_json("ok1", 5);
  struct Case {
    std::string name;
    std::string body;
  };
  auto notes = [&](const std::string& bad) { return sync_body(0, changes("notes", good + "," + bad)); };
  const std::string base = note_json("n1", 2);
  // Replaces the first occurrence of from in the note n1, so each case differs from a valid record
  // in one place only.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string n = base;
    n.replace(n.find(from), from.size(), to);
    return n;
  };
  const Case cases[] = {
      {"pinned null", notes(with("\"pinned\":false", "\"pinned\":null"))},
      {"deleted as number", notes(with("\"deleted\":false", "\"deleted\":0"))},
      {"missing content", notes(with("\"content\":\"<p>x</p>\",", ""))},
      {"missing updatedAt", notes(with(",\"updatedAt\":2", ""))},
      {"updatedAt with fraction", notes(with("\"updatedAt\":2", "\"updatedAt\":2.0"))},
      {"duplicate key", notes(with("\"title\":\"T\"", "\"title\":\"T\",\"title\":\"U\""))},
      {"bad id", notes(with("\"id\":\"n1\"", "\"id\":\"n/1\""))},
      {"id with dot", notes(with("\"id\":\"n1\"", "\"id\":\"..\""))},
      {"empty id", notes(with("\"id\":\"n1\"", "\"id\":\"\""))},
      {"long id", notes(with("\"id\":\"n1\"", "\"id\":\"" + std::string(65, 'a') + "\""))},
      {"bad notebook id", notes(with("\"notebookId\":\"nb1\"", "\"notebookId\":\"nb 1\""))},
      {"bad tag id", notes(with("\"tagIds\":[]", "\"tagIds\":[\"t/1\"]"))},
      {"tag ids null", notes(with("\"tagIds\":[]", "\"tagIds\":null"))},
      {"record not an object", notes("\"n1\"")},
      {"record a number", notes("17")},
      {"record a broken literal", notes("tru")},
      {"attachment without size",
       sync_body(0, changes("attachments", R"({"id":"a1","noteId":"n1","name":"x","mime":"m","createdAt":1,"updatedAt":2})"))},
      {"notebook isDefault null",
       sync_body(0, changes("notebooks", R"({"id":"nb","name":"x","isDefault":null,"createdAt":1,"updatedAt":2})"))},
      {"stack without name", sync_body(0, changes("stacks", R"({"id":"s","createdAt":1,"updatedAt":2})"))},
      {"tag with bad parent",
       sync_body(0, changes("tags", R"({"id":"t","name":"x","parentId":"a?b","createdAt":1,"updatedAt":2})"))},
      {"template without content",
       sync_body(0, changes("templates", R"({"id":"t","name":"x","createdAt":1,"updatedAt":2})"))},
      {"saved search query null",
       sync_body(0, changes("savedSearches", R"({"id":"q","name":"x","query":null,"createdAt":1,"updatedAt":2})"))},
      {"since with fraction", "{\"since\":1.5,\"changes\":" + changes("notes", good) + "}"},
      {"since missing", "{\"changes\":" + changes("notes", good) + "}"},
      {"changes missing", "{\"since\":0}"},
      {"since twice", "{\"since\":0,\"since\":0,\"changes\":" + changes("notes", good) + "}"},
      {"notes twice", "{\"since\":0,\"changes\":{\"notes\":[" + good + "],\"notes\":[]}}"},
      {"changes not an object", "{\"since\":0,\"changes\":[[],[],[],[" + good + "]]}"},
      {"notes not a list", "{\"since\":0,\"changes\":{\"notes\":" + good + "}}"},
      {"text after the body", sync_body(0, changes("notes", good)) + "x"},
      {"truncated", sync_body(0, changes("notes", good)).substr(0, 60)},
      {"empty body", ""},
      {"not an object", "[0]"},
      {"mismatched brackets", "{\"since\":0,\"changes\":{\"notes\":[" + good + "}}}"},
      {"invalid UTF-8", notes(with("\"title\":\"T\"", "\"title\":\"\xff\""))},
  };
  // Every refusal is a 400 whose error starts with "Ungültige", whichever part of the body broke.
  for (const auto& tc : cases) {
    auto r = sync(c, token, tc.body);
    EXPECT_EQ(r.status, 400) << tc.name;
    EXPECT_TRUE(r.error.rfind("Ungültige", 0) == 0) << tc.name << ": " << r.error;
  }
  // None of the refused pushes stored its valid record.
  auto pulled = sync(c, token, sync_body(0, empty_changes()));
  // rev 0 shows that no revision was ever taken by the refused pushes.
  EXPECT_EQ(pulled.rev, 0);
  EXPECT_EQ(total(pulled), 0u);
}

TEST(ServerSync, AnAttachmentNameWithInvisibleCharactersIsCorrectedAloneAndTheRestStored) {
  // The program in a process of its own on the test's database.
  TestServer base;
  const std::string token = base.register_user("anna@x.de");
  // Uses the TestServer's own database, a Postgres URL or the server.db file in its directory, so
  // the separate process knows the registered account and its token.
  const std::string db = base.on_postgres() ? base.pg_db_url() : (base.dir() / "server.db").string();
  // Runs the server program as a process of its own with two threads; a port of 0 means it did not
  // start.
  ServerProcess server({"--quiet", "--threads", "2", "--db", db}, 0, false);
  ASSERT_NE(server.port, 0);
  Client c(server.port);
  auto named = [](const std::string& id, const std::string& name, bool deleted = false) {
    std::string a = attachment_json(id, 2, deleted);
    // attachment_json names the file a.png; 7 is the length of that name with its two quotes.
    a.replace(a.find("\"a.png\""), 7, "\"" + name + "\"");
    return a;
  };
  struct Case {
    const char* name;  // as JSON writes it
    const char* stored;
  };
  // Control, format and other invisible characters are removed, a tab inside becomes a space,
  // outer blanks including a no-break space are trimmed, and a name left with nothing becomes
  // "Anhang". One case passes the zero-width space as raw UTF-8 instead of as an escape.
  const Case cases[] = {
      {R"(Rechnung.desktop\u0000.pdf)", "Rechnung.desktop.pdf"},
      {R"(Rechnung.pdf\u200b)", "Rechnung.pdf"},
      {R"(Rechnung.pdf\u202e)", "Rechnung.pdf"},
      {R"(Rechnung.pdf\u200e)", "Rechnung.pdf"},
      {R"(Rech\u00adnung.pdf)", "Rechnung.pdf"},
      {R"(Bild.png\u2060)", "Bild.png"},
      {R"(\u3164.png)", ".png"},
      {R"(Liste\t.txt)", "Liste .txt"},
      {R"(Liste.txt\n)", "Liste.txt"},
      {"Rechnung.pdf\xe2\x80\x8b", "Rechnung.pdf"},
      {R"(\u200b)", "Anhang"},
      {R"( Brief.pdf\u00a0)", "Brief.pdf"},
  };
  int n = 0;
  int64_t rev = 0;
  // Each case is pushed live and then as a tombstone, every push with fresh ok and bad ids, and
  // rev carries forward so each reply holds only that round's changes.
  for (const auto& tc : cases) {
    for (bool deleted : {false, true}) {
      const std::string ok = "ok" + std::to_string(n);
      const std::string bad = "bad" + std::to_string(n++);
      const std::string want = "\"name\":\"" + std::string(tc.stored) + "\"";
      // The valid attachment is stored; the other is stored in its safe
      // form, newer, and comes back; nothing else does.
      auto r = sync(c, token, sync_body(rev, changes("attachments", named(ok, "ok.pdf") + "," + named(bad, tc.name, deleted))));
      ASSERT_EQ(r.status, 200) << tc.name << ": " << r.error;
      if (deleted) {
        // A tombstone is stored without its name: nothing to correct.
        EXPECT_EQ(total(r), 0u) << tc.name;
        // Pushing the same tombstone again changes nothing: the same rev and no records in the
        // reply.
        auto again = sync(c, token, sync_body(r.rev, changes("attachments", named(bad, tc.name, deleted))));
        ASSERT_EQ(again.status, 200) << tc.name;
        EXPECT_EQ(again.rev, r.rev) << tc.name;
        EXPECT_EQ(total(again), 0u) << tc.name;
        rev = r.rev;
        continue;
      }
      ASSERT_EQ(r.lists[4].size(), 1u) << tc.name;
      EXPECT_EQ(total(r), 1u) << tc.name;
      EXPECT_NE(r.lists[4][0].find("\"id\":\"" + bad + "\""), std::string::npos) << r.lists[4][0];
      EXPECT_NE(r.lists[4][0].find(want), std::string::npos) << tc.name << ": " << r.lists[4][0];
      // The corrected record is stamped one past the pushed updatedAt of 2, so it is newer than
      // the version the pusher sent.
      EXPECT_NE(r.lists[4][0].find("\"updatedAt\":3,"), std::string::npos) << r.lists[4][0];
      // The same push once more gets the same answer and stores nothing.
      auto again = sync(c, token, sync_body(r.rev, changes("attachments", named(bad, tc.name, deleted))));
      ASSERT_EQ(again.status, 200) << tc.name;
      // The repeated push's stamp 2 is older than the stored 3, so nothing is stored and the
      // stored version comes back, identical to the first answer.
      EXPECT_EQ(again.rev, r.rev) << tc.name;
      ASSERT_EQ(again.lists[4].size(), 1u) << tc.name;
      EXPECT_EQ(again.lists[4][0], r.lists[4][0]);
      // The version taken back is at rest.
      auto taken = sync(c, token, sync_body(r.rev, changes("attachments", r.lists[4][0])));
      ASSERT_EQ(taken.status, 200) << tc.name;
      // The corrected record pushed back equals what is stored, so rev stays and nothing is
      // echoed.
      EXPECT_EQ(taken.rev, r.rev) << tc.name;
      EXPECT_EQ(total(taken), 0u) << tc.name;
      rev = r.rev;
    }
  }
  auto pulled = sync(c, token, sync_body(0, empty_changes()));
  // Each case stored four attachments: an ok and a bad one from the live push and again from the
  // tombstone push.
  EXPECT_EQ(pulled.lists[4].size(), 4u * std::size(cases));

  // Visible characters of every kind stay.
  const std::string kept = R"(M\u00fcller \u4e2d\u00a0\ud83d\ude00 \u0308a.pdf)";
  auto stored = sync(c, token, sync_body(pulled.rev, changes("attachments", named("a2", kept))));
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(total(stored), 0u);
  pulled = sync(c, token, sync_body(pulled.rev, empty_changes()));
  ASSERT_EQ(pulled.lists[4].size(), 1u);
  EXPECT_NE(pulled.lists[4][0].find("\"name\":\"Müller 中\u00a0😀 \u0308a.pdf\""), std::string::npos)
      << pulled.lists[4][0];

  // The joiner and selector of an emoji sequence are part of what it shows,
  // as in the names the clients store.
  const std::string emoji = R"(\ud83d\udc69\u200d\ud83d\udcbb \u2764\ufe0f.png)";
  auto with_emoji = sync(c, token, sync_body(pulled.rev, changes("attachments", named("a3", emoji))));
  ASSERT_EQ(with_emoji.status, 200);
  EXPECT_EQ(total(with_emoji), 0u);
  pulled = sync(c, token, sync_body(pulled.rev, empty_changes()));
  ASSERT_EQ(pulled.lists[4].size(), 1u);
  EXPECT_NE(pulled.lists[4][0].find("\"name\":\"\U0001F469\u200D\U0001F4BB \u2764\uFE0F.png\""), std::string::npos)
      << pulled.lists[4][0];
  // So do the characters a spelling needs: a joiner before a virama, the
  // Mongolian vowel separator, the Arabic number sign, a grapheme joiner
  // between Hebrew points.
  const std::string spelled = R"(\u09b0\u200d\u09cd\u09af \u182c\u1820\u1837\u180e\u1820 \u0600\u0661 \u05dc\u05b7\u034f\u05b4.pdf)";
  auto with_spelling = sync(c, token, sync_body(pulled.rev, changes("attachments", named("a4", spelled))));
  ASSERT_EQ(with_spelling.status, 200);
  EXPECT_EQ(total(with_spelling), 0u);
  pulled = sync(c, token, sync_body(pulled.rev, empty_changes()));
  ASSERT_EQ(pulled.lists[4].size(), 1u);
  EXPECT_NE(pulled.lists[4][0].find("\"name\":\"\u09B0\u200D\u09CD\u09AF \u182C\u1820\u1837\u180E\u1820 \u0600\u0661 "
                                    "\u05DC\u05B7\u034F\u05B4.pdf\""),
            std::string::npos)
      << pulled.lists[4][0];
}

// Tag names follow the rule of the apps' tag names, pushed or stored
// before it: what shows nothing goes, a leading "#" goes, a long name is
// cut, a name of nothing makes the tag a tombstone; the pusher gets the
// stored form back.
TEST(ServerSync, TagNamesAreStoredAndServedAsTheAppsNameTags) {
  TestServer server;
  Client c(server.port());
  const std::string token = server.register_user("anna@x.de");
  // Builds a tag record; updated defaults to 2, so a corrected tag comes back with 3.
  auto tag = [](const std::string& id, const std::string& name, long long updated = 2) {
    return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"parentId\":null,\"createdAt\":1,\"updatedAt\":" +
           std::to_string(updated) + ",\"deleted\":false}";
  };
  const std::string x100(100, 'x');
  struct Case {
    std::string name;  // as JSON writes it
    std::string stored;
    bool deleted = false;
  };
  // Each name here is corrected: invisible and control characters go, a line separator or inner
  // tab becomes a space, outer blanks and leading "#" marks go, a doubled joiner becomes one, a
  // long name is cut, and a name left empty turns the tag into a tombstone. A "#" that begins a
  // keycap sequence stays.
  const Case changed[] = {
      {R"(Pro\u202ejekt)", "Projekt"},
      {R"(Projekt\u202e)", "Projekt"},
      {R"(\u200b)", "", true},
      {R"(\u200b\u200b \u2800)", "", true},
      {R"(a\u0007b)", "ab"},
      {R"(a\u0000b)", "ab"},
      {R"(\u0007)", "", true},
      {std::string(5000, 'x'), x100},
      // A long name is cut between two user-perceived characters.
      {std::string(99, 'x') + R"(\ud83d\udc69\u200d\ud83d\udcbb)", std::string(99, 'x')},
      {std::string(99, 'x') + R"(\ud83c\udde9\ud83c\uddea)", std::string(99, 'x')},
      {std::string(98, 'x') + R"(\ud83d\udc68\u200d\ud83d\udc69\u200d\ud83d\udc67)", std::string(98, 'x')},
      {std::string(99, 'x') + R"(\u0915\u094d\u0937)", std::string(99, 'x')},
      {R"(\u09b0\u200d\u200d\u09cd\u09af)", "\u09B0\u200D\u09CD\u09AF"},
      {R"(a\u2028b)", "a b"},
      {R"(  Projekt\t)", "Projekt"},
      {R"(Rot\tGr\u00fcn)", "Rot Grün"},
      // A leading "#" marks a tag and is no part of its name.
      {"#Projekt", "Projekt"},
      {R"( ## \u05e4\u05e8\u05d5\u05d9\u05e7\u05d8)", "פרויקט"},
      {R"(#\u200b#Liste)", "Liste"},
      {R"(##\ufe0f\u20e3)", "#\uFE0F\u20E3"},
      {"##", "", true},
  };
  const Case kept[] = {
      {R"(\u05e4\u05e8\u05d5\u05d9\u05e7\u05d8)", "פרויקט"},
      {R"(\u06a9\u062a\u0627\u0628)", "کتاب"},
      {R"(\u0939\u093f\u0928\u094d\u0926\u0940)", "हिन्दी"},
      {R"(\u9879\u76ee)", "项目"},
      {R"(\u65e5\u672c\u8a9e)", "日本語"},
      {R"(\ud83d\udc69\u200d\ud83d\udcbb)", "\U0001F469\u200D\U0001F4BB"},
      {R"(M\u00fcller)", "Müller"},
      {R"(\u09b0\u200d\u09cd\u09af\u09be\u09ac)", "\u09B0\u200D\u09CD\u09AF\u09BE\u09AC"},
      {R"(\u0d9a\u200d\u0dca\u0dc0)", "\u0D9A\u200D\u0DCA\u0DC0"},
      {R"(\u182c\u1820\u1837\u180e\u1820)", "\u182C\u1820\u1837\u180E\u1820"},
      {R"(\u0600\u0661\u0662)", "\u0600\u0661\u0662"},
      {R"(\u05dc\u05b7\u034f\u05b4\u05dd)", "\u05DC\u05B7\u034F\u05B4\u05DD"},
      {x100, x100},
      {"C# und F#", "C# und F#"},
      {R"(#\ufe0f\u20e3 Liste)", "#\uFE0F\u20E3 Liste"},
  };
  std::map<std::string, std::pair<std::string, bool>> want;
  int n = 0;
  int64_t rev = 0;
  // Each corrected tag comes back alone, stamped 3, with the stored name and deleted flag; pushing
  // that reply back then stores nothing and keeps rev.
  for (const auto& tc : changed) {
    const std::string id = "t" + std::to_string(n++);
    auto r = sync(c, token, sync_body(rev, changes("tags", tag(id, tc.name))));
    ASSERT_EQ(r.status, 200) << tc.name << ": " << r.error;
    ASSERT_EQ(r.lists[2].size(), 1u) << tc.name;
    EXPECT_EQ(total(r), 1u) << tc.name;
    auto v = json::parse(r.lists[2][0]);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->find("id")->s, id);
    EXPECT_EQ(v->find("name")->s, tc.stored) << tc.name;
    EXPECT_EQ(v->find("deleted")->b, tc.deleted) << tc.name;
    EXPECT_EQ(v->find("updatedAt")->i, 3) << tc.name;
    // The form taken back is at rest.
    auto taken = sync(c, token, sync_body(r.rev, changes("tags", r.lists[2][0])));
    ASSERT_EQ(taken.status, 200) << tc.name;
    EXPECT_EQ(taken.rev, r.rev) << tc.name;
    EXPECT_EQ(total(taken), 0u) << tc.name;
    rev = r.rev;
    want[id] = {tc.stored, tc.deleted};
  }
  // Names already in stored form are stored as sent, so nothing is echoed.
  for (const auto& tc : kept) {
    const std::string id = "t" + std::to_string(n++);
    auto r = sync(c, token, sync_body(rev, changes("tags", tag(id, tc.name))));
    ASSERT_EQ(r.status, 200) << tc.name << ": " << r.error;
    EXPECT_EQ(total(r), 0u) << tc.name;
    rev = r.rev;
    want[id] = {tc.stored, false};
  }
  // Tags stored before the rule go out in its form.
  struct Old {
    std::string stored;  // JSON text of the name in the stored record
    std::string served;
    bool deleted = false;
  };
  // Name text as written into the stored JSON before the rule: the first mixes a raw invisible
  // character with an escaped control character, and "#" alone leaves nothing, so that tag is
  // served as a tombstone.
  const Old older[] = {
      {"Alt\u202e\\u0007", "Alt"},
      {"\u200b", "", true},
      {std::string(5000, 'y'), std::string(100, 'y')},
      {"\u05e2\u05d1\u05e8\u05d9\u05ea", "עברית"},
      {"#Alt", "Alt"},
      {"#", "", true},
  };
  for (const auto& o : older) {
    const std::string id = "t" + std::to_string(n++);
    // Each old tag is pushed as "Platz" and its stored JSON then rewritten by SQL, past the push
    // path, so only the serving side can bring it into the rule's form.
    auto r = sync(c, token, sync_body(rev, changes("tags", tag(id, "Platz"))));
    ASSERT_EQ(r.status, 200) << r.error;
    rev = r.rev;
    ASSERT_TRUE(server.exec_sql("UPDATE records SET json = replace(json, '\"Platz\"', '\"" + o.stored +
                                "\"') WHERE id = '" + id + "'"));
    want[id] = {o.served, o.deleted};
  }
  // An empty other means the pushing account's own pull; the second pass registers a new account,
  // which must see none of the tags.
  for (const std::string& other : {std::string(), server.register_user("anna2@x.de")}) {
    // The pusher's own pull and another account's: only the pusher has them.
    auto pulled = sync(c, other.empty() ? token : other, sync_body(0, empty_changes()));
    ASSERT_EQ(pulled.status, 200);
    if (!other.empty()) {
      EXPECT_TRUE(pulled.lists[2].empty());
      continue;
    }
    // Every tag of the three groups is served, each with the name and deleted flag recorded in
    // want.
    ASSERT_EQ(pulled.lists[2].size(), want.size());
    for (const auto& item : pulled.lists[2]) {
      auto v = json::parse(item);
      ASSERT_TRUE(v.ok());
      const auto& w = want[v->find("id")->s];
      EXPECT_EQ(v->find("name")->s, w.first) << item;
      EXPECT_EQ(v->find("deleted")->b, w.second) << item;
    }
  }
}

TEST(ServerSync, TimesOutsideTheirRangeAreRefusedAndStampsPastItTaken) {
  TestServer s;
  const std::string token = s.register_user("anna@x.de");
  Client c(s.port());
  auto edit = [](std::string n, const std::string& from, const std::string& to) {
    n.replace(n.find(from), from.size(), to);
    return n;
  };
  const std::string base = note_json("n1", 2);
  auto with = [&](const std::string& from, const std::string& to) { return edit(base, from, to); };
  const std::string kMax = "9223372036854775807";
  const std::string kMin = "-9223372036854775808";
  struct Case {
    std::string name;
    std::string kind;
    std::string record;
    const char* bad_key;  // null: accepted
  };
  // updatedAt past the year 9999 is accepted for every kind as a stamp far ahead, while updatedAt
  // before year 0 and createdAt, trashedAt or reminderAt outside their ranges are refused with an
  // error naming the key. reminderAt is bounded by the JavaScript date range, 8640000000000000 ms,
  // whose positive edge is accepted.
  const Case cases[] = {
      // A stamp past the year 9999 is one far ahead, stored with the server's time.
      {"updatedAt at the int64 maximum", "notes", with("\"updatedAt\":2", "\"updatedAt\":" + kMax), nullptr},
      {"updatedAt after the year 9999", "notes",
       edit(note_json("n2", 2), "\"updatedAt\":2", "\"updatedAt\":253402300800000"), nullptr},
      {"updatedAt before the year 0", "notes", with("\"updatedAt\":2", "\"updatedAt\":-62167219200001"),
       "updatedAt"},
      {"createdAt at the int64 minimum", "notes", with("\"createdAt\":1", "\"createdAt\":" + kMin), "createdAt"},
      {"reminderAt at the int64 maximum", "notes", with("\"reminderAt\":null", "\"reminderAt\":" + kMax),
       "reminderAt"},
      {"reminderAt past a JavaScript date", "notes",
       with("\"reminderAt\":null", "\"reminderAt\":-8640000000000001"), "reminderAt"},
      {"trashedAt after the year 9999", "notes", with("\"trashedAt\":null", "\"trashedAt\":253402300800000"),
       "trashedAt"},
      {"notebook updatedAt", "notebooks", notebook_json("nb9", std::numeric_limits<int64_t>::max()), nullptr},
      {"attachment createdAt", "attachments",
       R"({"id":"a1","noteId":"n1","name":"x","mime":"m","size":1,"createdAt":-9000000000000000000,"updatedAt":2})",
       "createdAt"},
      {"stack updatedAt", "stacks", R"({"id":"s1","name":"x","createdAt":1,"updatedAt":)" + kMax + "}", nullptr},
      {"tag updatedAt", "tags", R"({"id":"t1","name":"x","createdAt":1,"updatedAt":)" + kMax + "}", nullptr},
      {"template updatedAt", "templates",
       R"({"id":"tp1","name":"x","content":"c","createdAt":1,"updatedAt":)" + kMax + "}", nullptr},
      {"saved search updatedAt", "savedSearches",
       R"({"id":"q1","name":"x","query":"q","createdAt":1,"updatedAt":)" + kMax + "}", nullptr},
      // The edges themselves, zero and times from ENEX files of the year 0.
      {"the last millisecond of 9999", "notes", note_json("e1", 253402300799999), nullptr},
      {"the year 0", "notes", edit(note_json("e2", 2), "\"createdAt\":1", "\"createdAt\":-62167219200000"), nullptr},
      {"zero and a far reminder", "notes",
       edit(note_json("e3", 0), "\"reminderAt\":null", "\"reminderAt\":8640000000000000"), nullptr},
  };
  int accepted = 0;
  for (const auto& tc : cases) {
    // A valid note goes along: it is refused with the whole push.
    const std::string cs = tc.kind == "notes" ? changes("notes", note_json("ok1", 5) + "," + tc.record)
                                              : changes(tc.kind, tc.record);
    auto r = sync(c, token, sync_body(0, cs));
    if (tc.bad_key == nullptr) {
      EXPECT_EQ(r.status, 200) << tc.name << ": " << r.error;
      ++accepted;
      continue;
    }
    EXPECT_EQ(r.status, 400) << tc.name;
    // The error quotes the offending key between German quotation marks.
    EXPECT_NE(r.error.find(std::string("ungültiger Zeitstempel in „") + tc.bad_key + "“"), std::string::npos)
        << tc.name << ": " << r.error;
  }
  auto pulled = sync(c, token, sync_body(0, empty_changes()));
  // ok1 has the same id and stamp in every push, so it is stored once, and each accepted case
  // stored one record under an id of its own.
  EXPECT_EQ(total(pulled), static_cast<size_t>(accepted + 1)) << "ok1 and the accepted notes";
  for (const auto& rec : pulled.lists[3]) {
    // No stored note keeps the int64 maximum, which was replaced by the server's time, and no
    // stamp is negative.
    EXPECT_EQ(rec.find("\"updatedAt\":" + kMax), std::string::npos) << rec;
    EXPECT_EQ(rec.find("\"updatedAt\":-"), std::string::npos) << rec;
  }
}

TEST(ServerSync, ARecordOverTheRecordLimitAnswers413AndNothingIsStored) {
  auto cfg = TestServer::test_config();
  const size_t limit = 64 * 1024;
  // 64 KiB per record, measured on the record's raw text as pushed.
  cfg.record_limit = limit;
  TestServer s(cfg);
  const std::string token = s.register_user("anna@x.de");
  Client c(s.port());
  // A record of exactly `size` bytes: the content fills it up.
  auto sized = [](std::string record, const std::string& field, size_t size) {
    const std::string key = "\"" + field + "\":\"";
    const size_t at = record.find(key) + key.size();
    record.insert(at, std::string(size - record.size(), 'x'));
    return record;
  };
  const std::string big_attachment =
      R"({"id":"a1","noteId":"n1","name":"x","mime":"m","size":1,"recognition":"","createdAt":1,"updatedAt":2})";
  struct Case {
    std::string name;
    std::string cs;
    int status;
    std::string error;
  };
  // A record of exactly the limit is stored; one byte over answers 413 and takes the valid notes
  // pushed with it down too. Notes get their own message, while an attachment and even an element
  // of an unknown list get the generic one.
  const Case cases[] = {
      {"a note just under the limit", changes("notes", sized(note_json("u1", 2), "content", limit - 1)), 200, ""},
      {"a note at the limit", changes("notes", sized(note_json("u2", 2), "content", limit)), 200, ""},
      {"a note one byte over", changes("notes", note_json("c1", 2) + "," + sized(note_json("o1", 2), "content", limit + 1)),
       413, "Die Notiz ist zu groß"},
      {"a note far over, with more after it",
       changes("notes", note_json("c2", 2) + "," + sized(note_json("o2", 2), "content", 4 * limit) + "," +
                            note_json("c3", 2)),
       413, "Die Notiz ist zu groß"},
      {"an attachment over", changes("attachments", sized(big_attachment, "recognition", limit + 1)), 413,
       "Der Datensatz ist zu groß"},
      {"an element of an unknown list over",
       "{\"x-new\":[\"" + std::string(limit, 'x') + "\"]," + changes("notes", note_json("c4", 2)).substr(1), 413,
       "Der Datensatz ist zu groß"},
  };
  for (const auto& tc : cases) {
    auto r = sync(c, token, sync_body(0, tc.cs));
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.error;
    EXPECT_EQ(r.error, tc.error) << tc.name;
  }
  // Only the records under the limit were stored; the server goes on.
  auto pulled = sync(c, token, sync_body(0, empty_changes()));
  ASSERT_EQ(pulled.status, 200);
  // Only u1 and u2 were stored, and each is served at the byte size it was pushed with.
  EXPECT_EQ(total(pulled), 2u);
  ASSERT_EQ(pulled.lists[3].size(), 2u);
  EXPECT_EQ(pulled.lists[3][0].size(), limit - 1);
  EXPECT_EQ(pulled.lists[3][1].size(), limit);
}

TEST(ServerSync, LastWriterWinsWithEqualAndOlderUpdatedAt) {
  TestServer s;
  const std::string token = s.register_user("anna@x.de");
  Client a(s.port());
  Client b(s.port());
  // Each stored change takes the next revision, starting at 1.
  auto r = sync(a, token, sync_body(0, changes("notes", note_json("n1", 100, "A"))));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.rev, 1);

  // Equal updatedAt with other content: the stored record stays, no new rev,
  // and the pusher gets the server's version.
  r = sync(b, token, sync_body(1, changes("notes", note_json("n1", 100, "B"))));
  EXPECT_EQ(r.rev, 1);
  ASSERT_EQ(r.lists[3].size(), 1u);
  EXPECT_EQ(r.lists[3][0], note_json("n1", 100, "A"));

  // Older: refused, the server's version comes back although since is current.
  r = sync(b, token, sync_body(1, changes("notes", note_json("n1", 50, "C"))));
  EXPECT_EQ(r.rev, 1);
  ASSERT_EQ(r.lists[3].size(), 1u);
  EXPECT_EQ(r.lists[3][0], note_json("n1", 100, "A"));

  // Identical again: nothing stored, nothing echoed.
  r = sync(a, token, sync_body(1, changes("notes", note_json("n1", 100, "A"))));
  EXPECT_EQ(r.rev, 1);
  EXPECT_EQ(total(r), 0u);

  // Newer: stored with the next rev; the other device receives it.
  r = sync(b, token, sync_body(1, changes("notes", note_json("n1", 101, "D"))));
  EXPECT_EQ(r.rev, 2);
  EXPECT_EQ(total(r), 0u);
  r = sync(a, token, sync_body(1, empty_changes()));
  ASSERT_EQ(r.lists[3].size(), 1u);
  EXPECT_EQ(r.lists[3][0], note_json("n1", 101, "D"));

  // Within one push the order of the list decides too.
  r = sync(a, token, sync_body(2, changes("notes", note_json("n2", 7, "x") + "," + note_json("n2", 6, "y"))));
  // The first n2, stamped 7, is stored at rev 3; the second, older at 6, is refused and the stored
  // version comes back.
  EXPECT_EQ(r.rev, 3);
  ASSERT_EQ(r.lists[3].size(), 1u);
  EXPECT_EQ(r.lists[3][0], note_json("n2", 7, "x"));
}

TEST(ServerSync, SinceAboveTheServersMaximumCountsAsZero) {
  TestServer s;
  const std::string token = s.register_user("anna@x.de");
  Client c(s.port());
  ASSERT_EQ(sync(c, token, sync_body(0, all_kinds())).status, 200);
  // Any since above the current maximum of 7, up to the int64 maximum, is treated as 0 and returns
  // all seven records.
  for (long long since : {8LL, 1000000LL, 9223372036854775807LL}) {
    auto r = sync(c, token, sync_body(since, empty_changes()));
    EXPECT_EQ(r.rev, 7);
    EXPECT_EQ(total(r), 7u) << since;
  }
  auto r = sync(c, token, sync_body(7, empty_changes()));
  EXPECT_EQ(total(r), 0u);
  r = sync(c, token, sync_body(3, empty_changes()));
  // since 3 returns revisions 4 to 7, four records, one revision per record.
  EXPECT_EQ(total(r), 4u);
}

TEST(ServerSync, AccountsDoNotSeeEachOthersRecords) {
  TestServer s;
  const std::string anna = s.register_user("anna@x.de");
  const std::string bob = s.register_user("bob@x.de");
  Client c(s.port());
  ASSERT_EQ(sync(c, anna, sync_body(0, changes("notes", note_json("n1", 5, "Anna")))).status, 200);
  // Bob pushes the same id (an account switch): his own copy, Anna's stays.
  auto r = sync(c, bob, sync_body(0, changes("notes", note_json("n1", 1, "Bob"))));
  // The second account's stamp 1 is older than the first account's 5, yet it is stored and not
  // answered: the records of the two accounts do not compete here.
  EXPECT_EQ(total(r), 0u);
  r = sync(c, anna, sync_body(0, empty_changes()));
  ASSERT_EQ(r.lists[3].size(), 1u);
  EXPECT_EQ(r.lists[3][0], note_json("n1", 5, "Anna"));
  r = sync(c, bob, sync_body(0, empty_changes()));
  ASSERT_EQ(r.lists[3].size(), 1u);
  EXPECT_EQ(r.lists[3][0], note_json("n1", 1, "Bob"));
}

TEST(ServerSync, NotebookOfAnUnknownSpaceIsBouncedBackAsPersonal) {
  TestServer s;
  const std::string token = s.register_user("anna@x.de");
  Client c(s.port());
  // The id names no space on this server, so the notebook is stored as personal and returned with
  // spaceId null and updatedAt 11, one newer than pushed.
  auto r = sync(c, token,
                sync_body(0, changes("notebooks", notebook_json("nb1", 10, "\"0b4e7a0e-5c3f-4c1e-9a57-3b1f2a9d6c11\""))));
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.lists[1].size(), 1u);
  EXPECT_EQ(r.lists[1][0], notebook_json("nb1", 11));
}

TEST(ServerSync, MissingBlobsNamesEveryLiveAttachmentWithoutItsFile) {
  TestServer s;
  const std::string token = s.register_user("anna@x.de");
  Client c(s.port());
  std::string atts;
  // Four live attachments a1 to a4, none with a file yet.
  for (int i = 1; i <= kAttachments; ++i) atts += (i > 1 ? "," : "") + attachment_json("a" + std::to_string(i), 2);
  auto r = sync(c, token, sync_body(0, changes("attachments", atts)));
  EXPECT_EQ(r.missing, (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
  EXPECT_EQ(c.authed(token, "PUT", "/api/blobs/a2", "abc").status, 204);
  // A later round that pushes nothing still names the others.
  r = sync(c, token, sync_body(r.rev, empty_changes()));
  EXPECT_EQ(r.missing, (std::vector<std::string>{"a1", "a3", "a4"}));
  // A tombstone is no longer missing, and drops its file.
  EXPECT_EQ(c.authed(token, "PUT", "/api/blobs/a3", "xyz").status, 204);
  r = sync(c, token, sync_body(r.rev, changes("attachments", attachment_json("a3", 3, true) + "," +
                                                                 attachment_json("a4", 3, true))));
  EXPECT_EQ(r.missing, (std::vector<std::string>{"a1"}));
  // Tombstoning a3 removed its uploaded file, while a2 keeps its own.
  EXPECT_EQ(c.authed(token, "GET", "/api/blobs/a3").status, 404);
  EXPECT_EQ(c.authed(token, "GET", "/api/blobs/a2").body, "abc");
  (void)kNotes;
  (void)kNotebooks;
}

TEST(ServerSync, LargePushInOneRequestAndReplyInManyChunks) {
  TestServer s;
  const std::string token = s.register_user("anna@x.de");
  Client c(s.port());
  std::string notes;
  const int n = 3000;
  // 3000 notes, each with a 100-character title, in a single request.
  for (int i = 0; i < n; ++i) notes += (i ? "," : "") + note_json("n" + std::to_string(i), 10, std::string(100, 'x'));
  auto r = sync(c, token, sync_body(0, changes("notes", notes)));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.rev, n);
  EXPECT_EQ(total(r), 0u);
  Client other(s.port());
  r = sync(other, token, sync_body(0, empty_changes()));
  ASSERT_EQ(r.lists[3].size(), static_cast<size_t>(n));
  // Served in the order pushed, so index 1234 holds n1234.
  EXPECT_EQ(r.lists[3][1234], note_json("n1234", 10, std::string(100, 'x')));
}

}  // namespace pelvarix::server::testing

namespace pelvarix::server::testing {

TEST(ServerSync, SpaceNotebooksAndTheirNotesLiveInTheSpaceScope) {
  TestServer s;
  const std::string anna = s.register_user("anna@x.de");
  const std::string bob = s.register_user("bob@x.de");
  const std::string carl = s.register_user("carl@x.de");
  const std::string space = "0b4e7a0e-5c3f-4c1e-9a57-3b1f2a9d6c11";
  {
    // Spaces have no endpoints yet: the membership is written directly.
    ASSERT_TRUE(s.exec_sql("INSERT INTO spaces(id, name, owner_id, created_at) VALUES ('" + space +
                           "', 'Team', 1, 0); INSERT INTO members VALUES ('" + space + "', 1, 'owner', 0), ('" +
                           space + "', 2, 'member', 0);"));
  }
  Client c(s.port());
  // Anna moves her default notebook into the space: stored there, the
  // default mark is taken off and the correction goes back to her.
  auto r = sync(c, anna,
                sync_body(0, changes("notebooks", notebook_json("nb1", 10, "\"" + space + "\"", true))));
  ASSERT_EQ(r.lists[1].size(), 1u);
  // The echo has isDefault false and updatedAt 11, one past the pushed 10.
  EXPECT_EQ(r.lists[1][0], notebook_json("nb1", 11, "\"" + space + "\"", false));
  r = sync(c, anna, sync_body(r.rev, changes("notes", note_json("n1", 5, "geteilt", "nb1")) ));
  EXPECT_EQ(total(r), 0u);
  // Bob, a member, receives both and may edit the note.
  r = sync(c, bob, sync_body(0, empty_changes()));
  ASSERT_EQ(r.lists[1].size(), 1u);
  ASSERT_EQ(r.lists[3].size(), 1u);
  // The member's edit, newer at 6, replaces the note for the space's other member too.
  r = sync(c, bob, sync_body(r.rev, changes("notes", note_json("n1", 6, "von Bob", "nb1"))));
  r = sync(c, anna, sync_body(0, empty_changes()));
  ASSERT_EQ(r.lists[3].size(), 1u);
  EXPECT_EQ(r.lists[3][0], note_json("n1", 6, "von Bob", "nb1"));
  // Carl is no member: he sees nothing, and his notebook naming the space
  // comes back as his own.
  r = sync(c, carl, sync_body(0, changes("notebooks", notebook_json("nb9", 3, "\"" + space + "\""))));
  ASSERT_EQ(r.lists[1].size(), 1u);
  // Returned as personal with updatedAt 4, and the space's note stays hidden from this account.
  EXPECT_EQ(r.lists[1][0], notebook_json("nb9", 4));
  EXPECT_EQ(r.lists[3].size(), 0u);
}

TEST(ServerSync, ConcurrentPushesGetDistinctOrderedRevisions) {
  TestServer s;
  const std::string token = s.register_user("anna@x.de");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads, each with its own client, push ten batches of twenty notes with distinct ids,
    // all with since 0.
    threads.emplace_back([&, t] {
      Client c(s.port());
      for (int i = 0; i < 10; ++i) {
        std::string notes;
        for (int k = 0; k < 20; ++k) {
          notes += (k ? "," : "") + note_json("t" + std::to_string(t) + "-" + std::to_string(i * 20 + k), 1);
        }
        EXPECT_EQ(c.authed(token, "POST", "/api/sync", sync_body(0, changes("notes", notes))).status, 200);
      }
    });
  }
  for (auto& th : threads) th.join();
  Client c(s.port());
  auto r = sync(c, token, sync_body(0, empty_changes()));
  // 800 records and rev 800 show that every stored note took a revision of its own, with no gap or
  // reuse.
  EXPECT_EQ(r.rev, 800);
  EXPECT_EQ(r.lists[3].size(), 800u);
  auto half = sync(c, token, sync_body(400, empty_changes()));
  // since 400 returns exactly the 400 later notes, so revisions stay ordered across the concurrent
  // pushes.
  EXPECT_EQ(half.lists[3].size(), 400u);
}

}  // namespace pelvarix::server::testing
