#include "app/sync/round.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "app/state/held_writes.h"
#include "app/sync/account.h"
#include "app/sync/merge.h"
#include "app/sync/progress.h"
#include "app/sync/session.h"
#include "app/sync/wire.h"
#include "core/html/html.h"
#include "core/json/records.h"
#include "core/json/write.h"
#include "core/store/attachments.h"
#include "core/store/held_writes.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/sync_records.h"
#include "core/store/sync_state.h"
#include "core/store/tombstones.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "core/util/number_text.h"
#include "core/util/texts.h"
#include "core/util/unicode.h"

namespace pelvarix::sync {
namespace {

namespace fs = std::filesystem;
using state::AppState;

std::string text_of(const StoreError& e) { return e.text(); }

// A record that went out, to be marked clean when the reply arrives.
struct Pushed {
  SyncedTable table;
  std::string id;
  int64_t updated_at;
};

struct Batch {
  std::string lists[7];
  std::vector<Pushed> pushed;
  // What went out, by table and id, so an unchanged echo is not rewritten;
  // the wire form without the base revision.
  std::unordered_map<std::string, std::string> sent[7];

  // Adds one record in wire form, with the revision it is based on: the
  // one the server gave it, or 0 for a record the server never confirmed.
  void add(SyncedTable table, const std::string& id, int64_t updated_at, const std::string& one,
           const std::optional<SyncBase>& base) {
    const auto index = static_cast<size_t>(table);
    std::string& list = lists[index];
    list.push_back(list.empty() ? '[' : ',');
    list += with_base_rev(one, base ? base->rev : 0);
    pushed.push_back({table, id, updated_at});
    sent[index][id] = one;
  }
  void close() {
    for (auto& l : lists) {
      if (!l.empty()) l.push_back(']');
    }
  }
};

// Hands out the dirty records in bounded batches, table by table, parents
// before children. Notes and attachments are read page by page, so a large
// store is never held in memory at once; the other tables are small.
class DirtyFeed {
 public:
  explicit DirtyFeed(const RoundOptions& o) : o_(o) {}

  StoreStatus load_small(Store& store) {
    PX_ASSIGN(ChangeSet all, dirty_small_records(store));
    small_ = std::move(all);
    return {};
  }
  bool done() const { return table_ >= 7; }

  StoreResult<Batch> next(Store& store) {
    Batch b;
    size_t bytes = 0;
    bool full = false;
    while (!full && table_ < 7) {
      switch (table_) {
        case 0: {
          PX_ASSIGN(full, fill(store, small_.stacks, SyncedTable::Stacks, b, bytes));
          break;
        }
        case 1: {
          PX_ASSIGN(full, fill(store, small_.notebooks, SyncedTable::Notebooks, b, bytes));
          break;
        }
        case 2: {
          PX_ASSIGN(full, fill(store, small_.tags, SyncedTable::Tags, b, bytes));
          break;
        }
        case 3: {
          PX_ASSIGN(full, page(store, SyncedTable::Notes, b, bytes));
          break;
        }
        case 4: {
          PX_ASSIGN(full, page(store, SyncedTable::Attachments, b, bytes));
          break;
        }
        case 5: {
          PX_ASSIGN(full, fill(store, small_.templates, SyncedTable::Templates, b, bytes));
          break;
        }
        default: {
          PX_ASSIGN(full, fill(store, small_.saved_searches, SyncedTable::SavedSearches, b, bytes));
          break;
        }
      }
      if (!full) {
        ++table_;
        pos_ = 0;
        after_rowid_ = 0;
      }
    }
    b.close();
    return b;
  }

 private:
  // Adds one serialised record unless the batch is full; true when full.
  StoreResult<bool> add(Store& store, SyncedTable table, const std::string& id, int64_t updated_at,
                        const std::string& one, Batch& b, size_t& bytes) {
    if (!b.pushed.empty() && (b.pushed.size() + 1 > o_.batch_records || bytes + one.size() > o_.batch_bytes)) {
      return true;
    }
    PX_ASSIGN(auto base, sync_base(store, table, id));
    b.add(table, id, updated_at, one, base);
    bytes += one.size() + 1;
    return false;
  }

  template <class T>
  StoreResult<bool> fill(Store& store, const std::vector<T>& items, SyncedTable table, Batch& b, size_t& bytes) {
    for (; pos_ < items.size(); ++pos_) {
      std::string one;
      json::serialize(one, items[pos_]);
      PX_ASSIGN(bool full, add(store, table, items[pos_].id, items[pos_].updated_at, one, b, bytes));
      if (full) return true;
    }
    return false;
  }

  StoreResult<bool> page(Store& store, SyncedTable table, Batch& b, size_t& bytes) {
    const size_t room = o_.batch_records > b.pushed.size() ? o_.batch_records - b.pushed.size() : 1;
    const auto limit = static_cast<int64_t>(room + 1);
    auto take = [&](const auto& record, int64_t rowid) -> StoreResult<bool> {
      std::string one;
      json::serialize(one, record);
      PX_ASSIGN(bool full, add(store, table, record.id, record.updated_at, one, b, bytes));
      if (full) return true;
      after_rowid_ = rowid;
      return false;
    };
    if (table == SyncedTable::Notes) {
      // A note goes out with its held tag move written; the other held
      // notes stay with the writer.
      PX_ASSIGN(size_t moved, write_held_moves_of_dirty(store, after_rowid_, limit));
      (void)moved;
      return each_dirty_note(store, after_rowid_, limit, [&](Note&& n, int64_t rowid) { return take(n, rowid); });
    }
    return each_dirty_attachment(store, after_rowid_, limit,
                                 [&](Attachment&& a, int64_t rowid) { return take(a, rowid); });
  }

  const RoundOptions& o_;
  ChangeSet small_;
  size_t table_ = 0;
  size_t pos_ = 0;
  int64_t after_rowid_ = 0;
};

// Commits every `chunk` writes; what is left open is rolled back on failure.
// The files of attachments that became tombstones go once their rows are
// committed, so a rolled-back write never loses a file.
class ChunkedTransaction {
 public:
  ChunkedTransaction(Store& store, size_t chunk) : store_(store), chunk_(chunk == 0 ? 1 : chunk) {}
  ~ChunkedTransaction() {
    if (open_) store_.rollback_savepoint(name_);
  }
  void remove_file_after_commit(const std::string& id) { doomed_.push_back(id); }
  // Full-text map entries of the notes written, entered before each commit.
  FullTextBatch& fulltext() { return fulltext_; }
  StoreStatus before_write() {
    if (open_) return {};
    PX_ASSIGN(name_, store_.begin_savepoint());
    open_ = true;
    return {};
  }
  StoreStatus after_write() {
    if (++writes_ % chunk_ == 0) return commit();
    return {};
  }
  StoreStatus commit() {
    if (!open_) return {};
    open_ = false;
    auto r = fulltext_.finish(store_);
    if (r.ok()) r = store_.release_savepoint(name_);
    if (!r.ok()) {
      store_.rollback_savepoint(name_);
      fulltext_.clear();
      doomed_.clear();
      return r;
    }
    for (const auto& id : doomed_) {
      auto path = blob_path(store_, id);
      if (path.ok()) ::unlink(path->c_str());
    }
    doomed_.clear();
    return r;
  }

