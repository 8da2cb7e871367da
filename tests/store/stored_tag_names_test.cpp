// Tag names that an older store holds with characters that show nothing
// are brought to the name rule once, when the store is opened: a tag whose
// clean name another tag has joins it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/enex/enex_writer.h"
#include "core/enex/import.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/schema.h"
#include "core/store/store.h"
#include "core/store/templates.h"
#include "core/util/unicode.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {
using testing::exec_sql;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

std::string times(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

struct Seeded {
  std::string name;  // as an older version stored it
  std::string parent;
};

// A store at `version` whose tags hold the given names (made in that
// order, by key), with notes by their tags' keys, nothing dirty.
void seed_old_tags(const std::filesystem::path& path, const std::vector<std::pair<std::string, Seeded>>& seeded,
                   const std::vector<std::vector<std::string>>& notes, int64_t version,
                   std::map<std::string, std::string>& id, std::vector<std::string>& note_ids) {
  auto store = Store::open(path);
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
  exec_sql(*store, "PRAGMA user_version = " + std::to_string(version));
}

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
  // As a store of the version before the cleaning left it.
  seed_old_tags(tmp.path(), seeded, notes, kFirstSchemaVersion, id, note_ids);
  if (HasFatalFailure()) return;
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
    for (const char* gone : {"control", "zero_width", "invisible", "second_dirty", "inner"}) {
      EXPECT_FALSE(live(gone)) << gone;
    }
    EXPECT_EQ(name("projekt"), "Projekt");
    EXPECT_EQ(parent("under_control"), id["projekt"]);
    EXPECT_EQ(parent("under_invisible"), "");
    EXPECT_EQ(name("first_dirty"), "AB");
    EXPECT_EQ(name("outer"), "K");
    EXPECT_EQ(parent("outer"), "");
    // Renamed, or left as they are.
    EXPECT_EQ(name("tab"), "Arbeit");
    EXPECT_EQ(name("joiner"), "xy");
    EXPECT_EQ(name("emoji"), "\U0001F469\u200D\U0001F4BB");
    EXPECT_EQ(query_int(*store, "SELECT count(*) FROM tags WHERE deleted = 0"), 8);

    // The notes keep every tag they showed, once each.
    EXPECT_EQ(tags_of(0), (std::vector<std::string>{id["projekt"], id["tab"]}));
    EXPECT_EQ(tags_of(1), (std::vector<std::string>{id["projekt"], id["joiner"]}));
    EXPECT_EQ(tags_of(2), (std::vector<std::string>{id["first_dirty"]}));
    EXPECT_EQ(tags_of(3), (std::vector<std::string>{id["outer"], id["emoji"]}));
    EXPECT_EQ(count("projekt"), 2);
    EXPECT_EQ(count("first_dirty"), 1);
    EXPECT_EQ(count("outer"), 1);
    EXPECT_EQ(count("control"), 0);
    EXPECT_EQ(count("inner"), 0);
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

// Names too long once clean, from a store an older version wrote: the open
// cuts each at the end of a character (a letter with its marks, a conjunct,
// a joined emoji, a flag) and gives a cut name that another tag has a
// number. No note loses a tag.
TEST(StoredTagNames, NamesTooLongAreCutAtACharactersEndAndTheStoreOpens) {
  struct Case {
    std::string id, stored, expected;
  };
  const std::string lang = "Lang";
  const std::vector<Case> cases = {
      {"plain", times(lang, 25), times(lang, 25)},  // clean already: stays
      {"first", "\a" + times(lang, 30) + "eins", times(lang, 24) + " (2)"},
      {"second", "\u200B" + times(lang, 30) + "zwei", times(lang, 24) + " (3)"},
      {"long", times("X", 120), times("X", 120)},  // clean already: stays
      {"long_dirty", "\a" + times("X", 120), ""},  // joins "long"
      {"hebrew", "\aAB" + times("\u05E9\u05B8\u05C1", 40), "AB" + times("\u05E9\u05B8\u05C1", 32)},
      {"persian", "\aA" + times("\u0646\u0650", 60), "A" + times("\u0646\u0650", 49)},
      {"hindi", "\aAB" + times("\u0915\u094D\u0937", 40), "AB" + times("\u0915\u094D\u0937", 32)},
      {"hindi_sign", "\aABC" + times("\u0915\u093F", 60), "ABC" + times("\u0915\u093F", 48)},
      {"han", "\a" + times("\u6F22\u5B57", 60), times("\u6F22\u5B57", 50)},
      {"han_ext", "\x01" + times("\U00020000", 120), times("\U00020000", 100)},
      {"emoji", "\aAB" + times("\U0001F469\u200D\U0001F4BB", 40), "AB" + times("\U0001F469\u200D\U0001F4BB", 32)},
      {"flags", "\aA" + times("\U0001F1E9\U0001F1EA", 60), "A" + times("\U0001F1E9\U0001F1EA", 49)},
      {"blank_start", "\a" + times("\u2800", 100) + "Ende", "Ende"},
  };
  TempDir tmp;
  std::string sql = std::string(testing::old_schema::kNotebooks) + testing::old_schema::kNotes +
                    "CREATE TABLE tags (id TEXT PRIMARY KEY, name TEXT NOT NULL, parent_id TEXT, created_at INTEGER "
                    "NOT NULL, updated_at INTEGER NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, dirty INTEGER NOT "
                    "NULL DEFAULT 1);"
                    "CREATE TABLE note_tags (note_id TEXT NOT NULL, tag_id TEXT NOT NULL, PRIMARY KEY (note_id, "
                    "tag_id));"
                    "INSERT INTO notebooks VALUES ('nb', 'Alt', NULL, 1, 1, 1, 0, 0);";
  std::string tag_ids;
  int64_t made = 1;
  for (const Case& c : cases) {
    std::string quoted;
    for (char ch : c.stored) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    sql += "INSERT INTO tags(id, name, created_at, updated_at, dirty) VALUES ('" + c.id + "', '" + quoted + "', " +
           std::to_string(made) + ", " + std::to_string(made) + ", 0);";
    ++made;
    sql += "INSERT INTO note_tags VALUES ('n1', '" + c.id + "');";
    tag_ids += std::string(tag_ids.empty() ? "" : ",") + "\"" + c.id + "\"";
  }
  sql += "INSERT INTO notes(id, notebook_id, title, content, text, tag_ids, created_at, updated_at, dirty) VALUES "
         "('n1', 'nb', 'Alt', '<p>Text</p>', 'Text', '[" + tag_ids + "]', 1, 1, 0);";
  ASSERT_TRUE(testing::write_old_store(tmp.path(), sql));

  {
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store.ok()) << store.error().text();
  std::vector<std::string> live;
  for (const Case& c : cases) {
    if (c.expected.empty()) {
      EXPECT_EQ(query_int(*store, "SELECT deleted FROM tags WHERE id = '" + c.id + "'"), 1) << c.id;
      continue;
    }
    live.push_back(c.id);
    const std::string name = query_text(*store, "SELECT name FROM tags WHERE id = '" + c.id + "'");
    EXPECT_EQ(name, c.expected) << c.id;
    EXPECT_TRUE(is_valid_utf8(name)) << c.id;
  }
  EXPECT_EQ(query_int(*store, "SELECT count(*) FROM tags WHERE deleted = 0"), static_cast<int64_t>(live.size()));
  auto note = get_note(*store, "n1");
  ASSERT_TRUE(note.ok() && note->has_value());
  std::vector<std::string> kept = (*note)->tag_ids;
  std::sort(kept.begin(), kept.end());
  std::sort(live.begin(), live.end());
  EXPECT_EQ(kept, live);
  }
  // Opened once more, the names stay as they are.
  auto again = Store::open(tmp.path());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(query_text(*again, "SELECT name FROM tags WHERE id = 'first'"), times(lang, 24) + " (2)");
}

