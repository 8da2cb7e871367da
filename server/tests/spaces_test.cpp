// The spaces API and what membership does to the record feed.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <memory>
#include <thread>

#include "core/json/records.h"
#include "core/json/value.h"
#include "core/json/write.h"
#include "core/store/attachments.h"
#include "core/util/clock.h"
#include "server/src/auth.h"
#include "server/tests/client.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace {

// Parses a reply body as JSON. On failure it records a non-fatal expectation failure that shows
// the body, and returns a default-constructed Value so the test can go on past it.
json::Value parsed(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : json::Value();
}

// Returns the "error" string of a JSON reply, and checks the JSON content type only when such a
// field exists. Any other body comes back inside a marker text, so an EXPECT_EQ against an
// expected message fails and prints the body.
std::string error_of(const Response& r) {
  auto v = json::parse(r.body);
  if (!v.ok() || !v->is_object() || v->find("error") == nullptr) return "<no error: " + r.body + ">";
  EXPECT_EQ(r.header("content-type"), "application/json");
  return v->find("error")->s;
}

// "email:role,email:role" of a Space.
std::string members_of(const json::Value& space) {
  std::string out;
  const json::Value* m = space.find("members");
  if (m == nullptr) return "<none>";
  for (const auto& item : m->items) {
    if (!out.empty()) out += ",";
    out += item.find("email")->s + ":" + item.find("role")->s;
  }
  return out;
}

// Ids and deleted flags of one kind in a sync reply: "id" or "id†".
std::vector<std::string> ids_in(const json::Value& reply, const char* kind) {
  // Keeps the reply's order. A full pull that holds a live nb2 and a deleted nb1 therefore reads
  // as {"nb2", "nb1†"}, and one vector comparison checks order and deletion together.
  std::vector<std::string> out;
  const json::Value* list = reply.find("changes")->find(kind);
  for (const auto& item : list->items) out.push_back(item.find("id")->s + (item.find("deleted")->b ? "†" : ""));
  return out;
}

// Members are initialised in declaration order. server_ must therefore stay declared before c_ and
// the three tokens, because they use its port and its register_user.
class Spaces : public ::testing::Test {
 protected:
  TestServer server_;
  Client c_{server_.port()};
  std::string owner_ = server_.register_user("owner@example.org");
  std::string member_ = server_.register_user("member@example.org");
  std::string outsider_ = server_.register_user("outsider@example.org");

  // Posts a sync for the token's account, with the device's last known revision and its pushed
  // changes. A non-200 status is recorded as a failure, but the parsed body is still returned.
  json::Value sync(const std::string& token, int64_t since, const std::string& changes_json) {
    auto r = c_.authed(token, "POST", "/api/sync", sync_body(since, changes_json));
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r);
  }
  // Returns the new space's id. The name is pasted into the JSON unescaped, so callers pass names
  // without quotes or backslashes.
  std::string create(const std::string& token, const std::string& name) {
    auto r = c_.authed(token, "POST", "/api/spaces", "{\"name\":\"" + name + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return parsed(r).find("id")->s;
  }
};

// A name stored before the rule of space names goes out in its form, in
// the list and in what adding a member answers.
TEST_F(Spaces, NamesStoredBeforeTheRuleAreShownInItsForm) {
  // Each round writes a raw name straight into the table, past the create and rename checks. It
  // then reads the name back through both routes that answer with a space's name.
  const std::string id = create(owner_, "Team");
  struct Case {
    std::string stored;
    std::string shown;
  } cases[] = {
      {"Te\u202eam", "Team"},
      {"Team\u202e", "Team"},
      {"\u200b", "Space"},
      {"Te\aam", "Team"},
      {"\a", "Space"},
      {" Te\tam ", "Te am"},
      {std::string(5000, 'x'), std::string(200, 'x')},
      {"\u05e6\u05d5\u05d5\u05ea", "צוות"},
      {"\u06af\u0631\u0648\u0647", "گروه"},
      {"\u091f\u0940\u092e", "टीम"},
      {"\u56e2\u961f", "团队"},
  };
  // Because the stored name never went through the API, a cleaned result here shows the rules are
  // applied again when a name is read out. For example, " Te\tam " shows as "Te am", and a
  // 5000-character name shows as its first 200 characters.
  for (const auto& tc : cases) {
    ASSERT_TRUE(server_.exec_sql("UPDATE spaces SET name = '" + tc.stored + "' WHERE id = '" + id + "'"));
    auto listed = parsed(c_.authed(owner_, "GET", "/api/spaces"));
    ASSERT_EQ(listed.items.size(), 1u);
    EXPECT_EQ(listed.items[0].find("name")->s, tc.shown) << tc.stored;
    // The member is removed again at the end of every round. Without that, the next round's add
    // would answer 409 instead of 201.
    auto added = c_.authed(owner_, "POST", "/api/spaces/" + id + "/members", R"({"email":"member@example.org"})");
    ASSERT_EQ(added.status, 201) << added.body;
    EXPECT_EQ(parsed(added).find("name")->s, tc.shown) << tc.stored;
    ASSERT_EQ(c_.authed(owner_, "DELETE", "/api/spaces/" + id + "/members/member@example.org").status, 204);
  }
}

