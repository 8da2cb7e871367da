// Backlinks through the note link table, checked against the content scan
// they replace.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>

#include "core/store/hierarchy.h"
#include "core/store/links.h"
#include "core/store/lists.h"
#include "core/store/notes.h"
#include "core/store/sync_state.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {

using Rows = std::vector<std::tuple<std::string, std::string, std::string, int64_t>>;

// Keeps the order the backlink query returned, so the caller can check that order before sorting.
Rows rows_of(const std::vector<Backlink>& links) {
  Rows out;
  for (const auto& b : links) out.emplace_back(b.id, b.title, b.notebook_id, b.updated_at);
  return out;
}

// The backlink query that reads every note's content.
Rows scan_backlinks(Store& store, const std::string& id) {
  // Uncached, so this reference query shares no prepared statement with the store's own code. It
  // skips deleted notes, trashed notes and the probed note itself (?1), then looks for "note:"
  // plus the id (?2) anywhere in the content.
  auto stmt = store.conn().prepare_uncached(
      "SELECT id, title, notebook_id, updated_at FROM notes\n"
      "             WHERE deleted = 0 AND trashed_at IS NULL AND id != ?1 AND instr(content, ?2) > 0 "
      "ORDER BY updated_at DESC");
  EXPECT_TRUE(stmt.ok());
  // With the empty probe id the pattern is just "note:", so every live note that holds any mention
  // matches. This is the case the empty entry in probes() checks.
  stmt->bind(1, id).bind(2, "note:" + id);
  Rows out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok()) << row.error().text();
    // Stops on an error, which the EXPECT above has already reported, or when step reports that no
    // row is left.
    if (!row.ok() || !*row) break;
    out.emplace_back(*stmt->text(0), *stmt->text(1), *stmt->text(2), *stmt->int64(3));
  }
  return out;
}

// Every note made here is remembered in ids_ so that probes() can ask for its backlinks. The clock
// override hands out a value 1000 higher on each read, starting from now_, so later writes get
// later updated_at values.
class NoteLinks : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Installed after the base SetUp, so writes the base fixture makes keep the real clock.
    clock_ = std::make_unique<ScopedClockOverride>([this] { return now_ += 1000; });
  }
  // Resetting the override puts the previous clock back.
  void TearDown() override { clock_.reset(); }

  Note make(const std::string& title, const std::string& content) {
    NewNote n;
    n.title = title;
    n.content = content;
    auto note = create_note(store(), n);
    EXPECT_TRUE(note.ok()) << note.error().text();
    // Recorded before returning, so even notes a test later trashes or purges stay among the
    // probes.
    ids_.push_back(note->id);
    return *note;
  }
  void set_content(const std::string& id, const std::string& content) {
    NotePatch p;
    p.content = content;
    // A failed ASSERT here only returns from this helper; the test carries on and will then fail
    // on the comparison.
    ASSERT_TRUE(update_note(store(), id, p).ok());
  }
  static std::string link(const std::string& id) { return "<p><a href=\"note:" + id + "\">x</a></p>"; }

  // Every id the store knows and a few that only match in part.
  std::vector<std::string> probes() const {
    // For an id, its 8-byte prefix is a mention that the scan's instr also finds inside longer
    // mentions. The fixed probes are: empty, a single letter, an id no note has, a lone high byte,
    // and strings exactly kLinkKeyBytes long, 6 bytes longer, or one extra byte past that length,
    // so keys cut at that length must still tell them apart.
    std::vector<std::string> out = ids_;
    for (const auto& id : ids_) out.push_back(id.substr(0, 8));
    for (const auto& extra : extra_probes_) out.push_back(extra);
    out.insert(out.end(), {"", "n", "gibt-es-nicht", "\xFF", std::string(kLinkKeyBytes, 'L'),
                           std::string(kLinkKeyBytes + 6, 'L'), std::string(kLinkKeyBytes, 'L') + "M",
                           std::string(kLinkKeyBytes, 'L') + "X", std::string(kLinkKeyBytes + 6, 'M')});
    return out;
  }

  // Same notes in the same order: the rows sorted by updated_at match row
  // for row, notes with equal times in either order.
  void expect_same_as_scan(const std::string& step) {
    // For every probe, backlinks() must return the same notes as the scan.
    for (const auto& id : probes()) {
      auto got = backlinks(store(), id);
      ASSERT_TRUE(got.ok()) << got.error().text();
      Rows rows = rows_of(*got);
      Rows expected = scan_backlinks(store(), id);
      // backlinks itself must come newest first; equal times may appear in any order.
      EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                                 [](const auto& a, const auto& b) { return std::get<3>(a) > std::get<3>(b); }));
      // Negating updated_at sorts newest first, and the id breaks ties, so two lists that differ
      // only in the order of equal times become equal.
      const auto by_time_then_id = [](const auto& a, const auto& b) {
        return std::make_pair(-std::get<3>(a), std::get<0>(a)) < std::make_pair(-std::get<3>(b), std::get<0>(b));
      };
      std::sort(rows.begin(), rows.end(), by_time_then_id);
      std::sort(expected.begin(), expected.end(), by_time_then_id);
      EXPECT_EQ(rows, expected) << step << ", id " << id;
    }
  }

  std::vector<std::string> ids_, extra_probes_;
  // Milliseconds; the first clock read returns 1700000001000.
  int64_t now_ = 1700000000000;
  std::unique_ptr<ScopedClockOverride> clock_;
};

