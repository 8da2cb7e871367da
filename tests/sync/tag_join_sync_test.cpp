// A store an older version wrote holds "#Projekt" and, made later,
// "Projekt", both synced. One desk signs in fresh (the server serves both
// as "Projekt"), the other opens the store with this version; in either
// order both keep the same tag, so one live "Projekt" stays on the server
// and on both desks, with every note and the saved search on it.
#include <nlohmann/json.hpp>

#include "core/search/search.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/templates.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

constexpr const char* kEmail = "tagjoin@example.org";
constexpr const char* kStoredFirst = "tag-hash";
constexpr const char* kStoredLater = "tag-clean";

class TagJoinSync : public SyncWorld {
 protected:
  enum class Order { FreshSignInFirst, UpdatedOpenFirst };
  void one_tag_stays(Order order);

  // Desk 1 as the older version left it: both tags pushed, the first one
  // still named "#Projekt" here; answers the ids of its notes.
  std::vector<std::string> older_desk(Desk& d);
  // Opens the desk's store again, as this version starts.
  void reopen(Desk& d);
  // What the desk holds of the tag, its notes and the saved search.
  void expect_one_tag(Desk& d, const std::vector<std::string>& notes, const char* who);
};

// The same on two server processes behind one PostgreSQL database.
class TagJoinSyncTwoServers : public TagJoinSync {
 protected:
  TagJoinSyncTwoServers() { two_processes_ = true; }
};

std::vector<std::string> TagJoinSync::older_desk(Desk& d) {
  login(d, kEmail, true);
  const int64_t made = 1765702800000;
  d.exec(std::string("INSERT INTO tags(id, name, created_at, updated_at) VALUES ('") + kStoredFirst +
         "', 'Projekt', " + std::to_string(made) + ", " + std::to_string(made) + "), ('" + kStoredLater +
         "', 'Projekt', " + std::to_string(made + 1000) + ", " + std::to_string(made + 1000) + ")");
  const std::vector<std::pair<std::string, std::vector<std::string>>> notes = {
      {"Projekt \u05E4\u05E8\u05D5\u05D9\u05E7\u05D8", {kStoredFirst}},
      {"\u067E\u0631\u0648\u0698\u0647", {kStoredLater}},
      {"\u092A\u0930\u093F\u092F\u094B\u091C\u0928\u093E", {kStoredFirst, kStoredLater}},
      {"\u30D7\u30ED\u30B8\u30A7\u30AF\u30C8", {kStoredLater, kStoredFirst}},
  };
  std::vector<std::string> ids;
  for (const auto& [title, tags] : notes) {
    auto n = d.with_store([&](Store& s) {
      NewNote draft;
      draft.title = title;
      draft.content = "<p>" + title + "</p>";
      draft.tag_ids = tags;
      return create_note(s, draft);
    });
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (n.ok()) ids.push_back(n->id);
  }
  EXPECT_TRUE(d.with_store([](Store& s) { return create_saved_search(s, "Projekt", "tag:Projekt"); }).ok());
  round(d);
  EXPECT_EQ(d.scalar("SELECT count(*) FROM tags WHERE deleted = 0 AND dirty = 0 AND name = 'Projekt'"), 2);
  // Named so by the older version, which took the "#" as part of the name.
  d.exec(std::string("UPDATE tags SET name = '#Projekt' WHERE id = '") + kStoredFirst + "'");
  d.exec("PRAGMA user_version = 9");
  return ids;
}

void TagJoinSync::reopen(Desk& d) {
  d.state.reset();
  auto s = Store::open(d.dir / "data");
  ASSERT_TRUE(s.ok()) << s.error().text();
  d.state = std::make_unique<state::AppState>(std::move(s).value());
}

void TagJoinSync::expect_one_tag(Desk& d, const std::vector<std::string>& notes, const char* who) {
  SCOPED_TRACE(who);
  EXPECT_EQ(d.text("SELECT coalesce(group_concat(id || '=' || name), '') FROM tags WHERE deleted = 0"),
            std::string(kStoredFirst) + "=Projekt");
  for (const auto& id : notes) {
    auto note = d.with_store([&](Store& s) { return get_note(s, id); });
    ASSERT_TRUE(note.ok() && note->has_value()) << id;
    EXPECT_EQ((*note)->tag_ids, std::vector<std::string>{kStoredFirst}) << id;
  }
  const std::string query = d.text("SELECT query FROM saved_searches WHERE deleted = 0 AND name = 'Projekt'");
  EXPECT_EQ(query, "tag:Projekt");
  NoteQuery q;
  q.search = query;
  auto found = d.with_store([&](Store& s) { return search_notes(s, q); });
  ASSERT_TRUE(found.ok()) << found.error().text();
  std::vector<std::string> ids;
  for (const auto& n : *found) ids.push_back(n.id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want = notes;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

void TagJoinSync::one_tag_stays(Order order) {
  Desk& older = new_desk();
  const std::vector<std::string> notes = older_desk(older);
  ASSERT_EQ(notes.size(), 4u);
  if (HasFatalFailure()) return;
  Desk& fresh = new_desk();
  if (order == Order::FreshSignInFirst) {
    login(fresh, kEmail, false);
    reopen(older);
  } else {
    reopen(older);
    round(older);
    login(fresh, kEmail, false);
  }
  if (HasFatalFailure()) return;
  settle({&older, &fresh});
  settle({&fresh, &older});

  // The server holds one live tag of the name, and every note is on it.
  const uint16_t port = port_of(0);
  const std::string token = login_token(port, kEmail, "geheim1234");
  ASSERT_FALSE(token.empty());
  const auto feed = nlohmann::json::parse(full_pull(port, token), nullptr, false);
  ASSERT_TRUE(feed.is_object());
  std::vector<std::string> live;
  for (const auto& t : feed["changes"]["tags"]) {
    if (!t["deleted"].get<bool>()) live.push_back(t["id"].get<std::string>() + "=" + t["name"].get<std::string>());
  }
  EXPECT_EQ(live, std::vector<std::string>{std::string(kStoredFirst) + "=Projekt"});
  size_t tagged = 0;
  for (const auto& n : feed["changes"]["notes"]) {
    const std::string id = n["id"].get<std::string>();
    if (std::find(notes.begin(), notes.end(), id) == notes.end()) continue;
    EXPECT_EQ(n["tagIds"].get<std::vector<std::string>>(), std::vector<std::string>{kStoredFirst}) << id;
    ++tagged;
  }
  EXPECT_EQ(tagged, notes.size());

  expect_one_tag(older, notes, "opened by this version");
  expect_one_tag(fresh, notes, "signed in fresh");
  EXPECT_EQ(snapshot(older), snapshot(fresh));
}

TEST_F(TagJoinSync, FreshSignInThenUpdatedOpenKeepOneTag) { one_tag_stays(Order::FreshSignInFirst); }
TEST_F(TagJoinSync, UpdatedOpenThenFreshSignInKeepOneTag) { one_tag_stays(Order::UpdatedOpenFirst); }
TEST_F(TagJoinSyncTwoServers, FreshSignInThenUpdatedOpenKeepOneTag) { one_tag_stays(Order::FreshSignInFirst); }
TEST_F(TagJoinSyncTwoServers, UpdatedOpenThenFreshSignInKeepOneTag) { one_tag_stays(Order::UpdatedOpenFirst); }

}  // namespace
}  // namespace pelvarix::testing
