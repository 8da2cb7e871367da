// A tag on many notes renamed, deleted or moved under another: the notes'
// tag lists, links, dirty marks, sidebar counts and full-text rows, written
// at once or held and written in batches; a store closed between batches
// finishes them at its next open. The plan of a cleaning of tag names, from
// the rows alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/search/search.h"
#include "core/store/held_writes.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {
using testing::exec_sql;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

namespace fs = std::filesystem;

constexpr int kNotes = 1500;

// The store every case starts from: notes with the tag "Apfelbaum" (alone,
// before or after "Birnbaum"), some trashed, some without it; all synced.
struct Base {
  TempDir dir;
  std::string tag, other, parent;
  std::vector<std::string> notes;
  std::map<std::string, std::vector<std::string>> lists;
  std::map<std::string, int64_t> updated;

  Base() {
    auto store = Store::open(dir.path());
    EXPECT_TRUE(store.ok());
    tag = create_tag(*store, "Apfelbaum")->id;
    other = create_tag(*store, "Birnbaum")->id;
    parent = create_tag(*store, "Obst")->id;
    EXPECT_TRUE(atomically(*store, [&]() -> StoreStatus {
                  for (int i = 0; i < kNotes; ++i) {
                    NewNote n;
                    n.title = "Notiz " + std::to_string(i);
                    n.content = "<p>Text " + std::to_string(i) + "</p>";
                    switch (i % 4) {
                      case 0: n.tag_ids = {tag}; break;
                      case 1: n.tag_ids = {other, tag}; break;
                      case 2: n.tag_ids = {tag, other}; break;
                      default: n.tag_ids = {other}; break;
                    }
                    PX_ASSIGN(Note made, create_note(*store, n));
                    notes.push_back(made.id);
                    lists[made.id] = made.tag_ids;
                  }
                  return {};
                }).ok());
    exec_sql(*store, "UPDATE notes SET trashed_at = 1 WHERE rowid % 10 = 0; UPDATE notes SET dirty = 0; "
                     "UPDATE tags SET dirty = 0");
    for (const auto& id : notes) updated[id] = query_int(*store, "SELECT updated_at FROM notes WHERE id = '" + id + "'");
  }
  bool tagged(const std::string& id) const {
    const auto& l = lists.at(id);
    return std::find(l.begin(), l.end(), tag) != l.end();
  }
};

// Two columns of each row a query answers, as text.
using Row = std::pair<std::string, std::string>;
std::set<Row> rows(Store& store, const std::string& sql) {
  std::set<Row> out;
  auto stmt = store.conn().prepare(sql);
  EXPECT_TRUE(stmt.ok());
  if (!stmt.ok()) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok());
    if (!row.ok() || !*row) break;
    out.emplace(stmt->text(0).value(), stmt->text(1).value());
  }
  return out;
}

// The rows only one of the sets has, each side in one line.
void expect_same(const std::set<Row>& got, const std::set<Row>& want, const char* what) {
  std::vector<Row> extra, missing;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  EXPECT_TRUE(extra.empty()) << what << ": " << extra.size() << " unexpected, e.g. " << extra.front().first << " "
                             << extra.front().second;
  EXPECT_TRUE(missing.empty()) << what << ": " << missing.size() << " missing, e.g. " << missing.front().first << " "
                               << missing.front().second;
}

int64_t fulltext(Store& store, const std::string& word) {
  return query_int(store, "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'tags:" + word + "'");
}

// The word search as the note list runs it: notes outside the trash.
int64_t found(Store& store, const std::string& word) {
  NoteQuery q;
  q.search = word;
  auto n = count_notes(store, q);
  EXPECT_TRUE(n.ok());
  return n.ok() ? *n : -1;
}

enum class Way { Now, Held, HeldReopened };

struct Change {
  const char* name;
  std::function<StoreStatus(Store&, const Base&, TagNotes)> run;
  bool notes_change;  // the tagged notes lose the tag, count as changed
  const char* tag_word;  // the tag's name in the full-text rows afterwards; "" when gone
};

