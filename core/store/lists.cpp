#include "core/store/lists.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "core/html/html.h"
#include "core/json/write.h"
#include "core/store/links.h"
#include "core/store/notes.h"
#include "core/store/summary.h"

namespace pelvarix {
namespace {

// The sidebar figures are kept in note_counts by triggers, so that every
// write path (edits, trash, sync, import, other code on the database) keeps
// them, in the transaction that changes the notes. A row counts as:
//   all, nb/<notebook id>, tag/<tag id>: live and outside the trash
//   trash: live and in the trash
//   reminders, pinned, shared: live, outside the trash, with that flag
// A note's figures leave before its row changes or goes (its tag links are
// still there then) and come back after the change; a tag link counts while
// its note is live and outside the trash.
constexpr const char* kCountTriggers[] = {
    "note_counts_note_added", "note_counts_note_leaves", "note_counts_note_changed",
    "note_counts_note_gone",  "note_counts_link_added", "note_counts_link_gone",
    "note_counts_link_changed"};

// An INSERT adding `sign` to each figure that the note row `r` (OLD or NEW)
// counts in.
std::string note_figures(const char* r, const char* sign) {
  const std::string row(r);
  const std::string listed = row + ".deleted = 0 AND " + row + ".trashed_at IS NULL";
  const std::string s(sign);
  return "INSERT INTO note_counts(kind, key, n) "
         "SELECT 'all', '', " + s + " WHERE " + listed +
         " UNION ALL SELECT 'nb', " + row + ".notebook_id, " + s + " WHERE " + listed +
         " UNION ALL SELECT 'trash', '', " + s + " WHERE " + row + ".deleted = 0 AND " + row +
         ".trashed_at IS NOT NULL"
         " UNION ALL SELECT 'reminders', '', " + s + " WHERE " + listed + " AND " + row +
         ".reminder_at IS NOT NULL AND " + row + ".reminder_done = 0"
         " UNION ALL SELECT 'pinned', '', " + s + " WHERE " + listed + " AND " + row + ".pinned = 1"
         " UNION ALL SELECT 'shared', '', " + s + " WHERE " + listed + " AND " + row + ".share_token IS NOT NULL"
         " UNION ALL SELECT 'tag', tag_id, " + s + " FROM note_tags WHERE note_id = " + row + ".id AND " + listed +
         " ON CONFLICT(kind, key) DO UPDATE SET n = n + excluded.n;";
}

// An INSERT adding `sign` to the figure of the tag link `r` when its note
// counts. The note's state comes from an index: the row itself may hold a
// long tag list before those columns, read again for each link.
std::string link_figure(const char* r, const char* sign) {
  const std::string row(r);
  return std::string("INSERT INTO note_counts(kind, key, n) SELECT 'tag', ") + row + ".tag_id, " + sign +
         " FROM notes INDEXED BY notes_by_id_state WHERE id = " + row +
         ".note_id AND deleted = 0 AND trashed_at IS NULL"
         " ON CONFLICT(kind, key) DO UPDATE SET n = n + excluded.n;";
}

// The triggers, after the figures were counted afresh.
std::string count_triggers_sql() {
  // An update that changes none of what the figures read leaves them.
  const std::string changed =
      "(OLD.deleted = 0) IS NOT (NEW.deleted = 0) OR (OLD.trashed_at IS NULL) IS NOT (NEW.trashed_at IS NULL) "
      "OR OLD.notebook_id IS NOT NEW.notebook_id OR OLD.id IS NOT NEW.id "
      "OR (OLD.reminder_at IS NULL) IS NOT (NEW.reminder_at IS NULL) "
      "OR (OLD.reminder_done = 0) IS NOT (NEW.reminder_done = 0) OR (OLD.pinned = 1) IS NOT (NEW.pinned = 1) "
      "OR (OLD.share_token IS NULL) IS NOT (NEW.share_token IS NULL)";
  std::string sql;
  sql += "CREATE TRIGGER note_counts_note_added AFTER INSERT ON notes BEGIN " + note_figures("NEW", "1") + " END;";
  sql += "CREATE TRIGGER note_counts_note_leaves BEFORE UPDATE ON notes WHEN " + changed + " BEGIN " +
         note_figures("OLD", "-1") + " END;";
  sql += "CREATE TRIGGER note_counts_note_changed AFTER UPDATE ON notes WHEN " + changed + " BEGIN " +
         note_figures("NEW", "1") + " END;";
  sql += "CREATE TRIGGER note_counts_note_gone BEFORE DELETE ON notes BEGIN " + note_figures("OLD", "-1") + " END;";
  sql += "CREATE TRIGGER note_counts_link_added AFTER INSERT ON note_tags BEGIN " + link_figure("NEW", "1") + " END;";
  sql += "CREATE TRIGGER note_counts_link_gone AFTER DELETE ON note_tags BEGIN " + link_figure("OLD", "-1") + " END;";
  sql += "CREATE TRIGGER note_counts_link_changed AFTER UPDATE ON note_tags BEGIN " + link_figure("OLD", "-1") +
         link_figure("NEW", "1") + " END;";
  return sql;
}

constexpr const char* kCountAfresh =
    "DELETE FROM note_counts;"
    "INSERT INTO note_counts(kind, key, n) VALUES ('all', '', 0), ('trash', '', 0), ('reminders', '', 0), "
    "('pinned', '', 0), ('shared', '', 0);"
    "INSERT INTO note_counts(kind, key, n) SELECT 'nb', notebook_id, count(*) FROM notes "
    "WHERE deleted = 0 AND trashed_at IS NULL GROUP BY notebook_id "
    "ON CONFLICT(kind, key) DO UPDATE SET n = n + excluded.n;"
    "INSERT INTO note_counts(kind, key, n) SELECT 'tag', nt.tag_id, count(*) FROM note_tags nt "
    "JOIN notes n ON n.id = nt.note_id WHERE n.deleted = 0 AND n.trashed_at IS NULL GROUP BY nt.tag_id "
    "ON CONFLICT(kind, key) DO UPDATE SET n = n + excluded.n;"
    "UPDATE note_counts SET n = (SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL) "
    "WHERE kind = 'all';"
    "UPDATE note_counts SET n = (SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NOT NULL) "
    "WHERE kind = 'trash';"
    "UPDATE note_counts SET n = (SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL "
    "AND reminder_at IS NOT NULL AND reminder_done = 0) WHERE kind = 'reminders';"
    "UPDATE note_counts SET n = (SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL "
    "AND pinned = 1) WHERE kind = 'pinned';"
    "UPDATE note_counts SET n = (SELECT count(*) FROM notes WHERE deleted = 0 AND trashed_at IS NULL "
    "AND share_token IS NOT NULL) WHERE kind = 'shared';";

}  // namespace

StoreResult<Counts> counts(Store& store) {
  PX_ASSIGN(auto stmt, store.conn().prepare("SELECT kind, key, n FROM note_counts WHERE n != 0 ORDER BY kind, key"));
  Counts c;
  for (;;) {
    PX_ASSIGN(bool row, stmt.step());
    if (!row) break;
    PX_ASSIGN(std::string_view kind, stmt.text_view(0));
    PX_ASSIGN(int64_t n, stmt.int64(2));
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
  return c;
}

StoreStatus add_kept_counts(Store& store) {
  PX_ASSIGN(auto present, store.conn().prepare(
                              "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                              "'note_counts'), (SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                              "('note_counts_note_added', 'note_counts_note_leaves', 'note_counts_note_changed', "
                              "'note_counts_note_gone', 'note_counts_link_added', 'note_counts_link_gone', "
                              "'note_counts_link_changed'))"));
  PX_ASSIGN(bool row, present.step());
  PX_ASSIGN(int64_t table, present.int64(0));
  PX_ASSIGN(int64_t triggers, present.int64(1));
  present.reset();
  if (row && table == 1 && triggers == static_cast<int64_t>(std::size(kCountTriggers))) {
    // A figure below zero or a missing one was not kept by these triggers.
    PX_ASSIGN(auto sane, store.conn().prepare(
                             "SELECT NOT EXISTS (SELECT 1 FROM note_counts WHERE n < 0) AND (SELECT count(*) FROM "
                             "note_counts WHERE key = '' AND kind IN ('all', 'trash', 'reminders', 'pinned', "
                             "'shared')) = 5"));
    PX_ASSIGN(bool got, sane.step());
    PX_ASSIGN(bool ok, sane.boolean(0));
    sane.reset();
    if (got && ok) return {};
  }
  return atomically(store, [&]() -> StoreStatus {
    std::string sql =
        "CREATE TABLE IF NOT EXISTS note_counts (kind TEXT NOT NULL, key TEXT NOT NULL, n INTEGER NOT NULL, "
        "PRIMARY KEY (kind, key)) WITHOUT ROWID;";
    for (const char* name : kCountTriggers) sql += std::string("DROP TRIGGER IF EXISTS ") + name + ";";
    sql += kCountAfresh;
    sql += count_triggers_sql();
    return store.conn().exec(sql);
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