// A store an older version wrote: a tag that joins another at the open
// hands its place in the tree to the tag it joins when that one has none,
// and saved searches that name a renamed or merged tag by its old name
// follow it to the kept name (and go out with the next sync). Names of
// other scripts, and searches naming them, stay as they are.
TEST(StoredTagNames, AMergedTagKeepsItsParentAndSavedSearchesFollowTheKeptName) {
  TempDir tmp;
  const std::vector<std::pair<std::string, Seeded>> seeded = {
      {"eltern", {"Eltern", ""}},
      {"projekt", {"Projekt", ""}},
      {"dirty_under", {"pro\u200Bjekt", "eltern"}},
      {"sache", {"Alte Sache\x01", ""}},
      {"other_parent", {"Andere", ""}},
      {"kept_own", {"Garten", "other_parent"}},
      {"dirty_elsewhere", {"Garten\u202E", "eltern"}},
      {"hebrew", {"\u05E9\u05DC\u05D5\u05DD", ""}},
      {"hindi", {"\u0939\u093F\u0928\u094D\u0926\u0940", ""}},
      {"han", {"\u6F22\u5B57", ""}},
  };
  const std::vector<std::pair<std::string, std::string>> searches = {
      {"projekt", "tag:\"pro\u200Bjekt\" todo:true"},
      {"sache", "-tag:\"Alte Sache\x01\" Wort"},
      {"garten", "tag:garten\u202E"},
      {"scripts", "tag:\u05E9\u05DC\u05D5\u05DD tag:\u6F22\u5B57 tag:\"\u0939\u093F\u0928\u094D\u0926\u0940\""},
      {"untouched", "tag:Eltern notebook:\"Alte Sache\x01\""},
  };
  std::map<std::string, std::string> id;
  std::map<std::string, std::string> search_id;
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
    for (const auto& [key, query] : searches) {
      auto s = create_saved_search(*store, key, query);
      ASSERT_TRUE(s.ok());
      search_id[key] = s->id;
    }
    exec_sql(*store, "UPDATE tags SET dirty = 0; UPDATE saved_searches SET dirty = 0");
    exec_sql(*store, "PRAGMA user_version = " + std::to_string(kFirstSchemaVersion));
  }
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto parent = [&](const std::string& key) {
    return query_text(*store, "SELECT coalesce(parent_id, '') FROM tags WHERE id = '" + id[key] + "'");
  };
  auto live = [&](const std::string& key) {
    return query_int(*store, "SELECT count(*) FROM tags WHERE deleted = 0 AND id = '" + id[key] + "'") == 1;
  };
  auto query = [&](const std::string& key) {
    return query_text(*store, "SELECT query FROM saved_searches WHERE id = '" + search_id[key] + "'");
  };
  auto search_dirty = [&](const std::string& key) {
    return query_int(*store, "SELECT dirty FROM saved_searches WHERE id = '" + search_id[key] + "'") != 0;
  };
  // Joined the top-level "Projekt", which takes its place under "Eltern".
  EXPECT_FALSE(live("dirty_under"));
  EXPECT_EQ(parent("projekt"), id["eltern"]);
  // A tag with a parent of its own keeps it.
  EXPECT_FALSE(live("dirty_elsewhere"));
  EXPECT_EQ(parent("kept_own"), id["other_parent"]);
  for (const char* key : {"hebrew", "hindi", "han"}) {
    EXPECT_TRUE(live(key)) << key;
  }
  EXPECT_EQ(query_text(*store, "SELECT name FROM tags WHERE id = '" + id["hindi"] + "'"),
            "\u0939\u093F\u0928\u094D\u0926\u0940");

  EXPECT_EQ(query("projekt"), "tag:\"Projekt\" todo:true");
  EXPECT_EQ(query("sache"), "-tag:\"Alte Sache\" Wort");
  EXPECT_EQ(query("garten"), "tag:Garten");
  EXPECT_EQ(query("scripts"), searches[3].second);
  EXPECT_EQ(query("untouched"), searches[4].second);
  for (const char* key : {"projekt", "sache", "garten"}) EXPECT_TRUE(search_dirty(key)) << key;
  EXPECT_FALSE(search_dirty("scripts"));
  EXPECT_FALSE(search_dirty("untouched"));
}