TEST(TagWrites, ATagOnManyNotesRenamedDeletedOrMovedAtOnceOrInBatches) {
  const Base base;
  const std::vector<Change> changes = {
      {"rename", [](Store& s, const Base& b, TagNotes t) { return rename_tag(s, b.tag, "Kirschbaum", t); }, false,
       "kirschbaum"},
      {"delete", [](Store& s, const Base& b, TagNotes t) { return delete_tag(s, b.tag, t); }, true, ""},
      {"move", [](Store& s, const Base& b, TagNotes) { return set_tag_parent(s, b.tag, b.parent); }, false,
       "apfelbaum"},
  };
  int64_t tagged_shown = 0, tagged = 0, other_notes = 0;
  for (size_t i = 0; i < base.notes.size(); ++i) {
    if (base.tagged(base.notes[i])) {
      ++tagged;
      if ((i + 1) % 10 != 0) ++tagged_shown;
    }
    const auto& l = base.lists.at(base.notes[i]);
    if (std::find(l.begin(), l.end(), base.other) != l.end()) ++other_notes;
  }
  for (const Change& change : changes) {
    for (Way way : {Way::Now, Way::Held, Way::HeldReopened}) {
      SCOPED_TRACE(std::string(change.name) + " " + std::to_string(static_cast<int>(way)));
      TempDir copy;
      fs::copy_file(base.dir.path() / "tarvellon.db", copy.path() / "tarvellon.db");
      std::optional<Store> store(Store::open(copy.path()).value());
      ASSERT_TRUE(change.run(*store, base, way == Way::Now ? TagNotes::Now : TagNotes::Held).ok());
      if (way == Way::Held && change.notes_change) {
        // The tag is gone at once; the notes follow.
        EXPECT_EQ(query_int(*store, "SELECT deleted FROM tags WHERE id = '" + base.tag + "'"), 1);
        EXPECT_EQ(query_int(*store, "SELECT count(*) FROM note_tags WHERE tag_id = '" + base.tag + "'"), tagged);
      }
      if (way == Way::Held && change.name == std::string("rename")) {
        EXPECT_EQ(query_text(*store, "SELECT name FROM tags WHERE id = '" + base.tag + "'"), "Kirschbaum");
        EXPECT_EQ(fulltext(*store, "kirschbaum"), 0);
      }
      if (way == Way::Held) {
        int batches = 0;
        for (bool more = true; more; ++batches) {
          auto r = write_held_batch(*store, 200);
          ASSERT_TRUE(r.ok()) << r.error().text();
          more = *r;
        }
        if (change.name != std::string("move")) {
          EXPECT_GE(batches, tagged / 200);
        }
      } else if (way == Way::HeldReopened) {
        // A batch, and then the program ends: the next open goes on.
        ASSERT_TRUE(write_held_batch(*store, 200).ok());
        store.reset();
        store.emplace(Store::open(copy.path()).value());
      }
      EXPECT_EQ(query_int(*store, "SELECT count(*) FROM held_fulltext"), 0);
      EXPECT_EQ(query_int(*store, "SELECT count(*) FROM held_tag_moves"), 0);
      // The notes as a whole: one line per kind of fault, not one per note.
      std::set<Row> lists, links, dirty, newer;
      for (const auto& id : base.notes) {
        std::vector<std::string> want = base.lists.at(id);
        const bool changed = change.notes_change && base.tagged(id);
        if (changed) std::erase(want, base.tag);
        lists.emplace(id, tag_ids_json(want));
        for (const auto& t : want) links.emplace(id, t);
        if (changed) {
          dirty.emplace(id, "");
          newer.emplace(id, "");
        }
      }
      std::set<Row> got_lists;
      for (const auto& [id, list] : rows(*store, "SELECT id, tag_ids FROM notes")) {
        got_lists.emplace(id, tag_ids_json(parse_tag_ids(list)));
      }
      expect_same(got_lists, lists, "tag lists");
      expect_same(rows(*store, "SELECT note_id, tag_id FROM note_tags"), links, "links");
      expect_same(rows(*store, "SELECT id, '' FROM notes WHERE dirty = 1"), dirty, "dirty");
      std::set<Row> got_newer;
      for (const auto& [id, at] : rows(*store, "SELECT id, CAST(updated_at AS TEXT) FROM notes")) {
        if (std::stoll(at) > base.updated.at(id)) got_newer.emplace(id, "");
      }
      expect_same(got_newer, newer, "changed later");
      const std::string word = change.tag_word;
      EXPECT_EQ(fulltext(*store, "apfelbaum"), word == "apfelbaum" ? tagged : 0);
      EXPECT_EQ(found(*store, "apfelbaum"), word == "apfelbaum" ? tagged_shown : 0);
      if (!word.empty()) {
        EXPECT_EQ(fulltext(*store, word), tagged);
        EXPECT_EQ(found(*store, word), tagged_shown);
      }
      EXPECT_EQ(fulltext(*store, "birnbaum"), other_notes);
      // The kept counts are those counted afresh.
      for (const std::string& t : {base.tag, base.other}) {
        EXPECT_EQ(query_int(*store, "SELECT coalesce(sum(n), 0) FROM note_counts WHERE kind = 'tag' AND key = '" + t + "'"),
                  query_int(*store, "SELECT count(*) FROM note_tags nt JOIN notes n ON n.id = nt.note_id WHERE "
                                    "nt.tag_id = '" + t + "' AND n.deleted = 0 AND n.trashed_at IS NULL"));
      }
      if (change.name == std::string("move")) {
        EXPECT_EQ(query_text(*store, "SELECT parent_id FROM tags WHERE id = '" + base.tag + "'"), base.parent);
      }
    }
  }
}

