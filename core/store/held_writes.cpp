/*
 * Holds and later writes the work of a tag change, using three tables: held_tag_moves (tag to new
 * tag, or NULL to drop it), held_fulltext (notes whose rows are to be rebuilt) and held_tags (tags
 * shown as followed). The hold_ functions only insert rows. write_held_tag_moves rewrites tag
 * lists a chunk at a time and holds the changed notes in held_fulltext, and write_held_rows
 * rebuilds those rows. write_held_batch runs both in one transaction and clears held_tags once
 * nothing is left. write_held_moves_of applies the moves at once to given dirty notes, and
 * write_held_at_open migrates the earlier meta list and can drain everything.
 */
#include "core/store/held_writes.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "core/util/json_text.h"

namespace pelvarix {
namespace {

// The notes moved per statement of a held move: few enough that the time
// is looked at often.
constexpr size_t kMoveChunk = 50;

}  // namespace

// Chains moves: any move held onto `from` now ends at `into`, and a nullopt `into` binds NULL, so
// those notes lose the tag. Held A→B followed by B→C leaves A→C.
StoreStatus redirect_held_moves(Store& store, const std::string& from, const std::optional<std::string>& into) {
  PX_ASSIGN(auto onward, store.conn().prepare("UPDATE held_tag_moves SET into_id = ?2 WHERE into_id = ?1"));
  onward.bind(1, from).bind(2, into);
  return onward.run();
}

StoreStatus hold_tag_move(Store& store, const std::string& from, const std::optional<std::string>& into) {
  // The redirect runs before the insert, so earlier moves onto `from` are chained. INSERT OR
  // IGNORE keeps a move of `from` that is already held.
  PX_TRY(redirect_held_moves(store, from, into));
  PX_ASSIGN(auto add, store.conn().prepare("INSERT OR IGNORE INTO held_tag_moves(tag_id, into_id) VALUES (?1, ?2)"));
  add.bind(1, from).bind(2, into);
  PX_TRY(add.run());
  // The target tag is marked as followed; a removal marks nothing.
  return into ? hold_tag_notes(store, *into) : StoreStatus{};
}

StoreResult<size_t> write_held_tag_moves(Store& store, size_t max_notes,
                                         std::chrono::steady_clock::time_point deadline) {
  size_t done = 0;
  const auto over = [&] { return done >= max_notes || std::chrono::steady_clock::now() >= deadline; };
  while (done < max_notes) {
    std::string from;
    std::optional<std::string> into;
    {
      // Takes any one held move, in no defined order. A move is finished before the next is read.
      PX_ASSIGN(auto first, store.conn().prepare("SELECT tag_id, into_id FROM held_tag_moves LIMIT 1"));
      PX_ASSIGN(bool row, first.step());
      if (!row) return done;
      PX_ASSIGN(from, first.text(0));
      PX_ASSIGN(into, first.opt_text(1));
      first.reset();
    }
    for (;;) {
      // The chunk is capped by what the budget has left: with max_notes 120 and done 100, the
      // chunk is 20.
      const size_t chunk = std::min(kMoveChunk, max_notes - done);
      PX_ASSIGN(auto ids, retag_notes(store, from, into, chunk));
      done += ids.size();
      // A chunk shorter than asked is taken as the tag's last. A full chunk that happened to hold
      // the last notes goes round once more and gets zero ids.
      const bool last = ids.size() < chunk;
      PX_TRY(hold_fulltext(store, std::move(ids)));
      if (last) {
        // Links of notes that are gone go with the move.
        PX_ASSIGN(auto unlink, store.conn().prepare("DELETE FROM note_tags WHERE tag_id = ?1"));
        unlink.bind(1, from);
        PX_TRY(unlink.run());
        // The move's row goes only once all its notes are moved, so a move cut short by time goes
        // on in a later batch.
        PX_ASSIGN(auto end, store.conn().prepare("DELETE FROM held_tag_moves WHERE tag_id = ?1"));
        end.bind(1, from);
        PX_TRY(end.run());
        break;
      }
      // Time is checked after each chunk, so a deadline can split one move across batches.
      if (over()) return done;
    }
    if (over()) return done;
  }
  return done;
}

StoreResult<size_t> write_held_moves_of(Store& store, const std::vector<std::string>& note_ids) {
  if (note_ids.empty()) return size_t{0};
  std::unordered_map<std::string, std::optional<std::string>> moves;
  {
    // All held moves are read once into memory; each note is then resolved against this map.
    PX_ASSIGN(auto all, store.conn().prepare("SELECT tag_id, into_id FROM held_tag_moves"));
    for (;;) {
      PX_ASSIGN(bool row, all.step());
      if (!row) break;
      PX_ASSIGN(std::string from, all.text(0));
      PX_ASSIGN(std::optional<std::string> into, all.opt_text(1));
      moves.emplace(std::move(from), std::move(into));
    }
  }
  if (moves.empty()) return size_t{0};
  // The tag a held tag ends as: a move onto a tag moved in turn goes on.
  const auto end_of = [&](std::string tag) -> std::optional<std::string> {
    // The hop limit of moves.size()+1 ends a cycle such as A→B, B→A, which then yields nullopt and
    // the tag is dropped. With {A→B, B→C}, end_of(A) goes A, B, C and answers C.
    for (size_t hops = 0; hops <= moves.size(); ++hops) {
      const auto it = moves.find(tag);
      if (it == moves.end()) return tag;
      if (!it->second) return std::nullopt;
      tag = *it->second;
    }
    return std::nullopt;
  };
  return atomically(store, [&]() -> StoreResult<size_t> {
    PX_ASSIGN(auto read, store.conn().prepare(
                             "SELECT rowid, tag_ids FROM notes WHERE id = ?1 AND deleted = 0 AND dirty = 1"));
    PX_ASSIGN(auto write, store.conn().prepare(
                              "UPDATE notes SET tag_ids = ?2, updated_at = MAX(updated_at + 1, ?3), dirty = 1 "
                              "WHERE rowid = ?1"));
    PX_ASSIGN(auto unlink, store.conn().prepare("DELETE FROM note_tags WHERE note_id = ?1 AND tag_id NOT IN "
                                                "(SELECT value FROM json_each(?2))"));
    PX_ASSIGN(auto link, store.conn().prepare(
                             "INSERT OR IGNORE INTO note_tags(note_id, tag_id) SELECT ?1, value FROM json_each(?2)"));
    // One timestamp serves the whole call. updated_at still rises by at least one when the clock
    // is behind the stored value.
    const int64_t now = now_ms();
    std::vector<std::string> moved;
    for (const auto& id : note_ids) {
      read.reset();
      read.bind(1, id);
      PX_ASSIGN(bool row, read.step());
      if (!row) continue;
      PX_ASSIGN(int64_t rowid, read.int64(0));
      PX_ASSIGN(std::string_view tag_json, read.text_view(1));
      bool changed = false;
      std::vector<std::string> tags;
      std::unordered_set<std::string> seen;
      for (auto& t : parse_tag_ids(tag_json)) {
        // Tags without a held move keep themselves. seen removes tags that end up the same: [A, C]
        // with A→C gives [C]. A tag that ends as nullopt is dropped.
        std::optional<std::string> to = moves.count(t) != 0 ? end_of(t) : std::optional<std::string>(t);
        if (to != t) changed = true;
        if (to && seen.insert(*to).second) tags.push_back(std::move(*to));
      }
      // Everything needed from tag_json was copied into tags before the reset.
      read.reset();
      if (!changed) continue;
      const std::string list = tag_ids_json(tags);
      write.reset();
      write.bind(1, rowid).bind(2, list).bind(3, now);
      PX_TRY(write.run());
      unlink.reset();
      // Links not in the new list are removed and the missing ones added, so note_tags matches the
      // written tag_ids.
      unlink.bind(1, id).bind(2, list);
      PX_TRY(unlink.run());
      link.reset();
      link.bind(1, id).bind(2, list);
      PX_TRY(link.run());
      moved.push_back(id);
    }
    const size_t count = moved.size();
    // The rows of moved notes are only held here, not rebuilt.
    PX_TRY(hold_fulltext(store, std::move(moved)));
    return count;
  });
}

StoreResult<size_t> write_held_moves_of_dirty(Store& store, int64_t after_rowid, int64_t limit) {
  // Most rounds find nothing held.
  {
    // A cheap check, so the join below runs only while moves are held.
    PX_ASSIGN(auto any, store.conn().prepare("SELECT EXISTS (SELECT 1 FROM held_tag_moves)"));
    PX_ASSIGN(bool row, any.step());
    bool held = false;
    if (row) {
      PX_ASSIGN(held, any.boolean(0));
    }
    any.reset();
    if (!held) return size_t{0};
  }
  // Takes the next `limit` dirty notes after `after_rowid` in rowid order, then keeps those linked
  // to a tag with a held move. DISTINCT keeps a note with several such tags once.
  PX_ASSIGN(auto page, store.conn().prepare(
                           "SELECT DISTINCT n.id FROM (SELECT id FROM notes WHERE dirty = 1 AND rowid > ?1 "
                           "ORDER BY rowid LIMIT ?2) n CROSS JOIN note_tags nt ON nt.note_id = n.id "
                           "CROSS JOIN held_tag_moves h ON h.tag_id = nt.tag_id"));
  page.bind(1, after_rowid).bind(2, limit);
  PX_ASSIGN(auto ids, page.collect(db::Statement::first_text));
  return write_held_moves_of(store, ids);
}

namespace {

// What is held for later batches: notes whose full-text rows are to be
// rebuilt, and tags whose notes are to get another tag in their place (none:
// to lose them); the tags whose notes follow, shown while any are held.
constexpr const char* kHeldTables =
    "CREATE TABLE IF NOT EXISTS held_fulltext (note_id TEXT PRIMARY KEY) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS held_tag_moves (tag_id TEXT PRIMARY KEY, into_id TEXT) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS held_tags (tag_id TEXT PRIMARY KEY) WITHOUT ROWID;";

// Where an earlier version held its notes: ids separated by blanks.
constexpr std::string_view kHeldFulltextMeta = "fulltext_notes_to_write";

// Splits on blanks and skips empty pieces. "a  b" gives "a" first; the second blank yields an
// empty piece that is skipped; the last piece, with no blank after it, gives "b".
std::vector<std::string> held_ids(const std::optional<std::string>& text) {
  std::vector<std::string> ids;
  if (!text) return ids;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find(' '), rest.size());
    if (end > 0) ids.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return ids;
}

// Rebuilds the rows of held notes, in the order of their ids, until
// `deadline` (but at least `min_notes`, and one) or `max_notes`.
StoreStatus write_held_rows(Store& store, size_t max_notes, std::chrono::steady_clock::time_point deadline,
                            size_t min_notes = 1) {
  std::vector<std::string> ids;
  {
    PX_ASSIGN(auto first, store.conn().prepare("SELECT note_id FROM held_fulltext ORDER BY note_id LIMIT ?1"));
    // The limit is clamped to int64 so that a max_notes of SIZE_MAX can be bound.
    first.bind(1, static_cast<int64_t>(std::min<size_t>(max_notes, std::numeric_limits<int64_t>::max())));
    PX_ASSIGN(ids, first.collect(db::Statement::first_text));
  }
  if (ids.empty()) return {};
  FullTextBatch batch;
  size_t done = 0;
  // Time is checked only after a note is done and min_notes is reached. The list is not empty, so
  // at least one note is always written.
  while (done < ids.size()) {
    PX_ASSIGN(auto note, get_note(store, ids[done]));
    // A note that no longer exists is skipped but still leaves the held table below.
    if (note) PX_TRY(reindex_note(store, *note, batch));
    ++done;
    if (done >= min_notes && std::chrono::steady_clock::now() >= deadline) break;
  }
  // The ids were read in note_id order, so deleting those up to the last one done removes exactly
  // the notes handled.
  PX_ASSIGN(auto drop, store.conn().prepare("DELETE FROM held_fulltext WHERE note_id <= ?1"));
  drop.bind(1, ids[done - 1]);
  PX_TRY(drop.run());
  // The rebuilt rows are collected in the batch and written by finish().
  return batch.finish(store);
}

}  // namespace

