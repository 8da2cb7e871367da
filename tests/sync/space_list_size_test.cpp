// An account's space list as others can fill it: every space of others it
// may belong to, each with as many members as a space may have, the longest
// names and addresses. The desk still reads the list through its relay, on
// SQLite and on two server processes behind PostgreSQL.
#include "app/sync/http.h"
#include "core/json/value.h"
#include "tests/sync/sync_world.h"

namespace pelvarix::testing {
namespace {

class SpaceListSize : public SyncWorld {
 protected:
  void the_fullest_list_stays_readable();
};

class SpaceListSizeTwoServers : public SpaceListSize {
 protected:
  SpaceListSizeTwoServers() { two_processes_ = true; }
};

// An address of 254 bytes, the longest one the server takes.
std::string long_address(const std::string& tag) {
  const std::string domain = "@example.org";
  return tag + std::string(254 - domain.size() - tag.size(), 'x') + domain;
}

std::string space_id(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return buf;
}

void SpaceListSize::the_fullest_list_stays_readable() {
  const server::Config defaults;
  const int spaces = defaults.max_memberships;
  const int members = defaults.max_members;
  Desk& d = new_desk();
  const std::string victim = long_address("opfer");
  login(d, victim, true);
  // The helpers: one owns every space, the others are members of each.
  std::string users = "INSERT INTO users(id, email, pw_hash, created_at) VALUES ";
  for (int h = 0; h < members - 1; ++h) {
    if (h) users += ",";
    users += "(" + std::to_string(1000 + h) + ", '" + long_address("helfer" + std::to_string(h)) + "', 'x', 1)";
  }
  ASSERT_EQ(server_sql(users), "");
  // Names of the longest kind: 200 characters of four bytes each.
  const std::string name = repeat("\U0001D504", 200);
  std::string rows = "INSERT INTO spaces(id, name, owner_id, created_at) VALUES ";
  std::string joins = "INSERT INTO members(space_id, user_id, role, added_at) VALUES ";
  for (int i = 0; i < spaces; ++i) {
    const std::string id = space_id(i);
    rows += std::string(i ? "," : "") + "('" + id + "', '" + name + "', 1000, 1)";
    for (int h = 0; h < members - 1; ++h) {
      joins += std::string(i || h ? "," : "") + "('" + id + "', " + std::to_string(1000 + h) + ", '" +
               (h ? "member" : "owner") + "', " + std::to_string(1 + h) + ")";
    }
    joins += ",('" + id + "', (SELECT id FROM users WHERE email = '" + victim + "'), 'member', 100)";
  }
  ASSERT_EQ(server_sql(rows), "");
  ASSERT_EQ(server_sql(joins), "");

  auto listed = call(d, "server_request", R"({"method":"GET","path":"/api/spaces"})");
  ASSERT_TRUE(listed.ok) << listed.body.substr(0, 300);
  // The reply is near the reader's limit, so the bound is what keeps it in.
  EXPECT_LT(listed.body.size(), sync::kSmallReplyBytes);
  EXPECT_GT(listed.body.size(), sync::kSmallReplyBytes * 3 / 4);
  auto v = json::parse(listed.body);
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->items.size(), static_cast<size_t>(spaces));
  for (const auto& sp : v->items) {
    ASSERT_EQ(sp.find("members")->items.size(), static_cast<size_t>(members));
    EXPECT_EQ(sp.find("name")->s, name);
  }
}

TEST_F(SpaceListSize, TheFullestListStaysReadable) { the_fullest_list_stays_readable(); }
TEST_F(SpaceListSizeTwoServers, TheFullestListStaysReadable) { the_fullest_list_stays_readable(); }

}  // namespace
}  // namespace pelvarix::testing