// A batch ends when its time is over, but not before it wrote its floor of
// notes: with no time at all, each batch writes the floor's rows, or the
// tag lists of one statement's notes.
TEST(TagWrites, ABatchOverItsTimeStillWritesItsFloorOfNotes) {
  const Base base;
  struct FloorCase {
    std::optional<size_t> floor;  // none: the default
    int64_t rows;
  };
  for (const FloorCase& c : {FloorCase{std::nullopt, static_cast<int64_t>(kHeldBatchFloor)}, FloorCase{1, 1},
                             FloorCase{7, 7}, FloorCase{600, 500}}) {
    SCOPED_TRACE(c.rows);
    TempDir copy;
    fs::copy_file(base.dir.path() / "tarvellon.db", copy.path() / "tarvellon.db");
    auto store = Store::open(copy.path());
    ASSERT_TRUE(store.ok());
    const auto batch = [&] {
      const auto none = std::chrono::milliseconds(0);
      return c.floor ? write_held_batch(*store, 500, none, *c.floor) : write_held_batch(*store, 500, none);
    };
    ASSERT_TRUE(rename_tag(*store, base.other, "Quitte", TagNotes::Held).ok());
    const int64_t held = query_int(*store, "SELECT count(*) FROM held_fulltext");
    for (int i = 1; i <= 2; ++i) {
      ASSERT_TRUE(batch().ok());
      EXPECT_EQ(query_int(*store, "SELECT count(*) FROM held_fulltext"), held - i * c.rows);
    }
    ASSERT_TRUE(delete_tag(*store, base.tag, TagNotes::Held).ok());
    const int64_t linked = query_int(*store, "SELECT count(*) FROM note_tags WHERE tag_id = '" + base.tag + "'");
    ASSERT_TRUE(batch().ok());
    const int64_t left = query_int(*store, "SELECT count(*) FROM note_tags WHERE tag_id = '" + base.tag + "'");
    EXPECT_LT(left, linked);
    EXPECT_GT(left, linked - 500);
  }
}

