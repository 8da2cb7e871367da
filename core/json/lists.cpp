/*
 * Writes the lists and sidebar data as compact JSON, appending to the caller's string through
 * chained ObjectWriter fields. The array writer first sums json_size_hint over all summaries and
 * reserves that space once, then writes each summary with the single-summary writer. Counts puts
 * its per-notebook and per-tag maps in inner objects of the same shape. It adds a "following"
 * object of per-tag done/total pairs only when that list is not empty.
 */
#include "core/json/lists.h"

#include "core/json/write.h"

namespace pelvarix::json {

void serialize(std::string& out, const NoteSummary& s) {
  ObjectWriter w(out);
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
  // The 3 covers the two quotes and the comma around each id; escaped characters can make the real
  // text longer, so this is only an estimate.
  for (const auto& t : s.tag_ids) n += t.size() + 3;
  return n;
}

void serialize(std::string& out, const std::vector<NoteSummary>& summaries) {
  // Two bytes for the brackets and one comma slot per summary; three summaries with hints 400, 410
  // and 420 reserve 2 + 401 + 411 + 421 = 1235 bytes.
  size_t n = 2;
  for (const auto& s : summaries) n += json_size_hint(s) + 1;
  out.reserve(out.size() + n);
  write_array(out, summaries, [](std::string& o, const NoteSummary& s) { serialize(o, s); });
}

void serialize(std::string& out, const Counts& v) {
  ObjectWriter w(out);
  w.field("all", v.all).field("trash", v.trash).field("reminders", v.reminders).field("pinned", v.pinned)
      .field("shared", v.shared);
  // One loop writes both maps in the same way; comparing the pointer picks the key name for each
  // map.
  for (const auto* map : {&v.per_notebook, &v.per_tag}) {
    std::string& o = w.raw(map == &v.per_notebook ? "perNotebook" : "perTag");
    ObjectWriter inner(o);
    for (const auto& [key, n] : *map) inner.field(key, n);
  }
  // Only while a tag's notes follow: the answer is otherwise as it was.
  if (!v.following.empty()) serialize(w.raw("following"), v.following);
}

void serialize(std::string& out, const std::vector<TagFollowing>& v) {
  ObjectWriter w(out);
  for (const auto& f : v) {
    // Each tag id becomes a key whose value is a {done, total} object.
    ObjectWriter one(w.raw(f.tag_id));
    one.field("done", f.done).field("total", f.total);
  }
}

void serialize(std::string& out, const Backlink& v) {
  ObjectWriter w(out);
  w.field("id", v.id).field("title", v.title).field("notebookId", v.notebook_id).field("updatedAt", v.updated_at);
}

void serialize(std::string& out, const TaskNote& v) {
  ObjectWriter w(out);
  w.field("id", v.id).field("title", v.title).field("notebookId", v.notebook_id).field("content", v.content)
      .field("updatedAt", v.updated_at);
}

}  // namespace pelvarix::json