 private:
  Store& store_;
  size_t chunk_;
  size_t writes_ = 0;
  bool open_ = false;
  std::string name_;
  std::vector<std::string> doomed_;
  FullTextBatch fulltext_;
};

// What the merges of a round leave for its end: the records to push again
// in this round, and how often each was answered stale.
struct MergeLog {
  std::set<std::pair<size_t, std::string>> again;
  std::map<std::pair<size_t, std::string>, int> stale;
};

// A conflict copy's id and title, the title of the note it was made beside,
// whose text the copy holds ("own": this desk's, the other side's staying in
// the note; "other": the other side's) and whether the note was deleted.
// A notice kept without a side is of the other side's text.
struct CopyNotice {
  std::string id, title, note_title;
  std::string side = "other";
  bool note_deleted = false;
};

// The conflict copies not yet named to the page, kept in the store in the
// transaction that makes each copy: a round that fails after making one, or
// a program ended meanwhile, leaves the notice to the next round that ends.
constexpr std::string_view kUnannouncedCopies = "sync_unannounced_copies";

std::string notices_json(const std::vector<CopyNotice>& notices) {
  std::string out;
  json::write_array(out, notices, [](std::string& o, const CopyNotice& c) {
    json::ObjectWriter w(o);
    w.field("id", c.id).field("title", c.title).field("noteTitle", c.note_title).field("side", c.side);
    if (c.note_deleted) w.field("noteDeleted", true);
  });
  return out;
}

// The notices kept; an unreadable list is none.
StoreResult<std::vector<CopyNotice>> unannounced_copies(Store& store) {
  std::vector<CopyNotice> out;
  PX_ASSIGN(auto text, store.meta_get(kUnannouncedCopies));
  if (!text) return out;
  auto list = json::parse(*text);
  if (!list.ok() || !list->is_array()) return out;
  auto string_at = [](const json::Value& v, std::string_view key) {
    const json::Value* f = v.find(key);
    return f != nullptr && f->is_string() ? f->s : std::string();
  };
  for (const auto& v : list->items) {
    CopyNotice c{string_at(v, "id"), string_at(v, "title"), string_at(v, "noteTitle")};
    if (string_at(v, "side") == "own") c.side = "own";
    const json::Value* gone = v.find("noteDeleted");
    c.note_deleted = gone != nullptr && gone->kind == json::Value::Kind::Bool && gone->b;
    out.push_back(std::move(c));
  }
  return out;
}

StoreStatus keep_unannounced(Store& store, CopyNotice notice) {
  PX_ASSIGN(auto notices, unannounced_copies(store));
  notices.push_back(std::move(notice));
  return store.meta_set(kUnannouncedCopies, notices_json(notices));
}

// The records, by table index and id, whose form a request carries for the
// first time: a stale answer to it shows that the server held the record
// already, not in that form.
using FirstSent = std::set<std::pair<size_t, std::string>>;

// A record stale this often in one round waits for the next.
constexpr int kStaleTries = 3;

// What the writes of one reply leave for its end.
struct Pending {
  ChunkedTransaction& tx;
  // Live attachments received, checked against their notes at the end.
  std::vector<std::string> live_attachments;
  // Notes pushed in the request this reply answers.
  const std::unordered_map<std::string, std::string>* pushed_notes = nullptr;
  MergeLog* merges = nullptr;
  // The request this reply answers, and its records sent for the first time.
  const Batch* batch = nullptr;
  const FirstSent* first_sent = nullptr;
  // Notes of this request that the server kept under a new id (see
  // kept_apart_notes), and those of them already kept as a copy.
  const std::map<std::string, std::string>* kept_apart = nullptr;
  std::set<std::string> kept_apart_named;
};

// An id or name as a message shows it: control characters replaced, long
// ones cut.
std::string shown(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string out;
  size_t pos = 0;
  size_t count = 0;
  char32_t c = 0;
  while (pos < valid.size() && utf8_next(valid, pos, c)) {
    if (++count > 64) {
      out += "\u2026";
      break;
    }
    utf8_append(out, c < 0x20 || c == 0x7F ? U'\uFFFD' : c);
  }
  return out;
}

// At most this many left-out ids are named one by one; the rest are counted.
constexpr uint64_t kNamedSkips = 20;

// Counts an id that cannot name a file and names it while there are few.
void skip_id(SyncSummary& summary, const std::string& what, std::string_view id) {
  ++summary.skipped;
  if (summary.skipped <= kNamedSkips) {
    summary.errors.push_back(what + " mit ung\u00FCltiger ID \u201E" + shown(id) + "\u201C \u00FCbersprungen");
  }
}

const char* record_kind(SyncedTable t) {
  switch (t) {
    case SyncedTable::Stacks: return "Stapel";
    case SyncedTable::Notebooks: return "Notizbuch";
    case SyncedTable::Tags: return "Tag";
    case SyncedTable::Notes: return "Notiz";
    case SyncedTable::Attachments: return "Anhang";
    case SyncedTable::Templates: return "Vorlage";
    case SyncedTable::SavedSearches: return "Gespeicherte Suche";
  }
  return "Datensatz";
}

StoreStatus write_stack(Store& store, const Stack& r, Pending&) { return write_pulled_stack(store, r); }

StoreStatus write_notebook(Store& store, const Notebook& r, Pending&) { return write_pulled_notebook(store, r); }

StoreStatus write_tag(Store& store, const Tag& r, Pending&) { return write_pulled_tag(store, r); }

// A tombstone is kept in its blank form, whatever the server sent.
StoreStatus write_attachment(Store& store, const Attachment& r, Pending& pending) {
  if (r.deleted) {
    pending.tx.remove_file_after_commit(r.id);
    return write_pulled_attachment(store, tombstone_of(r));
  }
  pending.live_attachments.push_back(r.id);
  return write_pulled_attachment(store, r);
}

// Writes the note as it stands, clean; a tombstone, in its blank form,
// takes its versions and attachments with it.
StoreStatus store_note(Store& store, const Note& r, Pending& pending) {
  PX_TRY(write_note_row(store, r.deleted ? tombstone_of(r) : r, false, pending.tx.fulltext()));
  if (r.deleted) {
    PX_TRY(remove_versions(store, r.id));
    // Its attachments become tombstones with it, also those added here
    // after it was purged elsewhere; they go out with the next push.
    PX_ASSIGN(auto ids, bury_note_attachments(store, r.id, now_ms()));
    for (const auto& id : ids) pending.tx.remove_file_after_commit(id);
  }
  return {};
}

// Takes the note as clean_notes() left it: content sanitised, text derived.
StoreStatus write_note(Store& store, const Note& r, Pending& pending) {
  if (!r.deleted) {
    // A local edit the server has not taken (still to push, or just pushed
    // and refused as older) stays among the note's versions when a
    // different pulled text replaces it.
    PX_ASSIGN(auto local, live_note_text(store, r.id));
    if (local) {
      const bool pushed = pending.pushed_notes != nullptr && pending.pushed_notes->count(r.id) != 0;
      if ((local->dirty || pushed) && (local->title != r.title || local->content != r.content)) {
        PX_TRY(snapshot_note(store, r.id, 0));
      }
    }
  }
  return store_note(store, r, pending);
}

StoreStatus write_template(Store& store, const Template& r, Pending&) {
  Template clean = r;
  clean.content = sanitize_html(r.content);
  return write_pulled_template(store, clean);
}

StoreStatus write_saved_search(Store& store, const SavedSearch& r, Pending&) {
  return write_pulled_saved_search(store, r);
}

// Whether the record is the unchanged echo of one sent in this batch.
template <class T>
bool is_echo(const T& r, const std::unordered_map<std::string, std::string>& sent) {
  auto it = sent.find(r.id);
  if (it == sent.end()) return false;
  std::string back;
  json::serialize(back, r);
  return back == it->second;
}

// How each kind is read from its wire form and written as received.
template <class T>
struct Kind {
  Result<T, std::string> (*read)(const json::Value&);
  StoreStatus (*write)(Store&, const T&, Pending&);
  // The write of a merged record: for notes without keeping the local
  // text as a version, which the merge keeps as a copy where needed.
  StoreStatus (*write_merged)(Store&, const T&, Pending&);
};

template <class T>
StoreResult<T> from_wire(const std::string& text, Result<T, std::string> (*read)(const json::Value&)) {
  auto v = json::parse(text);
  if (!v.ok()) return Err{StoreError::json(std::move(v).error())};
  auto r = read(*v);
  if (!r.ok()) return Err{StoreError::json(std::move(r).error())};
  return std::move(r).value();
}

// This desk's text of the gone note `note_id`, kept in `copy_id`, the note
// the server kept its push in under a new id: named and announced as the
// round's conflict copy, and saves into the gone note go on in it.
StoreStatus name_kept_apart(Store& store, Pending& pending, const std::string& note_id, const std::string& copy_id,
                            const LostText& lost) {
  PX_ASSIGN(auto held, get_note(store, copy_id));
  if (!held) return Err{StoreError::not_found("Notiz " + copy_id)};
  Note named = std::move(*held);
  named.title = conflict_title(lost.title, lost.updated_at);
  named.content = sanitize_html(lost.content);
  named.text = html_to_text(named.content);
  named.tag_ids = lost.tag_ids;
  named.updated_at = std::max(now_ms(), named.updated_at + 1);
  // Through the round's full-text batch, which may hold the note's row.
  PX_TRY(write_note_row(store, named, true, pending.tx.fulltext()));
  pending.merges->again.insert({static_cast<size_t>(SyncedTable::Notes), named.id});
  pending.kept_apart_named.insert(note_id);
  PX_TRY(remember_kept_copy(store, note_id, KeptCopy{named.id, lost.title, true}));
  return keep_unannounced(store, {named.id, named.title, lost.title, "own", true});
}

// The other side's text of a note changed on both sides, kept as a new
// note in the notebook the merge names (the default one when that is gone)
// with the tags it names.
StoreStatus keep_lost_text(Store& store, Pending& pending, const Note& merged, const LostText& lost) {
  if (merged.deleted && lost.local && pending.kept_apart != nullptr) {
    const auto apart = pending.kept_apart->find(merged.id);
    if (apart != pending.kept_apart->end()) {
      PX_ASSIGN(auto held, get_note(store, apart->second));
      if (held) return name_kept_apart(store, pending, merged.id, apart->second, lost);
    }
  }
  NewNote copy;
  copy.title = conflict_title(lost.title, lost.updated_at);
  copy.content = lost.content;
  copy.notebook_id = lost.notebook_id.empty() ? merged.notebook_id : lost.notebook_id;
  copy.tag_ids = lost.tag_ids;
  PX_ASSIGN(Note made, create_note(store, copy));
  pending.merges->again.insert({static_cast<size_t>(SyncedTable::Notes), made.id});
  // This desk's text of a note deleted elsewhere: saves still on their way
  // into the note go on in the copy.
  if (merged.deleted && lost.local) PX_TRY(remember_kept_copy(store, merged.id, KeptCopy{made.id, lost.title, true}));
  // A note deleted against a change is named by the changed text's title.
  return keep_unannounced(store, {made.id, made.title, merged.deleted ? lost.title : merged.title,
                                  lost.local ? "own" : "other", merged.deleted});
}

// The notes of this request's push that the server kept under a new id
// because they went out of this account's sight (a space left, a notebook
// taken out of one): each is answered deleted, and a note new here holds
// what was sent. A note that never had a revision (kept apart for its id)
// is not one of them.
StoreResult<std::map<std::string, std::string>> kept_apart_notes(Store& store, const SyncResponse& reply,
                                                                 const Batch& batch) {
  std::map<std::string, std::string> out;
  const size_t index = static_cast<size_t>(SyncedTable::Notes);
  const auto& notes = reply.changes.notes;
  for (const auto& gone : notes) {
    if (!gone.deleted || reply.accepted[index].count(gone.id) != 0) continue;
    const auto sent = batch.sent[index].find(gone.id);
    if (sent == batch.sent[index].end()) continue;
    PX_ASSIGN(auto base, sync_base(store, SyncedTable::Notes, gone.id));
    if (!base || base->rev <= 0) continue;
    PX_ASSIGN(Note was, from_wire(sent->second, json::read_note));
    for (const auto& kept : notes) {
      if (kept.deleted || kept.id == gone.id || kept.created_at != was.created_at || kept.title != was.title ||
          kept.content != was.content) {
        continue;
      }
      PX_ASSIGN(auto known, local_wire(store, SyncedTable::Notes, kept.id));
      if (known) continue;
      out[gone.id] = kept.id;
      break;
    }
  }
  return out;
}

// The notes kept apart that no merge kept as a copy (the push held every
// change): what was sent is this desk's text of a note gone here.
StoreStatus name_kept_apart_notes(Store& store, Pending& pending, const Batch& batch) {
  if (pending.kept_apart == nullptr) return {};
  const size_t index = static_cast<size_t>(SyncedTable::Notes);
  for (const auto& [gone, kept] : *pending.kept_apart) {
    if (pending.kept_apart_named.count(gone) != 0) continue;
    PX_ASSIGN(auto live, get_note(store, gone));
    PX_ASSIGN(auto held, get_note(store, kept));
    if (live || !held) continue;
    PX_ASSIGN(Note was, from_wire(batch.sent[index].at(gone), json::read_note));
    PX_TRY(pending.tx.before_write());
    PX_TRY(name_kept_apart(store, pending, gone, kept,
                           LostText{was.title, was.content, was.updated_at, held->notebook_id, was.tag_ids, true}));
    PX_TRY(pending.tx.after_write());
  }
  return {};
}

// Merges `stored`, the server's record at `rev`, into the local row changed
// since `base`. A result that is the stored record is taken clean; any
// other stays dirty, based on the stored record, and goes out again this
// round when `again` says so. `created`: the record was made here and the
// server never gave it a revision.
template <class T>
StoreStatus merge_record(Store& store, Pending& pending, SyncedTable table, const Kind<T>& kind, const T& stored,
                         int64_t rev, const std::optional<std::string>& base, bool again, bool created,
                         const std::string* answered = nullptr) {
  const std::string stored_wire = json::to_json(stored);
  PX_ASSIGN(auto local, local_wire(store, table, stored.id));
  if (!local) {
    PX_TRY(kind.write(store, stored, pending));
    return set_sync_base(store, table, stored.id, SyncBase{rev, std::nullopt});
  }
  // A field the server holds as this desk sent it in an unanswered push is
  // no change of the other side.
  PX_ASSIGN(auto sent, sent_forms(store, table, stored.id));
  // The form of a push answered stale on its first way out is not one the
  // server holds.
  if (answered != nullptr) sent.erase(std::remove(sent.begin(), sent.end(), *answered), sent.end());
  auto against = merge_base(base.value_or(std::string()), sent, stored_wire, created);
  if (!against.ok()) return Err{StoreError::json(std::move(against).error())};
  // A tag deleted here or there is never merged back onto a note.
  std::unordered_set<std::string> gone;
  if constexpr (std::is_same_v<T, Note>) {
    std::vector<std::string> tags = stored.tag_ids;
    for (auto& t : wire_tag_ids(*local)) tags.push_back(std::move(t));
    PX_ASSIGN(auto deleted, deleted_tags_among(store, tags));
    gone.insert(deleted.begin(), deleted.end());
  }
  auto merged = merge_records(table == SyncedTable::Notes, *against, *local, stored_wire, gone);
  if (!merged.ok()) return Err{StoreError::json(std::move(merged).error())};
  T result = stored;
  if (merged->stored) {
    PX_TRY(kind.write_merged(store, stored, pending));
    PX_TRY(set_sync_base(store, table, stored.id, SyncBase{rev, std::nullopt}));
  } else {
    PX_ASSIGN(result, from_wire(merged->record, kind.read));
    if constexpr (std::is_same_v<T, Note>) result.text = html_to_text(result.content);
    PX_TRY(kind.write_merged(store, result, pending));
    PX_TRY(mark_dirty(store, table, result.id));
    PX_TRY(set_sync_base(store, table, result.id, SyncBase{rev, stored_wire}));
    if (again) pending.merges->again.insert({static_cast<size_t>(table), result.id});
  }
  if constexpr (std::is_same_v<T, Note>) {
    if (merged->lost) PX_TRY(keep_lost_text(store, pending, result, *merged->lost));
  }
  return {};
}

// The server's records that pushes of this batch were based on older
// revisions of, each merged into the local one.
template <class T>
StoreStatus merge_stale(Store& store, Pending& pending, SyncedTable table, const Kind<T>& kind,
                        const std::vector<T>& items, const std::vector<int64_t>& revs, SyncSummary& summary) {
  for (size_t i = 0; i < items.size(); ++i) {
    const T& r = items[i];
    if (!safe_record_id(r.id)) {
      skip_id(summary, record_kind(table), r.id);
      continue;
    }
    PX_TRY(pending.tx.before_write());
    const int tries = ++pending.merges->stale[{static_cast<size_t>(table), r.id}];
    PX_ASSIGN(auto base, sync_base(store, table, r.id));
    const std::optional<std::string> kept = base ? base->base : std::nullopt;
    const std::string* answered = nullptr;
    const size_t index = static_cast<size_t>(table);
    if (pending.batch != nullptr && pending.first_sent != nullptr && pending.first_sent->count({index, r.id}) != 0) {
      const auto it = pending.batch->sent[index].find(r.id);
      if (it != pending.batch->sent[index].end()) answered = &it->second;
    }
    // Without any revision kept, the record was made here (a switch from
    // an account keeps revision 0 for every record it had).
    PX_TRY(merge_record(store, pending, table, kind, r, i < revs.size() ? revs[i] : 0, kept, tries < kStaleTries,
                        !base.has_value(), answered));
    // The stale answer settles the push: what went out is no longer pending.
    PX_TRY(forget_sent(store, table, r.id));
    ++summary.pulled;
    PX_TRY(pending.tx.after_write());
  }
  return {};
}

// `echoes`, when given, holds is_echo() of each item as received. A record
// that meets a local change with a base is merged with it when its revision
// is later than that base (an earlier or equal one is what the change is
// based on already); any other is taken when it is newer (a clean row: of a
// later revision, whatever the stamps), and its revision kept.
template <class T>
StoreStatus apply_list(Store& store, Pending& pending, SyncedTable table, const std::vector<T>& items,
                       const Kind<T>& kind, const std::vector<int64_t>& revs, const Batch& batch,
                       SyncSummary& summary, const std::vector<char>* echoes = nullptr) {
  ChunkedTransaction& tx = pending.tx;
  const auto& sent = batch.sent[static_cast<size_t>(table)];
  for (size_t i = 0; i < items.size(); ++i) {
    const T& r = items[i];
    if (!safe_record_id(r.id)) {
      skip_id(summary, record_kind(table), r.id);
      continue;
    }
    PX_TRY(tx.before_write());
    const int64_t rev = i < revs.size() ? revs[i] : 0;
    if (rev > 0) {
      PX_ASSIGN(auto base, dirty_base(store, table, r.id));
      if (base) {
        PX_ASSIGN(auto kept, sync_base(store, table, r.id));
        if (kept && rev > kept->rev) {
          PX_TRY(merge_record(store, pending, table, kind, r, rev, base, true, false));
          ++summary.pulled;
        }
        PX_TRY(tx.after_write());
        continue;
      }
    }
    PX_ASSIGN(bool apply, local_state(store, table, r.id, r.updated_at, rev));
    if (apply) {
      // The echo of a record sent in this batch, unchanged, is applied as
      // it stands: the row already holds exactly this.
      const bool same = echoes != nullptr ? (*echoes)[i] != 0 : is_echo(r, sent);
      if (!same) PX_TRY(kind.write(store, r, pending));
      if (rev > 0) {
        PX_TRY(set_sync_base(store, table, r.id, SyncBase{rev, std::nullopt}));
      } else {
        PX_TRY(forget_sync_base(store, table, r.id));
      }
      ++summary.pulled;
    }
    PX_TRY(tx.after_write());
  }
  return {};
}

// A live attachment received for a note that is a tombstone here once the
// whole reply is applied (added elsewhere while the note was purged) goes
// with its note. Its tombstone goes back out, so the server and the other
// desks follow. A note that the same reply brings back keeps it.
StoreStatus bury_orphans(Store& store, Pending& pending) {
  if (pending.live_attachments.empty()) return {};
  const int64_t now = now_ms();
  for (const auto& id : pending.live_attachments) {
    PX_TRY(pending.tx.before_write());
    PX_ASSIGN(bool buried, bury_orphan_attachment(store, id, now));
    if (buried) pending.tx.remove_file_after_commit(id);
    PX_TRY(pending.tx.after_write());
  }
  return {};
}

const Kind<Stack> kStacks{json::read_stack, write_stack, write_stack};
const Kind<Notebook> kNotebooks{json::read_notebook, write_notebook, write_notebook};
const Kind<Tag> kTags{json::read_tag, write_tag, write_tag};
const Kind<Note> kNotes{json::read_note, write_note, store_note};
const Kind<Attachment> kAttachments{json::read_attachment, write_attachment, write_attachment};
const Kind<Template> kTemplates{json::read_template, write_template, write_template};
const Kind<SavedSearch> kSavedSearches{json::read_saved_search, write_saved_search, write_saved_search};

constexpr size_t index_of(SyncedTable t) { return static_cast<size_t>(t); }

// Applies one page and stores its revision in the same last transaction, so
// a round cut off later starts after this page. The stale records of the
// reply are merged first.
StoreStatus apply_changes(Store& store, const SyncResponse& reply, const std::vector<char>& note_echoes,
                          const Batch& batch, const FirstSent& first_sent, size_t chunk, MergeLog& merges,
                          SyncSummary& summary) {
  ChunkedTransaction tx(store, chunk);
  Pending pending{tx, {}, &batch.sent[index_of(SyncedTable::Notes)], &merges, &batch, &first_sent, nullptr, {}};
  const ChangeSet& st = reply.stale;
  const auto& sr = reply.stale_revs;
  PX_TRY(merge_stale(store, pending, SyncedTable::Stacks, kStacks, st.stacks, sr[0], summary));
  PX_TRY(merge_stale(store, pending, SyncedTable::Notebooks, kNotebooks, st.notebooks, sr[1], summary));
  PX_TRY(merge_stale(store, pending, SyncedTable::Tags, kTags, st.tags, sr[2], summary));
  PX_TRY(merge_stale(store, pending, SyncedTable::Attachments, kAttachments, st.attachments, sr[4], summary));
  PX_TRY(merge_stale(store, pending, SyncedTable::Notes, kNotes, st.notes, sr[3], summary));
  PX_TRY(merge_stale(store, pending, SyncedTable::Templates, kTemplates, st.templates, sr[5], summary));
  PX_TRY(merge_stale(store, pending, SyncedTable::SavedSearches, kSavedSearches, st.saved_searches, sr[6], summary));
  const ChangeSet& cs = reply.changes;
  const auto& rv = reply.revs;
  PX_ASSIGN(auto kept_apart, kept_apart_notes(store, reply, batch));
  pending.kept_apart = &kept_apart;
  PX_TRY(apply_list(store, pending, SyncedTable::Stacks, cs.stacks, kStacks, rv[0], batch, summary));
  PX_TRY(apply_list(store, pending, SyncedTable::Notebooks, cs.notebooks, kNotebooks, rv[1], batch, summary));
  PX_TRY(apply_list(store, pending, SyncedTable::Tags, cs.tags, kTags, rv[2], batch, summary));
  PX_TRY(apply_list(store, pending, SyncedTable::Attachments, cs.attachments, kAttachments, rv[4], batch, summary));
  PX_TRY(apply_list(store, pending, SyncedTable::Notes, cs.notes, kNotes, rv[3], batch, summary, &note_echoes));
  PX_TRY(name_kept_apart_notes(store, pending, batch));
  PX_TRY(apply_list(store, pending, SyncedTable::Templates, cs.templates, kTemplates, rv[5], batch, summary));
  PX_TRY(apply_list(store, pending, SyncedTable::SavedSearches, cs.saved_searches, kSavedSearches, rv[6], batch,
                    summary));
  PX_TRY(bury_orphans(store, pending));
  PX_TRY(tx.before_write());
  PX_TRY(repair_default_notebook(store));
  PX_TRY(store.meta_set("sync_rev", std::to_string(reply.rev)));
  return tx.commit();
}

// `base` plus one second for every `rate` bytes.
std::chrono::milliseconds ceiling_for(std::chrono::milliseconds base, uint64_t bytes, uint64_t rate) {
  rate = rate == 0 ? 1 : rate;
  bytes = std::min<uint64_t>(bytes, uint64_t{1} << 50);
  return base + std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
}

// "30 Minuten", "1 Minute" or "45 s".
std::string duration_text(std::chrono::milliseconds d) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d);
  if (minutes.count() > 0 && minutes == d) {
    return std::to_string(minutes.count()) + (minutes.count() == 1 ? " Minute" : " Minuten");
  }
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// Marks the pushed records of a batch as the reply answers them: a record
// the server stored is clean (unless changed since) and based on its new
// revision; one answered stale stays dirty for its merge; any other is
// clean, and the server's version follows in the feed.
StoreStatus settle_pushed(Store& store, const Batch& batch, const SyncResponse& reply) {
  std::set<std::pair<size_t, std::string>> stale;
  auto note_stale = [&](size_t index, const auto& items) {
    for (const auto& r : items) stale.insert({index, r.id});
  };
  const ChangeSet& st = reply.stale;
  note_stale(0, st.stacks);
  note_stale(1, st.notebooks);
  note_stale(2, st.tags);
  note_stale(3, st.notes);
  note_stale(4, st.attachments);
  note_stale(5, st.templates);
  note_stale(6, st.saved_searches);
  for (const auto& p : batch.pushed) {
    const size_t index = index_of(p.table);
    if (stale.count({index, p.id}) != 0) continue;
    PX_TRY(forget_sent(store, p.table, p.id));
    PX_ASSIGN(int64_t cleaned, mark_clean(store, p.table, p.id, p.updated_at));
    const auto accepted = reply.accepted[index].find(p.id);
    if (accepted == reply.accepted[index].end()) continue;
    // Changed again since it went out: its base is what went out.
    std::optional<std::string> base;
    if (cleaned == 0) {
      const auto sent = batch.sent[index].find(p.id);
      if (sent != batch.sent[index].end()) base = sent->second;
    }
    PX_TRY(set_sync_base(store, p.table, p.id, SyncBase{accepted->second, std::move(base)}));
  }
  return {};
}

// Keeps the form of every record of the batch as it goes out, in one
// transaction; answers the records whose form goes out for the first time.
StoreResult<FirstSent> keep_sent_forms(Store& store, const Batch& batch) {
  FirstSent first;
  if (batch.pushed.empty()) return first;
  PX_TRY(atomically(store, [&]() -> StoreStatus {
    for (const auto& p : batch.pushed) {
      const auto index = index_of(p.table);
      const auto sent = batch.sent[index].find(p.id);
      if (sent == batch.sent[index].end()) continue;
      PX_ASSIGN(bool before, keep_sent(store, p.table, p.id, p.updated_at, sent->second));
      if (!before) first.insert({index, p.id});
    }
    return {};
  }));
  return first;
}

// The records named that are still dirty, as one batch.
StoreResult<Batch> again_batch(Store& store, const std::set<std::pair<size_t, std::string>>& ids) {
  Batch b;
  std::set<std::string> wanted[7];
  for (const auto& [index, id] : ids) wanted[index].insert(id);
  auto take = [&](SyncedTable table, const auto& record) -> StoreStatus {
    if (wanted[index_of(table)].count(record.id) == 0) return {};
    PX_ASSIGN(auto base, sync_base(store, table, record.id));
    b.add(table, record.id, record.updated_at, json::to_json(record), base);
    return {};
  };
  {
    const auto& notes = wanted[index_of(SyncedTable::Notes)];
    PX_ASSIGN(size_t moved, write_held_moves_of(store, std::vector<std::string>(notes.begin(), notes.end())));
    (void)moved;
  }
  PX_ASSIGN(ChangeSet small, dirty_small_records(store));
  for (const auto& r : small.stacks) PX_TRY(take(SyncedTable::Stacks, r));
  for (const auto& r : small.notebooks) PX_TRY(take(SyncedTable::Notebooks, r));
  for (const auto& r : small.tags) PX_TRY(take(SyncedTable::Tags, r));
  for (const auto& id : wanted[index_of(SyncedTable::Notes)]) {
    PX_ASSIGN(auto n, dirty_note(store, id));
    if (n) PX_TRY(take(SyncedTable::Notes, *n));
  }
  for (const auto& id : wanted[index_of(SyncedTable::Attachments)]) {
    PX_ASSIGN(auto a, dirty_attachment(store, id));
    if (a) PX_TRY(take(SyncedTable::Attachments, *a));
  }
  for (const auto& r : small.templates) PX_TRY(take(SyncedTable::Templates, r));
  for (const auto& r : small.saved_searches) PX_TRY(take(SyncedTable::SavedSearches, r));
  b.close();
  return b;
}

struct Download {
  std::string id;
  std::string name;
  int64_t size = 0;
  std::string hash;  // MD5 as hex; empty for records without one
};

struct TransferPlan {
  std::vector<std::string> uploads;
  std::vector<Download> downloads;
  // Names of the files the server still lacks and refused for good as they
  // are; they are not sent again.
  std::vector<std::string> refused;
};

// An upload answered so will not be taken while the file stays the same.
bool refused_for_good(long status) {
  return status == 400 || status == 403 || status == 413 || status == 415 || status == 422;
}

StoreResult<TransferPlan> prepare_transfers(Store& store, const std::vector<std::string>& missing,
                                            SyncSummary& summary) {
  TransferPlan plan;
  const std::unordered_set<std::string> asked(missing.begin(), missing.end());
  PX_ASSIGN(auto pending, pending_uploads(store));
  for (const auto& id : pending) {
    if (asked.count(id) == 0) {
      PX_TRY(mark_attachment_uploaded(store, id));
      PX_TRY(forget_upload_refusal(store, id));
    }
  }
  PX_ASSIGN(auto refused, refused_uploads(store));
  // One listing of the folder instead of a look-up per attachment.
  std::unordered_set<std::string> files;
  {
    std::error_code ec;
    for (fs::directory_iterator it(store.attachments_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      files.insert(it->path().filename().string());
    }
  }
  std::unordered_set<std::string> live;
  PX_TRY(each_live_attachment(store, [&](LiveAttachmentFile&& a) -> StoreStatus {
    if (!safe_record_id(a.id)) {
      skip_id(summary, "Anhang", a.id);
      return {};
    }
    if (files.count(a.id) == 0 && !blob_exists(store, a.id)) {
      live.insert(a.id);
      plan.downloads.push_back(Download{std::move(a.id), std::move(a.name), a.size, std::move(a.hash)});
    } else {
      live.insert(std::move(a.id));
    }
    return {};
  }));
  // Only files of live local attachments go out.
  for (const auto& id : missing) {
    if (!safe_record_id(id)) {
      skip_id(summary, "Angeforderte Datei", id);
      continue;
    }
    if (live.count(id) == 0 || !blob_exists(store, id)) continue;
    if (auto it = refused.find(id); it != refused.end()) {
      plan.refused.push_back(it->second);
    } else {
      plan.uploads.push_back(id);
    }
  }
  return plan;
}

// Why received bytes cannot be the file of the record; nullopt when they can.
// The MD5 decides where the record has one; an empty body is a file only
// when the record's size is 0.
std::optional<std::string> refused_download(const Download& d, const std::string& body) {
  const std::string file = "Datei \u201E" + shown(d.name) + "\u201C (Anhang " + d.id + ")";
  const std::string later = " und wurde nicht gespeichert; sie wird beim n\u00E4chsten Synchronisieren erneut geladen";
  if (!d.hash.empty()) {
    std::string want = d.hash;
    for (auto& c : want) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (md5_hex(body) != want) return file + " passt nicht zu ihrer Pr\u00FCfsumme" + later;
    if (body.empty() && d.size != 0) return file + " kam leer an" + later;
    return std::nullopt;
  }
  if (static_cast<int64_t>(body.size()) != d.size) {
    return file + (body.empty() ? " kam leer an" : " hat nicht die erwartete Gr\u00F6\u00DFe") + later;
  }
  return std::nullopt;
}

// A download cut off because it went far past its record's size.
std::string overlong_download(const Download& d) {
  return "Datei \u201E" + shown(d.name) + "\u201C (Anhang " + d.id +
         ") ist viel gr\u00F6\u00DFer als angegeben und wurde nicht gespeichert; sie wird beim n\u00E4chsten "
         "Synchronisieren erneut geladen";
}

// Writes the file next to its place, syncs it and renames it over the target.
StoreStatus store_download(Store& store, const std::string& id, const std::string& bytes) {
  PX_ASSIGN(fs::path target, blob_path(store, id));
  fs::path temp = target;
  temp += ".download";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err{StoreError::io(errno)};
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return Err{StoreError::io(err)};
  }
  return {};
}

// Sanitises the content of every `stride`th note from `begin` to `end` and
// derives its text.
void clean_range(std::vector<Note>& notes, size_t begin, size_t end, size_t stride) {
  for (size_t i = begin; i < end; i += stride) {
    notes[i].content = sanitize_html(notes[i].content);
    notes[i].text = html_to_text(notes[i].content);
  }
}

// Every received note's content sanitised and its text derived from that,
// spread over a few threads: the work is the same for each note and touches
// nothing shared. Runs on the calling thread alone where no thread starts.
void clean_notes(std::vector<Note>& notes) {
  constexpr size_t kNotesPerThread = 64;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads =
      std::max<size_t>(1, std::min({size_t{4}, cores, (notes.size() + kNotesPerThread - 1) / kNotesPerThread}));
  std::vector<std::thread> helpers;
  size_t started = 0;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(clean_range, std::ref(notes), t, notes.size(), threads);
      started = t;
    } catch (...) {
      break;
    }
  }
  // Interleaved, so long and short notes spread evenly; what no helper
  // took is done here.
  clean_range(notes, 0, notes.size(), threads);
  for (size_t t = started + 1; t < threads; ++t) clean_range(notes, t, notes.size(), threads);
  for (auto& h : helpers) h.join();
}

