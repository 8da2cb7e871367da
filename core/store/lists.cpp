#include "core/store/lists.h"

#include <algorithm>
#include <optional>

#include "core/html/html.h"
#include "core/json/write.h"
#include "core/search/query.h"
#include "core/store/links.h"
#include "core/store/notes.h"

namespace pelvarix {
namespace {

StoreResult<int64_t> count(Store& store, const char* sql) {
  PX_ASSIGN(auto stmt, store.conn().prepare(sql));
  PX_ASSIGN(bool row, stmt.step());
  if (!row) return int64_t{0};
  return stmt.int64(0);
}

// Counts per key by stepping from one key to the next through an index:
// `first` and `next` answer the smallest key (above ?1), `count` the figure
// for key ?1 as a count over an index range. Keys come in ascending order;
// keys whose figure is 0 are left out.
StoreResult<std::vector<std::pair<std::string, int64_t>>> counts_per_key(Store& store, const char* first_sql,
                                                                         const char* next_sql, const char* count_sql) {
  std::vector<std::pair<std::string, int64_t>> out;
  PX_ASSIGN(auto first, store.conn().prepare(first_sql));
  PX_ASSIGN(auto next, store.conn().prepare(next_sql));
  PX_ASSIGN(auto count, store.conn().prepare(count_sql));
  PX_ASSIGN(bool row, first.step());
  std::optional<std::string> key;
  if (row && !first.is_null(0)) {
    PX_ASSIGN(key, first.text(0));
  }
  while (key) {
    count.reset();
    count.bind(1, *key);
    PX_ASSIGN(row, count.step());
    PX_ASSIGN(int64_t n, count.int64(0));
    next.reset();
    next.bind(1, *key);
    if (n > 0) out.emplace_back(std::move(*key), n);
    key.reset();
    PX_ASSIGN(row, next.step());
    if (row && !next.is_null(0)) {
      PX_ASSIGN(key, next.text(0));
    }
  }
  return out;
}

// Links per tag of the live notes outside the trash: every link counted
// through the tag index (no note is read), less the links of notes in the
// trash. Deleted notes and missing notes have no links: triggers remove them.
StoreResult<std::vector<std::pair<std::string, int64_t>>> links_per_tag(Store& store) {
  PX_ASSIGN(auto out, counts_per_key(store, "SELECT min(tag_id) FROM note_tags",
                                     "SELECT min(tag_id) FROM note_tags WHERE tag_id > ?1",
                                     "SELECT count(*) FROM note_tags WHERE tag_id = ?1"));
  PX_ASSIGN(auto trashed, store.conn().prepare(
                              "SELECT nt.tag_id FROM notes n CROSS JOIN note_tags nt ON nt.note_id = n.id "
                              "WHERE n.deleted = 0 AND n.trashed_at IS NOT NULL"));
  for (;;) {
    PX_ASSIGN(bool row, trashed.step());
    if (!row) break;
    PX_ASSIGN(std::string_view tag, trashed.text_view(0));
    auto it = std::lower_bound(out.begin(), out.end(), tag,
                               [](const auto& entry, std::string_view t) { return entry.first < t; });
    if (it != out.end() && it->first == tag) --it->second;
  }
  std::erase_if(out, [](const auto& entry) { return entry.second <= 0; });
  return out;
}

}  // namespace

StoreResult<Counts> counts(Store& store) {
  return reading(store, [&]() -> StoreResult<Counts> {
    Counts c;
    PX_ASSIGN(c.per_notebook,
              counts_per_key(store, "SELECT min(notebook_id) FROM notes",
                             "SELECT min(notebook_id) FROM notes WHERE notebook_id > ?1",
                             "SELECT COUNT(*) FROM notes WHERE notebook_id = ?1 AND deleted = 0 AND trashed_at IS NULL"));
    // Every note has a notebook id, so the notebooks' figures add up to all.
    for (const auto& [id, n] : c.per_notebook) c.all += n;
    PX_ASSIGN(c.trash, count(store, "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NOT NULL"));
    PX_ASSIGN(c.reminders, count(store,
                                 "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND reminder_at IS "
                                 "NOT NULL AND reminder_done = 0"));
    PX_ASSIGN(c.pinned,
              count(store, "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND pinned = 1"));
    PX_ASSIGN(c.shared, count(store,
                              "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND share_token IS "
                              "NOT NULL"));
    PX_ASSIGN(c.per_tag, links_per_tag(store));
    return c;
  });
}

StoreStatus add_tag_link_cleanup(Store& store) {
  PX_ASSIGN(auto exists, store.conn().prepare(
                             "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                             "('notes_drop_tag_links', 'notes_deleted_drop_tag_links')"));
  PX_ASSIGN(bool row, exists.step());
  PX_ASSIGN(int64_t present, exists.int64(0));
  exists.reset();
  if (row && present == 2) return {};
  return atomically(store, [&]() -> StoreStatus {
    return store.conn().exec(
        "DELETE FROM note_tags WHERE NOT EXISTS (SELECT 1 FROM notes WHERE notes.id = note_tags.note_id "
        "AND notes.deleted = 0);"
        "DROP TRIGGER IF EXISTS notes_drop_tag_links;"
        "DROP TRIGGER IF EXISTS notes_deleted_drop_tag_links;"
        "CREATE TRIGGER notes_drop_tag_links AFTER DELETE ON notes BEGIN "
        "DELETE FROM note_tags WHERE note_id = OLD.id; END;"
        "CREATE TRIGGER notes_deleted_drop_tag_links AFTER UPDATE OF deleted ON notes WHEN NEW.deleted != 0 BEGIN "
        "DELETE FROM note_tags WHERE note_id = NEW.id; END;");
  });
}

namespace {

// The smallest byte string above every string that starts with `prefix`;
// none when the prefix is empty or all 0xFF bytes.
std::optional<std::string> prefix_end(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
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
  const std::optional<std::string> end = prefix_end(key);
  const bool check_content = id.size() > kLinkKeyBytes;
  std::string sql =
      "SELECT n.id, n.title, n.notebook_id, n.updated_at FROM (SELECT DISTINCT source_id FROM note_links "
      "WHERE target >= ?3";
  if (end) sql += " AND target < ?4";
  sql += ") AS l CROSS JOIN notes n ON n.id = l.source_id WHERE n.deleted = 0 AND n.trashed_at IS NULL AND n.id != ?1";
  if (check_content) sql += " AND instr(n.content, ?2) > 0";
  sql += " ORDER BY n.updated_at DESC";
  PX_ASSIGN(auto stmt, store.conn().prepare(sql));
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
    PX_ASSIGN(ids, stmt.collect(db::Statement::first_text));
  }
  std::vector<NoteSummary> out;
  PX_ASSIGN(auto stamp, store.conn().prepare("UPDATE notes SET reminder_notified_at = ?2 WHERE id = ?1"));
  for (const auto& id : ids) {
    stamp.reset();
    stamp.bind(1, id).bind(2, now_ms);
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

void serialize(std::string& out, const Counts& v) {
  json::ObjectWriter w(out);
  w.field("all", v.all).field("trash", v.trash).field("reminders", v.reminders).field("pinned", v.pinned)
      .field("shared", v.shared);
  for (const auto* map : {&v.per_notebook, &v.per_tag}) {
    std::string& o = w.raw(map == &v.per_notebook ? "perNotebook" : "perTag");
    json::ObjectWriter inner(o);
    for (const auto& [key, n] : *map) inner.field(key, n);
  }
}

void serialize(std::string& out, const Backlink& v) {
  json::ObjectWriter w(out);
  w.field("id", v.id).field("title", v.title).field("notebookId", v.notebook_id).field("updatedAt", v.updated_at);
}

void serialize(std::string& out, const TaskNote& v) {
  json::ObjectWriter w(out);
  w.field("id", v.id).field("title", v.title).field("notebookId", v.notebook_id).field("content", v.content)
      .field("updatedAt", v.updated_at);
}

}  // namespace pelvarix