TEST_F(Spaces, CreateListRenameMembersAndDelete) {
  // Blanks around the name are trimmed, so "  Team  " is stored and answered as "Team".
  auto made = c_.authed(owner_, "POST", "/api/spaces", R"({"name":"  Team  "})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto space = parsed(made);
  const std::string id = space.find("id")->s;
  // The id must be a lowercase version-4 UUID. Its third group starts with 4, and its fourth group
  // starts with 8, 9, a or b.
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << id;
  // The whole body is compared, so field order and the owner being the only listed member are part
  // of what is checked.
  EXPECT_EQ(made.body, R"({"id":")" + id +
                           R"(","name":"Team","role":"owner","members":[{"email":"owner@example.org","role":"owner"}]})");

  // Members: by the owner only, by address in any letter case.
  const std::string members = "/api/spaces/" + id + "/members";
  struct Case {
    const std::string* token;
    std::string body;
    int status;
    std::string error;
  } adds[] = {
      {&outsider_, R"({"email":"outsider@example.org"})", 404, "Space nicht gefunden"},
      {&owner_, R"({"email":"niemand@example.org"})", 404, "Kein Konto mit dieser E-Mail-Adresse"},
      {&owner_, R"({"email":"kein at"})", 400, "Ungültige E-Mail-Adresse"},
      {&owner_, R"({"mail":"x"})", 400, "Ungültige Anfrage"},
  };
  // An outsider gets the same 404 as for a missing space. An unknown address is also 404, a
  // malformed address is 400, and a body without an email field is 400.
  for (const auto& a : adds) {
    auto r = c_.authed(*a.token, "POST", members, a.body);
    EXPECT_EQ(r.status, a.status) << a.body << " " << r.body;
    EXPECT_EQ(error_of(r), a.error) << a.body;
  }
  // Blanks and letter case are ignored when the account is looked up. The answer lists the account
  // in its stored lowercase form.
  auto added = c_.authed(owner_, "POST", members, R"({"email":" Member@Example.org "})");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(members_of(parsed(added)), "owner@example.org:owner,member@example.org:member");
  // A member, unlike an outsider, is told 403. The space exists for them, but only the owner may
  // add people.
  auto by_member = c_.authed(member_, "POST", members, R"({"email":"outsider@example.org"})");
  EXPECT_EQ(by_member.status, 403);
  EXPECT_EQ(error_of(by_member), "Nur der Besitzer des Spaces darf das");
  // Adding someone who is already a member is a conflict, so no second membership is stored.
  auto again = c_.authed(owner_, "POST", members, R"({"email":"member@example.org"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_of(again), "Diese Person ist bereits Mitglied");

  // Lists: only one's own spaces; the member sees role "member".
  EXPECT_EQ(c_.authed(outsider_, "GET", "/api/spaces").body, "[]");
  // The member's list entry shows their own role, but the members array is the same one the owner
  // sees.
  auto listed = parsed(c_.authed(member_, "GET", "/api/spaces"));
  ASSERT_EQ(listed.items.size(), 1u);
  EXPECT_EQ(listed.items[0].find("role")->s, "member");
  EXPECT_EQ(members_of(listed.items[0]), "owner@example.org:owner,member@example.org:member");

  // Rename: owner only, non-empty names.
  const std::string path = "/api/spaces/" + id;
  // Renaming follows the same rules as adding: a member gets 403 and an outsider gets 404. A name
  // made only of blanks and tabs is refused before the valid rename goes through.
  EXPECT_EQ(c_.authed(member_, "PATCH", path, R"({"name":"X"})").status, 403);
  EXPECT_EQ(c_.authed(outsider_, "PATCH", path, R"({"name":"X"})").status, 404);
  auto blank = c_.authed(owner_, "PATCH", path, R"({"name":" \t"})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(error_of(blank), "Bitte einen Namen angeben");
  EXPECT_EQ(c_.authed(owner_, "PATCH", path, R"({"name":"Projekt"})").status, 204);
  // The rename is visible to the member at once, through their own list.
  EXPECT_EQ(parsed(c_.authed(member_, "GET", "/api/spaces")).items[0].find("name")->s, "Projekt");
  // The page encodes the id; it is decoded.
  EXPECT_EQ(c_.authed(owner_, "PATCH", "/api/spaces/" + id.substr(0, 8) + "%2D" + id.substr(9), R"({"name":"P"})")
                .status,
            204);

  // Leaving and removing.
  auto owner_leaves = c_.authed(owner_, "DELETE", members + "/owner%40example.org");
  // The owner's own address, sent %40-encoded, is refused. The owner can end the space only by
  // deleting it.
  EXPECT_EQ(owner_leaves.status, 403);
  EXPECT_EQ(error_of(owner_leaves), "Der Besitzer kann den Space nicht verlassen");
  // A member may remove only themselves, so removing the owner is forbidden.
  EXPECT_EQ(c_.authed(member_, "DELETE", members + "/owner@example.org").status, 403);
  auto not_member = c_.authed(owner_, "DELETE", members + "/outsider@example.org");
  EXPECT_EQ(not_member.status, 404);
  EXPECT_EQ(error_of(not_member), "Diese Person ist kein Mitglied des Spaces");
  // The path part is percent-decoded and matched case-insensitively, so MEMBER%40example.org lets
  // the member leave. Their list is empty afterwards.
  EXPECT_EQ(c_.authed(member_, "DELETE", members + "/MEMBER%40example.org").status, 204);
  EXPECT_EQ(c_.authed(member_, "GET", "/api/spaces").body, "[]");

  // Delete: owner only; afterwards nobody lists it and it cannot be changed.
  EXPECT_EQ(c_.authed(member_, "DELETE", path).status, 404);
  // The member's delete attempt just above got 404 and the owner's delete succeeds. After that, a
  // second delete and any add get 404, because the space no longer exists for anyone.
  EXPECT_EQ(c_.authed(owner_, "DELETE", path).status, 204);
  EXPECT_EQ(c_.authed(owner_, "GET", "/api/spaces").body, "[]");
  EXPECT_EQ(c_.authed(owner_, "DELETE", path).status, 404);
  EXPECT_EQ(c_.authed(owner_, "POST", members, R"({"email":"member@example.org"})").status, 404);

  // No token: 401 like every other API route.
  EXPECT_EQ(c_.request("GET", "/api/spaces").status, 401);
}

TEST_F(Spaces, NamesWithControlCharactersAreRefusedAndInvisibleOnesRemoved) {
  const std::string id = create(owner_, "Team");
  const std::string path = "/api/spaces/" + id;
  // As written in the JSON body.
  const std::string control = "Der Name darf keine Steuerzeichen enthalten";
  const std::string empty = "Bitte einen Namen angeben";
  const std::pair<const char*, const std::string&> refused[] = {
      {"a\\u0000b", control}, {"Team\\u0000", control}, {"\\u0000Team", control}, {"a\\u0007b", control},
      {"a\\nb", control},     {"a\\u001bb", control},  {"a\\u007fb", control},   {"a\\u0085b", control},
      {"a\\u009fb", control}, {"a\\u2028b", control}, {"a\\u2029b", control},
      // Nothing visible but blanks and characters that show nothing.
      {"\\u3164", empty}, {"\\u3164\\u3164", empty}, {"\\u115f\\u1160", empty}, {"\\uffa0", empty},
      {"\\u200d\\ufe0f", empty}, {"\\u2800", empty}, {"\\u2800 \\u3000", empty}};
  // Create and rename must refuse with the same message. Neither may store anything, as the single
  // unchanged "Team" listed after the loop shows.
  for (const auto& [name, error] : refused) {
    const std::string body = std::string("{\"name\":\"") + name + "\"}";
    auto made = c_.authed(owner_, "POST", "/api/spaces", body);
    EXPECT_EQ(made.status, 400) << name;
    EXPECT_EQ(error_of(made), error) << name;
    auto renamed = c_.authed(owner_, "PATCH", path, body);
    EXPECT_EQ(renamed.status, 400) << name;
    EXPECT_EQ(error_of(renamed), error) << name;
  }
  auto listed = parsed(c_.authed(owner_, "GET", "/api/spaces"));
  ASSERT_EQ(listed.items.size(), 1u);
  EXPECT_EQ(listed.items[0].find("name")->s, "Team");
  // Joiners, marks and other spaces inside a name are kept whole, in NFC.
  const std::pair<const char*, const char*> kept[] = {
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467 Familie", "\U0001F468\u200D\U0001F469\u200D\U0001F467 Familie"},
      {"Team\u00A0B", "Team\u00A0B"},
      {"e\u0301t\u00E9", "\u00E9t\u00E9"},
      {"\u05E6\u05D5\u05D5\u05EA (IL)", "\u05E6\u05D5\u05D5\u05EA (IL)"},
      {"\u2764\uFE0F Team", "\u2764\uFE0F Team"},
      {"A\u2800B", "A\u2800B"},
      {"\u06A9\u062A\u0627\u0628\u200C\u0647\u0627", "\u06A9\u062A\u0627\u0628\u200C\u0647\u0627"},
      {"\u0915\u094D\u200D\u0937", "\u0915\u094D\u200D\u0937"},
      {"\u1112\u1161\u11AB\u1100\u116E\u11A8", "\uD55C\uAD6D"},
      {"\u09B0\u200D\u09CD\u09AF\u09BE\u09AC", "\u09B0\u200D\u09CD\u09AF\u09BE\u09AC"},
      // Characters that show nothing go, as in attachment names.
      {"x\u200Dy", "xy"}, {"Team\u200B", "Team"}, {"\u202ETeam", "Team"}, {"Te\u00ADam", "Team"},
      {"Team\u2060", "Team"}, {"Team\u200F", "Team"}, {"Team\U000E0041", "Team"}, {"Team\uFE0F", "Team"},
      {"a\u200Cb", "ab"}, {"\u0627\u200C\u0628", "\u0627\u0628"}, {"Team\u200B ", "Team"}};
  // Each accepted rename is checked in the table as well as in the list, so the cleaning happens
  // before storing. For example, "e" plus a combining acute becomes the single precomposed "é"
  // (NFC). The Hangul jamo sequence becomes two syllables.
  for (const auto& [name, stored] : kept) {
    ASSERT_EQ(c_.authed(owner_, "PATCH", path, std::string("{\"name\":\"") + name + "\"}").status, 204) << name;
    EXPECT_EQ(server_.query_row("SELECT name FROM spaces WHERE id = '" + id + "'"), std::vector<std::string>{stored});
    auto listed_now = parsed(c_.authed(owner_, "GET", "/api/spaces"));
    ASSERT_EQ(listed_now.items.size(), 1u);
    EXPECT_EQ(listed_now.items[0].find("name")->s, stored);
  }
}

TEST_F(Spaces, LookAlikeAddressesFindNoOtherAccount) {
  const std::string id = create(owner_, "Team");
  const std::string members = "/api/spaces/" + id + "/members";
  struct Case {
    std::string email;  // as written in the JSON body
    int status;
    std::string error;
  } cases[] = {
      {"member\\u200b@example.org", 404, "Kein Konto mit dieser E-Mail-Adresse"},
      {"\\ufeffmember@example.org", 404, "Kein Konto mit dieser E-Mail-Adresse"},
      {"mem\\u00adber@example.org", 404, "Kein Konto mit dieser E-Mail-Adresse"},
      {"member\\u0085@example.org", 400, "Ungültige E-Mail-Adresse"},
      {"member\\ufe0f@example.org", 404, "Kein Konto mit dieser E-Mail-Adresse"},
      {"m\\u0435mber@example.org", 404, "Kein Konto mit dieser E-Mail-Adresse"},
      {"m\\u0435mber@example.org.", 404, "Kein Konto mit dieser E-Mail-Adresse"},
      {"ｍember@example.org", 404, "Kein Konto mit dieser E-Mail-Adresse"},
      {"member@ｅxample.org", 404, "Kein Konto mit dieser E-Mail-Adresse"},
      {"memberİ@example.org", 404, "Kein Konto mit dieser E-Mail-Adresse"},
  };
  for (const auto& tc : cases) {
    auto r = c_.authed(owner_, "POST", members, "{\"email\":\"" + tc.email + "\"}");
    EXPECT_EQ(r.status, tc.status) << tc.email << " " << r.body;
    EXPECT_EQ(error_of(r), tc.error) << tc.email;
  }
  // After all the attempts the owner is still the only member.
  EXPECT_EQ(members_of(parsed(c_.authed(owner_, "GET", "/api/spaces")).items[0]), "owner@example.org:owner");
  // The address itself, in any ASCII case, still finds the account.
  auto added = c_.authed(owner_, "POST", members, R"({"email":"MEMBER@example.org"})");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(members_of(parsed(added)), "owner@example.org:owner,member@example.org:member");
}

TEST_F(Spaces, AnOlderAccountIsAddedByItsAddressThatNewAccountsMayNotUse) {
  // Accounts from before the rules for new addresses, each one they refuse.
  const std::string hash = hash_password("geheim1234", min_pwhash_cost()).value();
  const char* const older[] = {"m\u0435mber@example.org", "z\u200bed@example.org", "ida@example.org.",
                               "a\u4e28ice@example.org", "\u0430\u0441\u0435@xn--zz.de"};
  std::string sql;
  // The rows go in by SQL, past the registration rules. email_key from the server's auth header
  // computes the lookup column, so the server can find these rows by the addresses sent below.
  for (const char* email : older) {
    sql += std::string("INSERT INTO users(email, email_key, pw_hash, created_at) VALUES ('") + email + "', '" +
           email_key(email) + "', '" + hash + "', 1); ";
  }
  ASSERT_TRUE(server_.exec_sql(sql));
  const std::string id = create(owner_, "Alt");
  std::string expected = "owner@example.org:owner";
  // ObjectWriter escapes each stored address into JSON. The expected list grows by one entry per
  // round, in the order the members were added.
  for (const char* email : older) {
    std::string body;
    json::ObjectWriter(body).field("email", email);
    auto added = c_.authed(owner_, "POST", "/api/spaces/" + id + "/members", body);
    ASSERT_EQ(added.status, 201) << email << " " << added.body;
    expected += std::string(",") + email + ":member";
    EXPECT_EQ(members_of(parsed(added)), expected);
  }
}

TEST_F(Spaces, PlusInAddressStaysPlus) {
  const std::string plus = server_.register_user("a+b@example.org");
  const std::string id = create(owner_, "Plus");
  ASSERT_EQ(c_.authed(owner_, "POST", "/api/spaces/" + id + "/members", R"({"email":"a+b@example.org"})").status, 201);
  // Raw "+" from leave_space's older form, and the encoded form.
  EXPECT_EQ(c_.authed(plus, "DELETE", "/api/spaces/" + id + "/members/a+b@example.org").status, 204);
  // A raw "+" in the path stays a plus and is not decoded as a space. The member can leave by the
  // raw form, and the owner can remove them by the %2B/%40-encoded form.
  ASSERT_EQ(c_.authed(owner_, "POST", "/api/spaces/" + id + "/members", R"({"email":"a+b@example.org"})").status, 201);
  EXPECT_EQ(c_.authed(owner_, "DELETE", "/api/spaces/" + id + "/members/a%2Bb%40example.org").status, 204);
}

TEST_F(Spaces, JoiningDeliversEverythingAndDeletingTombstonesIt) {
  const std::string id = create(owner_, "Team");
  const std::string sp = "\"" + id + "\"";
  // The notebook arrives marked as default: a space notebook never is one.
  std::string cs = changes("notebooks", notebook_json("nb1", 10, sp, true));
  // changes() yields empty lists for the other kinds. They are replaced in place so all three
  // kinds go in one push. The lengths 10 and 16 are those of "notes":[] and "attachments":[].
  cs.replace(cs.find("\"notes\":[]"), 10, "\"notes\":[" + note_json("n1", 10) + "]");
  cs.replace(cs.find("\"attachments\":[]"), 16, "\"attachments\":[" + attachment_json("a1", 10) + "]");
  auto pushed = sync(owner_, 0, cs);
  ASSERT_EQ(pushed.find("changes")->find("notebooks")->items.size(), 1u);
  // The server clears isDefault and sends the notebook back although the client sent it. Because
  // it changed the record, it stamps it one past the pushed 10, which gives updatedAt 11.
  const auto& corrected = pushed.find("changes")->find("notebooks")->items[0];
  EXPECT_FALSE(corrected.find("isDefault")->b);
  EXPECT_EQ(corrected.find("updatedAt")->i, 11);
  // The file's bytes are uploaded after the record, under the attachment's id.
  ASSERT_EQ(c_.authed(owner_, "PUT", "/api/blobs/a1", "png").status, 204);
  const int64_t before_join = pushed.find("rev")->i;

  // The member's device is up to date before joining: the join still
  // delivers the space's records and its file.
  auto member_before = sync(member_, 0, empty_changes());
  const int64_t since = member_before.find("rev")->i;
  // The member's revision is already past the owner's push. A feed that follows revisions alone
  // would therefore send nothing, yet the join must still deliver the space's records.
  EXPECT_GE(since, before_join);
  ASSERT_EQ(c_.authed(owner_, "POST", "/api/spaces/" + id + "/members", R"({"email":"member@example.org"})").status,
            201);
  auto joined = sync(member_, since, empty_changes());
  EXPECT_EQ(ids_in(joined, "notebooks"), std::vector<std::string>{"nb1"});
  EXPECT_EQ(ids_in(joined, "notes"), std::vector<std::string>{"n1"});
  EXPECT_EQ(ids_in(joined, "attachments"), std::vector<std::string>{"a1"});
  // No blob is listed as missing, and the member can fetch the file while the outsider still gets
  // 404.
  EXPECT_EQ(joined.find("missingBlobs")->items.size(), 0u);
  auto file = c_.authed(member_, "GET", "/api/blobs/a1");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "png");
  EXPECT_EQ(c_.authed(outsider_, "GET", "/api/blobs/a1").status, 404);

  // The member cannot take the notebook out: it comes back, newer than theirs.
  const int64_t after_join = joined.find("rev")->i;
  // The member pushes nb1 at 20 taken out of the space. The server answers with the space's
  // version stamped 21, one past the push, so that version wins on the member's device.
  auto taken = sync(member_, after_join, changes("notebooks", notebook_json("nb1", 20)));
  ASSERT_EQ(taken.find("changes")->find("notebooks")->items.size(), 1u);
  const auto& back = taken.find("changes")->find("notebooks")->items[0];
  EXPECT_EQ(back.find("spaceId")->s, id);
  EXPECT_EQ(back.find("updatedAt")->i, 21);
  // The owner's full pull still lists nb1, so the member's push changed nothing for the owner.
  EXPECT_EQ(ids_in(sync(owner_, 0, empty_changes()), "notebooks"), std::vector<std::string>{"nb1"});

  // Deleting the space reaches the member as tombstones, whatever is pushed.
  const int64_t member_rev = taken.find("rev")->i;
  // Everything below tests what happens after the space is deleted. The member syncs from
  // member_rev, which already covers the earlier steps, so only the deletion's effects are in the
  // reply.
  ASSERT_EQ(c_.authed(owner_, "DELETE", "/api/spaces/" + id).status, 204);
  auto gone = sync(member_, member_rev, empty_changes());
  EXPECT_EQ(ids_in(gone, "notebooks"), std::vector<std::string>{"nb1†"});
  EXPECT_EQ(ids_in(gone, "notes"), std::vector<std::string>{"n1†"});
  EXPECT_EQ(ids_in(gone, "attachments"), std::vector<std::string>{"a1†"});
  // Tombstones are stamped above the records' 10, so a device that holds the live copies replaces
  // them.
  EXPECT_GT(gone.find("changes")->find("notes")->items[0].find("updatedAt")->i, 10);
  EXPECT_EQ(c_.authed(member_, "GET", "/api/blobs/a1").status, 404);
  // A device that never saw the space gets nothing of it.
  auto fresh = sync(outsider_, 0, empty_changes());
  // The outsider's full pull from revision 0 holds no tombstones for records it never received.
  EXPECT_TRUE(ids_in(fresh, "notebooks").empty());
}

