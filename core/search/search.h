// Running a note list query against the store.
#pragma once

#include <vector>

#include "core/search/query.h"
#include "core/store/summary.h"
#include "core/store/store.h"

namespace pelvarix {

// The notes that a query selects, in list order.
StoreResult<std::vector<NoteSummary>> search_notes(Store& store, const NoteQuery& query);

// How many notes a query selects, whatever its limit.
StoreResult<int64_t> count_notes(Store& store, NoteQuery query);

// From how many matches (2000 unless set) a search in relevance order reads
// the few notes it cannot list and the pinned ones first, instead of looking
// up the note of every match (tests change it; 0 always does).
void set_whole_pass_threshold(size_t matches);

// Reads one row of the note list SELECT (fifteen columns in select order).
StoreResult<NoteSummary> summary_from_row(const db::Statement& row);

// The token test of the full-text table's tokenizer (unicode61 with
// remove_diacritics 2). The function must not outlive the connection.
StoreResult<HasTokens> fts_token_test(db::Connection& conn);

}  // namespace pelvarix