// A store the previous version left, whose tags hold line or paragraph
// separators: the open brings them to today's rule once, joining the tag of
// their name; names the rule keeps as they are stay.
TEST(StoredTagNames, SeparatorsOfAnEarlierRuleAreCleanedAtOpen) {
  TempDir tmp;
  const std::vector<std::pair<std::string, std::string>> seeded = {
      {"zeile", "Zeile Zwei"},
      {"line_sep", "Zeile\u2028Zwei"},
      {"para_sep", "Absatz\u2029Ende"},
      {"bengali", "\u09B0\u200D\u09CD\u09AF\u09BE\u09AC"},
      {"persian", "\u06A9\u062A\u0627\u0628\u200C\u0647\u0627"},
  };
  std::map<std::string, std::string> id;
  std::string note_id;
  {
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store.ok()) << store.error().text();
    int64_t made = 1;
    for (const auto& [key, name] : seeded) {
      auto tag = create_tag(*store, "placeholder " + key);
      ASSERT_TRUE(tag.ok());
      id[key] = tag->id;
      auto set = store->conn().prepare("UPDATE tags SET name = ?2, created_at = ?3 WHERE id = ?1");
      ASSERT_TRUE(set.ok());
      set->bind(1, tag->id).bind(2, name).bind(3, made++);
      ASSERT_TRUE(set->run().ok());
    }
    NewNote n;
    n.title = "Notiz";
    n.tag_ids = {id["line_sep"], id["bengali"]};
    auto note = create_note(*store, n);
    ASSERT_TRUE(note.ok());
    note_id = note->id;
    exec_sql(*store, "UPDATE tags SET dirty = 0; UPDATE notes SET dirty = 0");
    exec_sql(*store, "PRAGMA user_version = 8");
  }
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto live = [&](const std::string& key) {
    return query_int(*store, "SELECT count(*) FROM tags WHERE deleted = 0 AND id = '" + id[key] + "'") == 1;
  };
  auto name = [&](const std::string& key) {
    return query_text(*store, "SELECT name FROM tags WHERE id = '" + id[key] + "'");
  };
  EXPECT_FALSE(live("line_sep"));
  EXPECT_EQ(name("para_sep"), "Absatz Ende");
  EXPECT_EQ(name("bengali"), seeded[3].second);
  EXPECT_EQ(name("persian"), seeded[4].second);
  EXPECT_EQ(get_note(*store, note_id).value()->tag_ids, (std::vector<std::string>{id["zeile"], id["bengali"]}));
  EXPECT_EQ(query_int(*store, "SELECT dirty FROM tags WHERE id = '" + id["bengali"] + "'"), 0);
  EXPECT_EQ(query_int(*store, "SELECT dirty FROM notes WHERE id = '" + note_id + "'"), 1);
}