// One page of the pull as read from the server and made ready for the
// store without its lock: the notes cleaned, and which of them are the
// unchanged echo of a note sent in this batch (told from what arrived).
struct Page {
  SyncResponse response;
  std::vector<char> note_echoes;
  size_t limit = 0;  // the records asked for, after any cut for size
};

struct PageError {
  std::string text;
  bool unauthorized = false;  // the server no longer knows the login
};

// Asks for the page after `since` (with the batch's lists on the first) and
// readies it. A reply too large for its cap is asked again with fewer records.
struct PageReader {
  HttpClient& client;
  const Session& session;
  TransferDeadline& deadline;
  const RoundOptions& options;

  std::string transport_error(const Transport& t) const {
    if (t.too_slow && deadline.closed()) {
      return "Synchronisierung nach " + duration_text(options.round_ceiling) +
             " beendet: Bisheriges ist gespeichert, der Rest folgt beim n\u00E4chsten Synchronisieren";
    }
    if (t.too_slow) {
      return "Server antwortet zu langsam: Synchronisierung nach " + std::to_string(deadline.elapsed_seconds()) +
             " s abgebrochen";
    }
    if (t.too_large) {
      return "Antwort des Servers zu gro\u00DF (\u00FCber " + std::to_string(options.max_reply_bytes >> 20) + " MB)";
    }
    return t.description;
  }

