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

void serialize(std::string& out, const std::vector<NoteSummary>& summaries) {
  json::write_array(out, summaries, [](std::string& o, const NoteSummary& s) { serialize(o, s); });
}

}  // namespace pelvarix