TEST_F(Spaces, OwnerTakesNotebookOutAndRemovedMemberGetsTombstones) {
  const std::string id = create(owner_, "Team");
  ASSERT_EQ(c_.authed(owner_, "POST", "/api/spaces/" + id + "/members", R"({"email":"member@example.org"})").status,
            201);
  // The member moves two notebooks in; the owner takes one out again.
  std::string cs = changes("notebooks", notebook_json("nb1", 10, "\"" + id + "\"") + "," +
                                            notebook_json("nb2", 10, "\"" + id + "\""));
  // The note_json arguments put n2 into nb2 with title "T". Each cs.replace needs the empty list
  // text to still be present in cs.
  cs.replace(cs.find("\"notes\":[]"), 10, "\"notes\":[" + note_json("n1", 10) + "," + note_json("n2", 10, "T", "nb2") + "]");
  sync(member_, 0, cs);
  auto seen = sync(owner_, 0, empty_changes());
  // Both notes pushed by the member reach the owner through the space.
  EXPECT_EQ(ids_in(seen, "notes").size(), 2u);
  const int64_t owner_rev = seen.find("rev")->i;
  // The owner's push of nb1 at 30 without the space id is taken as sent, so nothing comes back to
  // correct it.
  auto out = sync(owner_, owner_rev, changes("notebooks", notebook_json("nb1", 30)));
  EXPECT_TRUE(ids_in(out, "notebooks").empty()) << "accepted as sent";
  // The member loses sight of the notebook and its note.
  auto member_view = sync(member_, 0, empty_changes());
  // The member's full pull from 0 lists nb2 first and then the tombstone of nb1, and the same for
  // the notes.
  EXPECT_EQ(ids_in(member_view, "notebooks"), (std::vector<std::string>{"nb2", "nb1†"}));
  EXPECT_EQ(ids_in(member_view, "notes"), (std::vector<std::string>{"n2", "n1†"}));
  const int64_t member_rev = member_view.find("rev")->i;

  // Removing the member: tombstones for what is left in the space.
  ASSERT_EQ(c_.authed(owner_, "DELETE", "/api/spaces/" + id + "/members/member%40example.org").status, 204);
  // Only records still in the space at removal time, nb2 and n2, come as tombstones, because nb1
  // and n1 were already gone for the member.
  auto removed = sync(member_, member_rev, empty_changes());
  EXPECT_EQ(ids_in(removed, "notebooks"), std::vector<std::string>{"nb2†"});
  EXPECT_EQ(ids_in(removed, "notes"), std::vector<std::string>{"n2†"});
  const int64_t after_removal = removed.find("rev")->i;

  // Added again: the records come back newer than those tombstones.
  ASSERT_EQ(c_.authed(owner_, "POST", "/api/spaces/" + id + "/members", R"({"email":"member@example.org"})").status,
            201);
  // After the member is added again, n2 must carry a stamp above its removal tombstone. Otherwise
  // a device that holds the tombstone would keep it.
  auto back = sync(member_, after_removal, empty_changes());
  EXPECT_EQ(ids_in(back, "notebooks"), std::vector<std::string>{"nb2"});
  ASSERT_EQ(back.find("changes")->find("notes")->items.size(), 1u);
  EXPECT_GT(back.find("changes")->find("notes")->items[0].find("updatedAt")->i,
            removed.find("changes")->find("notes")->items[0].find("updatedAt")->i);
}