  Result<Page, PageError> read(int64_t since, const std::string (&lists)[7], size_t limit, const Batch& batch) {
    HttpReply reply;
    for (;;) {
      HttpRequest req;
      req.method = "POST";
      req.url = session.base + "/api/sync";
      req.bearer = session.token;
      req.body = sync_request_body(since, lists, static_cast<int64_t>(limit), true);
      req.content_type = "application/json";
      req.stall_limit = true;
      req.ceiling = ceiling_for(options.sync_request_ceiling, req.body->size(), options.min_rate);
      req.deadline = &deadline;
      req.max_body = options.max_reply_bytes;
      auto sent = client.send(req);
      req.body.reset();
      if (sent.ok()) {
        reply = std::move(sent).value();
        break;
      }
      // Too much for one reply: the same page again with fewer records.
      if (sent.error().too_large && limit > 1) {
        limit = std::max<size_t>(1, limit / 10);
        continue;
      }
      return Err{PageError{transport_error(sent.error())}};
    }
    if (reply.status == 401) return Err{PageError{kSessionExpiredText, true}};
    if (!reply.success()) return Err{PageError{server_error_text(reply)}};
    auto decoded = read_sync_response(reply.body);
    reply.body = std::string();
    if (!decoded.ok()) return Err{PageError{std::move(decoded).error()}};
    Page page;
    page.limit = limit;
    page.response = std::move(decoded).value();
    if (page.response.more && page.response.rev <= since) {
      return Err{PageError{"Ung\u00FCltige Antwort des Servers: weitere Seite ohne neue Revision"}};
    }
    auto& notes = page.response.changes.notes;
    const auto& sent = batch.sent[static_cast<size_t>(SyncedTable::Notes)];
    page.note_echoes.resize(notes.size(), 0);
    if (!sent.empty()) {
      for (size_t i = 0; i < notes.size(); ++i) page.note_echoes[i] = is_echo(notes[i], sent) ? 1 : 0;
    }
    clean_notes(notes);
    clean_notes(page.response.stale.notes);
    return page;
  }
};

