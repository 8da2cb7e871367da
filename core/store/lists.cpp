#include "core/store/lists.h"

#include "core/html/html.h"
#include "core/json/write.h"
#include "core/search/query.h"
#include "core/store/notes.h"

namespace pelvarix {
namespace {

StoreResult<int64_t> count(Store& store, const char* sql) {
  PX_ASSIGN(auto stmt, store.conn().prepare(sql));
  PX_ASSIGN(bool row, stmt.step());
  if (!row) return int64_t{0};
  return stmt.int64(0);
}

StoreResult<std::vector<std::pair<std::string, int64_t>>> grouped(Store& store, const char* sql) {
  PX_ASSIGN(auto stmt, store.conn().prepare(sql));
  return stmt.collect([](const db::Statement& row) -> StoreResult<std::pair<std::string, int64_t>> {
    PX_ASSIGN(std::string key, row.text(0));
    PX_ASSIGN(int64_t n, row.int64(1));
    return std::make_pair(std::move(key), n);
  });
}

}  // namespace

StoreResult<Counts> counts(Store& store) {
  Counts c;
  PX_ASSIGN(c.all, count(store, "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL"));
  PX_ASSIGN(c.trash, count(store, "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NOT NULL"));
  PX_ASSIGN(c.reminders, count(store,
                               "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND reminder_at IS "
                               "NOT NULL AND reminder_done = 0"));
  PX_ASSIGN(c.pinned,
            count(store, "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND pinned = 1"));
  PX_ASSIGN(c.shared, count(store,
                            "SELECT COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL AND share_token IS "
                            "NOT NULL"));
  PX_ASSIGN(c.per_notebook, grouped(store,
                                    "SELECT notebook_id, COUNT(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL "
                                    "GROUP BY notebook_id"));
  PX_ASSIGN(c.per_tag, grouped(store,
                               "SELECT nt.tag_id, COUNT(*) FROM note_tags nt JOIN notes n ON n.id = nt.note_id\n"
                               "             WHERE n.deleted = 0 AND n.trashed_at IS NULL GROUP BY nt.tag_id"));
  return c;
}

StoreResult<std::vector<Backlink>> backlinks(Store& store, const std::string& id) {
  PX_ASSIGN(auto stmt, store.conn().prepare(
                           "SELECT id, title, notebook_id, updated_at FROM notes\n"
                           "             WHERE deleted = 0 AND trashed_at IS NULL AND id != ?1 AND instr(content, ?2) > 0 "
                           "ORDER BY updated_at DESC"));
  stmt.bind(1, id).bind(2, "note:" + id);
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
