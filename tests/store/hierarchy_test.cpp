/*
 * Tests stacks, notebooks and tags in the store: names trimmed or replaced by defaults, sorting
 * with only ASCII case folded, and tag lookup by folded name through an index. Further tests cover
 * the rules for the default notebook, renames and moves, updated_at that only grows, and parent
 * cycles among tags. Deletes are followed into the notes they touch, including a cascade that
 * fails and must leave everything as it was. Fixture helpers make notebooks, tags and notes and
 * assume each call succeeds. Checks read rows back by SQL or through the getters.
 */
#include <gtest/gtest.h>

#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

class HierarchyTest : public testing::StoreFixture {
 protected:
  // Makes a notebook outside any stack or space and dereferences the result without a check.
  Notebook notebook(const std::string& name) {
    return *create_notebook(store(), name, std::nullopt, std::nullopt);
  }
  Tag tag(const std::string& name) { return *create_tag(store(), name); }
  Note note_in(const std::string& notebook_id, std::vector<std::string> tags = {}) {
    NewNote n;
    n.title = "N";
    n.notebook_id = notebook_id;
    n.tag_ids = std::move(tags);
    return *create_note(store(), n);
  }
  std::vector<std::string> names(const std::vector<Notebook>& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.name);
    return out;
  }
};

TEST_F(HierarchyTest, CreateTrimsAndFallsBackToDefaultNames) {
  ScopedClockOverride clock([] { return int64_t{1000}; });
  // The spaces, including a no-break space, trim to an empty name, which is replaced by the
  // default stack name.
  auto st = create_stack(store(), " \u00a0 ");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->name, "Neuer Stapel");
  EXPECT_EQ(st->created_at, 1000);
  EXPECT_EQ(st->updated_at, 1000);
  EXPECT_EQ(create_stack(store(), "  Arbeit ")->name, "Arbeit");
  EXPECT_EQ(notebook("   ").name, "Neues Notizbuch");

  // Given both a stack and a space, the notebook keeps the space and gets no stack. The stored row
  // reads back equal to what was returned.
  auto in_space = create_notebook(store(), "Team", std::string("stack-1"), std::string("space-1"));
  ASSERT_TRUE(in_space.ok());
  EXPECT_EQ(in_space->space_id, std::optional<std::string>("space-1"));
  EXPECT_EQ(in_space->stack_id, std::nullopt);
  auto stored = *get_notebook(store(), in_space->id);
  EXPECT_EQ(stored, in_space.value());
  EXPECT_EQ(scalar("SELECT dirty FROM notebooks WHERE name = 'Team'"), 1);
}

TEST_F(HierarchyTest, ListsSortByNameFoldingAsciiOnly) {
  for (const char* n : {"Zitrone", "\u00c4pfel", "apfel", "Birne", "Zebra"}) notebook(n);
  auto list = list_notebooks(store());
  ASSERT_TRUE(list.ok());
  // ASCII case folding puts "apfel" before "Birne". "Äpfel" is not folded and sorts after every
  // ASCII name.
  EXPECT_EQ(names(*list), (std::vector<std::string>{"apfel", "Birne", "Zebra", "Zitrone", "\u00c4pfel"}));
  // Tombstones are left out.
  exec("UPDATE notebooks SET deleted = 1 WHERE name = 'Birne'");
  EXPECT_EQ(list_notebooks(store())->size(), 4u);
}