// Each "note:" gives one key: the text after it, cut to kLinkKeyBytes. The expected vectors come
// sorted, not in the order of the mentions.
TEST(LinkKeys, KeysAreTheTextAfterEachMentionCutAndDistinct) {
  const std::string id = "0123456789abcdef0123456789abcdef0123";
  EXPECT_EQ(link_keys("<p>kein Verweis</p>"), std::vector<std::string>{});
  // A mention at the very end gives one empty key.
  EXPECT_EQ(link_keys("note:"), std::vector<std::string>{""});
  const std::string tail = id + "\">a</a> note:" + id + "\"";
  // The second mention's key, id plus the quote, is a prefix of the first mention's longer cut
  // tail, so it sorts first.
  const std::vector<std::string> two = {id + "\"", tail.substr(0, kLinkKeyBytes)};
  EXPECT_EQ(link_keys("<a href=\"note:" + tail), two);
  const std::vector<std::string> nested = {"note:x", "x"};
  // Scanning resumes inside a mention, so "note:note:x" gives both "note:x" and "x".
  EXPECT_EQ(link_keys("note:note:x"), nested);
  EXPECT_EQ(link_keys("note:" + std::string(100, 'a')), std::vector<std::string>{std::string(kLinkKeyBytes, 'a')});
}