// Where a round starts: its login and the revision the last round ended at.
struct RoundStart {
  Session session;
  int64_t since = 0;
};

// Reads the login, the revision and the dirty rows of the small tables
// under one store lock, so the first batch matches the revision it is
// pushed against.
Result<RoundStart, std::string> start_round(AppState& state, DirtyFeed& feed) {
  RoundStart start;
  auto g = state.lock();
  Store& store = g.store();
  PX_ASSIGN(start.session, require_session(store));
  PX_ASSIGN(auto rev, store.meta_get("sync_rev"));
  if (rev) start.since = parse_i64(*rev).value_or(0);
  PX_TRY(feed.load_small(store));
  return start;
}

// The steps of one round after its start, in the order sync_round runs
// them, and what they share: the login and client, one deadline for all
// transfers, the summary and the progress shown. A step that fails ends
// the round; what the steps before it stored stays.
class Round {
 public:
  Round(AppState& app_state, state::ShellPort* shell_port, const RoundOptions& round_options, RoundStart start,
        HttpClient round_client);
  Round(const Round&) = delete;
  Round& operator=(const Round&) = delete;

  // Pushes the dirty records batch by batch and pulls every page each batch
  // brings. A pushed record is marked clean once the first page of its
  // batch is in; each page is stored with its revision, so a round cut off
  // later starts after the last page stored.
  Result<void, std::string> push_and_pull(DirtyFeed& feed);
  // Decides which files go up and which come down; marks as uploaded the
  // pending files the server did not ask for.
  Result<void, std::string> plan_files();
  // Sends the files the server asked for; a file is marked uploaded only
  // once the server took it.
  Result<void, std::string> upload_files();
  // Fetches the missing files; only bytes that match their record are kept,
  // written in full before they take the file's place.
  Result<void, std::string> download_files();
  // Counts the ids left out beyond those named, stores the time of the
  // round, ends the progress and tells the page when anything came in.
  Result<SyncSummary, std::string> finish();