TEST_F(HierarchyTest, CreateTagFindsOrMakes) {
  Tag projekt = tag("Projekt");
  // Giving an existing tag parent 'p' shows below that a match returns the stored tag, parent
  // included, not a new one.
  exec("UPDATE tags SET parent_id = 'p' WHERE id = '" + projekt.id + "'");
  Tag geloescht = tag("Alt");
  exec("UPDATE tags SET deleted = 1 WHERE id = '" + geloescht.id + "'");
  Tag aepfel = tag("\u00e4pfel");
  Tag cafe = tag("Caf\u00e9");
  exec("UPDATE tags SET parent_id = 'p' WHERE id = '" + cafe.id + "'");

  struct Case {
    std::string input;
    std::string name;         // expected name
    std::string same_as;      // id of an existing tag it must return, or ""
  } cases[] = {
      {" ##Projekt ", "Projekt", projekt.id},
      {"projekt", "Projekt", projekt.id},
      {"# PROJEKT", "Projekt", projekt.id},
      {"Alt", "Alt", ""},                    // tombstones never match
      {"\u00c4pfel", "\u00c4pfel", ""},     // non-ASCII case is not folded
      {"cAF\u00e9", "Caf\u00e9", cafe.id},  // ASCII letters fold beside others
      {"CAF\u00c9", "CAF\u00c9", ""},
      {"\u3000#neu\t", "neu", ""},
  };
  // A matched input must return the existing id with parent 'p'. Any other input must make a new
  // tag without a parent, distinct from the tombstone and the non-matching tags.
  for (const auto& c : cases) {
    auto t = create_tag(store(), c.input);
    ASSERT_TRUE(t.ok()) << c.input;
    EXPECT_EQ(t->name, c.name) << c.input;
    if (!c.same_as.empty()) {
      EXPECT_EQ(t->id, c.same_as) << c.input;
      EXPECT_EQ(t->parent_id, std::optional<std::string>("p"));
    } else {
      EXPECT_NE(t->id, geloescht.id);
      EXPECT_NE(t->id, aepfel.id);
      EXPECT_NE(t->id, cafe.id);
      EXPECT_EQ(t->parent_id, std::nullopt);
    }
  }
  // Each of these is empty once spaces and leading '#' are removed, so no tag is made.
  for (const char* empty : {"#", " ## ", "", "\u00a0"}) {
    auto t = create_tag(store(), empty);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), "Tag-Name ist leer");
  }
}

// Finding a tag by name reads the name index, not every tag; a store made
// before the index gets it at open.
TEST_F(HierarchyTest, CreateTagLooksUpTheNameIndex) {
  // 20,000 tags are inserted. The name index is then dropped and the schema version forgotten, so
  // the reopen must recreate the index.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
       "INSERT INTO tags(id, name, created_at, updated_at) SELECT 'id' || i, 'Tag ' || i, 1, 1 FROM n");
  exec("DROP INDEX IF EXISTS tags_live_lower_name");
  testing::forget_schema_version(store());
  store_.reset();
  auto reopened = Store::open(tmp_.path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  store_.emplace(std::move(reopened).value());
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = 'tags_live_lower_name'"), 1);

  struct Case {
    const char* name;
    const char* same_as;  // id of the tag it must return, or nullptr for a new one
  } cases[] = {{"tag 17", "id17"}, {"TAG 19999", "id19999"}, {"Neu", nullptr}, {"neu 2", nullptr}};
  for (const auto& c : cases) {
    int64_t steps = 0;
    // With a period of 1 the handler runs on every VM step and counts it. It is removed again
    // right after the call.
    sqlite3_progress_handler(
        store().conn().raw(), 1, [](void* n) { return ++*static_cast<int64_t*>(n), 0; }, &steps);
    auto t = create_tag(store(), c.name);
    sqlite3_progress_handler(store().conn().raw(), 0, nullptr, nullptr);
    ASSERT_TRUE(t.ok()) << c.name;
    if (c.same_as) {
      EXPECT_EQ(t->id, c.same_as) << c.name;
    } else {
      EXPECT_EQ(t->name, c.name);
    }
    // A scan of the 20,000 tags takes several hundred thousand steps.
    EXPECT_LT(steps, 2000) << c.name;
  }
}