// A returning member who holds tombstones of records that today's reader
// refuses (as an older server stored them) joins again: the log names each,
// it stays as stored, and the readable records come back.
TEST_F(Spaces, AReturningMemberJoinsAgainPastRecordsTheReaderRefuses) {
  const std::string id = create(owner_, "Team");
  const std::string add = R"({"email":"member@example.org"})";
  ASSERT_EQ(c_.authed(owner_, "POST", "/api/spaces/" + id + "/members", add).status, 201);
  std::string cs = changes("notebooks", notebook_json("nb1", 10, "\"" + id + "\""));
  // with() puts the given records into the named list of the changes text, like the cs.replace
  // calls in other tests.
  cs = with(cs, "notes", note_json("n1", 10) + "," + note_json("u1", 10) + "," + note_json("u2", 10));
  cs = with(cs, "attachments", attachment_json("u3", 10));
  sync(owner_, 0, cs);
  ASSERT_EQ(c_.authed(owner_, "DELETE", "/api/spaces/" + id + "/members/member%40example.org").status, 204);
  // kind is the records table's kind column. The cases use 3 for the notes u1 and u2 and 4 for the
  // attachment u3, which also picks the log word below.
  struct Case {
    int kind;
    const char* id;
    const char* from;  // replaced in its JSON; empty: the whole JSON
    const char* to;
  } cases[] = {{3, "u1", "\"pinned\":false", "\"pinned\":null"},
               {3, "u2", "", "kein JSON"},
               {4, "u3", "\"size\":3", "\"size\":\"3\""}};
  for (const auto& c : cases) {
    // A non-empty from swaps one field in place with SQL replace, e.g. "pinned":false becomes
    // "pinned":null. An empty from writes to as the whole json value.
    const std::string json = *c.from ? "replace(json, '" + std::string(c.from) + "', '" + c.to + "')"
                                     : "'" + std::string(c.to) + "'";
    ASSERT_TRUE(server_.exec_sql("UPDATE records SET json = " + json + " WHERE kind = " + std::to_string(c.kind) +
                                 " AND id = '" + c.id + "'"));
  }
  const std::string stored = "SELECT kind, id, updated_at, json FROM records WHERE id IN ('u1', 'u2', 'u3') ORDER BY id";
  const auto before = server_.query_rows(stored);
  ASSERT_EQ(before.size(), 3u);

  ::testing::internal::CaptureStderr();
  // stderr is captured only around the add, so the search below sees just the log lines of this
  // join.
  auto again = c_.authed(owner_, "POST", "/api/spaces/" + id + "/members", add);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(again.status, 201) << again.body << "\n" << log;
  // Each broken record must be named in the log with its id and the space id in the "s:" form.
  for (const auto& c : cases) {
    const std::string what = c.kind == 4 ? "Anhang " : "Notiz ";
    EXPECT_NE(log.find(what + c.id + " in s:" + id + " ist nicht lesbar und bleibt wie gespeichert"), std::string::npos)
        << log;
  }
  // The rows, including updated_at and json, are the same as before the join, so the unreadable
  // records were left as stored.
  EXPECT_EQ(server_.query_rows(stored), before);
  // Mended, so the member's feed can be read: the readable note is back.
  ASSERT_TRUE(server_.exec_sql("DELETE FROM records WHERE id IN ('u1', 'u2', 'u3')"));
  auto back = sync(member_, 0, empty_changes());
  EXPECT_EQ(ids_in(back, "notebooks"), std::vector<std::string>{"nb1"});
  EXPECT_EQ(ids_in(back, "notes"), std::vector<std::string>{"n1"});
}

