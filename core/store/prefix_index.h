// A second full-text table with the rows of notes_fts under the same rowids
// and the same tokenizer, plus prefix indexes for one and two characters.
// A search for a word of one or two letters expands to thousands of terms in
// notes_fts; here it reads one prefix list. Matches and bm25 values are the
// same in both tables because they hold the same texts. It stores no text
// of its own, so a row is removed by giving its old values, which notes_fts
// still holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/store/store.h"

namespace pelvarix {

inline constexpr std::string_view kPrefixTable = "notes_fts_prefix";

// Adds the row written to notes_fts under `fts_rowid`.
StoreStatus prefix_index_add(Store& store, int64_t fts_rowid, std::string_view note_id, std::string_view title,
                             std::string_view body, std::string_view tags);
// Removes the row of notes_fts `fts_rowid`; call before that row is deleted.
StoreStatus prefix_index_remove(Store& store, int64_t fts_rowid);
// Empties the table (with notes_fts).
StoreStatus prefix_index_clear(Store& store);

// Fills the table anew when it does not hold the rows of notes_fts (a new
// table, or a program without it wrote the store). Runs at open, after the
// schema step has created the table.
StoreStatus add_prefix_index(Store& store);

}  // namespace pelvarix
