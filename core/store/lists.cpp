/*
 * Reads sidebar figures, backlinks, task notes and due reminders from the note tables. counts()
 * folds the note_counts rows into one Counts, and backlinks() narrows through the note_links index
 * before reading notes. reminders_due() both reads and stamps, so a second call does not find the
 * same reminder again.
 */
#include "core/store/lists.h"

#include <algorithm>
#include <optional>

#include "core/html/html.h"
#include "core/store/links.h"
#include "core/store/notes.h"
#include "core/store/summary.h"

namespace pelvarix {

StoreResult<Counts> counts(Store& store) {
  // Zero rows are skipped, so a kind whose count is 0 keeps its default; kinds not named below are
  // ignored.
  PX_ASSIGN(auto stmt, store.conn().prepare("SELECT kind, key, n FROM note_counts WHERE n != 0 ORDER BY kind, key"));
  Counts c;
  for (;;) {
    PX_ASSIGN(bool row, stmt.step());
    if (!row) break;
    PX_ASSIGN(std::string_view kind, stmt.text_view(0));
    PX_ASSIGN(int64_t n, stmt.int64(2));
    // Per-notebook and per-tag rows keep their key, in the order the query sorts them.
    if (kind == "nb" || kind == "tag") {
      PX_ASSIGN(std::string key, stmt.text(1));
      (kind == "nb" ? c.per_notebook : c.per_tag).emplace_back(std::move(key), n);
    } else if (kind == "all") {
      c.all = n;
    } else if (kind == "trash") {
      c.trash = n;
    } else if (kind == "reminders") {
      c.reminders = n;
    } else if (kind == "pinned") {
      c.pinned = n;
    } else if (kind == "shared") {
      c.shared = n;
    }
  }
  PX_ASSIGN(c.following, tags_following(store));
  return c;
}

namespace {

// The smallest byte string above every string that starts with `prefix`;
// none when the prefix is empty or all 0xFF bytes.
std::optional<std::string> prefix_end(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  // Trailing 0xFF bytes cannot be raised, so they are dropped first: "a\xFF" becomes "a", then
  // "b". Nothing left means no upper bound.
  if (prefix.empty()) return std::nullopt;
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

}  // namespace

StoreResult<std::vector<Backlink>> backlinks(Store& store, const std::string& id) {
  // The link table holds every "note:" mention cut to kLinkKeyBytes; the
  // mentions that start with the id name the candidates. Only an id longer
  // than a key needs the content test to be exact.
  const std::string key = id.substr(0, kLinkKeyBytes);
  // With the key "abc" the range runs from "abc" up to "abd", which holds every stored key
  // starting with "abc"; without an end the range is open above.
  const std::optional<std::string> end = prefix_end(key);
  const bool check_content = id.size() > kLinkKeyBytes;
  std::string sql =
      "SELECT n.id, n.title, n.notebook_id, n.updated_at FROM (SELECT DISTINCT source_id FROM note_links "
      "WHERE target >= ?3";
  if (end) sql += " AND target < ?4";
  // CROSS JOIN keeps SQLite from reordering the join, so the distinct sources come from the index
  // range first and only those notes are read.
  sql += ") AS l CROSS JOIN notes n ON n.id = l.source_id WHERE n.deleted = 0 AND n.trashed_at IS NULL AND n.id != ?1";
  if (check_content) sql += " AND instr(n.content, ?2) > 0";
  sql += " ORDER BY n.updated_at DESC";
  PX_ASSIGN(auto stmt, store.conn().prepare(sql));
  // The bounds are bound as blobs, like the targets write_note_links() stores, so the range
  // compares bytes.
  stmt.bind(1, id).bind_blob(3, key);
  if (check_content) stmt.bind(2, "note:" + id);
  if (end) stmt.bind_blob(4, *end);
  return stmt.collect([](const db::Statement& row) -> StoreResult<Backlink> {
    Backlink b;
    PX_ASSIGN(b.id, row.text(0));
    PX_ASSIGN(b.title, row.text(1));
    PX_ASSIGN(b.notebook_id, row.text(2));
    PX_ASSIGN(b.updated_at, row.int64(3));
    return b;
  });
}

// instr() is a substring scan over every live note's content, and each match carries its full
// content.
StoreResult<std::vector<TaskNote>> task_notes(Store& store) {
  PX_ASSIGN(auto stmt, store.conn().prepare(
                           "SELECT id, title, notebook_id, content, updated_at FROM notes\n"
                           "             WHERE deleted = 0 AND trashed_at IS NULL AND instr(content, "
                           "'data-type=\"taskItem\"') > 0"));
  return stmt.collect([](const db::Statement& row) -> StoreResult<TaskNote> {
    TaskNote t;
    PX_ASSIGN(t.id, row.text(0));
    PX_ASSIGN(t.title, row.text(1));
    PX_ASSIGN(t.notebook_id, row.text(2));
    PX_ASSIGN(t.content, row.text(3));
    PX_ASSIGN(t.updated_at, row.int64(4));
    return t;
  });
}

StoreResult<std::vector<NoteSummary>> reminders_due(Store& store, int64_t now_ms) {
  std::vector<std::string> ids;
  {
    PX_ASSIGN(auto stmt, store.conn().prepare(
                             "SELECT id FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND reminder_at IS NOT NULL\n"
                             "                 AND reminder_at <= ?1 AND reminder_done = 0 AND reminder_notified_at "
                             "IS NULL"));
    stmt.bind(1, now_ms);
    // The ids are gathered and the select closed before any note is stamped, so no stamp runs
    // while it is still stepping.
    PX_ASSIGN(ids, stmt.collect(db::Statement::first_text));
  }
  std::vector<NoteSummary> out;
  PX_ASSIGN(auto stamp, store.conn().prepare("UPDATE notes SET reminder_notified_at = ?2 WHERE id = ?1"));
  for (const auto& id : ids) {
    stamp.reset();
    stamp.bind(1, id).bind(2, now_ms);
    // The stamp is written before the note is read, so a note that get_note() does not find is
    // still marked and not answered again.
    PX_TRY(stamp.run());
    PX_ASSIGN(auto note, get_note(store, id));
    if (!note) continue;
    NoteSummary s;
    s.id = note->id;
    s.notebook_id = note->notebook_id;
    s.title = note->title;
    s.snippet = make_snippet(note->text);
    s.tag_ids = note->tag_ids;
    s.pinned = note->pinned;
    s.reminder_at = note->reminder_at;
    s.reminder_done = note->reminder_done;
    s.trashed_at = note->trashed_at;
    s.created_at = note->created_at;
    s.updated_at = note->updated_at;
    s.thumbnail = thumbnail_of(note->content);
    std::tie(s.todo_open, s.todo_done) = count_todos(note->content);
    s.shared = note->share_token.has_value();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace pelvarix
