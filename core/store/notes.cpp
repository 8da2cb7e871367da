#include "core/store/notes.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "core/html/html.h"
#include "core/store/hierarchy.h"
#include "core/store/links.h"
#include "core/store/prefix_index.h"
#include "core/store/schema.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/json_text.h"
#include "core/util/texts.h"
#include "core/util/unicode.h"

namespace pelvarix {

namespace {

// Accepts exactly one flat array of strings.
class TagIdsSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TagIdsSax(std::vector<std::string>& out) : out_(out) {}

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& val) override {
    if (depth_ != 1) return false;
    out_.push_back(std::move(val));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override { return ++depth_ == 1; }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::string>& out_;
  int depth_ = 0;
};

// The compact form the store writes, ["a","b"], with printable ASCII ids
// that need no escapes; false for anything else.
bool parse_plain_tag_ids(std::string_view s, std::vector<std::string>& ids) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  size_t i = 1;
  const size_t end = s.size() - 1;
  while (i < end) {
    if (!ids.empty()) {
      if (s[i] != ',') return false;
      ++i;
    }
    if (i >= end || s[i] != '"') return false;
    const size_t start = ++i;
    while (i < end && s[i] != '"') {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
      ++i;
    }
    if (i >= end) return false;
    ids.emplace_back(s.substr(start, i - start));
    ++i;
  }
  return true;
}

}  // namespace

std::vector<std::string> parse_tag_ids(std::string_view json_text) {
  std::vector<std::string> ids;
  if (parse_plain_tag_ids(json_text, ids)) return ids;
  ids.clear();
  TagIdsSax sax(ids);
  if (!nlohmann::json::sax_parse(json_text.begin(), json_text.end(), &sax, nlohmann::json::input_format_t::json,
                                 true)) {
    ids.clear();
  }
  return ids;
}

std::string tag_ids_json(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, ids[i]);
  }
  out.push_back(']');
  return out;
}

StoreResult<Note> read_note(const db::Statement& r, int c) {
  Note n;
  PX_ASSIGN(n.id, r.text(c + note_column("id")));
  PX_ASSIGN(n.notebook_id, r.text(c + note_column("notebook_id")));
  PX_ASSIGN(n.title, r.text(c + note_column("title")));
  PX_ASSIGN(n.content, r.text(c + note_column("content")));
  PX_ASSIGN(n.text, r.text(c + note_column("text")));
  PX_ASSIGN(std::string tags, r.text(c + note_column("tag_ids")));
  n.tag_ids = parse_tag_ids(tags);
  PX_ASSIGN(n.pinned, r.boolean(c + note_column("pinned")));
  PX_ASSIGN(n.reminder_at, r.opt_int64(c + note_column("reminder_at")));
  PX_ASSIGN(n.reminder_done, r.boolean(c + note_column("reminder_done")));
  PX_ASSIGN(n.trashed_at, r.opt_int64(c + note_column("trashed_at")));
  PX_ASSIGN(n.source_url, r.opt_text(c + note_column("source_url")));
  PX_ASSIGN(n.share_token, r.opt_text(c + note_column("share_token")));
  PX_ASSIGN(n.created_at, r.int64(c + note_column("created_at")));
  PX_ASSIGN(n.updated_at, r.int64(c + note_column("updated_at")));
  PX_ASSIGN(n.deleted, r.boolean(c + note_column("deleted")));
  return n;
}

StoreResult<std::optional<Note>> get_note(Store& store, const std::string& id) {
  PX_ASSIGN(auto stmt, store.conn().prepare(std::string("SELECT ") + kNoteColumns +
                                            " FROM notes WHERE id = ?1 AND deleted = 0"));
  stmt.bind(1, id);
  PX_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<Note>{};
  PX_ASSIGN(Note n, read_note(stmt));
  return std::optional<Note>(std::move(n));
}

namespace {

// The live notebook with this id, if there is one.
StoreResult<bool> live_notebook_exists(Store& store, const std::string& id) {
  PX_ASSIGN(auto nb, get_notebook(store, id));
  return nb.has_value() && !nb->deleted;
}

}  // namespace

namespace {

std::string without_controls(std::string_view text, bool spaces_as_blanks) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  size_t pos = 0;
  while (pos < valid.size()) {
    const size_t start = pos;
    char32_t c = 0;
    utf8_next(valid, pos, c);
    if ((c >= 0x20 && (c < 0x7F || c > 0x9F)) || (spaces_as_blanks && (c == '\t' || c == '\n' || c == '\r'))) {
      out.append(valid, start, pos - start);
    } else if (spaces_as_blanks && is_unicode_space(c)) {
      out += ' ';
    }
  }
  return out;
}

}  // namespace

// A title keeps its tabs and line ends (an ENEX or Markdown file carries
// them); the other white-space controls become blanks.
std::string title_without_controls(std::string_view title) { return without_controls(title, true); }

std::string url_without_controls(std::string_view url) { return without_controls(url, false); }

