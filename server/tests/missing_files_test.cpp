// missingBlobs from the kept list of missing files: after every kind of
// write it names exactly what the full query over records and files names.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/json/value.h"
#include "core/store/attachments.h"
#include "server/tests/client.h"
#include "server/tests/records.h"

namespace pelvarix::server::testing {

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Every live attachment without its file, by scope and id.
constexpr const char* kFullQuery =
    "SELECT r.scope, r.id FROM records r WHERE r.kind = 4 AND r.deleted = 0 AND NOT EXISTS "
    "(SELECT 1 FROM blobs b WHERE b.scope = r.scope AND b.att_id = r.id) ORDER BY r.scope, r.id";
constexpr const char* kKept = "SELECT scope, att_id FROM missing_files ORDER BY scope, att_id";

class MissingFiles : public ::testing::Test {
 protected:
  struct Account {
    std::string email;
    std::string token;
    std::string id;
  };

  Account account(const std::string& email) {
    Account a{email, server_.register_user(email), {}};
    auto row = server_.query_row("SELECT id FROM users WHERE email = '" + email + "'");
    if (!row.empty()) a.id = row[0];
    return a;
  }

  json::Value sync(const Account& a, const std::string& changes_json, const std::string& extra = {}) {
    std::string body = sync_body(0, changes_json);
    if (!extra.empty()) body.insert(body.size() - 1, "," + extra);
    auto r = c_.authed(a.token, "POST", "/api/sync", body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    return v.ok() ? *v : json::Value();
  }

  // What the account's reply names, and what the full query names for the
  // scopes it sees (its own and those of every space it belongs to, live or
  // deleted).
  std::vector<std::string> reply_list(const Account& a, const std::string& extra = {}) {
    std::vector<std::string> out;
    const json::Value v = sync(a, empty_changes(), extra);
    if (const json::Value* m = v.find("missingBlobs")) {
      for (const auto& item : m->items) out.push_back(item.s);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> full_list(const Account& a) {
    std::vector<std::string> out;
    for (const auto& row : server_.query_rows(kFullQuery)) {
      const std::string& scope = row[0];
      const bool seen = scope == "u:" + a.id ||
                        (scope.rfind("s:", 0) == 0 &&
                         !server_.query_rows("SELECT 1 FROM members WHERE user_id = " + a.id + " AND space_id = '" +
                                             scope.substr(2) + "'")
                              .empty());
      if (seen) out.push_back(row[1]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void expect_exact(const std::string& label, const std::vector<std::string>& owner_sees) {
    EXPECT_EQ(server_.query_rows(kKept), server_.query_rows(kFullQuery)) << label;
    EXPECT_EQ(reply_list(owner_), owner_sees) << label;
    for (const Account* a : {&owner_, &member_}) {
      const auto full = full_list(*a);
      EXPECT_EQ(reply_list(*a), full) << label << ": " << a->email;
      // A page of a paged pull names the same.
      EXPECT_EQ(reply_list(*a, "\"limit\":1"), full) << label << ": " << a->email << ", paged";
    }
  }

  std::string create_space() {
    auto r = c_.authed(owner_.token, "POST", "/api/spaces", R"({"name":"Team"})");
    EXPECT_EQ(r.status, 201) << r.body;
    auto v = json::parse(r.body);
    return v.ok() && v->find("id") ? v->find("id")->s : std::string();
  }

  TestServer server_;
  Client c_{server_.port()};
  Account owner_ = account("owner@example.org");
  Account member_ = account("member@example.org");
};

TEST_F(MissingFiles, TheKeptListFollowsEveryKindOfWrite) {
  const std::string png = md5_hex("png");
  auto hashed = [&](std::string att) {
    att.replace(att.find("\"hash\":\"h\""), 10, "\"hash\":\"" + png + "\"");
    return att;
  };
  std::string space;
  int64_t member_rev = 0;
  struct Step {
    const char* label;
    std::function<void()> write;
    std::vector<std::string> owner_sees;
  };
  const std::vector<Step> steps = {
      {"new attachments without files",
       [&] {
         std::string cs = with(changes("notebooks", notebook_json("nb1", 10)), "notes", note_json("n1", 10));
         sync(owner_, with(cs, "attachments", hashed(attachment_json("a1", 10)) + "," + attachment_json("a2", 10) +
                                                 "," + attachment_json("a3", 10)));
       },
       {"a1", "a2", "a3"}},
      {"a file uploaded",
       [&] { EXPECT_EQ(c_.authed(owner_.token, "PUT", "/api/blobs/a1", "png").status, 204); },
       {"a2", "a3"}},
      {"attachments pushed again",
       [&] { sync(owner_, changes("attachments", hashed(attachment_json("a1", 20)) + "," + attachment_json("a2", 20))); },
       {"a2", "a3"}},
      {"a tombstone", [&] { sync(owner_, changes("attachments", attachment_json("a3", 30, true))); }, {"a2"}},
      {"a tombstone of an attachment with its file",
       [&] {
         EXPECT_EQ(c_.authed(owner_.token, "PUT", "/api/blobs/a2", "xyz").status, 204);
         sync(owner_, changes("attachments", attachment_json("a2", 31, true)));
       },
       {}},
      {"a tombstone brought back", [&] { sync(owner_, changes("attachments", attachment_json("a3", 40))); }, {"a3"}},
      {"the notebook moved into a space",
       [&] {
         space = create_space();
         sync(owner_, changes("notebooks", notebook_json("nb1", 50, "\"" + space + "\"")));
       },
       {"a3"}},
      {"a member joins",
       [&] {
         EXPECT_EQ(c_.authed(owner_.token, "POST", "/api/spaces/" + space + "/members",
                             R"({"email":"member@example.org"})")
                       .status,
                   201);
       },
       {"a3"}},
      {"the member uploads a file and adds an attachment",
       [&] {
         EXPECT_EQ(c_.authed(member_.token, "PUT", "/api/blobs/a3", "abc").status, 204);
         sync(member_, with(changes("notebooks", notebook_json("home", 5, "null", true)), "attachments",
                            attachment_json("a4", 60, false, "n1")));
         member_rev = sync(member_, empty_changes()).find("rev")->i;
       },
       {"a4"}},
      {"the notebook taken out of the space",
       [&] { sync(owner_, changes("notebooks", notebook_json("nb1", 70))); },
       {"a4"}},
      {"the member's edits of lost attachments kept apart, one with the file it had",
       [&] {
         auto r = c_.authed(member_.token, "POST", "/api/sync",
                            sync_body(member_rev, with(changes("notes", note_json("n1", 80, "Plan (Ben)")),
                                                       "attachments",
                                                       hashed(attachment_json("a1", 80)) + "," +
                                                           attachment_json("a4", 80))));
         EXPECT_EQ(r.status, 200) << r.body;
       },
       {"a4"}},
      {"the notebook back in the space, then the space deleted",
       [&] {
         sync(owner_, changes("notebooks", notebook_json("nb1", 90, "\"" + space + "\"")));
         EXPECT_EQ(c_.authed(owner_.token, "DELETE", "/api/spaces/" + space).status, 204);
       },
       {}},
  };
  for (const auto& step : steps) {
    step.write();
    expect_exact(step.label, step.owner_sees);
  }
  // The member's kept copies: the one with a matching file has it.
  const Rows kept = server_.query_rows("SELECT scope, att_id FROM missing_files WHERE scope = 'u:" + member_.id + "'");
  EXPECT_EQ(kept.size(), 1u) << "the kept copy of a4, whose file the server never had";
  EXPECT_EQ(server_.query_row("SELECT count(*) FROM blobs WHERE scope = 'u:" + member_.id + "'"),
            std::vector<std::string>{"1"})
      << "the kept copy of a1 with the file it had";

  // A second server on the same database answers the same.
  TestServer again(server_, TestServer::test_config());
  Client c2(again.port());
  for (const Account* a : {&owner_, &member_}) {
    auto r = c2.authed(a->token, "POST", "/api/sync", sync_body(0, empty_changes()));
    auto v = json::parse(r.body);
    ASSERT_TRUE(v.ok()) << r.body;
    std::vector<std::string> names;
    for (const auto& item : v->find("missingBlobs")->items) names.push_back(item.s);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, full_list(*a)) << a->email << " after a restart";
  }
}

TEST_F(MissingFiles, AStoreFromBeforeTheListGetsItAtOpen) {
  sync(owner_, with(with(changes("notebooks", notebook_json("nb1", 10)), "notes", note_json("n1", 10)),
                    "attachments",
                    attachment_json("a1", 10) + "," + attachment_json("a2", 10) + "," +
                        attachment_json("a3", 10, true)));
  ASSERT_EQ(c_.authed(owner_.token, "PUT", "/api/blobs/a1", "png").status, 204);
  ASSERT_TRUE(server_.exec_sql(server_.on_postgres()
                                   ? "DROP TABLE missing_files; DROP FUNCTION records_missing CASCADE; "
                                     "DROP FUNCTION blobs_missing CASCADE; UPDATE schema_version SET version = 4"
                                   : "DROP TABLE missing_files; DROP TRIGGER records_missing_insert; "
                                     "DROP TRIGGER records_missing_update; DROP TRIGGER records_missing_delete; "
                                     "DROP TRIGGER blobs_missing_insert; DROP TRIGGER blobs_missing_update; "
                                     "DROP TRIGGER blobs_missing_delete; PRAGMA user_version = 4"));
  ASSERT_NE(server_.open_storage(), nullptr);
  EXPECT_EQ(server_.query_rows(kKept), (Rows{{"u:" + owner_.id, "a2"}}));
  // The triggers are back too.
  ASSERT_EQ(c_.authed(owner_.token, "PUT", "/api/blobs/a2", "abc").status, 204);
  EXPECT_EQ(server_.query_rows(kKept), Rows{});
  EXPECT_EQ(reply_list(owner_), std::vector<std::string>{});
}

}  // namespace

}  // namespace pelvarix::server::testing