// How far the notes of a renamed tag, or of a tag others are merged into,
// are written: their notes outside the trash, until nothing is held. Other
// tags of the same notes, and a deleted tag, show nothing.
TEST(TagWrites, ATagShowsHowManyOfItsNotesAreWritten) {
  const Base base;
  int64_t shown = 0, other_only = 0;
  for (size_t i = 0; i < base.notes.size(); ++i) {
    const bool outside_trash = (i + 1) % 10 != 0;
    if (!outside_trash) continue;
    const auto& l = base.lists.at(base.notes[i]);
    const bool has_other = std::find(l.begin(), l.end(), base.other) != l.end();
    if (base.tagged(base.notes[i])) ++shown;
    if (!base.tagged(base.notes[i]) && has_other) ++other_only;
  }
  struct FollowCase {
    const char* what;
    std::function<StoreStatus(Store&, const Base&)> run;
    std::string Base::*tag;  // the tag shown with its notes
    int64_t done, total;     // before the first batch
  };
  const std::vector<FollowCase> cases = {
      {"rename", [](Store& s, const Base& b) { return rename_tag(s, b.tag, "Kirschbaum", TagNotes::Held); }, &Base::tag,
       0, shown},
      // The notes that had only the tag it joins are written already.
      {"merge",
       [](Store& s, const Base& b) {
         return atomically(s, [&]() -> StoreStatus {
           PX_TRY(hold_tag_move(s, b.tag, b.other));
           exec_sql(s, "UPDATE tags SET deleted = 1 WHERE id = '" + b.tag + "'");
           return {};
         });
       },
       &Base::other, other_only, shown + other_only},
      {"delete", [](Store& s, const Base& b) { return delete_tag(s, b.tag, TagNotes::Held); }, nullptr, 0, 0},
  };
  for (const FollowCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir copy;
    fs::copy_file(base.dir.path() / "tarvellon.db", copy.path() / "tarvellon.db");
    std::optional<Store> store(Store::open(copy.path()).value());
    EXPECT_TRUE(tags_following(*store)->empty());
    ASSERT_TRUE(c.run(*store, base).ok());
    if (c.tag == nullptr) {
      EXPECT_TRUE(tags_following(*store)->empty());
      continue;
    }
    const std::string& tag = base.*c.tag;
    EXPECT_EQ(*tags_following(*store), (std::vector<TagFollowing>{{tag, c.done, c.total}}));
    int64_t done = c.done;
    for (;;) {
      auto r = write_held_batch(*store, 200);
      ASSERT_TRUE(r.ok()) << r.error().text();
      auto f = tags_following(*store);
      ASSERT_TRUE(f.ok());
      if (!*r) {
        EXPECT_TRUE(f->empty());
        break;
      }
      ASSERT_EQ(f->size(), 1u);
      EXPECT_EQ(f->front().tag_id, tag);
      EXPECT_EQ(f->front().total, c.total);
      EXPECT_GE(f->front().done, done);
      done = f->front().done;
    }
    EXPECT_EQ(query_int(*store, "SELECT count(*) FROM held_tags"), 0);
  }
  // A store closed while the notes follow shows them again when reopened
  // for batches, and nothing after an open that writes them all.
  TempDir copy;
  fs::copy_file(base.dir.path() / "tarvellon.db", copy.path() / "tarvellon.db");
  {
    auto store = Store::open(copy.path());
    ASSERT_TRUE(rename_tag(*store, base.tag, "Kirschbaum", TagNotes::Held).ok());
    ASSERT_TRUE(write_held_batch(*store, 200).ok());
  }
  {
    OpenOptions later;
    later.held_later = true;
    auto store = Store::open(copy.path(), later);
    ASSERT_TRUE(store.ok());
    auto f = tags_following(*store);
    ASSERT_EQ(f->size(), 1u);
    EXPECT_GT(f->front().done, 0);
    EXPECT_LT(f->front().done, shown);
  }
  auto store = Store::open(copy.path());
  EXPECT_TRUE(tags_following(*store)->empty());
  EXPECT_EQ(query_int(*store, "SELECT count(*) FROM held_tags"), 0);
}

// Moves held one after another: the notes of a tag merged into one that is
// deleted before its notes moved lose both.
TEST(TagWrites, AMoveOntoATagDeletedMeanwhileGoesOnToNone) {
  TempDir dir;
  auto store = Store::open(dir.path());
  ASSERT_TRUE(store.ok());
  const std::string a = create_tag(*store, "Eins")->id, b = create_tag(*store, "Zwei")->id,
                    c = create_tag(*store, "Drei")->id;
  NewNote n;
  n.tag_ids = {a, c};
  const Note made = *create_note(*store, n);
  ASSERT_TRUE(atomically(*store, [&] { return hold_tag_move(*store, a, b); }).ok());
  ASSERT_TRUE(delete_tag(*store, b, TagNotes::Held).ok());
  while (*write_held_batch(*store, 500)) {
  }
  EXPECT_EQ(get_note(*store, made.id)->value().tag_ids, std::vector<std::string>{c});
  EXPECT_EQ(query_int(*store, "SELECT count(*) FROM note_tags WHERE note_id = '" + made.id + "'"), 1);
}

// The shared table of tests/fixtures/tag_cleaning.json, which the page's
// tests run against its own plan.
nlohmann::json cleaning_table() {
  return nlohmann::json::parse(testing::read_file(testing::shared_fixture("tag_cleaning.json")), nullptr, false);
}

std::vector<TagRow> plan_rows(const nlohmann::json& c) {
  std::vector<TagRow> rows;
  for (const auto& r : c["rows"]) {
    rows.push_back({r["id"].get<std::string>(), r["name"].get<std::string>(), r["createdAt"].get<int64_t>()});
  }
  return rows;
}

