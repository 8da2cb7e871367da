/*
 * Turns note summaries into JSON, one object per summary with camel-case keys. An array of them
 * first reserves room in the output string from a size estimate for each summary, so the writes
 * rarely grow the string.
 */
#include "core/search/summary.h"

#include "core/json/write.h"

namespace pelvarix {

void serialize(std::string& out, const NoteSummary& s) {
  json::ObjectWriter w(out);
  w.field("id", s.id).field("notebookId", s.notebook_id).field("title", s.title).field("snippet", s.snippet)
      .field("tagIds", s.tag_ids).field("pinned", s.pinned).field("reminderAt", s.reminder_at)
      .field("reminderDone", s.reminder_done).field("trashedAt", s.trashed_at).field("createdAt", s.created_at)
      .field("updatedAt", s.updated_at).field("thumbnail", s.thumbnail).field("todoOpen", s.todo_open)
      .field("todoDone", s.todo_done).field("shared", s.shared);
}

size_t json_size_hint(const NoteSummary& s) {
  // Keys, punctuation, flags and seven numbers of up to 20 characters.
  size_t n = 384 + s.id.size() + s.notebook_id.size() + s.title.size() + s.snippet.size();
  if (s.thumbnail) n += s.thumbnail->size();
  // Each tag id adds its two quotes and a comma.
  for (const auto& t : s.tag_ids) n += t.size() + 3;
  return n;
}

void serialize(std::string& out, const std::vector<NoteSummary>& summaries) {
  // Two bytes for the brackets, plus each object's estimate and one byte for its comma.
  size_t n = 2;
  for (const auto& s : summaries) n += json_size_hint(s) + 1;
  out.reserve(out.size() + n);
  json::write_array(out, summaries, [](std::string& o, const NoteSummary& s) { serialize(o, s); });
}

}  // namespace pelvarix