// On an empty store, asking for the default makes and marks "Erstes Notizbuch".
TEST_F(HierarchyTest, DefaultNotebookRules) {
  // Empty store: "Erstes Notizbuch" is made and marked.
  auto first = default_notebook(store());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->name, "Erstes Notizbuch");
  EXPECT_TRUE(first->is_default);
  EXPECT_EQ(scalar("SELECT is_default FROM notebooks"), 1);

  Notebook beta = notebook("beta");
  Notebook alpha = notebook("Alpha");
  exec("UPDATE notebooks SET deleted = 1 WHERE id = '" + first->id + "'");
  // No live notebook marked: the first by name serves, nothing is written.
  exec("UPDATE notebooks SET dirty = 0");
  // "Alpha" sorts before "beta" with ASCII folding, and the read writes no dirty flag.
  EXPECT_EQ(default_notebook(store())->id, alpha.id);
  EXPECT_EQ(scalar("SELECT count(*) FROM notebooks WHERE dirty = 1"), 0);

  ASSERT_TRUE(set_default_notebook(store(), beta.id).ok());
  EXPECT_EQ(default_notebook(store())->id, beta.id);
  // Only the rows whose flag changed were touched (the tombstone carried it).
  EXPECT_EQ(scalar("SELECT count(*) FROM notebooks WHERE dirty = 1"), 2);
  EXPECT_EQ(scalar("SELECT is_default FROM notebooks WHERE id = '" + first->id + "'"), 0);

  exec("UPDATE notebooks SET dirty = 0");
  ASSERT_TRUE(set_default_notebook(store(), beta.id).ok());
  // Making the same notebook default again changes no flag, so no row becomes dirty.
  EXPECT_EQ(scalar("SELECT count(*) FROM notebooks WHERE dirty = 1"), 0);

  // An unknown id is accepted and clears every mark, leaving no default notebook.
  ASSERT_TRUE(set_default_notebook(store(), "gibt-es-nicht").ok());
  EXPECT_EQ(scalar("SELECT count(*) FROM notebooks WHERE is_default = 1"), 0);
}

TEST_F(HierarchyTest, RenamesAndMoves) {
  ScopedClockOverride clock([] { return int64_t{5000}; });
  Stack s = *create_stack(store(), "S");
  Notebook nb = notebook("NB");
  Tag t = tag("T");

  // A blank rename falls back to "Stapel" or "Notizbuch", not to the names used when creating.
  ASSERT_TRUE(rename_stack(store(), s.id, "  ").ok());
  EXPECT_EQ(list_stacks(store())->front().name, "Stapel");
  ASSERT_TRUE(rename_notebook(store(), nb.id, "").ok());
  EXPECT_EQ(get_notebook(store(), nb.id)->value().name, "Notizbuch");
  ASSERT_TRUE(move_notebook_to_stack(store(), nb.id, s.id).ok());
  EXPECT_EQ(get_notebook(store(), nb.id)->value().stack_id, std::optional<std::string>(s.id));
  ASSERT_TRUE(move_notebook_to_stack(store(), nb.id, std::nullopt).ok());
  EXPECT_EQ(get_notebook(store(), nb.id)->value().stack_id, std::nullopt);
  // A leading "#" marks a tag and is no part of its name, as when one is made.
  ASSERT_TRUE(rename_tag(store(), t.id, " #neu ").ok());
  EXPECT_EQ(list_tags(store())->front().name, "neu");

  // Every change raises updated_at even when the clock stands still.
  EXPECT_GT(get_notebook(store(), nb.id)->value().updated_at, 5001);

  // Each call runs when the array is built, in order. The two failed tag renames must leave the
  // name "neu" in place.
  struct Missing {
    StoreStatus result;
    std::string text;
  } missing[] = {
      {rename_stack(store(), "x", "a"), "Nicht gefunden: stacks x"},
      {rename_notebook(store(), "x", "a"), "Nicht gefunden: notebooks x"},
      {move_notebook_to_stack(store(), "x", std::nullopt), "Nicht gefunden: notebooks x"},
      {rename_tag(store(), "x", "a"), "Nicht gefunden: tags x"},
      {set_tag_parent(store(), "x", std::nullopt), "Nicht gefunden: tags x"},
      {rename_tag(store(), t.id, " \t"), "Tag-Name ist leer"},
      {rename_tag(store(), t.id, " ## "), "Tag-Name ist leer"},
  };
  for (const auto& m : missing) {
    ASSERT_FALSE(m.result.ok());
    EXPECT_EQ(m.result.error().text(), m.text);
  }
  EXPECT_EQ(list_tags(store())->front().name, "neu");
}