// A store the previous version left, whose tags hold a leading "#" (pulled,
// or renamed so): the open joins "Projekt" to "#Projekt", stored first,
// which takes the clean name; it renames the others, and the notes keep
// every tag; an ENEX file of the notes then comes back to the same tags.
TEST(StoredTagNames, ALeadingNumberSignIsCleanedAtOpenAndAnEnexRoundTripKeepsTheTags) {
  TempDir tmp;
  const std::vector<std::pair<std::string, Seeded>> seeded = {
      {"hash", {"#Projekt", ""}},  // older than the clean one: kept
      {"projekt", {"Projekt", ""}},
      {"neu", {"## Neu", ""}},
      {"hebrew", {"#\u05E4\u05E8\u05D5\u05D9\u05E7\u05D8", ""}},
      {"keycap", {"#\uFE0F\u20E3", ""}},
      {"sharp", {"C#", ""}},
      {"only", {"#", ""}},
  };
  std::map<std::string, std::string> id;
  std::vector<std::string> note_ids;
  seed_old_tags(tmp.path(), seeded,
                {{"hash", "neu", "keycap"}, {"projekt", "hebrew", "sharp"}, {"hash", "projekt", "only"}}, 9, id,
                note_ids);
  if (HasFatalFailure()) return;
  auto store = Store::open(tmp.path());
  ASSERT_TRUE(store.ok()) << store.error().text();
  auto live = [&](const std::string& key) {
    return query_int(*store, "SELECT count(*) FROM tags WHERE deleted = 0 AND id = '" + id[key] + "'") == 1;
  };
  auto name = [&](const std::string& key) {
    return query_text(*store, "SELECT name FROM tags WHERE id = '" + id[key] + "'");
  };
  auto tags_of = [&](const std::string& note_id) { return get_note(*store, note_id).value()->tag_ids; };
  EXPECT_FALSE(live("projekt"));
  EXPECT_FALSE(live("only"));
  EXPECT_EQ(name("hash"), "Projekt");
  EXPECT_EQ(name("neu"), "Neu");
  EXPECT_EQ(name("hebrew"), "\u05E4\u05E8\u05D5\u05D9\u05E7\u05D8");
  EXPECT_EQ(name("keycap"), "#\uFE0F\u20E3");
  EXPECT_EQ(name("sharp"), "C#");
  EXPECT_EQ(query_int(*store, "SELECT dirty FROM tags WHERE id = '" + id["neu"] + "'"), 1);
  EXPECT_EQ(query_int(*store, "SELECT dirty FROM tags WHERE id = '" + id["keycap"] + "'"), 0);
  EXPECT_EQ(tags_of(note_ids[0]), (std::vector<std::string>{id["hash"], id["neu"], id["keycap"]}));
  EXPECT_EQ(tags_of(note_ids[1]), (std::vector<std::string>{id["hash"], id["hebrew"], id["sharp"]}));
  EXPECT_EQ(tags_of(note_ids[2]), (std::vector<std::string>{id["hash"]}));

  // Out through ENEX and in again: the same tags, none made.
  enex::StringSink sink;
  {
    enex::EnexWriter w(*store, sink);
    ASSERT_TRUE(w.begin(0).ok());
    for (const auto& note_id : note_ids) ASSERT_TRUE(w.write_note(get_note(*store, note_id).value().value()).ok());
    ASSERT_TRUE(w.finish().ok());
  }
  const int64_t tags_before = query_int(*store, "SELECT count(*) FROM tags WHERE deleted = 0");
  auto again = enex::import_enex(*store, sink.text, std::nullopt);
  ASSERT_FALSE(again.failure) << again.failure->text();
  ASSERT_EQ(again.note_ids.size(), note_ids.size());
  for (size_t i = 0; i < note_ids.size(); ++i) EXPECT_EQ(tags_of(again.note_ids[i]), tags_of(note_ids[i])) << i;
  EXPECT_EQ(query_int(*store, "SELECT count(*) FROM tags WHERE deleted = 0"), tags_before);
}

}  // namespace
}  // namespace pelvarix
