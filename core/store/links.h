// The note link table behind backlinks: for every live note, each text that
// follows "note:" in its content, cut to a fixed length. A note's rows are
// rewritten with its content, so finding the notes that mention an id reads
// this table's index instead of every note's content.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/store/store.h"

namespace pelvarix {

// Bytes of the text after "note:" kept per mention (a note id is 36).
inline constexpr size_t kLinkKeyBytes = 64;

// The distinct link keys of a content, in byte order.
std::vector<std::string> link_keys(std::string_view content);

// Replaces the note's link rows with those of its content; a deleted note
// keeps none.
StoreStatus write_note_links(Store& store, const std::string& note_id, std::string_view content, bool deleted);
StoreStatus remove_note_links(Store& store, const std::string& note_id);

}  // namespace pelvarix