StoreStatus hold_fulltext(Store& store, std::vector<std::string> note_ids) {
  if (note_ids.empty()) return {};
  // The ids become one JSON array, so a single statement holds any number of them through
  // json_each.
  std::string list = "[";
  for (const auto& id : note_ids) {
    if (list.size() > 1) list.push_back(',');
    append_json_string(list, id);
  }
  list.push_back(']');
  PX_ASSIGN(auto hold, store.conn().prepare("INSERT OR IGNORE INTO held_fulltext(note_id) SELECT value FROM json_each(?1)"));
  hold.bind(1, list);
  return hold.run();
}

StoreStatus hold_tag_fulltext(Store& store, const std::string& tag_id) {
  // Every note linked to the tag is held; notes already held are ignored.
  PX_ASSIGN(auto hold, store.conn().prepare(
                           "INSERT OR IGNORE INTO held_fulltext(note_id) SELECT note_id FROM note_tags WHERE tag_id = ?1"));
  hold.bind(1, tag_id);
  PX_TRY(hold.run());
  return hold_tag_notes(store, tag_id);
}

StoreStatus hold_tag_notes(Store& store, const std::string& tag_id) {
  PX_ASSIGN(auto mark, store.conn().prepare("INSERT OR IGNORE INTO held_tags(tag_id) VALUES (?1)"));
  mark.bind(1, tag_id);
  return mark.run();
}