std::optional<std::unordered_set<std::string>> plan_pulled(const nlohmann::json& c) {
  if (c["pulled"].is_null()) return std::nullopt;
  const auto ids = c["pulled"].get<std::vector<std::string>>();
  return std::unordered_set<std::string>(ids.begin(), ids.end());
}

std::vector<std::string> step_fields(const TagCleaningPlan::Step& s) {
  switch (s.kind) {
    case TagCleaningPlan::Kind::Remove: return {"remove", s.id};
    case TagCleaningPlan::Kind::Rename: return {"rename", s.id, s.to};
    case TagCleaningPlan::Kind::Merge: return {"merge", s.id, s.to};
  }
  return {};
}

TEST(TagCleaningPlan, IsMadeFromTheRowsAlone) {
  const nlohmann::json table = cleaning_table();
  ASSERT_TRUE(table.is_object() && table["cases"].is_array());
  ASSERT_GT(table["cases"].size(), 10u);
  for (const auto& c : table["cases"]) {
    SCOPED_TRACE(c["what"].get<std::string>());
    const auto pulled = plan_pulled(c);
    const TagCleaningPlan plan = plan_tag_cleaning(plan_rows(c), pulled ? &*pulled : nullptr);
    std::vector<std::vector<std::string>> steps;
    for (const auto& s : plan.steps) steps.push_back(step_fields(s));
    EXPECT_EQ(steps, c["steps"].get<std::vector<std::vector<std::string>>>());
    EXPECT_EQ(plan.renamed, (c["renamed"].get<std::vector<std::pair<std::string, std::string>>>()));
  }
}

// The cleaning a store runs, at its open or after a sync, does what the plan
// says: the live tags and the tags of the notes after it.
TEST(TagCleaningPlan, IsWhatTheStoreDoes) {
  const nlohmann::json table = cleaning_table();
  ASSERT_TRUE(table["cases"].is_array());
  size_t run = 0;
  for (const auto& c : table["cases"]) {
    if (!c.contains("notes")) continue;
    ++run;
    SCOPED_TRACE(c["what"].get<std::string>());
    TempDir tmp;
    auto store = Store::open(tmp.path());
    ASSERT_TRUE(store.ok()) << store.error().text();
    std::map<std::string, std::string> expected;
    for (const TagRow& r : plan_rows(c)) {
      auto ins = store->conn().prepare("INSERT INTO tags(id, name, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)");
      ASSERT_TRUE(ins.ok());
      ins->bind(1, r.id).bind(2, r.name).bind(3, r.created_at);
      ASSERT_TRUE(ins->run().ok());
      expected[r.id] = r.name;
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> notes;
    for (const auto& n : c["notes"]) {
      NewNote made;
      made.title = "Notiz " + std::to_string(notes.size());
      made.tag_ids = n["tags"].get<std::vector<std::string>>();
      auto note = create_note(*store, made);
      ASSERT_TRUE(note.ok()) << note.error().text();
      notes.emplace_back(note->id, n["after"].get<std::vector<std::string>>());
    }
    if (const auto pulled = plan_pulled(c)) {
      ASSERT_TRUE(clean_pulled_tag_names(*store, {pulled->begin(), pulled->end()}).ok());
      for (bool more = true; more;) {
        auto batch = write_held_batch(*store, kHeldBatch);
        ASSERT_TRUE(batch.ok()) << batch.error().text();
        more = *batch;
      }
    } else {
      ASSERT_TRUE(clean_stored_tag_names(*store).ok());
    }
    for (auto& [id, after] : notes) {
      std::vector<std::string> tags = get_note(*store, id).value()->tag_ids;
      std::sort(tags.begin(), tags.end());
      std::sort(after.begin(), after.end());
      EXPECT_EQ(tags, after) << id;
    }
    for (const auto& s : c["steps"]) {
      if (s[0] == "rename") {
        expected[s[1].get<std::string>()] = s[2].get<std::string>();
      } else {
        expected.erase(s[1].get<std::string>());
      }
    }
    std::map<std::string, std::string> live;
    for (const TagRow& r : plan_rows(c)) {
      if (query_int(*store, "SELECT deleted FROM tags WHERE id = '" + r.id + "'") == 0) {
        live[r.id] = query_text(*store, "SELECT name FROM tags WHERE id = '" + r.id + "'");
      }
    }
    EXPECT_EQ(live, expected);
  }
  EXPECT_GT(run, 5u);
}

}  // namespace
}  // namespace pelvarix
