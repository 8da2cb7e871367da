// JSON form of what the lists and the sidebar show: note summaries, counts,
// backlinks and task notes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/store/lists.h"
#include "core/store/summary.h"

namespace pelvarix::json {

// Appends the compact JSON object; every key is written, absent values as null.
void serialize(std::string& out, const NoteSummary& summary);
// Roughly the length of the JSON object, for reserving space up front.
size_t json_size_hint(const NoteSummary& summary);
// Appends a JSON array of summaries.
void serialize(std::string& out, const std::vector<NoteSummary>& summaries);

void serialize(std::string& out, const Counts& v);
// An object of tag id to {done, total}.
void serialize(std::string& out, const std::vector<TagFollowing>& v);
void serialize(std::string& out, const Backlink& v);
void serialize(std::string& out, const TaskNote& v);

}  // namespace pelvarix::json
