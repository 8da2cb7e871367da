/*
 * Covers the store's first-run seeding: the exact sizes of the six built-in templates and the
 * welcome content, a single seeding marked by the "seeded" meta key, and the use of notebooks that
 * already exist. It also checks that a failed insert during seeding leaves nothing behind, so a
 * later seeding call completes the work.
 */
#include <gtest/gtest.h>

#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/seed.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

class SeedTest : public testing::StoreFixture {};

TEST_F(SeedTest, ContentIsExact) {
  // These are the exact byte lengths of each built-in template's content; any edit to a template
  // changes one of them.
  const size_t lengths[] = {303, 317, 553, 160, 335, 226};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(std::string(kBuiltinTemplates[i].content).size(), lengths[i]) << i;
  EXPECT_EQ(std::string(kWelcomeContent).size(), 1017u);
  // Since the length is 1017 bytes, this counts every newline in the welcome content.
  EXPECT_EQ(std::count(kWelcomeContent, kWelcomeContent + 1017, '\n'), 14);
}

TEST_F(SeedTest, NewStoreIsSeededOnce) {
  ASSERT_TRUE(seed_if_needed(store()).ok());
  auto nbs = *list_notebooks(store());
  ASSERT_EQ(nbs.size(), 1u);
  EXPECT_EQ(nbs[0].name, "Erstes Notizbuch");
  EXPECT_TRUE(nbs[0].is_default);
  // All six templates are built in, not dirty, not deleted, and untouched since they were created.
  EXPECT_EQ(scalar("SELECT count(*) FROM templates WHERE builtin = 1 AND dirty = 0 AND deleted = 0 "
                   "AND created_at = updated_at"), 6);
  // The rowid order gives the order in which the templates were inserted.
  EXPECT_EQ(scalar_text("SELECT group_concat(name, '|') FROM (SELECT name FROM templates ORDER BY rowid)"),
            "Besprechungsnotiz|To-do-Liste|Projektplan|Tagebuch|Wochenplanung|Rezept");
  EXPECT_EQ(scalar_text("SELECT content FROM templates WHERE name = 'Rezept'"), kBuiltinTemplates[5].content);
  EXPECT_EQ(scalar_text("SELECT title FROM notes"), "Willkommen bei Pelvarix");
  EXPECT_EQ(scalar_text("SELECT notebook_id FROM notes"), nbs[0].id);
  // The open and done to-do counts are stored with the welcome note from its content.
  EXPECT_EQ(scalar("SELECT todo_open FROM notes"), 4);
  EXPECT_EQ(scalar("SELECT todo_done FROM notes"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'willkommen'"), 1);
  // It names the settings tab as the tab reads.
  EXPECT_NE(scalar_text("SELECT text FROM notes").find("Unter Einstellungen → Konto & Sync kannst du dich anmelden"),
            std::string::npos);
  EXPECT_EQ(**store().meta_get("seeded"), "1");

  // The notes and templates are deleted, but the "seeded" key remains. The second call therefore
  // adds nothing back.
  exec("DELETE FROM notes; DELETE FROM templates;");
  ASSERT_TRUE(seed_if_needed(store()).ok());
  EXPECT_EQ(scalar("SELECT count(*) FROM notes"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM templates"), 0);
}

TEST_F(SeedTest, AnySeededValueCounts) {
  // The key's presence alone marks the store as seeded, whatever its value, so no notebook is
  // created.
  ASSERT_TRUE(store().meta_set("seeded", "").ok());
  ASSERT_TRUE(seed_if_needed(store()).ok());
  EXPECT_EQ(scalar("SELECT count(*) FROM notebooks"), 0);
}

TEST_F(SeedTest, ExistingNotebooksAreUsed) {
  // With two notebooks already present, seeding creates none and puts the welcome note in
  // "Erstes", the one created second.
  ASSERT_TRUE(create_notebook(store(), "zweites", std::nullopt, std::nullopt).ok());
  Notebook first = *create_notebook(store(), "Erstes", std::nullopt, std::nullopt);
  ASSERT_TRUE(seed_if_needed(store()).ok());
  EXPECT_EQ(scalar("SELECT count(*) FROM notebooks"), 2);
  EXPECT_EQ(scalar_text("SELECT notebook_id FROM notes"), first.id);
}

TEST_F(SeedTest, InterruptedSeedLeavesNoDuplicates) {
  // The trigger aborts every insert into notes. Seeding must then also undo its template and
  // notebook inserts and leave the "seeded" key unset, so that the retry below seeds everything
  // once.
  exec("CREATE TRIGGER boom BEFORE INSERT ON notes BEGIN SELECT RAISE(ABORT, 'Platte voll'); END");
  auto r = seed_if_needed(store());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Datenbankfehler: Platte voll");
  EXPECT_EQ(scalar("SELECT count(*) FROM templates"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM notebooks"), 0);
  EXPECT_EQ(*store().meta_get("seeded"), std::nullopt);
  exec("DROP TRIGGER boom");
  ASSERT_TRUE(seed_if_needed(store()).ok());
  EXPECT_EQ(scalar("SELECT count(*) FROM templates"), 6);
  EXPECT_EQ(scalar("SELECT count(*) FROM notes"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM notebooks"), 1);
}

}  // namespace
}  // namespace pelvarix
