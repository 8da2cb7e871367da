#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/store/attachments.h"
#include "core/store/held_writes.h"
#include "core/store/notes.h"
#include "core/store/seed.h"
#include "core/store/sync_records.h"
#include "core/store/templates.h"
#include "core/util/unicode.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

class SyncRecordsTest : public testing::StoreFixture {};

// A note or attachment is answered while it is dirty, as the lists read it.
TEST_F(SyncRecordsTest, DirtyNoteAndAttachmentById) {
  ASSERT_TRUE(seed_if_needed(store()).ok());
  NewNote draft;
  draft.title = "Titel „mit“ Zeichen";
  draft.content = "<p>x</p>";
  Note n = *create_note(store(), draft);
  Attachment a = *add_attachment(store(), n.id, "a.txt", "text/plain", "abc");
  struct Case {
    const char* name;
    const char* sql;  // run before the reads
    bool note;
    bool attachment;
  } cases[] = {
      {"both dirty", "", true, true},
      {"note clean", "UPDATE notes SET dirty = 0", false, true},
      {"both clean", "UPDATE attachments SET dirty = 0", false, false},
      {"attachment dirty again", "UPDATE attachments SET dirty = 1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.sql != '\0') exec(c.sql);
    auto note = dirty_note(store(), n.id);
    ASSERT_TRUE(note.ok());
    ASSERT_EQ(note->has_value(), c.note);
    if (c.note) {
      EXPECT_EQ((*note)->title, n.title);
      EXPECT_EQ((*note)->updated_at, n.updated_at);
    }
    auto att = dirty_attachment(store(), a.id);
    ASSERT_TRUE(att.ok());
    ASSERT_EQ(att->has_value(), c.attachment);
    if (c.attachment) {
      EXPECT_EQ((*att)->note_id, n.id);
      EXPECT_EQ((*att)->hash, a.hash);
    }
  }
  EXPECT_FALSE(dirty_note(store(), "unbekannt")->has_value());
  EXPECT_FALSE(dirty_attachment(store(), "unbekannt")->has_value());
}

// Tags a pull brings are brought to the name rule once the pull is in: a
// name that shows nothing goes (its notes lose it, its children move up),
// a name equal to another tag's once clean joins the oldest of them, its
// notes and children with it, and saved searches follow the kept name.
// Every change is dirty, so it goes out with the round. Names of other
// scripts come through as they are.
TEST_F(SyncRecordsTest, PulledTagsAreCleanedAndJoinTheTagOfTheirName) {
  struct Pulled {
    const char* id;
    std::string name;
    int64_t created_at;
    const char* parent;
    std::string expected;  // "" once gone; "=id" once merged into that tag
  };
  const std::string nfd = "Cafe\u0301";
  const bool nfc_is_one = name_without_invisible(nfd) == "Caf\u00E9";
  const std::vector<Pulled> pulled = {
      {"t-rlo", "\u202EGeheim", 50, nullptr, "=t-geheim"},
      {"t-zwsp", "\u200B\u200B", 51, nullptr, ""},
      {"t-under-zwsp", "Kind", 52, "t-zwsp", "Kind"},
      {"t-nul", std::string("Ar\0beit", 7), 53, "t-eltern", "Arbeit"},
      {"t-same", "PROJEKT", 5, "t-eltern", "PROJEKT"},  // older than the local one: kept
      {"t-nfd", nfd, 54, nullptr, nfc_is_one ? "=t-nfc" : nfd},
      {"t-hebrew", "\u05E9\u05DC\u05D5\u05DD", 55, nullptr, "\u05E9\u05DC\u05D5\u05DD"},
      {"t-persian", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", 56, nullptr,
       name_without_invisible("\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645")},
      {"t-hindi", "\u0939\u093F\u0928\u094D\u0926\u0940", 57, nullptr, "\u0939\u093F\u0928\u094D\u0926\u0940"},
      {"t-han", "\u6F22\u5B57", 58, nullptr, "\u6F22\u5B57"},
  };
  // Local tags, clean, with a note each and a saved search naming them.
  exec("INSERT INTO tags(id, name, parent_id, created_at, updated_at, dirty) VALUES "
       "('t-eltern', 'Eltern', NULL, 1, 1, 0), ('t-geheim', 'Geheim', NULL, 10, 10, 0), "
       "('t-projekt', 'Projekt', NULL, 11, 11, 0), ('t-nfc', 'Caf\u00E9', NULL, 12, 12, 0)");
  NewNote draft;
  draft.title = "Lokal";
  draft.tag_ids = {"t-geheim", "t-projekt", "t-nfc"};
  const Note local = *create_note(store(), draft);
  auto search = create_saved_search(store(), "Projekte", "tag:projekt -tag:\"Geheim\" Text");
  ASSERT_TRUE(search.ok());
  exec("UPDATE notes SET dirty = 0; UPDATE saved_searches SET dirty = 0");

  for (const auto& p : pulled) {
    Tag t;
    t.id = p.id;
    t.name = p.name;
    t.created_at = p.created_at;
    t.updated_at = 100;
    if (p.parent != nullptr) t.parent_id = p.parent;
    ASSERT_TRUE(write_pulled_tag(store(), t).ok()) << p.id;
  }
  NewNote other;
  other.title = "Gezogen";
  for (const auto& p : pulled) other.tag_ids.push_back(p.id);
  const Note note = *create_note(store(), other);
  exec("UPDATE notes SET dirty = 0");

  auto changed = clean_pulled_tags(store());
  ASSERT_TRUE(changed.ok()) << changed.error().text();
  // The notes follow in batches, as the sync round writes them.
  for (bool more = true; more;) {
    auto batch = write_held_batch(store(), kHeldBatch);
    ASSERT_TRUE(batch.ok()) << batch.error().text();
    more = *batch;
  }
  auto name = [&](const std::string& id) { return scalar_text("SELECT name FROM tags WHERE id = '" + id + "'"); };
  auto live = [&](const std::string& id) { return scalar("SELECT deleted FROM tags WHERE id = '" + id + "'") == 0; };
  auto dirty = [&](const std::string& id) { return scalar("SELECT dirty FROM tags WHERE id = '" + id + "'") != 0; };
  std::vector<std::string> kept;
  for (const auto& p : pulled) {
    SCOPED_TRACE(p.id);
    if (p.expected.empty()) {
      EXPECT_FALSE(live(p.id));
      EXPECT_TRUE(dirty(p.id));
    } else if (p.expected[0] == '=') {
      EXPECT_FALSE(live(p.id));
      EXPECT_TRUE(dirty(p.id));
      kept.push_back(p.expected.substr(1));
    } else {
      EXPECT_TRUE(live(p.id));
      EXPECT_EQ(name(p.id), p.expected);
      // Dirty when renamed, or moved up (the child of the tag that went).
      EXPECT_EQ(dirty(p.id), name(p.id) != p.name || (p.parent != nullptr && std::string(p.parent) == "t-zwsp"));
      kept.push_back(p.id);
    }
  }
  // The local tag of a name pulled older goes; the tree stays.
  EXPECT_FALSE(live("t-projekt"));
  EXPECT_TRUE(live("t-geheim"));
  EXPECT_EQ(scalar_text("SELECT coalesce(parent_id, '') FROM tags WHERE id = 't-under-zwsp'"), "");
  EXPECT_EQ(scalar_text("SELECT coalesce(parent_id, '') FROM tags WHERE id = 't-same'"), "t-eltern");
  // Besides those kept: Eltern, and the local Café unless the pulled one joined it.
  EXPECT_EQ(scalar("SELECT count(*) FROM tags WHERE deleted = 0"),
            static_cast<int64_t>(std::set<std::string>(kept.begin(), kept.end()).size()) + (nfc_is_one ? 1 : 2));

  // The notes keep every tag they showed, once each, and go out.
  auto tags_of = [&](const std::string& id) {
    auto n = get_note(store(), id);
    std::vector<std::string> ids = n.ok() && n->has_value() ? (*n)->tag_ids : std::vector<std::string>{};
    return std::set<std::string>(ids.begin(), ids.end());
  };
  EXPECT_EQ(tags_of(note.id), std::set<std::string>(kept.begin(), kept.end()));
  EXPECT_EQ(tags_of(local.id), (std::set<std::string>{"t-geheim", "t-same", "t-nfc"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM notes WHERE dirty != 0"), 2);
  EXPECT_EQ(scalar_text("SELECT query FROM saved_searches"), "tag:PROJEKT -tag:\"Geheim\" Text");
  EXPECT_EQ(scalar("SELECT dirty FROM saved_searches"), 1);

  // What changed is answered, for the round to send.
  std::set<std::string> tags(changed->tags.begin(), changed->tags.end());
  for (const char* id : {"t-rlo", "t-zwsp", "t-under-zwsp", "t-nul", "t-projekt"}) EXPECT_EQ(tags.count(id), 1u) << id;
  EXPECT_EQ(tags.count("t-hebrew"), 0u);
  EXPECT_EQ(std::set<std::string>(changed->notes.begin(), changed->notes.end()),
            (std::set<std::string>{note.id, local.id}));
  EXPECT_EQ(changed->saved_searches, std::vector<std::string>{search->id});
  // Done once: nothing is left to clean.
  auto again = clean_pulled_tags(store());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->tags.empty() && again->notes.empty());
}

// A search text follows a tag's new name in "tag:" and "-tag:" terms alone,
// with or without quotes, in ASCII case; everything else stays.
TEST(FollowTagNames, TermsNamingTheOldNameTakeTheNewOne) {
  const TagRenames renames = {{"Pro\u200Bjekt", "Projekt"}, {"alt", "Neue Sache"}, {"\u6F22", "\u6F22\u5B57"},
                              {"zitat", "mit \"Zitat\""}, {"Caf\u00E9", "Kaffee"}};
  struct Case {
    const char* query;
    const char* expected;
  } cases[] = {
      {"tag:\"Pro\u200Bjekt\"", "tag:\"Projekt\""},
      {"tag:pro\u200Bjekt  Wort", "tag:Projekt  Wort"},
      {"-TAG:ALT reminder:true", "-TAG:\"Neue Sache\" reminder:true"},
      {"\"tag:alt\" notebook:alt alt", "\"tag:alt\" notebook:alt alt"},
      {"any: tag:\u6F22\u3000tag:\u6F22\u5B57", "any: tag:\u6F22\u5B57\u3000tag:\u6F22\u5B57"},
      {"tag:alte tag:\"alt", "tag:alte tag:\"Neue Sache\""},
      {"tag:zitat", "tag:zitat"},
      // The value as the rule of tag names reads it.
      {"tag:cafe\u0301 -tag:\"Caf\u00E9\u200B\"", "tag:Kaffee -tag:\"Kaffee\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(query_following_tag_names(c.query, renames), c.expected) << c.query;
}

}  // namespace
}  // namespace pelvarix
