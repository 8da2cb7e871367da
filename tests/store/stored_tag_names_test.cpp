// Tag names that an older store holds with characters that show nothing
// are brought to the name rule once, when the store is opened: a tag whose
// clean name another tag has joins it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/schema.h"
#include "core/store/store.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {
using testing::exec_sql;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

struct Seeded {
  std::string name;  // as an older version stored it
  std::string parent;
};

TEST(StoredTagNames, AreCleanedOnceAtOpenAndMergedIntoTheTagOfTheirName) {
  TempDir tmp;
  // Tags in the order they were made, by key.
  const std::vector<std::pair<std::string, Seeded>> seeded = {
      {"projekt", {"Projekt", ""}},
      {"control", {"Pro\x01jekt", ""}},
      {"zero_width", {"pro\u200Bjekt", ""}},
      {"under_control", {"Unter", "control"}},
      {"tab", {"Arbeit\t", ""}},
      {"invisible", {"\x1F\u200D", ""}},
      {"under_invisible", {"Kind", "invisible"}},
      {"joiner", {"x\u200Dy", ""}},
      {"emoji", {"\U0001F469\u200D\U0001F4BB", ""}},
      {"first_dirty", {"A\x01" "B", ""}},
      {"second_dirty", {"a\x02" "b", ""}},
      {"outer", {"K\x01", ""}},
      {"inner", {"K", "outer"}},
  };
  // Notes by their tags.
  const std::vector<std::vector<std::string>> notes = {
      {"projekt", "control", "zero_width", "tab"},
      {"control", "invisible", "joiner"},
      {"second_dirty"},
      {"outer", "inner", "emoji"},
  };
  std::map<std::string, std::string> id;
  std::vector<std::string> note_ids;
  {
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store.ok()) << store.error().text();
    int64_t made = 1;
    for (const auto& [key, t] : seeded) {
      auto tag = create_tag(*store, "placeholder " + key);
      ASSERT_TRUE(tag.ok());
      id[key] = tag->id;
      auto name = store->conn().prepare("UPDATE tags SET name = ?2, created_at = ?3 WHERE id = ?1");
      ASSERT_TRUE(name.ok());
      name->bind(1, tag->id).bind(2, t.name).bind(3, made++);
      ASSERT_TRUE(name->run().ok());
      if (!t.parent.empty()) {
        ASSERT_TRUE(set_tag_parent(*store, tag->id, id[t.parent]).ok());
      }
    }
    for (const auto& tags : notes) {
      NewNote n;
      n.title = "Notiz";
      for (const auto& key : tags) n.tag_ids.push_back(id[key]);
      auto note = create_note(*store, n);
      ASSERT_TRUE(note.ok());
      note_ids.push_back(note->id);
    }
    exec_sql(*store, "UPDATE tags SET dirty = 0; UPDATE notes SET dirty = 0");
    // As a store of the version before the cleaning left it.
    exec_sql(*store, "PRAGMA user_version = " + std::to_string(kFirstSchemaVersion));
  }
  {
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store.ok()) << store.error().text();
    EXPECT_EQ(query_int(*store, "PRAGMA user_version"), kSchemaVersion);

    auto live = [&](const std::string& key) {
      return query_int(*store, "SELECT count(*) FROM tags WHERE deleted = 0 AND id = '" + id[key] + "'") == 1;
    };
    auto name = [&](const std::string& key) {
      return query_text(*store, "SELECT name FROM tags WHERE id = '" + id[key] + "'");
    };
    auto parent = [&](const std::string& key) {
      return query_text(*store, "SELECT coalesce(parent_id, '') FROM tags WHERE id = '" + id[key] + "'");
    };
    auto tags_of = [&](size_t i) { return get_note(*store, note_ids[i]).value()->tag_ids; };
    auto count = [&](const std::string& key) {
      return query_int(*store,
                       "SELECT coalesce(max(n), 0) FROM note_counts WHERE kind = 'tag' AND key = '" + id[key] + "'");
    };

    // Merged into the tag of their clean name; its children move along.
    for (const char* gone : {"control", "zero_width", "invisible", "second_dirty", "outer"}) {
      EXPECT_FALSE(live(gone)) << gone;
    }
    EXPECT_EQ(name("projekt"), "Projekt");
    EXPECT_EQ(parent("under_control"), id["projekt"]);
    EXPECT_EQ(parent("under_invisible"), "");
    EXPECT_EQ(name("first_dirty"), "AB");
    EXPECT_EQ(name("inner"), "K");
    EXPECT_EQ(parent("inner"), "");
    // Renamed, or left as they are.
    EXPECT_EQ(name("tab"), "Arbeit");
    EXPECT_EQ(name("joiner"), "xy");
    EXPECT_EQ(name("emoji"), "\U0001F469\u200D\U0001F4BB");
    EXPECT_EQ(query_int(*store, "SELECT count(*) FROM tags WHERE deleted = 0"), 8);

    // The notes keep every tag they showed, once each.
    EXPECT_EQ(tags_of(0), (std::vector<std::string>{id["projekt"], id["tab"]}));
    EXPECT_EQ(tags_of(1), (std::vector<std::string>{id["projekt"], id["joiner"]}));
    EXPECT_EQ(tags_of(2), (std::vector<std::string>{id["first_dirty"]}));
    EXPECT_EQ(tags_of(3), (std::vector<std::string>{id["inner"], id["emoji"]}));
    EXPECT_EQ(count("projekt"), 2);
    EXPECT_EQ(count("first_dirty"), 1);
    EXPECT_EQ(count("inner"), 1);
    EXPECT_EQ(count("control"), 0);
    EXPECT_EQ(count("outer"), 0);
    EXPECT_EQ(
        query_int(*store, "SELECT count(*) FROM note_tags WHERE tag_id IN (SELECT id FROM tags WHERE deleted = 1)"), 0);
    // The search finds a note by the clean name of its tag.
    EXPECT_EQ(query_int(*store, "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'tags:xy'"), 1);

    // Every change goes out with the next sync; untouched rows stay as they were.
    EXPECT_EQ(query_int(*store, "SELECT dirty FROM tags WHERE id = '" + id["control"] + "'"), 1);
    EXPECT_EQ(query_int(*store, "SELECT dirty FROM tags WHERE id = '" + id["tab"] + "'"), 1);
    EXPECT_EQ(query_int(*store, "SELECT dirty FROM tags WHERE id = '" + id["emoji"] + "'"), 0);
    EXPECT_EQ(query_int(*store, "SELECT count(*) FROM notes WHERE dirty != 0"), 4);

    exec_sql(*store, "UPDATE tags SET name = 'Neu' || char(1) WHERE id = '" + id["tab"] + "'");
  }
  // Once only: a name written behind the store's back later stays.
  auto again = Store::open(tmp.path());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(query_text(*again, "SELECT name FROM tags WHERE id = '" + id["tab"] + "'"), "Neu\x01");
}

}  // namespace
}  // namespace pelvarix
