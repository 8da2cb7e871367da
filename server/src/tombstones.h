// Tombstones of notes and attachments keep none of the record's text
// (core/store/tombstones.h). A store that an older build filled, whose
// tombstones kept the whole record, has them blanked once at the start.
#pragma once

#include <cstdint>

#include "server/src/record_store.h"

namespace pelvarix::server {

// The version of the tombstone form stored tombstones follow, and its key
// in meta.
inline constexpr int64_t kTombstoneForm = 1;
inline constexpr const char* kTombstoneFormKey = "tombstone_form";

// Gives every stored tombstone of a note or attachment, in records and in
// users' tombstones, its blank form; revisions and stamps stay, since the
// readers already hold the deletion. A tombstone that today's reader
// refuses is named in the log and left as stored. Runs once for a store of
// an earlier form, or always when `always` is set; one transaction.
StoreStatus blank_tombstones(RecordStore& storage, bool always);

}  // namespace pelvarix::server
