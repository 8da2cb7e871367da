// The shared table of searches in tests/fixtures/search_queries.json: its
// notes are stored through the store's own functions and every search of the
// table must list exactly the notes it names. The companion's tests read the
// same table and check its own search against it.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/search/search.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "tests/search/scoped_tz.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

using Json = nlohmann::json;

constexpr const char* kTable = "search_queries.json";

Json read_table() {
  std::ifstream in(testing::shared_fixture(kTable), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

std::string text_of(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

std::vector<std::string> texts_of(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.contains(key) || !j[key].is_array()) return out;
  for (const auto& v : j[key]) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// "YYYY-MM-DD HH:MM" in the zone set for the test, in ms.
std::optional<int64_t> local_ms(const std::string& text) {
  struct tm tm{};
  if (sscanf(text.c_str(), "%d-%d-%d %d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min) != 5) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

class SearchQueriesShared : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = read_table();
    ASSERT_TRUE(table_.is_object()) << "cannot read " << testing::shared_fixture(kTable);
    zone_.emplace(text_of(table_, "zone").c_str());
    auto opened = Store::open(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    store_.emplace(std::move(opened).value());
  }

  // The clock answers `clock_` while the table is loaded and searched.
  int64_t clock_ = 0;
  ScopedClockOverride clock_override_{[this] { return clock_; }};

  void set_clock(const std::string& local) {
    const std::optional<int64_t> t = local_ms(local);
    ASSERT_TRUE(t) << "not a time: " << local;
    clock_ = *t;
  }

  // Stacks, notebooks, tags and notes of the table; the note ids of the
  // table mapped to the store's.
  void load() {
    Store& store = *store_;
    std::map<std::string, std::string> stacks, notebooks, tags;
    for (const auto& name : texts_of(table_, "stacks")) {
      auto s = create_stack(store, name);
      ASSERT_TRUE(s.ok()) << s.error().text();
      stacks[name] = s->id;
    }
    for (const auto& nb : table_["notebooks"]) {
      std::optional<std::string> stack;
      if (nb.contains("stack")) stack = stacks.at(text_of(nb, "stack"));
      auto made = create_notebook(store, text_of(nb, "name"), stack, std::nullopt);
      ASSERT_TRUE(made.ok()) << made.error().text();
      notebooks[text_of(nb, "name")] = made->id;
    }
    for (const auto& t : table_["tags"]) {
      auto made = create_tag(store, text_of(t, "name"));
      ASSERT_TRUE(made.ok()) << made.error().text();
      tags[text_of(t, "name")] = made->id;
      if (t.contains("parent")) {
        auto linked = set_tag_parent(store, made->id, tags.at(text_of(t, "parent")));
        ASSERT_TRUE(linked.ok()) << linked.error().text();
      }
    }

    for (const auto& n : table_["notes"]) {
      const std::string name = text_of(n, "id");
      set_clock(text_of(n, "created"));
      NewNote draft;
      draft.title = text_of(n, "title");
      draft.content = text_of(n, "content");
      draft.notebook_id = notebooks.at(text_of(n, "notebook"));
      for (const auto& t : texts_of(n, "tags")) draft.tag_ids.push_back(tags.at(t));
      if (n.contains("reminder")) draft.reminder_at = local_ms(text_of(n, "reminder"));
      if (n.contains("source")) draft.source_url = text_of(n, "source");
      auto made = create_note(store, draft);
      ASSERT_TRUE(made.ok()) << made.error().text();
      const std::string id = made->id;
      ids_[id] = name;

      // Later changes, all at the time the note was last updated.
      set_clock(text_of(n, "updated"));
      if (text_of(n, "updated") != text_of(n, "created") || n.value("pinned", false)) {
        NotePatch patch;
        patch.title = draft.title;
        if (n.value("pinned", false)) patch.pinned = true;
        auto updated = update_note(store, id, patch);
        ASSERT_TRUE(updated.ok()) << updated.error().text();
      }
      if (n.contains("attachments")) {
        for (const auto& a : n["attachments"]) {
          auto att = add_attachment(store, id, text_of(a, "name"), text_of(a, "mime"), "x");
          ASSERT_TRUE(att.ok()) << att.error().text();
          if (a.contains("recognition")) {
            auto done = set_attachment_recognition(store, att->id, text_of(a, "recognition"));
            ASSERT_TRUE(done.ok()) << done.error().text();
          }
        }
      }
      if (n.value("trashed", false)) {
        auto trashed = trash_note(store, id);
        ASSERT_TRUE(trashed.ok()) << trashed.error().text();
      }
    }
  }

  // The table's names of the notes that a search lists, sorted.
  std::vector<std::string> names_found(const std::string& search) {
    NoteQuery q;
    q.search = search;
    q.limit = -1;
    auto found = search_notes(*store_, q);
    EXPECT_TRUE(found.ok()) << found.error().text();
    std::vector<std::string> names;
    if (!found.ok()) return names;
    for (const auto& s : *found) {
      const auto it = ids_.find(s.id);
      names.push_back(it == ids_.end() ? "?" + s.id : it->second);
    }
    std::sort(names.begin(), names.end());
    auto counted = count_notes(*store_, q);
    EXPECT_TRUE(counted.ok() && *counted == static_cast<int64_t>(names.size())) << "count of " << search;
    return names;
  }

  Json table_;
  testing::TempDir dir_;
  std::optional<testing::ScopedTz> zone_;
  std::optional<Store> store_;
  std::map<std::string, std::string> ids_;  // store id -> table id
};

TEST_F(SearchQueriesShared, EverySearchListsTheNotesTheTableNames) {
  ASSERT_TRUE(table_.contains("notes") && table_["notes"].is_array());
  ASSERT_TRUE(table_.contains("queries") && table_["queries"].is_array());
  ASSERT_GT(table_["queries"].size(), 100u);
  ASSERT_NO_FATAL_FAILURE(load());

  // The notes hold the table's times.
  for (const auto& n : table_["notes"]) {
    for (const auto& [store_id, name] : ids_) {
      if (name != text_of(n, "id")) continue;
      auto note = get_note(*store_, store_id);
      ASSERT_TRUE(note.ok() && *note) << name;
      EXPECT_EQ((*note)->created_at, *local_ms(text_of(n, "created"))) << name;
      const int64_t updated = *local_ms(text_of(n, "updated"));
      EXPECT_GE((*note)->updated_at, updated) << name;
      EXPECT_LT((*note)->updated_at, updated + 60000) << name;
    }
  }

  set_clock(text_of(table_, "now"));
  // Both ways of reading a ranked match: looking up each match's note, and
  // reading the few notes a match may not list first.
  for (const size_t threshold : {size_t{2000}, size_t{0}}) {
    set_whole_pass_threshold(threshold);
    for (const auto& c : table_["queries"]) {
      const std::string search = text_of(c, "search");
      // The store is the reference: every case holds for it, also those the
      // companion answers differently on purpose.
      ASSERT_TRUE(!c.contains("only") || (text_of(c, "only") == "desktop" && !text_of(c, "why").empty()))
          << "a case marked other than for the desktop, or without a reason: " << c.dump();
      std::vector<std::string> want = texts_of(c, "matches");
      std::sort(want.begin(), want.end());
      EXPECT_EQ(names_found(search), want) << "search " << Json(search).dump() << ", threshold " << threshold;
    }
  }
  set_whole_pass_threshold(2000);
}

}  // namespace
}  // namespace pelvarix