// Every id of a full pull, kind by kind; none may appear twice.
void expect_each_id_once(const json::Value& reply, const char* who) {
  // Sorting puts equal ids next to each other, so adjacent_find finds any duplicate. For example,
  // {n1, k, n1} sorts to {k, n1, n1} and fails.
  for (const char* kind : {"notebooks", "notes", "attachments"}) {
    std::vector<std::string> ids;
    for (const auto& item : reply.find("changes")->find(kind)->items) ids.push_back(item.find("id")->s);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << who << " receives an id twice in " << kind;
  }
}

// The record of one id in a reply, or null.
const json::Value* record_in(const json::Value& reply, const char* kind, const std::string& id) {
  // Returns a pointer into reply's items, valid only while reply lives. When an id appears twice,
  // the first match is returned.
  for (const auto& item : reply.find("changes")->find(kind)->items) {
    if (item.find("id")->s == id) return &item;
  }
  return nullptr;
}

TEST_F(Spaces, MemberEditsOfATakenOutNotebookAreKeptApartAndNeverFork) {
  const std::string id = create(owner_, "Team");
  ASSERT_EQ(c_.authed(owner_, "POST", "/api/spaces/" + id + "/members", R"({"email":"member@example.org"})").status,
            201);
  // The attachment's hash field gets the MD5 of the bytes later uploaded, so record and blob
  // agree.
  const std::string png_hash = md5_hex("png");
  auto with_hash = [&](std::string att) {
    // 10 is the length of "hash":"h", the placeholder the replace expects in attachment_json's
    // output.
    att.replace(att.find("\"hash\":\"h\""), 10, "\"hash\":\"" + png_hash + "\"");
    return att;
  };
  auto deleted = [](std::string rec) {
    // rfind takes the last "deleted":false in the record, and 15 is its length.
    rec.replace(rec.rfind("\"deleted\":false"), 15, "\"deleted\":true");
    return rec;
  };
  // The owner's notebook with a note and its file is in the space; the
  // member has seen it, and has a default notebook of their own.
  std::string cs = changes("notebooks", notebook_json("nb1", 10, "\"" + id + "\""));
  cs.replace(cs.find("\"notes\":[]"), 10, "\"notes\":[" + note_json("n1", 10, "Plan") + "]");
  cs.replace(cs.find("\"attachments\":[]"), 16, "\"attachments\":[" + with_hash(attachment_json("a1", 10)) + "]");
  sync(owner_, 0, cs);
  ASSERT_EQ(c_.authed(owner_, "PUT", "/api/blobs/a1", "png").status, 204);
  // The member's own default notebook "home" has no space and is stamped 5. It is where the kept
  // copies land.
  sync(member_, 0, changes("notebooks", notebook_json("home", 5, "null", true)));
  // member_rev is the desk's revision while nb1 is still in the space. Later pushes from it act as
  // a desk that has not yet seen the loss.
  const int64_t member_rev = sync(member_, 0, empty_changes()).find("rev")->i;

  // The owner takes it out before the member's desk syncs again.
  sync(owner_, 0, changes("notebooks", notebook_json("nb1", 30)));
  // Drops everything before the changes field, including the revision. Two full pulls then compare
  // equal only when the owner's records are unchanged.
  auto owner_all = [&] {
    const std::string body = c_.authed(owner_, "POST", "/api/sync", sync_body(0, empty_changes())).body;
    return body.substr(body.find(",\"changes\""));
  };
  const std::string owner_before = owner_all();

  // The member's edit of the note: kept as a new note in their default
  // notebook, and the old id's tombstone beats what they pushed.
  auto edited = sync(member_, member_rev, changes("notes", note_json("n1", 40, "Plan (Ben)")));
  const json::Value* gone = record_in(edited, "notes", "n1");
  ASSERT_NE(gone, nullptr) << ids_in(edited, "notes").size();
  EXPECT_TRUE(gone->find("deleted")->b);
  // The tombstone is stamped 41, one past the member's pushed 40, so it beats the edit on the
  // member's device.
  EXPECT_EQ(gone->find("updatedAt")->i, 41);
  std::string kept;
  for (const auto& item : edited.find("changes")->find("notes")->items) {
    if (item.find("id")->s != "n1") kept = item.find("id")->s;
  }
  ASSERT_FALSE(kept.empty());
  // The copy's id is a version-5 UUID, whose third group starts with 5. The same edit pushed again
  // makes no second copy, as the first case below shows.
  EXPECT_TRUE(RE2::FullMatch(kept, "[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << kept;
  const json::Value* copy = record_in(edited, "notes", kept);
  EXPECT_EQ(copy->find("title")->s, "Plan (Ben)");
  EXPECT_EQ(copy->find("notebookId")->s, "home");
  EXPECT_FALSE(copy->find("deleted")->b);
  const int64_t after_edit = edited.find("rev")->i;

  // What else the member's desk may send about the lost records, in later
  // requests: each answer names what the desk receives.
  struct Case {
    const char* label;
    const char* kind;
    std::string record;
    std::vector<std::string> notes;        // ids in the reply ("†" for tombstones), kept copy as "K"
    std::vector<std::string> attachments;  // the same; a kept attachment as "KA"
  };
  // Worked outcomes: the edited file a1 becomes a kept attachment "KA" under the kept note, plus a
  // tombstone for a1. The new file a2 of the lost note is moved to the kept note. The new note n9
  // is moved to "home". The renamed notebook only brings back nb1†.
  const std::vector<Case> cases = {
      {"the same edit again", "notes", note_json("n1", 40, "Plan (Ben)"), {"n1†"}, {}},
      {"the note's file, edited", "attachments", with_hash(attachment_json("a1", 45)), {}, {"KA", "a1†"}},
      {"a new file of the lost note", "attachments", attachment_json("a2", 46, false, "n1"), {}, {"a2"}},
      {"a new note in the lost notebook", "notes", note_json("n9", 47, "Neu"), {"n9"}, {}},
      {"the lost notebook, renamed", "notebooks", notebook_json("nb1", 48, "\"" + id + "\""), {}, {}},
      {"a tombstone of the lost note", "notes", deleted(note_json("n1", 49, "Plan")), {"n1†"}, {}},
  };
  // Each case syncs from the revision the previous reply returned, so a reply holds only that
  // push's effects.
  int64_t since = after_edit;
  std::string kept_att;
  for (const auto& tc : cases) {
    auto r = sync(member_, since, changes(tc.kind, tc.record));
    since = r.find("rev")->i;
    std::vector<std::string> notes, atts;
    // The kept note's generated id is shown as "K", so the expected vectors can be written before
    // the id is known.
    for (const auto& n : ids_in(r, "notes")) notes.push_back(n == kept ? "K" : n);
    for (const auto& item : r.find("changes")->find("attachments")->items) {
      const std::string aid = item.find("id")->s;
      // a1 and a2 keep their own ids. Any other attachment id can only be the kept copy of a1, and
      // it must point at the kept note.
      if (aid == "a1" || aid == "a2") {
        atts.push_back(aid + (item.find("deleted")->b ? "†" : ""));
      } else {
        atts.push_back("KA");
        kept_att = aid;
        EXPECT_EQ(item.find("noteId")->s, kept) << tc.label;
      }
    }
    EXPECT_EQ(notes, tc.notes) << tc.label;
    EXPECT_EQ(atts, tc.attachments) << tc.label;
    if (std::string(tc.kind) == "notebooks") {
      EXPECT_EQ(ids_in(r, "notebooks"), std::vector<std::string>{"nb1†"}) << tc.label;
    }
    // a2 pushed at 46 comes back stamped 47, one past the push, now under the kept note.
    if (const json::Value* a2 = record_in(r, "attachments", "a2")) {
      EXPECT_EQ(a2->find("noteId")->s, kept) << tc.label;
      EXPECT_EQ(a2->find("updatedAt")->i, 47) << tc.label;
    }
    // n9 pushed at 47 comes back stamped 48, moved into the member's default notebook.
    if (const json::Value* n9 = record_in(r, "notes", "n9")) {
      EXPECT_EQ(n9->find("notebookId")->s, "home") << tc.label;
      EXPECT_EQ(n9->find("updatedAt")->i, 48) << tc.label;
    }
  }
  // The kept file has the bytes; the owner's records did not change.
  ASSERT_FALSE(kept_att.empty());
  auto file = c_.authed(member_, "GET", "/api/blobs/" + kept_att);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "png");
  // None of the member's pushes touched the owner's records or the owner's file.
  EXPECT_EQ(owner_all(), owner_before);
  EXPECT_EQ(c_.authed(owner_, "GET", "/api/blobs/a1").body, "png");
  auto member_all = sync(member_, 0, empty_changes());
  expect_each_id_once(member_all, "the member");
  // Three notes are expected: n1's tombstone, the kept copy and n9, each listed once.
  EXPECT_EQ(ids_in(member_all, "notes").size(), 3u) << "n1†, the kept note and n9";

  // The notebook comes back: the owner's note reaches the member again, newer
  // than every tombstone they hold, next to their kept copy.
  sync(owner_, 0, changes("notebooks", notebook_json("nb1", 60, "\"" + id + "\"")));
  // The owner moves nb1 back into the space at 60. n1 then reaches the member live, stamped above
  // 49, the newest stamp the member pushed for it.
  auto back = sync(member_, since, empty_changes());
  const json::Value* n1 = record_in(back, "notes", "n1");
  ASSERT_NE(n1, nullptr);
  EXPECT_FALSE(n1->find("deleted")->b);
  EXPECT_EQ(n1->find("title")->s, "Plan");
  EXPECT_GT(n1->find("updatedAt")->i, 49);
  auto member_end = sync(member_, 0, empty_changes());
  expect_each_id_once(member_end, "the member");
  expect_each_id_once(sync(owner_, 0, empty_changes()), "the owner");
  // Returning the notebook does not delete the member's kept copy.
  EXPECT_FALSE(record_in(member_end, "notes", kept)->find("deleted")->b);
}

TEST_F(Spaces, LeavingRevokesLikeBeingRemovedForTheOtherDevices) {
  // The member's desk b1 loses the space (it leaves, or the owner removes
  // the member); desk b2 of the same account has not synced since and
  // edits a note of the space. Both ways end the same.
  for (const bool leaves : {true, false}) {
    const std::string how = leaves ? "leaving" : "removed";
    // Each round uses its own id prefix and its own space, so the two rounds share no records.
    const std::string p = leaves ? "l" : "r";  // ids of this round
    const std::string id = create(owner_, "Team " + how);
    const std::string members = "/api/spaces/" + id + "/members";
    ASSERT_EQ(c_.authed(owner_, "POST", members, R"({"email":"member@example.org"})").status, 201);
    std::string cs = changes("notebooks", notebook_json(p + "nb", 10, "\"" + id + "\""));
    cs.replace(cs.find("\"notes\":[]"), 10, "\"notes\":[" + note_json(p + "n", 10, "Plan", p + "nb") + "]");
    cs.replace(cs.find("\"attachments\":[]"), 16,
               "\"attachments\":[" + attachment_json(p + "a", 10, false, p + "n") + "]");
    sync(owner_, 0, cs);
    sync(member_, 0, changes("notebooks", notebook_json("home", 5, "null", true)));
    // b2_rev is the revision of desk b2, taken before the space is lost. The edit below is pushed
    // from it.
    const int64_t b2_rev = sync(member_, 0, empty_changes()).find("rev")->i;

    const std::string target = members + "/member%40example.org";
    // In the leaving round the member removes themselves, and in the other round the owner removes
    // them. The same target path serves both.
    ASSERT_EQ(c_.authed(leaves ? member_ : owner_, "DELETE", target).status, 204) << how;

    // b2's edit: the space's records come as tombstones, the edit is kept
    // under a new id in the member's own notebook.
    auto edited = sync(member_, b2_rev, changes("notes", note_json(p + "n", 40, "Plan (Ben)", p + "nb")));
    EXPECT_EQ(ids_in(edited, "notebooks"), std::vector<std::string>{p + "nb†"}) << how;
    EXPECT_EQ(ids_in(edited, "attachments"), std::vector<std::string>{p + "a†"}) << how;
    const json::Value* gone = record_in(edited, "notes", p + "n");
    ASSERT_NE(gone, nullptr) << how;
    EXPECT_TRUE(gone->find("deleted")->b) << how;
    std::string kept;
    for (const auto& item : edited.find("changes")->find("notes")->items) {
      if (item.find("id")->s != p + "n") kept = item.find("id")->s;
    }
    ASSERT_FALSE(kept.empty()) << how;
    // Exactly two notes come back: the space note's tombstone and the kept copy.
    EXPECT_EQ(ids_in(edited, "notes").size(), 2u) << how;
    const json::Value* copy = record_in(edited, "notes", kept);
    EXPECT_EQ(copy->find("title")->s, "Plan (Ben)") << how;
    EXPECT_EQ(copy->find("notebookId")->s, "home") << how;
    EXPECT_FALSE(copy->find("deleted")->b) << how;
    // The owner's note is untouched.
    EXPECT_EQ(record_in(sync(owner_, 0, empty_changes()), "notes", p + "n")->find("title")->s, "Plan") << how;

    // Added again: every id once, the owner's version in the shared notebook
    // and the kept copy beside it.
    ASSERT_EQ(c_.authed(owner_, "POST", members, R"({"email":"member@example.org"})").status, 201);
    // After the member is added again, a full pull must list each id once, with the space's
    // records live again in their notebook.
    auto all = sync(member_, 0, empty_changes());
    expect_each_id_once(all, "the member");
    const json::Value* back = record_in(all, "notes", p + "n");
    ASSERT_NE(back, nullptr) << how;
    EXPECT_FALSE(back->find("deleted")->b) << how;
    EXPECT_EQ(back->find("title")->s, "Plan") << how;
    EXPECT_EQ(back->find("notebookId")->s, p + "nb") << how;
    EXPECT_FALSE(record_in(all, "notebooks", p + "nb")->find("deleted")->b) << how;
    EXPECT_FALSE(record_in(all, "attachments", p + "a")->find("deleted")->b) << how;
    ASSERT_NE(record_in(all, "notes", kept), nullptr) << how;
    EXPECT_FALSE(record_in(all, "notes", kept)->find("deleted")->b) << how;
  }
}

TEST_F(Spaces, MemberEditOfADeletedSpaceIsKeptApart) {
  const std::string id = create(owner_, "Weg");
  ASSERT_EQ(c_.authed(owner_, "POST", "/api/spaces/" + id + "/members", R"({"email":"member@example.org"})").status,
            201);
  std::string cs = changes("notebooks", notebook_json("nb1", 10, "\"" + id + "\""));
  cs.replace(cs.find("\"notes\":[]"), 10, "\"notes\":[" + note_json("n1", 10, "Plan") + "]");
  sync(owner_, 0, cs);
  sync(member_, 0, changes("notebooks", notebook_json("home", 5, "null", true)));
  const int64_t member_rev = sync(member_, 0, empty_changes()).find("rev")->i;
  ASSERT_EQ(c_.authed(owner_, "DELETE", "/api/spaces/" + id).status, 204);

  // The edit is stamped with the current clock. This checks that the tombstone still outranks an
  // edit made after the deletion.
  const int64_t edit = now_ms();
  auto r = sync(member_, member_rev, changes("notes", note_json("n1", edit, "Plan (Ben)")));
  const json::Value* gone = record_in(r, "notes", "n1");
  ASSERT_NE(gone, nullptr);
  EXPECT_TRUE(gone->find("deleted")->b);
  // The tombstone must be newer than the pushed edit, so the member's device drops its edited n1.
  EXPECT_GT(gone->find("updatedAt")->i, edit);
  // The reply holds n1's tombstone and the kept copy, whose title and notebook are checked in the
  // full pull below.
  ASSERT_EQ(ids_in(r, "notes").size(), 2u);
  auto all = sync(member_, 0, empty_changes());
  expect_each_id_once(all, "the member");
  for (const auto& item : all.find("changes")->find("notes")->items) {
    if (item.find("id")->s == "n1") continue;
    EXPECT_EQ(item.find("title")->s, "Plan (Ben)");
    EXPECT_EQ(item.find("notebookId")->s, "home");
  }
}

TEST_F(Spaces, ServerMadeStampsStayNewerWithinTheTimeRange) {
  // Notes an older server stored as pushed: at the last accepted
  // millisecond, just below it, and at the int64 maximum.
  const int64_t top = 253402300799999;
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Worked stamps: stored top-1 gives top, one past as usual. Stored top stays top, not top+1.
  // Stored max stays max rather than overflowing.
  const struct {
    const char* label;
    int64_t stored;
    int64_t stamp;  // updatedAt of the removal's and the deletion's tombstones
  } cases[] = {
      {"below the last accepted millisecond", top - 1, top},
      {"last accepted millisecond", top, top},
      {"int64 maximum", max, max},
  };
  // The notes of a reply, pushed back as they came: accepted as long as the
  // server's stamps stay in the range.
  auto push_back = [&](const std::string& token, const json::Value& reply, const char* label) {
    // Each note is read back with the same reader the server uses and written out again. A push of
    // them then gets 200 only while their stamps are in the accepted range.
    std::string items;
    for (const auto& item : reply.find("changes")->find("notes")->items) {
      auto note = json::read_note(item);
      ASSERT_TRUE(note.ok()) << label;
      items += (items.empty() ? "" : ",") + json::to_json(*note);
    }
    auto r = c_.authed(token, "POST", "/api/sync", sync_body(0, changes("notes", items)));
    EXPECT_EQ(r.status, 200) << label << ": " << r.body;
  };
  // n numbers each round's notebook and note, so the rounds share no ids.
  int n = 0;
  for (const auto& tc : cases) {
    const std::string id = create(owner_, "Oben");
    ASSERT_EQ(c_.authed(owner_, "POST", "/api/spaces/" + id + "/members", R"({"email":"member@example.org"})").status,
              201);
    const std::string nb = "nb" + std::to_string(n);
    const std::string note = "n" + std::to_string(n++);
    std::string cs = changes("notebooks", notebook_json(nb, 10, "\"" + id + "\""));
    cs.replace(cs.find("\"notes\":[]"), 10, "\"notes\":[" + note_json(note, 10, "T", nb) + "]");
    sync(owner_, 0, cs);
    // The stamp goes into both the updated_at column and the JSON text, replacing "updatedAt":10,
    // so the two agree.
    ASSERT_TRUE(server_.exec_sql("UPDATE records SET updated_at = " + std::to_string(tc.stored) +
                                 ", json = replace(json, '\"updatedAt\":10,', '\"updatedAt\":" +
                                 std::to_string(tc.stored) + ",') WHERE id = '" + note + "'"));
    const int64_t member_rev = sync(member_, 0, empty_changes()).find("rev")->i;
    ASSERT_EQ(c_.authed(owner_, "DELETE", "/api/spaces/" + id + "/members/member%40example.org").status, 204);
    auto removed = sync(member_, member_rev, empty_changes());
    ASSERT_EQ(ids_in(removed, "notes"), std::vector<std::string>{note + "†"}) << tc.label;
    EXPECT_EQ(removed.find("changes")->find("notes")->items[0].find("updatedAt")->i, tc.stamp) << tc.label;
    // Only rounds whose stored stamp is within range push the tombstones and the bounced edit
    // back.
    if (tc.stored != max) {
      push_back(member_, removed, tc.label);
      // An edit of the lost note at the last millisecond: what comes back
      // can be pushed again too.
      auto bounced = sync(member_, member_rev, changes("notes", note_json(note, top, "Nach", nb)));
      for (const auto& item : bounced.find("changes")->find("notes")->items) {
        // Whatever the server answers to an edit at top stays at or below top, so it can be pushed
        // again.
        EXPECT_LE(item.find("updatedAt")->i, top) << tc.label;
      }
      push_back(member_, bounced, tc.label);
    }

    // The same stamps are checked once more for the owner, this time for the tombstones that
    // deleting the space produces.
    const int64_t owner_rev = sync(owner_, 0, empty_changes()).find("rev")->i;
    ASSERT_EQ(c_.authed(owner_, "DELETE", "/api/spaces/" + id).status, 204);
    auto gone = sync(owner_, owner_rev, empty_changes());
    ASSERT_EQ(ids_in(gone, "notes"), std::vector<std::string>{note + "†"}) << tc.label;
    EXPECT_EQ(gone.find("changes")->find("notes")->items[0].find("updatedAt")->i, tc.stamp) << tc.label;
    if (tc.stored != max) push_back(owner_, gone, tc.label);
  }
}

// Caps against one account burdening others through spaces.
class SpaceCaps : public ::testing::Test {
 protected:
  // Starts from the test server's config and sets the four caps. members defaults to 10 when not
  // given.
  static Config caps(int owned, int memberships, int adds, int members = 10) {
    Config c = TestServer::test_config();
    c.max_owned_spaces = owned;
    c.max_memberships = memberships;
    c.member_adds_per_hour = adds;
    c.max_members = members;
    return c;
  }
  // Returns the raw response, unlike the fixture above, so the tests can check refused statuses.
  // The name is pasted unescaped.
  Response create(Client& c, const std::string& token, const std::string& name) {
    return c.authed(token, "POST", "/api/spaces", "{\"name\":\"" + name + "\"}");
  }
  Response add(Client& c, const std::string& token, const std::string& space, const std::string& email) {
    return c.authed(token, "POST", "/api/spaces/" + space + "/members", "{\"email\":\"" + email + "\"}");
  }
  // When there is no id, returns a marker that holds the body, so a later path built from it fails
  // in a way that shows the reply.
  static std::string id_of(const Response& r) {
    auto v = json::parse(r.body);
    return v.ok() && v->find("id") ? v->find("id")->s : "<none: " + r.body + ">";
  }
};

TEST_F(SpaceCaps, LiveSpacesPerOwnerAreCapped) {
  TestServer s(caps(3, 1000, 1000));
  Client c(s.port());
  const std::string anna = s.register_user("anna@x.de");
  const std::string ben = s.register_user("ben@x.de");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = create(c, anna, "S" + std::to_string(i));
    ASSERT_EQ(r.status, 201) << r.body;
    ids.push_back(id_of(r));
  }
  // The fourth space is refused, and the message names the configured cap of 3.
  auto over = create(c, anna, "S3");
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(error_of(over), "Zu viele Spaces: höchstens 3 pro Konto");
  EXPECT_EQ(parsed(c.authed(anna, "GET", "/api/spaces")).items.size(), 3u);
  // Other accounts have their own count; a deleted space frees its place.
  EXPECT_EQ(create(c, ben, "B").status, 201);
  // Deleting one space lets exactly one more in: S4 is accepted and S5 is refused again.
  ASSERT_EQ(c.authed(anna, "DELETE", "/api/spaces/" + ids[0]).status, 204);
  EXPECT_EQ(create(c, anna, "S4").status, 201);
  EXPECT_EQ(create(c, anna, "S5").status, 409);
}