  // Sends again, in further requests of this round, what the merges left
  // dirty: merged records and conflict copies, and what bringing the
  // pulled tags to the name rule changed.
  Result<void, std::string> push_again();

 private:
  // Sends one batch with its first page and applies every page up to the
  // last. Each page is applied before the next is; the next is asked for
  // and readied meanwhile, on a thread of its own.
  Result<void, std::string> exchange(const Batch& batch);
  // Brings the tags the pulls brought to the name rule; what that changes
  // goes again.
  Result<void, std::string> clean_tags();
  // A page that failed; a refused login is forgotten.
  Err<std::string> page_error(PageError e);
  std::string transport_error(const Transport& t) const { return reader.transport_error(t); }
  void file_done();

  AppState& state;
  state::ShellPort* shell;
  const RoundOptions& options;
  Session session;
  int64_t since;
  HttpClient client;
  SyncSummary summary;
  ProgressReporter progress;
  TransferDeadline deadline;
  PageReader reader{client, session, deadline, options};
  // Records per page, cut where a reply was too large for its cap.
  size_t limit = options.page_records == 0 ? 1 : options.page_records;
  // The files the server asks for, as the last page named them.
  std::vector<std::string> missing;
  TransferPlan plan;
  MergeLog merges;
};

Round::Round(AppState& app_state, state::ShellPort* shell_port, const RoundOptions& round_options, RoundStart start,
             HttpClient round_client)
    : state(app_state),
      shell(shell_port),
      options(round_options),
      session(std::move(start.session)),
      since(start.since),
      client(std::move(round_client)),
      progress(shell_port) {
  progress.state().first_pull = since == 0;
  progress.mark_first_pull(state.first_pull_round());
  progress.report();
  deadline.base = options.deadline_base;
  deadline.min_rate = options.min_rate;
  deadline.ceiling = options.round_ceiling;
}