TEST_F(HierarchyTest, UpdatedAtNeverGoesBack) {
  Notebook nb = notebook("NB");
  exec("UPDATE notebooks SET updated_at = 9000000000000 WHERE id = '" + nb.id + "'");
  ASSERT_TRUE(rename_notebook(store(), nb.id, "Neu").ok());
  // The stored time lies beyond the clock, so the rename takes the stored value plus one.
  EXPECT_EQ(get_notebook(store(), nb.id)->value().updated_at, 9000000000001);
}

TEST_F(HierarchyTest, RenameTagReindexesItsNotes) {
  Notebook nb = notebook("NB");
  Tag t = tag("alt");
  Note n = note_in(nb.id, {t.id});
  exec("UPDATE notes SET dirty = 0");
  const int64_t before = scalar("SELECT updated_at FROM notes");
  // Only the tags column of the note's full-text row is rewritten. The note row keeps its
  // updated_at and stays clean.
  ASSERT_TRUE(rename_tag(store(), t.id, "frisch").ok());
  EXPECT_EQ(scalar_text("SELECT tags FROM notes_fts WHERE note_id = '" + n.id + "'"), "frisch");
  EXPECT_EQ(scalar("SELECT updated_at FROM notes"), before);  // note row untouched
  EXPECT_EQ(scalar("SELECT dirty FROM notes"), 0);
}

TEST_F(HierarchyTest, TagParentCycles) {
  Tag a = tag("A"), b = tag("B"), c = tag("C");
  ASSERT_TRUE(set_tag_parent(store(), b.id, a.id).ok());
  ASSERT_TRUE(set_tag_parent(store(), c.id, b.id).ok());
  // With A above B above C, putting A under itself or under either descendant is refused. A stays
  // the only root.
  for (const auto& parent : {a.id, b.id, c.id}) {
    auto r = set_tag_parent(store(), a.id, parent);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Ein Tag kann nicht unter sich selbst liegen.");
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM tags WHERE parent_id IS NULL"), 1);
  ASSERT_TRUE(set_tag_parent(store(), c.id, std::nullopt).ok());
  ASSERT_TRUE(set_tag_parent(store(), a.id, "fehlt").ok());  // a missing parent is accepted

  // A loop that arrived from elsewhere (sync) above the new parent ends the walk.
  Tag x = tag("X"), y = tag("Y"), z = tag("Z");
  exec("UPDATE tags SET parent_id = '" + y.id + "' WHERE id = '" + x.id + "'");
  exec("UPDATE tags SET parent_id = '" + x.id + "' WHERE id = '" + y.id + "'");
  // Walking up from x runs into the x–y loop, and the walk ends there. Putting z under x is
  // therefore allowed.
  EXPECT_TRUE(set_tag_parent(store(), z.id, x.id).ok());
  // Walking up from z reaches x itself, so putting x under z would close a cycle and is refused.
  auto into_loop = set_tag_parent(store(), x.id, z.id);
  ASSERT_FALSE(into_loop.ok());
  EXPECT_EQ(into_loop.error().text(), "Ein Tag kann nicht unter sich selbst liegen.");
}

TEST_F(HierarchyTest, DeleteStackKeepsNotebooks) {
  Stack s = *create_stack(store(), "S");
  Notebook nb = *create_notebook(store(), "NB", s.id, std::nullopt);
  // The notebook survives with its stack cleared. An unknown stack id is accepted.
  ASSERT_TRUE(delete_stack(store(), s.id).ok());
  EXPECT_TRUE(list_stacks(store())->empty());
  auto after = get_notebook(store(), nb.id)->value();
  EXPECT_FALSE(after.deleted);
  EXPECT_EQ(after.stack_id, std::nullopt);
  EXPECT_TRUE(delete_stack(store(), "gibt-es-nicht").ok());
}

TEST_F(HierarchyTest, DeleteNotebook) {
  Notebook only = notebook("einzig");
  // A store's only live notebook cannot be deleted.
  auto last = delete_notebook(store(), only.id);
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().text(), "Das letzte Notizbuch kann nicht gelöscht werden.");
  EXPECT_FALSE(get_notebook(store(), only.id)->value().deleted);

  ASSERT_TRUE(set_default_notebook(store(), only.id).ok());
  Notebook b = notebook("b");
  Notebook a = notebook("A");
  Note pinned = note_in(only.id);
  NotePatch pin;
  pin.pinned = true;
  ASSERT_TRUE(update_note(store(), pinned.id, pin).ok());
  Note trashed = note_in(only.id);
  exec("UPDATE notes SET trashed_at = 77 WHERE id = '" + trashed.id + "'");

  // The default is deleted, so its notes go to "A", which sorts first with ASCII folding and
  // becomes the default. The pinned note loses its pin and is trashed. The note trashed earlier
  // keeps its trashed_at of 77.
  ASSERT_TRUE(delete_notebook(store(), only.id).ok());
  EXPECT_TRUE(get_notebook(store(), only.id)->value().deleted);
  EXPECT_FALSE(get_notebook(store(), only.id)->value().is_default);
  EXPECT_TRUE(get_notebook(store(), a.id)->value().is_default);  // first by name
  auto p = get_note(store(), pinned.id)->value();
  EXPECT_EQ(p.notebook_id, a.id);
  EXPECT_FALSE(p.pinned);
  EXPECT_TRUE(p.trashed_at.has_value());
  EXPECT_EQ(get_note(store(), trashed.id)->value().trashed_at, std::optional<int64_t>(77));

  // A notebook that is not the default sends its notes to the default one.
  Note in_b = note_in(b.id);
  ASSERT_TRUE(delete_notebook(store(), b.id).ok());
  EXPECT_EQ(get_note(store(), in_b.id)->value().notebook_id, a.id);
  EXPECT_TRUE(get_notebook(store(), a.id)->value().is_default);
}