// Two servers on one database (two processes) count an owner's spaces
// together, also when the owner asks both for one at the same moment.
TEST_F(SpaceCaps, LiveSpacesPerOwnerAreCappedAcrossServersAtOnce) {
  TestServer first(caps(1, 1000, 1000));
  // The second server is built from the first, so both serve one database. This round uses the
  // second constructor form.
  TestServer second(first, caps(1, 1000, 1000));
  constexpr int kOwners = 8;
  constexpr int kTries = 4;
  std::vector<std::string> tokens;
  for (int o = 0; o < kOwners; ++o) tokens.push_back(first.register_user("o" + std::to_string(o) + "@x.de"));
  for (const auto& token : tokens) {
    std::vector<std::unique_ptr<Client>> clients;
    // Even tries go to the first server and odd tries to the second, so each owner's four creates
    // are split across both.
    for (int t = 0; t < kTries; ++t) clients.push_back(std::make_unique<Client>(t % 2 ? second.port() : first.port()));
    // The threads spin until go is set, so the four creates start as close together as possible.
    std::atomic<bool> go{false};
    std::vector<int> statuses(kTries);
    std::vector<std::thread> threads;
    for (int t = 0; t < kTries; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        // Each thread writes only its own slot, and join makes the writes visible before the
        // statuses are read.
        statuses[t] = create(*clients[t], token, "S" + std::to_string(t)).status;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    // Completion order varies, so the statuses are sorted. Exactly one 201 and three 409 are
    // expected per owner.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{201, 409, 409, 409}));
  }
  // One space and one member row per owner: the owner's own membership is a row in members.
  EXPECT_EQ(first.query_row("SELECT count(*) FROM spaces")[0], std::to_string(kOwners));
  EXPECT_EQ(first.query_row("SELECT count(*) FROM members")[0], std::to_string(kOwners));
}

TEST_F(SpaceCaps, LiveMembershipsPerAccountAreCapped) {
  TestServer s(caps(1000, 2, 1000));
  Client c(s.port());
  const std::string anna = s.register_user("anna@x.de");
  const std::string ben = s.register_user("ben@x.de");
  const std::string vic = s.register_user("vic@x.de");
  std::vector<std::string> spaces;
  for (int i = 0; i < 3; ++i) spaces.push_back(id_of(create(c, anna, "A" + std::to_string(i))));
  const std::string bens = id_of(create(c, ben, "B"));
  // Vic's own spaces do not count.
  ASSERT_EQ(create(c, vic, "V1").status, 201);
  // Vic owns two spaces yet still joins two others, so owned spaces do not count toward the
  // membership cap of 2.
  ASSERT_EQ(create(c, vic, "V2").status, 201);
  EXPECT_EQ(add(c, anna, spaces[0], "vic@x.de").status, 201);
  EXPECT_EQ(add(c, anna, spaces[1], "vic@x.de").status, 201);
  // The third join is refused whichever owner asks, because the cap belongs to the joining
  // account.
  for (const auto& [token, space] : {std::pair{anna, spaces[2]}, std::pair{ben, bens}}) {
    auto over = add(c, token, space, "vic@x.de");
    EXPECT_EQ(over.status, 409);
    EXPECT_EQ(error_of(over), "Diese Person ist schon Mitglied in zu vielen Spaces (höchstens 2)");
  }
  // Vic lists four spaces: two owned and two joined.
  EXPECT_EQ(parsed(c.authed(vic, "GET", "/api/spaces")).items.size(), 4u);
  // Nothing of the refused additions is stored; a deleted space frees a place.
  EXPECT_EQ(members_of(parsed(c.authed(ben, "GET", "/api/spaces")).items[0]), "ben@x.de:owner");
  // Deleting a space Vic was in frees one place. Ben takes it, and Anna's retry for her third
  // space is refused again.
  ASSERT_EQ(c.authed(anna, "DELETE", "/api/spaces/" + spaces[0]).status, 204);
  EXPECT_EQ(add(c, ben, bens, "vic@x.de").status, 201);
  EXPECT_EQ(add(c, anna, spaces[2], "vic@x.de").status, 409);
}

// A space's members, the owner included, are capped, so no account can
// make another's space list larger than the desk reads.
TEST_F(SpaceCaps, MembersPerSpaceAreCapped) {
  // A cap of 3 includes the owner, so only two more members fit in one space.
  TestServer s(caps(1000, 1000, 1000, 3));
  Client c(s.port());
  const std::string anna = s.register_user("anna@x.de");
  for (const char* e : {"u1@x.de", "u2@x.de", "u3@x.de"}) s.register_user(e);
  const std::string space = id_of(create(c, anna, "A"));
  const std::string other = id_of(create(c, anna, "B"));
  EXPECT_EQ(add(c, anna, space, "u1@x.de").status, 201);
  EXPECT_EQ(add(c, anna, space, "u2@x.de").status, 201);
  // u3 would be the fourth member of the space, so it is refused, while the same account can still
  // join another space.
  auto over = add(c, anna, space, "u3@x.de");
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(error_of(over), "Zu viele Mitglieder: höchstens 3 pro Space");
  EXPECT_EQ(members_of(parsed(c.authed(anna, "GET", "/api/spaces")).items[0]),
            "anna@x.de:owner,u1@x.de:member,u2@x.de:member");
  // Each space has its own count; a member who leaves frees a place.
  EXPECT_EQ(add(c, anna, other, "u3@x.de").status, 201);
  // u1 leaving frees one place, which u3 takes. Re-adding u1 then finds the space full.
  ASSERT_EQ(c.authed(anna, "DELETE", "/api/spaces/" + space + "/members/u1%40x.de").status, 204);
  EXPECT_EQ(add(c, anna, space, "u3@x.de").status, 201);
  EXPECT_EQ(add(c, anna, space, "u1@x.de").status, 409);
}

TEST_F(SpaceCaps, MemberAdditionsPerAccountAreRateLimited) {
  TestServer s(caps(1000, 1000, 3));
  int64_t now = 1'000'000'000;
  // The server's clock reads now, in milliseconds, so the hour window can be crossed without
  // waiting.
  ScopedClockOverride clock([&] { return now; });
  Client c(s.port());
  const std::string anna = s.register_user("anna@x.de");
  const std::string ben = s.register_user("ben@x.de");
  for (const char* e : {"u1@x.de", "u2@x.de", "u3@x.de"}) s.register_user(e);
  const std::string space = id_of(create(c, anna, "A"));
  const std::string bens = id_of(create(c, ben, "B"));
  EXPECT_EQ(add(c, anna, space, "u1@x.de").status, 201);
  // The 404 for an unknown address still uses up one of Anna's three additions per hour.
  EXPECT_EQ(add(c, anna, space, "niemand@x.de").status, 404) << "a failed attempt counts too";
  EXPECT_EQ(add(c, anna, space, "u2@x.de").status, 201);
  // This is Anna's fourth attempt in the window (u1, the unknown address and u2 counted), so it is
  // limited.
  auto limited = add(c, anna, space, "u3@x.de");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(error_of(limited), "Zu viele neue Mitglieder in kurzer Zeit, bitte später erneut versuchen");
  // retry-after is in seconds, so it asks for a full hour.
  EXPECT_EQ(limited.header("retry-after"), "3600");
  // Another account has its own limit; members of other spaces count nothing.
  EXPECT_EQ(add(c, ben, bens, "u3@x.de").status, 201);
  // Ben gets 404 for Anna's space as a non-member, and that attempt counts against Ben's limit,
  // not Anna's.
  EXPECT_EQ(add(c, ben, space, "u3@x.de").status, 404);
  // 3,600,000 ms is one hour, so Anna's earlier additions leave the window and she can add u3.
  now += 3'600'000;
  EXPECT_EQ(add(c, anna, space, "u3@x.de").status, 201);
  EXPECT_EQ(members_of(parsed(c.authed(anna, "GET", "/api/spaces")).items[0]),
            "anna@x.de:owner,u1@x.de:member,u2@x.de:member,u3@x.de:member");
}

}  // namespace
}  // namespace pelvarix::server::testing
