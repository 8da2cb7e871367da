// Writes held for later. A change of a tag on many notes changes the tag at
// once and holds the rest in the store: the moves of the tag's notes onto
// another tag (their tag lists and links) and the notes whose full-text rows
// are to be rebuilt. What is held is written a batch at a time, each batch a
// short transaction under the store's lock; an open writes what is left.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/store/store.h"

namespace pelvarix {

// Notes whose full-text rows are to be rebuilt later, so that a change of a
// tag on many notes holds the store's lock briefly.
StoreStatus hold_fulltext(Store& store, std::vector<std::string> note_ids);
// The same for the notes of a tag, which is shown as followed by its notes
// (see tags_following()) until nothing is held.
StoreStatus hold_tag_fulltext(Store& store, const std::string& tag_id);
// Marks only the tag as followed by its notes.
StoreStatus hold_tag_notes(Store& store, const std::string& tag_id);
// The notes of tag `from` are to get tag `into` in its place (once each;
// none: they lose it), then their full-text rows. A move held earlier onto
// `from` goes on to `into`.
StoreStatus hold_tag_move(Store& store, const std::string& from, const std::optional<std::string>& into);
// Only the moves held onto `from` go on to `into`.
StoreStatus redirect_held_moves(Store& store, const std::string& from, const std::optional<std::string>& into);

// A marked tag whose notes are still held: of its `total` notes (live,
// outside the trash, with those of tags held to move onto it) `done` are
// written.
struct TagFollowing {
  std::string tag_id;
  int64_t done = 0;
  int64_t total = 0;
  bool operator==(const TagFollowing&) const = default;
};
StoreResult<std::vector<TagFollowing>> tags_following(Store& store);

// Runs held moves on up to `max_notes` notes, a few dozen at a time, until
// `deadline`; answers the notes moved. Their full-text rows are held.
StoreResult<size_t> write_held_tag_moves(Store& store, size_t max_notes,
                                         std::chrono::steady_clock::time_point deadline);
// Writes the held moves of those of these notes that are dirty (a push
// sends them next), each note once whatever its tags; answers the notes
// whose tags changed. Their full-text rows are held.
StoreResult<size_t> write_held_moves_of(Store& store, const std::vector<std::string>& note_ids);
// The same for the dirty notes of the page each_dirty_note() reads next.
StoreResult<size_t> write_held_moves_of_dirty(Store& store, int64_t after_rowid, int64_t limit);

inline constexpr size_t kHeldBatch = 500;
// The notes a batch writes even when its time is over: on a busy machine
// the time alone would shrink batches to a few notes, each with the cost
// of a commit.
inline constexpr size_t kHeldBatchFloor = 20;
// Writes one batch of what is held: first the tag lists of the notes of
// moved tags, then the full-text rows, in one transaction until `budget`
// has passed (but at least `min_notes` are done) or `max_notes` notes are
// done; answers whether some are left.
StoreResult<bool> write_held_batch(Store& store, size_t max_notes,
                                   std::chrono::milliseconds budget = std::chrono::milliseconds(40),
                                   size_t min_notes = kHeldBatchFloor);
// Whether anything is held.
StoreResult<bool> held_writes_left(Store& store);
// Creates the tables of what is held, where missing.
StoreStatus add_held_tables(Store& store);
// At the open: writes all that is held, or, with `later`, leaves it for the
// caller's batches. The held full-text rows are forgotten when the whole
// table is rebuilt.
StoreStatus write_held_at_open(Store& store, bool rebuilding, bool later = false);

// The pause between two batches, in which another user of the store takes it.
inline constexpr std::chrono::milliseconds kHeldPause{5};

// Where a batch of write_held_batches() leaves the writes.
enum class HeldBatch { More, Written, Stopped };

// Writes batches of kHeldBatch notes, with kHeldPause between them, until
// nothing is left (answers Written), `stopped()` answers true after a batch
// (answers Stopped; the rest stays held) or a batch fails (answers its
// failure; the rest stays held). `locked(batch)` runs batch(Store&) under
// the store's lock and answers its result; it may do more under the same
// hold, where the batch's answer tells whether the loop goes on.
// `between()` runs after each batch with the lock let go.
template <class Locked, class Stopped, class Between>
StoreResult<HeldBatch> write_held_batches(Locked&& locked, Stopped&& stopped, Between&& between) {
  const auto batch = [&](Store& store) -> StoreResult<HeldBatch> {
    PX_ASSIGN(bool more, write_held_batch(store, kHeldBatch));
    if (!more) return HeldBatch::Written;
    return stopped() ? HeldBatch::Stopped : HeldBatch::More;
  };
  for (;;) {
    StoreResult<HeldBatch> after = locked(batch);
    between();
    if (!after.ok() || *after != HeldBatch::More) return after;
    std::this_thread::sleep_for(kHeldPause);
  }
}

}  // namespace pelvarix