StoreResult<std::vector<TagFollowing>> tags_following(Store& store) {
  // The notes of a marked tag, and those of tags held to move onto it, live
  // and outside the trash; those moving or held for their rows follow.
  PX_ASSIGN(auto stmt, store.conn().prepare(
                           "WITH src(tag_id, from_id) AS ("
                           "  SELECT tag_id, tag_id FROM held_tags"
                           "  UNION ALL SELECT m.into_id, m.tag_id FROM held_tag_moves m"
                           "  JOIN held_tags h ON h.tag_id = m.into_id),"
                           " per_note(tag_id, pending) AS ("
                           "  SELECT s.tag_id, max(s.from_id <> s.tag_id"
                           "                       OR EXISTS (SELECT 1 FROM held_fulltext f WHERE f.note_id = nt.note_id))"
                           "  FROM src s CROSS JOIN note_tags nt ON nt.tag_id = s.from_id"
                           "  CROSS JOIN notes n ON n.id = nt.note_id AND n.deleted = 0 AND n.trashed_at IS NULL"
                           "  GROUP BY s.tag_id, nt.note_id)"
                           " SELECT p.tag_id, count(*) - sum(p.pending), count(*) FROM per_note p"
                           " JOIN tags t ON t.id = p.tag_id AND t.deleted = 0"
                           " GROUP BY p.tag_id HAVING sum(p.pending) > 0 ORDER BY p.tag_id"));
  std::vector<TagFollowing> out;
  for (;;) {
    PX_ASSIGN(bool row, stmt.step());
    if (!row) break;
    TagFollowing f;
    PX_ASSIGN(f.tag_id, stmt.text(0));
    PX_ASSIGN(f.done, stmt.int64(1));
    PX_ASSIGN(f.total, stmt.int64(2));
    out.push_back(std::move(f));
  }
  return out;
}