// A note made without a chosen notebook, or moved out of a deleted default,
// never lands in a space notebook: with no private notebook left a new
// private default is made.
TEST_F(HierarchyTest, WithoutADefaultNotesNeverFallIntoASpace) {
  struct Case {
    const char* what;
    bool private_left;   // a private notebook besides the spaces
    bool delete_default;  // the default is deleted with a note in it
  } cases[] = {
      {"no default, only space notebooks", false, false},
      {"no default, a private notebook after the spaces", true, false},
      {"the default deleted, only space notebooks left", false, true},
      {"the default deleted, a private notebook left", true, true},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty store, so a default or notebook from the previous case cannot
    // serve.
    exec("DELETE FROM notes; DELETE FROM notebooks;");
    // Names sort the space notebooks first.
    Notebook shared = notebook("Aa geteilt");
    Notebook other = notebook("Ab geteilt");
    exec("UPDATE notebooks SET space_id = 'space-1' WHERE id IN ('" + shared.id + "', '" + other.id + "')");
    std::optional<Notebook> kept;
    if (c.private_left) kept = notebook("Zz privat");
    std::optional<Note> moved;
    if (c.delete_default) {
      Notebook def = notebook("Standard");
      ASSERT_TRUE(set_default_notebook(store(), def.id).ok());
      moved = note_in(def.id);
      ASSERT_TRUE(delete_notebook(store(), def.id).ok()) << c.what;
    }
    NewNote draft;
    draft.title = "Neu";
    auto made = create_note(store(), draft);
    ASSERT_TRUE(made.ok()) << c.what;
    auto target = get_notebook(store(), made->notebook_id);
    ASSERT_TRUE(target.ok() && target->has_value()) << c.what;
    EXPECT_FALSE((*target)->space_id.has_value()) << c.what;
    if (kept) {
      EXPECT_EQ((*target)->id, kept->id) << c.what;
    } else {
      EXPECT_EQ((*target)->name, "Erstes Notizbuch") << c.what;
      EXPECT_TRUE((*target)->is_default) << c.what;
    }
    if (moved) {
      EXPECT_EQ(get_note(store(), moved->id)->value().notebook_id, (*target)->id) << c.what;
      EXPECT_TRUE((*target)->is_default) << c.what;
    }
    // In no case did a space notebook become the default.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM notebooks WHERE is_default = 1 AND space_id IS NOT NULL"), 0) << c.what;
  }
}