// Rechecks every probe after each kind of write that can change links: create, content edit,
// trash, restore, purge, a tags-only patch, raw synced rows, a tombstone, and a version restore.
TEST_F(NoteLinks, BacklinksMatchTheContentScanThroughEveryChange) {
  const Note a = make("A", "<p>Ziel</p>");
  const Note b = make("B", link(a.id));
  // Three mentions of a from one note must still give a single backlink row.
  const Note c = make("C", "<p>siehe note:" + a.id + " und note:" + a.id + "</p>" + link(a.id));
  const Note d = make("D", "<p>selbst</p>");
  // A self-mention must never make d its own backlink; the scan excludes the note's own id.
  set_content(d.id, "<p>note:" + d.id + "</p>" + link(b.id));
  const Note e = make("E", link(a.id) + link(b.id));
  const Note f = make("F", link(a.id));
  const std::string long_id = std::string(kLinkKeyBytes + 6, 'L');
  // Both mentions share their first kLinkKeyBytes bytes with the long probes, so the cut key alone
  // cannot decide which probe matches.
  const Note g = make("G", "<p>note:" + long_id + "</p><p>note:" + std::string(kLinkKeyBytes, 'L') + "M</p>");
  // h mentions only a prefix of a's id and ends with a bare "note:". i mentions a's id with text
  // glued on, which instr still counts as a mention of a.
  const Note h = make("H", "<p>note:" + a.id.substr(0, 8) + " und am Ende note:</p>");
  const Note i = make("I", "<p>note:" + a.id + "xyz</p>");
  expect_same_as_scan("created");

  set_content(b.id, "<p>nichts mehr</p>");
  set_content(c.id, link(b.id));
  expect_same_as_scan("content changed");

  ASSERT_TRUE(trash_note(store(), e.id).ok());
  expect_same_as_scan("trashed");
  ASSERT_TRUE(restore_note(store(), e.id).ok());
  expect_same_as_scan("restored");

  ASSERT_TRUE(delete_note_forever(store(), f.id).ok());
  // Purging must leave no link rows with f as their source.
  EXPECT_EQ(scalar("SELECT count(*) FROM note_links WHERE source_id = '" + f.id + "'"), 0);
  expect_same_as_scan("purged");

  NotePatch tags_only;
  tags_only.tag_ids = std::vector<std::string>{"t"};
  // A patch that touches only tags must leave links as they are.
  ASSERT_TRUE(update_note(store(), i.id, tags_only).ok());
  expect_same_as_scan("tags changed");

  // A row written as the server sends it: raw bytes, then a tombstone.
  Note synced = *get_note(store(), h.id).value();
  synced.content = "note:\xFF\xFF note:" + a.id;
  ASSERT_TRUE(write_note_row(store(), synced, false).ok());
  // The raw bytes become a probe from here on.
  extra_probes_.push_back("\xFF\xFF");
  expect_same_as_scan("synced row");
  Note tomb = *get_note(store(), c.id).value();
  tomb.deleted = true;
  ASSERT_TRUE(write_note_row(store(), tomb, false).ok());
  // A tombstone written as a synced row drops the note's outgoing links.
  EXPECT_EQ(scalar("SELECT count(*) FROM note_links WHERE source_id = '" + c.id + "'"), 0);
  expect_same_as_scan("tombstone");

  // The content is snapshotted before it is changed, so restoring the snapshot must bring g's
  // long-id links back.
  ASSERT_TRUE(snapshot_note(store(), g.id, 0).ok());
  set_content(g.id, "<p>leer</p>");
  expect_same_as_scan("before version restore");
  auto versions = list_versions(store(), g.id);
  ASSERT_TRUE(versions.ok() && !versions->empty());
  ASSERT_TRUE(restore_version(store(), versions->front().id).ok());
  expect_same_as_scan("version restored");
}

// Dropping the table and forgetting the schema version makes the next open rebuild the links from
// content. The raw UPDATE changes a's content without touching any link.
TEST_F(NoteLinks, AStoreWithoutTheTableGetsItFilledAtOpen) {
  const Note a = make("A", "<p>Ziel</p>");
  make("B", link(a.id));
  const Note c = make("C", link(a.id));
  make("D", "<p>note:" + a.id.substr(0, 8) + "</p>");
  ASSERT_TRUE(trash_note(store(), c.id).ok());
  exec("DROP TABLE note_links");
  testing::forget_schema_version(store());
  // Content written by a program that does not know the table.
  exec("UPDATE notes SET content = '<p>note:" + a.id + "</p>' WHERE id = '" + a.id + "'");
  store_.reset();
  auto reopened = Store::open(tmp_.path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  store_.emplace(std::move(reopened).value());
  // Four rows: one each from b, trashed c, the prefix mention in d, and a's mention of itself. The
  // table keeps the links of trashed and self-linking notes, and the backlink query filters them
  // out.
  EXPECT_EQ(scalar("SELECT count(*) FROM note_links"), 4);
  expect_same_as_scan("reopened");
}

// With updated_at equal to created_at the note looks untouched to clear_if_pristine, which must
// then remove its one link row along with it.
TEST_F(NoteLinks, ClearingAPristineStoreDropsItsLinks) {
  make("Willkommen bei Pelvarix", "<p>note:abc</p>");
  exec("UPDATE notes SET updated_at = created_at");
  ASSERT_EQ(scalar("SELECT count(*) FROM note_links"), 1);
  auto cleared = clear_if_pristine(store());
  ASSERT_TRUE(cleared.ok() && *cleared);
  EXPECT_EQ(scalar("SELECT count(*) FROM note_links"), 0);
}

}  // namespace
}  // namespace pelvarix