Result<void, std::string> Round::push_and_pull(DirtyFeed& feed) {
  do {
    PX_ASSIGN(auto next, state.with_store([&](Store& store) { return feed.next(store); }));
    const Batch batch = std::move(next);
    PX_TRY(exchange(batch));
  } while (!feed.done());
  progress.state().received_total = progress.state().received;
  return {};
}

Result<void, std::string> Round::exchange(const Batch& batch) {
  // The batch goes out with the first page; the further pages carry no
  // changes.
  static const std::string kNoLists[7];
  // What goes out is kept until a reply answers it, also across a restart:
  // the server may store the push and the reply never come.
  PX_ASSIGN(const FirstSent first_sent, state.with_store([&](Store& store) { return keep_sent_forms(store, batch); }));
  auto read = reader.read(since, batch.lists, limit, batch);
  if (!read.ok()) return page_error(std::move(read).error());
  Page page = std::move(read).value();
  bool first = true;
  for (;;) {
    limit = page.limit;
    const bool more = page.response.more;
    const int64_t rev = page.response.rev;
    std::future<Result<Page, PageError>> ahead;
    if (more) {
      auto ask = [this, &batch, rev, page_limit = limit] { return reader.read(rev, kNoLists, page_limit, batch); };
      try {
        ahead = std::async(std::launch::async, ask);
      } catch (...) {
        ahead = std::async(std::launch::deferred, ask);
      }
    }
    {
      auto g = state.lock();
      Store& store = g.store();
      if (first) {
        summary.pushed += batch.pushed.size();
        auto marked = atomically(store, [&]() { return settle_pushed(store, batch, page.response); });
        if (!marked.ok()) return Err{text_of(marked.error())};
        progress.state().sent += batch.pushed.size();
      }
      if (auto applied =
              apply_changes(store, page.response, page.note_echoes, batch, first_sent, options.apply_chunk, merges,
                            summary);
          !applied.ok()) {
        return Err{text_of(applied.error())};
      }
    }
    since = rev;
    first = false;
    missing = std::move(page.response.missing_blobs);
    progress.state().received += page.response.changes.size();
    progress.report();
    if (!more) break;
    page = Page{};
    auto got = ahead.get();
    if (!got.ok()) return page_error(std::move(got).error());
    page = std::move(got).value();
  }
  return {};
}

Result<void, std::string> Round::clean_tags() {
  PX_ASSIGN(TagCleaning changed, state.with_store([](Store& store) -> StoreResult<TagCleaning> {
    PX_ASSIGN(TagCleaning cleaned, clean_pulled_tags(store));
    // Notes the pull left on a deleted tag lose it like the tag's own notes.
    PX_ASSIGN(size_t gone, atomically(store, [&] { return hold_gone_tag_moves(store); }));
    // A first batch, as a command writes it: a tag on a few notes is done
    // with it, and its notes go out in this round.
    if (!cleaned.notes.empty() || gone > 0) state::write_first_batch(store);
    return cleaned;
  }));
  for (const auto& id : changed.tags) merges.again.insert({index_of(SyncedTable::Tags), id});
  for (const auto& id : changed.notes) merges.again.insert({index_of(SyncedTable::Notes), id});
  for (const auto& id : changed.saved_searches) merges.again.insert({index_of(SyncedTable::SavedSearches), id});
  // The rest of the notes it changed, their tag lists and full-text rows,
  // follow a batch at a time on the worker pool, not in the round: a note
  // about to go out has its own move written first (see again_batch()).
  if (shell != nullptr) state::write_held_later(state, *shell);
  return {};
}

Result<void, std::string> Round::push_again() {
  // Each pass sends what the last one merged; a record goes again at most
  // until it was stale kStaleTries times, so the passes end. The tags the
  // pulls brought go with the first pass, cleaned.
  for (int pass = 0; pass < 4 * kStaleTries; ++pass) {
    PX_TRY(clean_tags());
    if (merges.again.empty()) break;
    PX_ASSIGN(auto next, state.with_store([&](Store& store) { return again_batch(store, merges.again); }));
    merges.again.clear();
    const Batch batch = std::move(next);
    if (batch.pushed.empty()) break;
    PX_TRY(exchange(batch));
  }
  return {};
}