TEST_F(HierarchyTest, DeleteTag) {
  Notebook nb = notebook("NB");
  Tag parent = tag("Eltern"), c1 = tag("K1"), c2 = tag("K2"), other = tag("Andere");
  ASSERT_TRUE(set_tag_parent(store(), c1.id, parent.id).ok());
  ASSERT_TRUE(set_tag_parent(store(), c2.id, parent.id).ok());
  Tag grandchild = tag("Enkel");
  ASSERT_TRUE(set_tag_parent(store(), grandchild.id, c1.id).ok());
  // n1 lists "other" twice, around the parent. n2 is trashed and must still lose the tag.
  Note n1 = note_in(nb.id, {other.id, parent.id, other.id});
  Note n2 = note_in(nb.id, {parent.id});
  exec("UPDATE notes SET trashed_at = 1 WHERE id = '" + n2.id + "'");

  ASSERT_TRUE(delete_tag(store(), parent.id).ok());
  EXPECT_EQ(scalar("SELECT deleted FROM tags WHERE id = '" + parent.id + "'"), 1);
  // The deleted tag's children become roots. The grandchild stays under K1.
  EXPECT_EQ(scalar("SELECT count(*) FROM tags WHERE parent_id IS NULL AND deleted = 0"), 3);  // K1, K2, Andere
  EXPECT_EQ(scalar_text("SELECT parent_id FROM tags WHERE id = '" + grandchild.id + "'"), c1.id);
  // [other, parent, other] drops parent; the repeated neighbours collapse.
  EXPECT_EQ(get_note(store(), n1.id)->value().tag_ids, std::vector<std::string>{other.id});
  EXPECT_TRUE(get_note(store(), n2.id)->value().tag_ids.empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM note_tags WHERE tag_id = '" + parent.id + "'"), 0);
  // No full-text row still lists the deleted tag's name, and an unknown tag id is accepted.
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts WHERE tags LIKE '%Eltern%'"), 0);
  EXPECT_TRUE(delete_tag(store(), "gibt-es-nicht").ok());
}

TEST_F(HierarchyTest, FailedCascadeChangesNothing) {
  Notebook nb = notebook("NB");
  Tag t = tag("T");
  Note n1 = note_in(nb.id, {t.id});
  Note n2 = note_in(nb.id, {t.id});
  // The second note's rewrite fails part-way.
  exec("CREATE TRIGGER boom BEFORE UPDATE ON notes WHEN NEW.id = '" + n2.id +
       "' BEGIN SELECT RAISE(ABORT, 'kaputt'); END");
  // The trigger aborts the rewrite of n2 after n1 was already rewritten. The error carries the
  // database's message after its own prefix.
  auto r = delete_tag(store(), t.id);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Datenbankfehler: kaputt");
  // Everything is rolled back: the tag is live again, n1 keeps its tag, both links and both
  // full-text rows remain, and no transaction is left open.
  EXPECT_EQ(scalar("SELECT deleted FROM tags"), 0);
  EXPECT_EQ(get_note(store(), n1.id)->value().tag_ids, std::vector<std::string>{t.id});
  EXPECT_EQ(scalar("SELECT count(*) FROM note_tags"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts"), 2);
  EXPECT_FALSE(store().conn().in_transaction());
}

}  // namespace
}  // namespace pelvarix