StoreResult<bool> held_writes_left(Store& store) {
  PX_ASSIGN(auto any, store.conn().prepare(
                          "SELECT EXISTS (SELECT 1 FROM held_tag_moves) OR EXISTS (SELECT 1 FROM held_fulltext)"));
  PX_ASSIGN(bool row, any.step());
  if (!row) return false;
  PX_ASSIGN(bool held, any.boolean(0));
  any.reset();
  return held;
}

StoreResult<bool> write_held_batch(Store& store, size_t max_notes, std::chrono::milliseconds budget,
                                   size_t min_notes) {
  // Most calls find none: no write transaction for them.
  PX_ASSIGN(bool any, held_writes_left(store));
  // Without this check, every call would take a write transaction.
  if (!any) return false;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // max_notes is at least 1 and min_notes is no more than it, so 0 and 0 become 1 and 0.
  max_notes = std::max<size_t>(max_notes, 1);
  min_notes = std::min(min_notes, max_notes);
  const auto batch = [&] {
    return atomically(store, [&]() -> StoreResult<bool> {
      // The tag lists first: the notes they change are held for their rows.
      PX_ASSIGN(size_t moved, write_held_tag_moves(store, max_notes, deadline));
      // Rows are written when no moves ran, or when room is left and either the minimum is not yet
      // met or time remains. With max 500, min 20 and 10 moved after the deadline, rows get up to
      // 490 notes and a minimum of 10.
      if (moved == 0 || (moved < max_notes && (moved < min_notes || std::chrono::steady_clock::now() < deadline))) {
        PX_TRY(write_held_rows(store, max_notes - moved, deadline, min_notes - std::min(moved, min_notes)));
      }
      PX_ASSIGN(bool more, held_writes_left(store));
      // held_tags is cleared only when both tables are empty, so followed tags show until the last
      // note is written.
      if (!more) PX_TRY(store.conn().exec("DELETE FROM held_tags"));
      return more;
    });
  };
  // A batch need not reach the disk before the store is let go: one that the
  // machine's power loses leaves its notes held, and they are written again.
  return with_lazy_sync(store, batch);
}

