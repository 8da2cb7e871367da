// The shared table of sync rules in tests/fixtures/sync_rules.json, run
// against the desktop's round with a scripted server on 127.0.0.1. The
// companion's tests run the same table against its own round.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/sync/account.h"
#include "core/json/records.h"
#include "core/json/value.h"
#include "core/store/notes.h"
#include "tests/sync/fake_server.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

using Json = nlohmann::ordered_json;

Json read_table() {
  std::ifstream in(shared_fixture("sync_rules.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A request as the table describes it: method and path, and for the sync
// request its revision, page size and the ids pushed by table.
Json described(const FakeRequest& req) {
  Json d = {{"method", req.method}, {"path", req.path}};
  if (req.path != "/api/sync") return d;
  const Json body = Json::parse(req.body, nullptr, false);
  d["since"] = body.value("since", Json());
  d["limit"] = body.value("limit", Json());
  Json pushed = Json::object();
  if (body.contains("changes")) {
    for (const auto& [table, list] : body["changes"].items()) {
      if (list.empty()) continue;
      for (const auto& r : list) pushed[table].push_back(r["id"]);
    }
  }
  d["pushed"] = pushed;
  return d;
}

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
  void SetUp() override {}

  // A desk signed in to `fake` holding exactly the case's local state.
  Desk& desk_with(const FakeServer& fake, const Json& local) {
    Desk& d = new_desk();
    d.exec("DELETE FROM notes; DELETE FROM notebooks; DELETE FROM stacks; DELETE FROM tags; "
           "DELETE FROM attachments; DELETE FROM saved_searches; DELETE FROM note_versions; "
           "DELETE FROM templates WHERE builtin = 0;");
    d.exec("INSERT INTO meta(key, value) VALUES ('sync_server', " + quoted(fake.base()) +
           "), ('sync_token', 'tok'), ('sync_rev', '" + std::to_string(local["rev"].get<int64_t>()) + "')");
    for (const auto& j : local.value("notebooks", Json::array())) {
      const Notebook n = record(j, json::read_notebook);
      d.exec("INSERT INTO notebooks(id, name, is_default, created_at, updated_at, deleted, dirty) VALUES (" +
             quoted(n.id) + ", " + quoted(n.name) + ", " + std::to_string(n.is_default) + ", " +
             std::to_string(n.created_at) + ", " + std::to_string(n.updated_at) + ", " + std::to_string(n.deleted) +
             ", " + std::to_string(j["dirty"].get<int>()) + ")");
    }
    for (const auto& j : local.value("notes", Json::array())) {
      const Note n = record(j, json::read_note);
      auto w = d.with_store([&](Store& s) { return write_note_row(s, n, j["dirty"].get<int>() != 0); });
      EXPECT_TRUE(w.ok()) << w.error().text();
    }
    for (const auto& j : local.value("attachments", Json::array())) {
      const Attachment a = record(j, json::read_attachment);
      d.exec("INSERT INTO attachments(id, note_id, name, mime, size, hash, uploaded, created_at, updated_at, "
             "deleted, dirty) VALUES (" +
             quoted(a.id) + ", " + quoted(a.note_id) + ", " + quoted(a.name) + ", " + quoted(a.mime) + ", " +
             std::to_string(a.size) + ", " + quoted(a.hash) + ", " + std::to_string(j["uploaded"].get<int>()) +
             ", " + std::to_string(a.created_at) + ", " + std::to_string(a.updated_at) + ", " +
             std::to_string(a.deleted) + ", " + std::to_string(j["dirty"].get<int>()) + ")");
      if (j.contains("file")) write_file(d.dir / "data" / "attachments" / a.id, j["file"].get<std::string>());
    }
    return d;
  }

  // Every expectation of the state after the last round.
  void check_state(Desk& d, const Json& want) {
    for (const auto& n : want.value("notes", Json::array())) {
      const std::string id = n["id"].get<std::string>();
      ASSERT_EQ(d.scalar("SELECT COUNT(*) FROM notes WHERE id = " + quoted(id)), 1) << id;
      for (const auto& [key, value] : n.items()) {
        std::string column;
        for (char c : key) column += (c >= 'A' && c <= 'Z') ? std::string("_") + char(c - 'A' + 'a') : std::string(1, c);
        const std::string sql = "SELECT " + column + " FROM notes WHERE id = " + quoted(id);
        if (value.is_string()) {
          EXPECT_EQ(d.text(sql), value.get<std::string>()) << id << " " << key;
        } else if (value.is_boolean()) {
          EXPECT_EQ(d.scalar(sql) != 0, value.get<bool>()) << id << " " << key;
        } else {
          EXPECT_EQ(d.scalar(sql), value.get<int64_t>()) << id << " " << key;
        }
      }
    }
    if (want.contains("absent")) {
      for (const auto& id : want["absent"].value("notes", Json::array())) {
        EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM notes WHERE id = " + quoted(id.get<std::string>())), 0) << id;
      }
    }
    const Json versions = want.value("versions", Json::object());
    for (const auto& [id, titles] : versions.items()) {
      std::vector<std::string> got;
      {
        auto g = d.state->lock();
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
      if (text.is_null()) {
        EXPECT_FALSE(std::filesystem::exists(path)) << id;
      } else {
        ASSERT_TRUE(std::filesystem::exists(path)) << id;
        EXPECT_EQ(read_file(path), text.get<std::string>()) << id;
      }
    }
    EXPECT_EQ(d.text("SELECT value FROM meta WHERE key = 'sync_rev'"), std::to_string(want["rev"].get<int64_t>()));
  }
};

TEST_F(SyncRulesShared, TheDesktopRoundFollowsTheTable) {
  const Json table = read_table();
  ASSERT_TRUE(table.is_object()) << "cannot read " << shared_fixture("sync_rules.json");
  ASSERT_GE(table["cases"].size(), 10u);
  for (const auto& c : table["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    std::mutex mu;
    std::deque<Json> replies;
    FakeServer fake([&](const FakeRequest&) -> FakeReply {
      std::lock_guard lock(mu);
      if (replies.empty()) return {599, R"({"error":"keine Antwort vorgesehen"})"};
      const Json r = replies.front();
      replies.pop_front();
      const int status = r["status"].get<int>();
      if (r.contains("json")) return {status, r["json"].dump(), "Content-Type: application/json\r\n"};
      return {status, r.value("body", std::string())};
    });
    Desk& d = desk_with(fake, c["local"]);
    size_t seen = 0;
    int number = 0;
    for (const auto& round : c["rounds"]) {
      SCOPED_TRACE("round " + std::to_string(++number));
      {
        std::lock_guard lock(mu);
        replies.assign(round["replies"].begin(), round["replies"].end());
      }
      auto r = sync::sync_round(*d.state, d.shell.get());
      const auto all = fake.requests();
      Json requests = Json::array();
      for (size_t i = seen; i < all.size(); ++i) requests.push_back(described(all[i]));
      seen = all.size();
      Json expected = Json::array();
      for (auto want : round["requests"]) {
        if (want["path"] == "/api/sync" && !want.contains("pushed")) want["pushed"] = Json::object();
        expected.push_back(want);
      }
      EXPECT_EQ(requests, expected);
      if (round.contains("failure")) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), round["failure"].get<std::string>());
      } else {
        ASSERT_TRUE(r.ok()) << r.error();
        const Json got = {{"pushed", r->pushed},     {"pulled", r->pulled},   {"uploaded", r->uploaded},
                          {"downloaded", r->downloaded}, {"skipped", r->skipped}, {"errors", r->errors}};
        EXPECT_EQ(got, round["result"]);
      }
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