Err<std::string> Round::page_error(PageError e) {
  if (e.unauthorized) (void)state.with_store([](Store& s) { return end_session(s); });
  return Err{std::move(e.text)};
}

Result<void, std::string> Round::plan_files() {
  {
    auto g = state.lock();
    PX_ASSIGN(auto prepared, prepare_transfers(g.store(), missing, summary));
    plan = std::move(prepared);
  }
  progress.state().files_phase = true;
  progress.state().files = plan.uploads.size() + plan.downloads.size();
  progress.report();
  return {};
}

void Round::file_done() {
  ++progress.state().file;
  progress.report();
}

Result<void, std::string> Round::upload_files() {
  for (const auto& id : plan.uploads) {
    file_done();
    PX_ASSIGN(auto bytes, state.with_store([&](Store& s) { return read_blob(s, id); }));
    HttpRequest req;
    req.method = "PUT";
    req.url = session.base + "/api/blobs/" + id;
    req.bearer = session.token;
    req.ceiling = ceiling_for(options.file_request_base, bytes.size(), options.min_rate);
    req.body = std::move(bytes);
    req.deadline = &deadline;
    auto sent = client.send(req);
    if (!sent.ok()) return Err{sent.error().too_slow ? transport_error(sent.error()) : sent.error().description};
    // A refused login ends the round as it does for the records.
    if (sent->status == 401) return page_error(PageError{kSessionExpiredText, true});
    if (!sent->success()) {
      if (refused_for_good(sent->status)) {
        PX_ASSIGN(auto name, state.with_store([&](Store& s) { return mark_upload_refused(s, id); }));
        plan.refused.push_back(std::move(name));
      }
      continue;
    }
    PX_TRY(state.with_store([&](Store& s) -> StoreStatus {
      PX_TRY(mark_attachment_uploaded(s, id));
      return forget_upload_refusal(s, id);
    }));
    ++summary.uploaded;
  }
  return {};
}

Result<void, std::string> Round::download_files() {
  for (const auto& d : plan.downloads) {
    file_done();
    HttpRequest req;
    req.url = session.base + "/api/blobs/" + d.id;
    req.bearer = session.token;
    req.deadline = &deadline;
    // A little over the record's size, so a longer file is still told apart.
    req.max_body = static_cast<size_t>(std::max<int64_t>(d.size, 0)) + (size_t{1} << 20);
    req.ceiling = ceiling_for(options.file_request_base, static_cast<uint64_t>(std::max<int64_t>(d.size, 0)),
                              options.min_rate);
    auto got = client.send(req);
    if (!got.ok()) {
      if (got.error().too_slow) return Err{transport_error(got.error())};
      if (got.error().too_large) summary.errors.push_back(overlong_download(d));
      continue;
    }
    if (got->status == 401) return page_error(PageError{kSessionExpiredText, true});
    if (!got->success()) continue;
    // Bytes that are not the record's file are not kept; the file stays
    // missing, so the next round fetches it again.
    if (auto refused = refused_download(d, got->body)) {
      summary.errors.push_back(std::move(*refused));
      continue;
    }
    auto stored = state.with_store([&](Store& s) -> StoreStatus {
      PX_TRY(store_download(s, d.id, got->body));
      return mark_attachment_uploaded(s, d.id);
    });
    if (!stored.ok()) return Err{text_of(stored.error())};
    ++summary.downloaded;
  }
  return {};
}

Result<SyncSummary, std::string> Round::finish() {
  // The copies of this round and of earlier ones that ended before naming
  // theirs; a copy deleted since is not named.
  PX_ASSIGN(auto copies, state.with_store([](Store& s) -> StoreResult<std::vector<CopyNotice>> {
    PX_ASSIGN(auto all, unannounced_copies(s));
    std::vector<CopyNotice> live;
    for (auto& c : all) {
      PX_ASSIGN(auto note, get_note(s, c.id));
      if (note && !note->deleted) live.push_back(std::move(c));
    }
    return live;
  }));
  for (const auto& c : copies) summary.conflicts.push_back(c.title);
  if (!plan.refused.empty()) {
    std::string names;
    for (const auto& name : plan.refused) names += (names.empty() ? "" : ", ") + shown(name);
    summary.errors.push_back("Vom Server abgelehnt und \u00FCbersprungen: " + names);
  }

  if (summary.skipped > kNamedSkips) {
    summary.errors.push_back(count_text(static_cast<int64_t>(summary.skipped - kNamedSkips), "weiterer Eintrag",
                                        "weitere Eintr\u00E4ge") +
                             " mit ung\u00FCltiger ID \u00FCbersprungen");
  }

  PX_TRY(state.with_store([](Store& s) { return s.meta_set("sync_last_at", std::to_string(now_ms())); }));

  progress.finish();
  if (shell != nullptr && (summary.pulled > 0 || summary.downloaded > 0)) {
    try {
      shell->emit("data-changed", "null");
    } catch (...) {
      // Nobody to tell.
    }
  }
  // Whoever started the round, the page names the copies and the notes
  // they were made beside; then they are forgotten, so that an end in
  // between names them again rather than never.
  if (shell != nullptr && !copies.empty()) {
    try {
      shell->emit("sync-conflicts", notices_json(copies));
    } catch (...) {
      // Nobody to tell.
    }
  }
  PX_TRY(state.with_store([](Store& s) -> StoreStatus {
    PX_ASSIGN(auto kept, s.meta_get(kUnannouncedCopies));
    return kept ? s.meta_delete(kUnannouncedCopies) : StoreStatus{};
  }));
  return std::move(summary);
}

}  // namespace

bool safe_record_id(std::string_view id) { return valid_attachment_id(id); }

std::string to_json(const SyncSummary& s) {
  std::string out;
  {
    json::ObjectWriter w(out);
    w.field("pushed", s.pushed)
        .field("pulled", s.pulled)
        .field("uploaded", s.uploaded)
        .field("downloaded", s.downloaded)
        .field("skipped", s.skipped)
        .field("errors", s.errors)
        .field("conflicts", s.conflicts);
  }
  return out;
}

Result<RoundTurn, std::string> take_round_turn(AppState& state, std::chrono::milliseconds patience) {
  RoundTurn turn(state.sync_lock(), std::defer_lock);
  if (patience.count() < 0) {
    turn.lock();
  } else if (!turn.try_lock_for(patience)) {
    return Err{std::string(kRoundRunningText)};
  }
  return turn;
}

Result<SyncSummary, std::string> sync_round(AppState& state, state::ShellPort* shell, const RoundOptions& options) {
  PX_ASSIGN(RoundTurn turn, take_round_turn(state, options.wait_for_running));
  return sync_round(state, shell, turn, options);
}

Result<SyncSummary, std::string> sync_round(AppState& state, state::ShellPort* shell, const RoundTurn&,
                                            const RoundOptions& options) {
  DirtyFeed feed(options);
  PX_ASSIGN(RoundStart start, start_round(state, feed));
  auto made = options.make_client ? options.make_client() : HttpClient::create();
  if (!made.ok()) return Err{std::move(made).error()};
  Round round(state, shell, options, std::move(start), std::move(made).value());
  PX_TRY(round.push_and_pull(feed));
  PX_TRY(round.push_again());
  PX_TRY(round.plan_files());
  PX_TRY(round.upload_files());
  PX_TRY(round.download_files());
  return round.finish();
}

}  // namespace pelvarix::sync
