// The shared table of three-way merges in tests/fixtures/sync_merge.json,
// run against the desktop's merge. The companion's tests run the same
// table against its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app/sync/merge.h"
#include "tests/test_support.h"

namespace pelvarix::testing {
namespace {

using Json = nlohmann::ordered_json;

// Parses with exceptions off, so a missing or broken fixture yields a discarded value instead of
// throwing, and the is_object assertion below reports which file could not be read.
Json read_table() {
  std::ifstream in(shared_fixture("sync_merge.json"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

// The kind's record with the case's changes.
std::string record(const Json& table, const std::string& kind, const Json& changes) {
  // Starts from the kind's template record and overwrites only the keys the case lists, so each
  // case states just its differences; for example, a case with {"title":"B"} gets the template
  // with its title replaced.
  Json r = table["records"][kind];
  for (const auto& [key, value] : changes.items()) r[key] = value;
  return r.dump();
}

// Sorts arrays so tag lists compare regardless of order; non-arrays come back unchanged.
Json as_set(Json list) {
  if (list.is_array()) std::sort(list.begin(), list.end());
  return list;
}

TEST(SyncMergeShared, TheDesktopMergeFollowsTheTable) {
  const Json table = read_table();
  ASSERT_TRUE(table.is_object()) << "cannot read " << shared_fixture("sync_merge.json");
  ASSERT_GE(table["cases"].size(), 20u);
  for (const auto& c : table["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string kind = c["kind"].get<std::string>();
    // A null base stands for no kept copy and is passed to merge_base as an empty string.
    const std::string kept = c["base"].is_null() ? std::string() : record(table, kind, c["base"]);
    std::vector<std::string> sent;
    for (const auto& s : c.value("sent", Json::array())) sent.push_back(record(table, kind, s));
    const std::string own = record(table, kind, c["own"]);
    const std::string stored = record(table, kind, c["stored"]);
    auto base = sync::merge_base(kept, sent, stored, c.value("created", false));
    ASSERT_TRUE(base.ok()) << base.error();
    std::unordered_set<std::string> gone;
    for (const auto& t : c.value("goneTags", Json::array())) gone.insert(t.get<std::string>());
    auto merged = sync::merge_records(kind == "notes", *base, own, stored, gone);
    ASSERT_TRUE(merged.ok()) << merged.error();
    const Json got = Json::parse(merged->record);
    const Json stored_json = Json::parse(stored);
    // Only the keys the case lists under "want" are checked; other fields of the merged record may
    // hold anything.
    for (const auto& [key, want] : c["want"].items()) {
      if (key == "tagIds") {
        EXPECT_EQ(as_set(got.value(key, Json())), as_set(want)) << key;
      } else {
        EXPECT_EQ(got.value(key, Json()), want) << key;
      }
    }
    // When the merge reports the stored record as the result, its updatedAt must be the stored one
    // too.
    EXPECT_EQ(merged->stored, c["same"].get<bool>());
    EXPECT_EQ(got["id"], stored_json["id"]);
    EXPECT_EQ(got["createdAt"], stored_json["createdAt"]);
    EXPECT_FALSE(got.contains("rev"));
    if (merged->stored) {
      EXPECT_EQ(got["updatedAt"], stored_json["updatedAt"]);
    }
    const Json& copy = c["copy"];
    // A conflict copy must exist exactly when the case names one; without one, nothing more is
    // checked for this case.
    ASSERT_EQ(merged->lost.has_value(), !copy.is_null());
    if (!merged->lost) continue;
    // Puts the copy's fields under the table's key names, with "own" taken from its local flag, so
    // they compare directly against the case's "copy" entry.
    const Json lost = {{"title", merged->lost->title},
                       {"content", merged->lost->content},
                       {"updatedAt", merged->lost->updated_at},
                       {"notebookId", merged->lost->notebook_id},
                       {"tagIds", merged->lost->tag_ids},
                       {"own", merged->lost->local}};
    for (const auto& [key, want] : copy.items()) {
      if (key == "tagIds") {
        EXPECT_EQ(as_set(lost[key]), as_set(want)) << "copy " << key;
      } else {
        EXPECT_EQ(lost[key], want) << "copy " << key;
      }
    }
  }
}

}  // namespace
}  // namespace pelvarix::testing