StoreStatus add_held_tables(Store& store) { return store.conn().exec(kHeldTables); }

StoreStatus write_held_at_open(Store& store, bool rebuilding, bool later) {
  PX_TRY(add_held_tables(store));
  // The blank-separated list in the meta table moves into held_fulltext, and its meta entry is
  // deleted.
  PX_ASSIGN(auto earlier, store.meta_get(kHeldFulltextMeta));
  if (earlier) {
    PX_TRY(hold_fulltext(store, held_ids(earlier)));
    PX_TRY(store.meta_delete(kHeldFulltextMeta));
  }
  const auto forever = std::chrono::steady_clock::time_point::max();
  if (!later) {
    // The moves run with no limit before a rebuild clears held_fulltext, so the notes' tag lists
    // are written even when their rows are dropped.
    PX_ASSIGN(size_t moved, write_held_tag_moves(store, std::numeric_limits<size_t>::max(), forever));
    (void)moved;
  }
  // The rebuild writes every row.
  if (rebuilding) PX_TRY(store.conn().exec("DELETE FROM held_fulltext"));
  if (later) return {};
  // With no limit and no deadline, write_held_rows takes every held note in one pass. The loop
  // ends with the table empty and then clears held_tags.
  for (;;) {
    PX_ASSIGN(auto any, store.conn().prepare("SELECT 1 FROM held_fulltext LIMIT 1"));
    PX_ASSIGN(bool row, any.step());
    any.reset();
    if (!row) return store.conn().exec("DELETE FROM held_tags");
    PX_TRY(write_held_rows(store, std::numeric_limits<size_t>::max(), forever));
  }
}

}  // namespace pelvarix