std::string cut_title(std::string& title) {
  const size_t keep = code_point_prefix(title, kMaxTitleChars);
  if (keep == title.size()) return {};
  std::string rest = escape_html(std::string_view(title).substr(keep));
  title.resize(keep);
  std::string out = "<p>";
  for (char c : rest) {
    if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out + "</p>";
}

StoreResult<Note> create_note(Store& store, const NewNote& draft) {
  if (draft.content.size() > kMaxNoteContentBytes) return Err{StoreError::invalid(kNoteTooLargeText)};
  return atomically(store, [&]() -> StoreResult<Note> {
    std::string notebook_id;
    if (draft.notebook_id) {
      PX_ASSIGN(bool live, live_notebook_exists(store, *draft.notebook_id));
      if (live) notebook_id = *draft.notebook_id;
    }
    if (notebook_id.empty()) {
      PX_ASSIGN(Notebook nb, default_notebook(store));
      notebook_id = nb.id;
    }
    const int64_t now = now_ms();
    Note n;
    n.title = std::string(trim_ws(draft.title));
    const std::string rest = cut_title(n.title);
    n.title = std::string(trim_ws(title_without_controls(n.title)));
    if (rest.size() + draft.content.size() > kMaxNoteContentBytes) return Err{StoreError::invalid(kNoteTooLargeText)};
    n.content = sanitize_html(rest.empty() ? draft.content : rest + draft.content);
    n.id = new_id();
    n.notebook_id = std::move(notebook_id);
    n.text = html_to_text(n.content);
    n.tag_ids = draft.tag_ids;
    n.reminder_at = draft.reminder_at;
    if (draft.source_url) n.source_url = url_without_controls(*draft.source_url);
    n.created_at = std::min(draft.created_at.value_or(now), kLastStamp);
    n.updated_at = std::min(draft.updated_at.value_or(now), kLastStamp);
    PX_TRY(write_note_row(store, n, true));
    return n;
  });
}

namespace {

// The note as the patch makes it, not yet written.
StoreResult<Note> patched(Store& store, Note n, const NotePatch& patch) {
  if (patch.notebook_id) {
    PX_ASSIGN(bool live, live_notebook_exists(store, *patch.notebook_id));
    if (live) n.notebook_id = *patch.notebook_id;
  }
  std::string rest;
  if (patch.title) {
    n.title = *patch.title;
    rest = cut_title(n.title);
    n.title = title_without_controls(n.title);
  }
  if (patch.content || !rest.empty()) {
    const std::string& body = patch.content ? *patch.content : n.content;
    // The same long title sent again finds its rest at the start already.
    if (!rest.empty() && (body.starts_with(rest) || body.starts_with(sanitize_html(rest)))) rest.clear();
    if (rest.size() + body.size() > kMaxNoteContentBytes) return Err{StoreError::invalid(kNoteTooLargeText)};
    n.content = sanitize_html(rest + body);
    n.text = html_to_text(n.content);
  }
  if (patch.tag_ids) {
    std::vector<std::string> ids;
    for (const auto& t : *patch.tag_ids) {
      if (ids.empty() || ids.back() != t) ids.push_back(t);
    }
    n.tag_ids = std::move(ids);
  }
  if (patch.pinned) n.pinned = *patch.pinned;
  if (patch.reminder_at.given) {
    n.reminder_at = patch.reminder_at.value;
    n.reminder_done = false;
  }
  if (patch.reminder_done) n.reminder_done = *patch.reminder_done;
  if (patch.source_url.given) {
    n.source_url = patch.source_url.value;
    if (n.source_url) n.source_url = url_without_controls(*n.source_url);
  }
  if (patch.share_token.given) n.share_token = patch.share_token.value;
  n.updated_at = next_stamp(n.updated_at);
  return n;
}

// The row as last held, also a deleted one.
StoreResult<std::optional<Note>> held_note(Store& store, const std::string& id) {
  PX_ASSIGN(auto stmt, store.conn().prepare(std::string("SELECT ") + kNoteColumns + " FROM notes WHERE id = ?1"));
  stmt.bind(1, id);
  PX_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<Note>{};
  PX_ASSIGN(Note n, read_note(stmt));
  return std::optional<Note>(std::move(n));
}

StoreResult<std::vector<std::string>> live_tags(Store& store, const std::vector<std::string>& ids) {
  PX_ASSIGN(auto stmt, store.conn().prepare("SELECT 1 FROM tags WHERE id = ?1 AND deleted = 0"));
  std::vector<std::string> out;
  for (const auto& id : ids) {
    stmt.reset();
    stmt.bind(1, id);
    PX_ASSIGN(bool live, stmt.step());
    if (live) out.push_back(id);
  }
  return out;
}

// Where the texts of gone notes are kept: [{"note", "copy", "title",
// "round"}], oldest first, at most kKeptCopyLimit of them.
constexpr std::string_view kKeptCopiesKey = "kept_note_copies";
constexpr size_t kKeptCopyLimit = 256;

// The list as stored; an unreadable one is empty.
StoreResult<nlohmann::json> kept_copies(Store& store) {
  PX_ASSIGN(auto text, store.meta_get(kKeptCopiesKey));
  if (!text) return nlohmann::json::array();
  auto list = nlohmann::json::parse(*text, nullptr, false);
  if (!list.is_array()) return nlohmann::json::array();
  return list;
}

// A save into a note that is gone goes on in the copy its text is kept in.
StoreResult<std::optional<CheckedSave>> save_into_kept(Store& store, const std::string& id, const NotePatch& typed,
                                                       const CopyTitle& copy_title) {
  PX_ASSIGN(auto kept, kept_copy(store, id));
  if (!kept) return std::optional<CheckedSave>{};
  PX_ASSIGN(auto into, get_note(store, kept->copy_id));
  if (!into || into->trashed_at) return std::optional<CheckedSave>{};
  NotePatch onto;
  onto.content = typed.content;
  const std::string named = typed.title.value_or(kept->title);
  if (named != kept->title) onto.title = copy_title(named);
  if (typed.tag_ids) {
    PX_ASSIGN(auto tags, live_tags(store, *typed.tag_ids));
    onto.tag_ids = std::move(tags);
  }
  PX_ASSIGN(Note n, patched(store, std::move(*into), onto));
  PX_TRY(write_note_row(store, n, true));
  PX_TRY(remember_kept_copy(store, id, KeptCopy{n.id, named, kept->by_round}));
  return std::optional<CheckedSave>(CheckedSave{std::nullopt, std::move(n), named, kept->by_round});
}

// A save into a note that is gone: what it types becomes a new note,
// answered as the conflict copy beside the typed title, or goes into the
// copy that keeps the note's text already. The title and tags the note is
// shown with stand in for those the save does not change: the row of a
// purged note holds none.
StoreResult<CheckedSave> keep_typed_text(Store& store, const std::string& id, const NotePatch& patch,
                                         const SaveBase& base, const CopyTitle& copy_title) {
  if (!patch.title && !patch.content) return Err{StoreError::not_found("Notiz " + id)};
  PX_ASSIGN(auto held, held_note(store, id));
  NotePatch typed = patch;
  if (!typed.title && base.shown_title) typed.title = *base.shown_title;
  if (!typed.tag_ids && base.shown_tag_ids) typed.tag_ids = *base.shown_tag_ids;
  PX_ASSIGN(auto into, save_into_kept(store, id, typed, copy_title));
  if (into) return std::move(*into);
  PX_ASSIGN(Note wanted, patched(store, held.value_or(Note{}), typed));
  NewNote copy;
  copy.title = copy_title(wanted.title);
  copy.content = wanted.content;
  if (!wanted.notebook_id.empty()) copy.notebook_id = wanted.notebook_id;
  PX_ASSIGN(copy.tag_ids, live_tags(store, wanted.tag_ids));
  PX_ASSIGN(Note made, create_note(store, copy));
  PX_TRY(remember_kept_copy(store, id, KeptCopy{made.id, wanted.title, false}));
  return CheckedSave{std::nullopt, std::move(made), wanted.title};
}

}  // namespace

StoreStatus remember_kept_copy(Store& store, const std::string& note_id, const KeptCopy& kept) {
  PX_ASSIGN(auto list, kept_copies(store));
  nlohmann::json out = nlohmann::json::array();
  for (auto& e : list) {
    if (e.is_object() && e.value("note", std::string()) != note_id) out.push_back(std::move(e));
  }
  out.push_back({{"note", note_id}, {"copy", kept.copy_id}, {"title", kept.title}, {"round", kept.by_round}});
  if (out.size() > kKeptCopyLimit) out.erase(out.begin(), out.begin() + (out.size() - kKeptCopyLimit));
  return store.meta_set(kKeptCopiesKey, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

StoreResult<std::optional<KeptCopy>> kept_copy(Store& store, const std::string& note_id) {
  PX_ASSIGN(auto list, kept_copies(store));
  for (const auto& e : list) {
    if (!e.is_object() || e.value("note", std::string()) != note_id) continue;
    const auto copy = e.find("copy");
    const auto title = e.find("title");
    const auto round = e.find("round");
    if (copy == e.end() || !copy->is_string() || title == e.end() || !title->is_string()) break;
    return std::optional<KeptCopy>(
        KeptCopy{copy->get<std::string>(), title->get<std::string>(), round != e.end() && round->is_boolean() && round->get<bool>()});
  }
  return std::optional<KeptCopy>{};
}

StoreResult<Note> update_note(Store& store, const std::string& id, const NotePatch& patch) {
  if (patch.content && patch.content->size() > kMaxNoteContentBytes) {
    return Err{StoreError::invalid(kNoteTooLargeText)};
  }
  return atomically(store, [&]() -> StoreResult<Note> {
    PX_ASSIGN(auto found, get_note(store, id));
    if (!found) return Err{StoreError::not_found("Notiz " + id)};
    PX_ASSIGN(Note n, patched(store, std::move(*found), patch));
    PX_TRY(write_note_row(store, n, true));
    return n;
  });
}

ReadyContent::ReadyContent(std::string_view html) : html_(sanitize_html(html)), text_(html_to_text(html_)) {}

StoreResult<Note> update_note_content(Store& store, const std::string& id, ReadyContent content) {
  if (content.html_.size() > kMaxNoteContentBytes) return Err{StoreError::invalid(kNoteTooLargeText)};
  return atomically(store, [&]() -> StoreResult<Note> {
    PX_ASSIGN(auto found, get_note(store, id));
    if (!found) return Err{StoreError::not_found("Notiz " + id)};
    Note n = std::move(*found);
    n.content = std::move(content.html_);
    n.text = std::move(content.text_);
    n.updated_at = next_stamp(n.updated_at);
    PX_TRY(write_note_row(store, n, true));
    return n;
  });
}

StoreResult<CheckedSave> save_note(Store& store, const std::string& id, const NotePatch& patch, const SaveBase& base,
                                   const CopyTitle& copy_title) {
  if (patch.content && patch.content->size() > kMaxNoteContentBytes) {
    return Err{StoreError::invalid(kNoteTooLargeText)};
  }
  return atomically(store, [&]() -> StoreResult<CheckedSave> {
    PX_ASSIGN(auto found, get_note(store, id));
    if (!found) return keep_typed_text(store, id, patch, base, copy_title);
    const Note stored = std::move(*found);
    PX_ASSIGN(Note wanted, patched(store, stored, patch));
    // Moved on: the note holds neither the base nor the new value.
    const auto moved = [](bool changes, const std::optional<std::string>& from, const std::string& now,
                          const std::string& next) { return changes && from && *from != now && next != now; };
    const bool title_moved = moved(patch.title.has_value(), base.title, stored.title, wanted.title);
    const bool content_moved = moved(patch.content.has_value(), base.content, stored.content, wanted.content);
    if (!title_moved && !content_moved) {
      PX_TRY(write_note_row(store, wanted, true));
      return CheckedSave{std::move(wanted), std::nullopt, std::string()};
    }
    // The note keeps what it holds; the save's text becomes a note beside it.
    NewNote copy;
    copy.title = copy_title(patch.title ? wanted.title : stored.title);
    copy.content = patch.content ? wanted.content : stored.content;
    copy.notebook_id = stored.notebook_id;
    copy.tag_ids = stored.tag_ids;
    PX_ASSIGN(Note made, create_note(store, copy));
    return CheckedSave{stored, std::move(made), stored.title};
  });
}

StoreStatus hold_fts_row(FullTextBatch& batch, const std::string& note_id, std::string_view title, std::string tags,
                         std::string body);

namespace {
StoreStatus reindex_row(Store& store, const Note& n, FullTextBatch* batch);

StoreStatus write_row(Store& store, const Note& n, bool dirty, FullTextBatch* batch) {
  const auto [todo_open, todo_done] = count_todos(n.content);
  const std::optional<std::string> thumbnail = thumbnail_of(n.content);
  const std::string tag_ids = tag_ids_json(n.tag_ids);
  PX_ASSIGN(auto up, store.conn().prepare(
      "INSERT INTO notes(id, notebook_id, title, content, text, tag_ids, pinned, reminder_at, reminder_done, "
      "trashed_at, source_url, share_token, todo_open, todo_done, thumbnail, created_at, updated_at, deleted, "
      "dirty) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) "
      "ON CONFLICT(id) DO UPDATE SET notebook_id = excluded.notebook_id, title = excluded.title, "
      "content = excluded.content, text = excluded.text, tag_ids = excluded.tag_ids, pinned = excluded.pinned, "
      "reminder_at = excluded.reminder_at, reminder_done = excluded.reminder_done, "
      "trashed_at = excluded.trashed_at, source_url = excluded.source_url, share_token = excluded.share_token, "
      "todo_open = excluded.todo_open, todo_done = excluded.todo_done, thumbnail = excluded.thumbnail, "
      "created_at = excluded.created_at, updated_at = excluded.updated_at, deleted = excluded.deleted, "
      "dirty = excluded.dirty, reminder_notified_at = CASE WHEN notes.reminder_at IS excluded.reminder_at "
      "THEN notes.reminder_notified_at ELSE NULL END"));
  up.bind(1, n.id)
      .bind(2, n.notebook_id)
      .bind(3, n.title)
      .bind(4, n.content)
      .bind(5, n.text)
      .bind(6, tag_ids)
      .bind(7, n.pinned)
      .bind(8, n.reminder_at)
      .bind(9, n.reminder_done)
      .bind(10, n.trashed_at)
      .bind(11, n.source_url)
      .bind(12, n.share_token)
      .bind(13, todo_open)
      .bind(14, todo_done)
      .bind(15, thumbnail)
      .bind(16, n.created_at)
      .bind(17, n.updated_at)
      .bind(18, n.deleted)
      .bind(19, dirty);
  PX_TRY(up.run());

  // The links change in two set-based statements, whatever the number of
  // tags: each link fires its count trigger, and every statement that does
  // so under a savepoint keeps a statement journal of its own, which costs
  // more the longer the savepoint has run. Links the note keeps stay.
  PX_ASSIGN(auto unlink, store.conn().prepare(
                             "DELETE FROM note_tags WHERE note_id = ?1 AND tag_id NOT IN (SELECT value FROM json_each(?2))"));
  unlink.bind(1, n.id).bind(2, n.deleted ? std::string_view("[]") : std::string_view(tag_ids));
  PX_TRY(unlink.run());
  if (!n.deleted) {
    PX_ASSIGN(auto link, store.conn().prepare(
                             "INSERT OR IGNORE INTO note_tags(note_id, tag_id) SELECT ?1, value FROM json_each(?2)"));
    link.bind(1, n.id).bind(2, tag_ids);
    PX_TRY(link.run());
  }
  PX_TRY(write_note_links(store, n.id, n.content, n.deleted));
  return reindex_row(store, n, batch);
}
}  // namespace

StoreStatus write_note_row(Store& store, const Note& n, bool dirty) {
  return atomically(store, [&]() -> StoreStatus { return write_row(store, n, dirty, nullptr); });
}

StoreStatus write_note_row(Store& store, const Note& n, bool dirty, FullTextBatch& batch) {
  if (batch.holds(n.id)) PX_TRY(batch.finish(store));
  return write_row(store, n, dirty, &batch);
}

namespace {

// The note id stored in the full-text row, read from the content table
// alone so that the body is not loaded; none when the row is gone.
StoreResult<std::optional<std::string>> fts_row_note(Store& store, int64_t rowid) {
  PX_ASSIGN(auto stmt, store.conn().prepare("SELECT c0 FROM notes_fts_content WHERE id = ?1"));
  stmt.bind(1, rowid);
  PX_ASSIGN(bool row, stmt.step());
  if (!row || stmt.is_null(0)) return std::optional<std::string>{};
  PX_ASSIGN(std::string id, stmt.text(0));
  return std::optional<std::string>(std::move(id));
}

StoreStatus delete_fts_row(Store& store, int64_t rowid) {
  PX_TRY(prefix_index_remove(store, rowid));
  PX_ASSIGN(auto del, store.conn().prepare("DELETE FROM notes_fts WHERE rowid = ?1"));
  del.bind(1, rowid);
  PX_TRY(del.run());
  PX_ASSIGN(auto unmap, store.conn().prepare("DELETE FROM notes_fts_rows WHERE fts_rowid = ?1"));
  unmap.bind(1, rowid);
  return unmap.run();
}

}  // namespace

namespace {

// The rowid of the note's full-text row when the map names it and the row
// is the note's.
StoreResult<std::optional<int64_t>> own_fts_row(Store& store, const std::string& note_id) {
  PX_ASSIGN(auto find, store.conn().prepare("SELECT fts_rowid FROM notes_fts_rows WHERE note_id = ?1"));
  find.bind(1, note_id);
  PX_ASSIGN(bool row, find.step());
  if (!row) return std::optional<int64_t>{};
  PX_ASSIGN(int64_t rowid, find.int64(0));
  find.reset();
  PX_ASSIGN(auto owner, fts_row_note(store, rowid));
  if (owner != note_id) return std::optional<int64_t>{};
  return std::optional<int64_t>(rowid);
}

}  // namespace

StoreStatus remove_fts_row(Store& store, const std::string& note_id) {
  PX_ASSIGN(std::optional<int64_t> own, own_fts_row(store, note_id));
  if (own) return delete_fts_row(store, *own);
  PX_ASSIGN(auto find, store.conn().prepare("SELECT fts_rowid FROM notes_fts_rows WHERE note_id = ?1"));
  find.bind(1, note_id);
  PX_ASSIGN(bool row, find.step());
  if (!row) return {};
  PX_ASSIGN(int64_t rowid, find.int64(0));
  find.reset();

  // The map is stale: something else removed or replaced the row. Drop the
  // entry and look for the note's rows by their stored note id.
  PX_ASSIGN(auto unmap, store.conn().prepare("DELETE FROM notes_fts_rows WHERE fts_rowid = ?1"));
  unmap.bind(1, rowid);
  PX_TRY(unmap.run());
  std::vector<int64_t> rows;
  {
    PX_ASSIGN(auto scan, store.conn().prepare("SELECT id FROM notes_fts_content WHERE c0 = ?1"));
    scan.bind(1, note_id);
    PX_ASSIGN(rows, scan.collect([](const db::Statement& r) { return r.int64(0); }));
  }
  for (int64_t r : rows) PX_TRY(delete_fts_row(store, r));
  return {};
}

namespace {

// The texts of a note's full-text row: the names of its tags, and its text
// followed by the names and recognised texts of its live attachments.
struct FullTextTexts {
  std::string tags;
  std::string body;
};

// `tag_name(id)` answers the name of a tag, none when there is no such tag.
template <class TagName>
StoreResult<FullTextTexts> fulltext_texts(Store& store, const std::string& note_id, std::string_view text,
                                          const std::vector<std::string>& tag_ids, TagName&& tag_name) {
  FullTextTexts out;
  bool first = true;
  for (const auto& id : tag_ids) {
    PX_ASSIGN(std::optional<std::string> name, tag_name(id));
    if (!name) continue;
    if (!first) out.tags.push_back(' ');
    first = false;
    out.tags += *name;
  }

  out.body.reserve(text.size() + 1);
  out.body.append(text);
  out.body.push_back('\n');
  PX_ASSIGN(auto att, store.conn().prepare(
                          "SELECT name || ' ' || COALESCE(recognition, '') FROM attachments "
                          "WHERE note_id = ?1 AND deleted = 0"));
  att.bind(1, note_id);
  first = true;
  for (;;) {
    PX_ASSIGN(bool row, att.step());
    if (!row) break;
    PX_ASSIGN(std::string_view t, att.text_view(0));
    if (!first) out.body.push_back(' ');
    first = false;
    out.body.append(t);
  }
  att.reset();
  return out;
}

// Adds the full-text row and its prefix row, on `rowid` when given;
// answers the row's rowid.
StoreResult<int64_t> insert_fts_texts(Store& store, const std::string& note_id, std::string_view title,
                                      const FullTextTexts& texts, std::optional<int64_t> on = std::nullopt) {
  PX_ASSIGN(auto ins, store.conn().prepare(
                          "INSERT INTO notes_fts(rowid, note_id, title, body, tags) VALUES (?5, ?1, ?2, ?3, ?4)"));
  ins.bind(1, note_id).bind(2, title).bind(3, texts.body).bind(4, texts.tags).bind(5, on);
  PX_TRY(ins.run());
  const int64_t rowid = store.conn().last_insert_rowid();
  PX_TRY(prefix_index_add(store, rowid, note_id, title, texts.body, texts.tags));
  return rowid;
}

// Adds the map entry of a full-text row. Its statements fire the count
// triggers, and every statement with a trigger makes both full-text tables
// write out the rows they hold in memory.
StoreStatus map_fts_row(Store& store, int64_t rowid, const std::string& note_id) {
  // A map entry left on this rowid by a row removed elsewhere is stale. It
  // is deleted rather than replaced, so that the map's count trigger sees it.
  PX_ASSIGN(auto stale, store.conn().prepare("DELETE FROM notes_fts_rows WHERE fts_rowid = ?1"));
  stale.bind(1, rowid);
  PX_TRY(stale.run());
  PX_ASSIGN(auto map, store.conn().prepare("INSERT INTO notes_fts_rows(fts_rowid, note_id) VALUES (?1, ?2)"));
  map.bind(1, rowid).bind(2, note_id);
  return map.run();
}

// Adds the map entries of rows written in a row, in rowid order, with one
// statement for the stale entries on their rowids.
StoreStatus map_fts_rows(Store& store, const std::vector<std::pair<int64_t, std::string>>& rows) {
  if (rows.empty()) return {};
  PX_ASSIGN(auto stale, store.conn().prepare("DELETE FROM notes_fts_rows WHERE fts_rowid BETWEEN ?1 AND ?2"));
  stale.bind(1, rows.front().first).bind(2, rows.back().first);
  PX_TRY(stale.run());
  PX_ASSIGN(auto map, store.conn().prepare("INSERT INTO notes_fts_rows(fts_rowid, note_id) VALUES (?1, ?2)"));
  for (const auto& [rowid, note_id] : rows) {
    map.reset();
    map.bind(1, rowid).bind(2, note_id);
    PX_TRY(map.run());
  }
  return {};
}

// Adds the full-text row, its prefix row and its map entry, or holds them
// in `batch` when given.
StoreStatus insert_fts_row(Store& store, const std::string& note_id, std::string_view title,
                           const FullTextTexts& texts, FullTextBatch* batch = nullptr) {
  if (batch != nullptr) return hold_fts_row(*batch, note_id, title, texts.tags, texts.body);
  PX_ASSIGN(int64_t rowid, insert_fts_texts(store, note_id, title, texts));
  return map_fts_row(store, rowid, note_id);
}

// The row count that FTS5 keeps at the head of the full-text table's
// averages record (row 1 of its data table), a varint in SQLite's format;
// 0 for a table that never held a row.
StoreResult<int64_t> fulltext_total_rows(Store& store) {
  PX_ASSIGN(auto stmt, store.conn().prepare("SELECT block FROM notes_fts_data WHERE id = 1"));
  PX_ASSIGN(bool row, stmt.step());
  if (!row || stmt.is_null(0)) return int64_t{0};
  PX_ASSIGN(std::string block, stmt.blob(0));
  stmt.reset();
  uint64_t value = 0;
  for (size_t i = 0; i < block.size() && i < 9; ++i) {
    const auto byte = static_cast<unsigned char>(block[i]);
    if (i == 8) {
      value = (value << 8) | byte;
      break;
    }
    value = (value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) break;
  }
  return static_cast<int64_t>(value);
}

struct MapState {
  int64_t map_rows = 0;
  bool rebuilding = false;
};

// Whether a store without a schema version has the table and both triggers
// of the map's state (an older version left none).
StoreResult<bool> map_state_present(Store& store) {
  PX_ASSIGN(auto objects, store.conn().prepare_uncached(
                              "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name = 'notes_fts_state') "
                              "OR (type = 'trigger' AND tbl_name = 'notes_fts_rows' AND name IN "
                              "('notes_fts_rows_added', 'notes_fts_rows_removed'))"));
  PX_ASSIGN(bool counted, objects.step());
  if (!counted) return false;
  PX_ASSIGN(int64_t present, objects.int64(0));
  return present == 3;
}

// The stored state of the map; none when its row is missing.
StoreResult<std::optional<MapState>> read_map_state(Store& store) {
  PX_ASSIGN(auto stmt, store.conn().prepare("SELECT map_rows, rebuilding FROM notes_fts_state WHERE id = 1"));
  PX_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<MapState>{};
  MapState state;
  PX_ASSIGN(state.map_rows, stmt.int64(0));
  PX_ASSIGN(state.rebuilding, stmt.boolean(1));
  stmt.reset();
  return std::optional<MapState>(state);
}

// Replaces the state of the map: its count is the map's rows, counted
// once, or 0 for an empty map.
StoreStatus install_map_state(Store& store, bool count_map, bool rebuilding) {
  PX_TRY(store.conn().exec(kDropFullTextState));
  PX_TRY(store.conn().exec(kFullTextState));
  // A map made anew has lost the triggers of the listing generation, and
  // dropping its rows moved none.
  PX_TRY(store.conn().exec(listing_generation_sql() + "UPDATE listing_generation SET n = n + 1 WHERE id = 1;"));
  PX_ASSIGN(auto ins, store.conn().prepare_uncached(
                          count_map ? "INSERT INTO notes_fts_state(id, map_rows, rebuilding) "
                                      "SELECT 1, count(*), ?1 FROM notes_fts_rows"
                                    : "INSERT INTO notes_fts_state(id, map_rows, rebuilding) VALUES (1, 0, ?1)"));
  ins.bind(1, rebuilding);
  return ins.run();
}

// Empties the full-text table, its prefix table and the map, and marks the
// store as rebuilding. The tables are dropped and created again: deleting
// the rows of a full-text table costs as much as writing them.
StoreStatus clear_and_mark(Store& store) {
  return atomically(store, [&]() -> StoreStatus {
    PX_TRY(store.conn().exec(kDropFullTextTables));
    PX_TRY(store.conn().exec(kFullTextTable));
    PX_TRY(store.conn().exec(kFullTextMapTable));
    PX_TRY(prefix_index_clear(store));
    return install_map_state(store, false, true);
  });
}

StoreResult<int64_t> live_notes(Store& store) {
  PX_ASSIGN(auto count, store.conn().prepare_uncached("SELECT count(*) FROM notes WHERE deleted = 0"));
  PX_ASSIGN(bool row, count.step());
  if (!row) return int64_t{0};
  return count.int64(0);
}

StoreStatus stopped() { return Err{StoreError::invalid(kRebuildStoppedText)}; }

// Reports the start of a rebuild before the tables are emptied, which takes
// a while on a large store.
StoreStatus report_start(Store& store, const RebuildProgress& progress) {
  if (!progress) return {};
  PX_ASSIGN(int64_t total, live_notes(store));
  if (!progress(0, total)) return stopped();
  return {};
}

}  // namespace

StoreResult<bool> fulltext_map_matches(Store& store) {
  PX_ASSIGN(std::optional<MapState> state, read_map_state(store));
  if (!state || state->rebuilding) return false;
  PX_ASSIGN(int64_t fts_rows, fulltext_total_rows(store));
  PX_ASSIGN(auto sizes, store.conn().prepare(
                            "SELECT (SELECT max(id) FROM notes_fts_docsize), (SELECT max(fts_rowid) FROM notes_fts_rows)"));
  PX_ASSIGN(bool row, sizes.step());
  if (!row) return false;
  PX_ASSIGN(auto fts_max, sizes.opt_int64(0));
  PX_ASSIGN(auto map_max, sizes.opt_int64(1));
  sizes.reset();
  if (fts_rows != state->map_rows || fts_max != map_max) return false;
  if (!fts_max) return true;
  // A row added in place of the last one reuses its rowid.
  PX_ASSIGN(auto owner, fts_row_note(store, *fts_max));
  PX_ASSIGN(auto mapped, store.conn().prepare("SELECT note_id FROM notes_fts_rows WHERE fts_rowid = ?1"));
  mapped.bind(1, *fts_max);
  PX_ASSIGN(bool found, mapped.step());
  if (!found) return false;
  PX_ASSIGN(std::string note_id, mapped.text(0));
  mapped.reset();
  return owner == note_id;
}

StoreStatus add_fulltext_map(Store& store) {
  return atomically(store, [&]() -> StoreStatus {
    PX_ASSIGN(auto exists, store.conn().prepare_uncached(
                               "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'notes_fts_rows'"));
    PX_ASSIGN(bool present, exists.step());
    exists.reset();
    if (!present) {
      // The full-text rows have no map: the next check empties and fills them.
      PX_TRY(store.conn().exec(kFullTextMapTable));
      return install_map_state(store, false, true);
    }
    PX_ASSIGN(bool objects, map_state_present(store));
    std::optional<MapState> state;
    if (objects) {
      PX_ASSIGN(state, read_map_state(store));
    }
    // An older version kept no count: the map is counted once.
    if (!state) return install_map_state(store, true, false);
    return {};
  });
}

StoreResult<bool> prepare_fulltext(Store& store, const RebuildProgress& progress) {
  return atomically(store, [&]() -> StoreResult<bool> {
    // Another program on the same database (an older build) may have
    // changed full-text rows without the map; a rebuild may have stopped.
    PX_ASSIGN(bool matches, fulltext_map_matches(store));
    if (matches) return false;
    PX_TRY(report_start(store, progress));
    PX_TRY(clear_and_mark(store));
    return true;
  });
}

namespace {

StoreStatus fill_batches(Store& store, const RebuildProgress& progress, int64_t batch_notes) {
  // Tags are few; their names are read once.
  std::unordered_map<std::string, std::string> tag_names;
  {
    PX_ASSIGN(auto tags, store.conn().prepare_uncached("SELECT id, name FROM tags"));
    for (;;) {
      PX_ASSIGN(bool row, tags.step());
      if (!row) break;
      PX_ASSIGN(std::string id, tags.text(0));
      PX_ASSIGN(std::string name, tags.text(1));
      tag_names.emplace(std::move(id), std::move(name));
    }
  }
  const auto tag_name = [&](const std::string& id) -> StoreResult<std::optional<std::string>> {
    const auto it = tag_names.find(id);
    if (it == tag_names.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  };
  PX_ASSIGN(const int64_t total, live_notes(store));

  int64_t after = std::numeric_limits<int64_t>::min();
  int64_t done = 0;
  for (;;) {
    int64_t taken = 0;
    PX_TRY(atomically(store, [&]() -> StoreStatus {
      // In rowid order through the table itself, never through an index on
      // `deleted` that would need a sort per batch.
      PX_ASSIGN(auto cursor, store.conn().prepare("SELECT rowid, id, title, text, tag_ids FROM notes NOT INDEXED "
                                                  "WHERE rowid > ?1 AND +deleted = 0 ORDER BY rowid LIMIT ?2"));
      cursor.bind(1, after).bind(2, batch_notes);
      // The map entries follow the batch's full-text rows: written between
      // them, they would make FTS5 write a segment per note.
      std::vector<std::pair<int64_t, std::string>> mapped;
      mapped.reserve(static_cast<size_t>(std::min<int64_t>(batch_notes, 5000)));
      for (;;) {
        PX_ASSIGN(bool row, cursor.step());
        if (!row) break;
        PX_ASSIGN(after, cursor.int64(0));
        PX_ASSIGN(std::string id, cursor.text(1));
        PX_ASSIGN(std::string title, cursor.text(2));
        PX_ASSIGN(std::string_view text, cursor.text_view(3));
        PX_ASSIGN(std::string_view tag_json, cursor.text_view(4));
        const std::vector<std::string> tag_ids = parse_tag_ids(tag_json);
        PX_ASSIGN(FullTextTexts texts, fulltext_texts(store, id, text, tag_ids, tag_name));
        PX_ASSIGN(int64_t rowid, insert_fts_texts(store, id, title, texts));
        mapped.emplace_back(rowid, std::move(id));
        ++taken;
      }
      cursor.reset();
      PX_TRY(map_fts_rows(store, mapped));
      if (taken < batch_notes) {
        PX_TRY(store.conn().exec("UPDATE notes_fts_state SET rebuilding = 0"));
      }
      return {};
    }));
    done += taken;
    const bool last = taken < batch_notes;
    if (progress && !progress(last ? std::max(done, total) : done, total) && !last) return stopped();
    if (last) return {};
  }
}

}  // namespace

StoreStatus fill_fulltext(Store& store, const RebuildProgress& progress, int64_t batch_notes) {
  batch_notes = std::max<int64_t>(batch_notes, 1);
  // The batches need not reach the disk one by one: the mark stays until the
  // last one, and a store that loses batches with the machine's power
  // rebuilds at its next open.
  return with_lazy_sync(store, [&] { return fill_batches(store, progress, batch_notes); });
}

StoreStatus hold_fts_row(FullTextBatch& batch, const std::string& note_id, std::string_view title, std::string tags,
                         std::string body) {
  batch.rows_.push_back({note_id, std::string(title), std::move(tags), std::move(body)});
  batch.ids_.insert(std::upper_bound(batch.ids_.begin(), batch.ids_.end(), note_id), note_id);
  return {};
}

bool FullTextBatch::holds(const std::string& note_id) const {
  return std::binary_search(ids_.begin(), ids_.end(), note_id);
}

StoreStatus FullTextBatch::finish(Store& store) {
  // All rows first: a statement on the map between them would write the
  // pending terms out again.
  std::vector<int64_t> rowids;
  rowids.reserve(rows_.size());
  for (auto& r : rows_) {
    FullTextTexts texts;
    texts.tags = std::move(r.tags);
    texts.body = std::move(r.body);
    PX_ASSIGN(int64_t rowid, insert_fts_texts(store, r.note_id, r.title, texts));
    rowids.push_back(rowid);
  }
  for (size_t i = 0; i < rows_.size(); ++i) PX_TRY(map_fts_row(store, rowids[i], rows_[i].note_id));
  clear();
  return {};
}

void FullTextBatch::clear() {
  rows_.clear();
  ids_.clear();
}

namespace {
StoreStatus reindex_row(Store& store, const Note& n, FullTextBatch* batch) {
  if (n.deleted) return remove_fts_row(store, n.id);
  // A note with its row keeps the row's rowid, and the map is left as it
  // is: the sets that searches keep by rowid stay valid after a text edit.
  PX_ASSIGN(std::optional<int64_t> own, own_fts_row(store, n.id));
  if (own) {
    PX_TRY(prefix_index_remove(store, *own));
    PX_ASSIGN(auto del, store.conn().prepare("DELETE FROM notes_fts WHERE rowid = ?1"));
    del.bind(1, *own);
    PX_TRY(del.run());
  } else {
    PX_TRY(remove_fts_row(store, n.id));
  }
  PX_ASSIGN(auto tag_stmt, store.conn().prepare("SELECT name FROM tags WHERE id = ?1"));
  const auto tag_name = [&](const std::string& id) -> StoreResult<std::optional<std::string>> {
    tag_stmt.reset();
    tag_stmt.bind(1, id);
    PX_ASSIGN(bool row, tag_stmt.step());
    if (!row) return std::optional<std::string>{};
    PX_ASSIGN(std::string name, tag_stmt.text(0));
    return std::optional<std::string>(std::move(name));
  };
  PX_ASSIGN(FullTextTexts texts, fulltext_texts(store, n.id, n.text, n.tag_ids, tag_name));
  tag_stmt.reset();
  if (own) {
    PX_TRY(insert_fts_texts(store, n.id, n.title, texts, own));
    return {};
  }
  return insert_fts_row(store, n.id, n.title, texts, batch);
}
}  // namespace

StoreStatus reindex_note(Store& store, const Note& n) {
  return atomically(store, [&]() -> StoreStatus { return reindex_row(store, n, nullptr); });
}

StoreStatus reindex_note(Store& store, const Note& n, FullTextBatch& batch) { return reindex_row(store, n, &batch); }

StoreStatus reindex_notes(Store& store, std::vector<std::string> note_ids) {
  std::sort(note_ids.begin(), note_ids.end());
  note_ids.erase(std::unique(note_ids.begin(), note_ids.end()), note_ids.end());
  FullTextBatch batch;
  for (const auto& id : note_ids) {
    PX_ASSIGN(auto note, get_note(store, id));
    if (!note) continue;
    PX_TRY(reindex_row(store, *note, &batch));
  }
  return batch.finish(store);
}

StoreStatus rebuild_fulltext(Store& store, const RebuildProgress& progress, int64_t batch_notes) {
  PX_TRY(report_start(store, progress));
  PX_TRY(clear_and_mark(store));
  return fill_fulltext(store, progress, batch_notes);
}

StoreStatus update_field(Store& store, FieldUpdate what, const std::string& id, const SqlValue& value) {
  const char* table = "";
  const char* sql = "";
  switch (what) {
    case FieldUpdate::StackName:
      table = "stacks";
      sql = "UPDATE stacks SET name = ?1, updated_at = MIN(MAX(updated_at + 1, ?2), " PX_LAST_STAMP_SQL "), dirty = 1 "
            "WHERE id = ?3";
      break;
    case FieldUpdate::NotebookName:
      table = "notebooks";
      sql = "UPDATE notebooks SET name = ?1, updated_at = MIN(MAX(updated_at + 1, ?2), "
            PX_LAST_STAMP_SQL "), dirty = 1 "
            "WHERE id = ?3";
      break;
    case FieldUpdate::NotebookStack:
      table = "notebooks";
      sql = "UPDATE notebooks SET stack_id = ?1, updated_at = MIN(MAX(updated_at + 1, ?2), "
            PX_LAST_STAMP_SQL "), dirty = "
            "1 WHERE id = ?3";
      break;
    case FieldUpdate::TagName:
      table = "tags";
      sql = "UPDATE tags SET name = ?1, updated_at = MIN(MAX(updated_at + 1, ?2), "
            PX_LAST_STAMP_SQL "), dirty = 1 WHERE "
            "id = ?3";
      break;
    case FieldUpdate::TagParent:
      table = "tags";
      sql = "UPDATE tags SET parent_id = ?1, updated_at = MIN(MAX(updated_at + 1, ?2), "
            PX_LAST_STAMP_SQL "), dirty = 1 "
            "WHERE id = ?3";
      break;
  }
  PX_ASSIGN(auto stmt, store.conn().prepare(sql));
  std::visit([&](const auto& v) { stmt.bind(1, v); }, value);
  stmt.bind(2, now_ms()).bind(3, id);
  PX_TRY(stmt.run());
  if (store.conn().changes() == 0) return Err{StoreError::not_found(std::string(table) + " " + id)};
  return {};
}

}  // namespace pelvarix
