// The trash, purging into tombstones, and the version history of notes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/store/records.h"
#include "core/store/store.h"

namespace pelvarix {

StoreStatus trash_note(Store& store, const std::string& id);
StoreStatus restore_note(Store& store, const std::string& id);
// Empties the note into a tombstone and removes its links, full-text row,
// versions and attachments. All or nothing.
StoreStatus delete_note_forever(Store& store, const std::string& id);
// Purges every note in the trash; answers how many.
StoreResult<uint64_t> empty_trash(Store& store);

// Stores the note's current title and content as a version unless it equals
// the newest version or that one is younger than `gap_ms`.
StoreResult<bool> snapshot_note(Store& store, const std::string& id, int64_t gap_ms);
StoreResult<std::vector<NoteVersion>> list_versions(Store& store, const std::string& note_id);
// Removes every version of the note.
StoreStatus remove_versions(Store& store, const std::string& note_id);
StoreResult<Note> restore_version(Store& store, const std::string& version_id);

inline constexpr int kMaxVersions = 50;

}  // namespace pelvarix
