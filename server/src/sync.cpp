#include "server/src/sync.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/json/records.h"
#include "core/json/value.h"
#include "core/store/attachments.h"
#include "core/util/clock.h"
#include "server/src/scopes.h"
#include "server/src/stamps.h"
#include "server/src/sync_reader.h"

namespace pelvarix::server {

namespace {

constexpr int kPage = 512;
constexpr size_t kPageBytes = size_t{8} << 20;

constexpr const char* kStageSchema = R"sql(
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
CREATE TABLE stage (
  seq INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  id TEXT NOT NULL,
  parent_id TEXT NOT NULL,
  space_id TEXT,
  is_default INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted INTEGER NOT NULL,
  json TEXT NOT NULL,
  base_rev INTEGER,
  corrected INTEGER NOT NULL DEFAULT 0,
  outcome INTEGER NOT NULL DEFAULT 0,
  rev INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX stage_id ON stage(kind, id);
-- Read in push order without sorting (a sort would copy every record).
CREATE INDEX stage_kind ON stage(kind, seq);
)sql";

// Outcomes of a staged record.
constexpr int64_t kStoredAsSent = 1;  // the reply leaves it out
constexpr int64_t kServerVersion = 2;  // the reply carries the server's version
constexpr int64_t kKeptApart = 3;      // stored elsewhere; the feed carries what changed
constexpr int64_t kStale = 4;          // written since the client's base: nothing stored

struct StagedRow {
  int64_t seq = 0;
  std::string id;
  std::string parent_id;
  std::optional<std::string> space_id;
  bool is_default = false;
  int64_t updated_at = 0;
  bool deleted = false;
  std::optional<int64_t> base_rev;
  bool corrected = false;
  std::string json;
};

StoreResult<StagedRow> read_row(const db::Statement& s) {
  StagedRow r;
  auto seq = s.int64(0);
  auto id = s.text(1);
  auto parent = s.text(2);
  auto space = s.opt_text(3);
  auto def = s.int64(4);
  auto upd = s.int64(5);
  auto del = s.int64(6);
  auto json = s.text(7);
  auto base = s.opt_int64(8);
  auto corrected = s.int64(9);
  if (!seq.ok()) return Err{std::move(seq).error()};
  if (!id.ok()) return Err{std::move(id).error()};
  if (!parent.ok()) return Err{std::move(parent).error()};
  if (!space.ok()) return Err{std::move(space).error()};
  if (!def.ok()) return Err{std::move(def).error()};
  if (!upd.ok()) return Err{std::move(upd).error()};
  if (!del.ok()) return Err{std::move(del).error()};
  if (!json.ok()) return Err{std::move(json).error()};
  if (!base.ok()) return Err{std::move(base).error()};
  if (!corrected.ok()) return Err{std::move(corrected).error()};
  r.seq = *seq;
  r.id = std::move(*id);
  r.parent_id = std::move(*parent);
  r.space_id = std::move(*space);
  r.is_default = *def != 0;
  r.updated_at = *upd;
  r.deleted = *del != 0;
  r.json = std::move(*json);
  r.base_rev = *base;
  r.corrected = *corrected != 0;
  return r;
}

bool scoped_kind(Kind kind) { return kind == Kind::Notebook || kind == Kind::Note || kind == Kind::Attachment; }

// A record the user once saw but no scope they can write to holds any more:
// their own tombstone for it, or its row in a deleted space. Pushing it
// under its id would store the id twice in what the user receives.
StoreResult<std::optional<StoredRecord>> lost_record(WriteTxn& txn, int64_t user_id, Kind kind, const std::string& id,
                                                     const std::vector<std::string>& gone) {
  if (!scoped_kind(kind)) return std::optional<StoredRecord>();
  PX_ASSIGN(auto own, txn.revocation(user_id, kind, id));
  if (own || gone.empty()) return own;
  return txn.find(kind, id, gone);
}

// Gives the user a newer tombstone of a lost record, stamped `stamp`; the
// record itself, wherever it is now, stays as it is.
StoreStatus bury_lost(WriteTxn& txn, int64_t user_id, Kind kind, const std::string& id, const StoredRecord& lost,
                      int64_t stamp, Touched& touched) {
  PX_ASSIGN(std::string json, stamped_json(kind, lost.json, stamp, true));
  if (lost.scope.empty()) {
    PX_TRY(txn.revoke(user_id, kind, id, stamp, json));
    touched.users.insert(user_id);
    return {};
  }
  RecordWrite w;
  w.scope = lost.scope;
  w.kind = kind;
  w.id = id;
  w.parent_id = lost.parent_id;
  w.updated_at = stamp;
  w.deleted = true;
  w.json = std::move(json);
  PX_TRY(txn.put(w));
  touched.scopes.insert(lost.scope);
  return {};
}

// Names a user's edit of a lost record, kept under a new id: the same for
// the same user, record and tombstone stamp, so a repeated push and the
// record's children in later requests find it.
std::string kept_key(int64_t user_id, Kind kind, const std::string& id, int64_t stamp) {
  return "kept/" + std::to_string(user_id) + "/" + std::to_string(static_cast<int>(kind)) + "/" + id + "/" +
         std::to_string(stamp);
}

// The ids tried for a kept edit, in order.
std::string kept_candidate(const std::string& key, int64_t n) {
  return derived_id(n == 0 ? key : key + "#" + std::to_string(n));
}

// The id the edit named by `key` was kept under, as the server noted when
// it kept it (meta); none when it was never kept. Anyone can compute the
// candidates and push a record under one, so a record found under a
// candidate says nothing by itself.
template <class Store>
StoreResult<std::optional<std::string>> kept_id(Store& store, int64_t user_id, Kind kind, const std::string& id,
                                                 int64_t stamp) {
  const std::string key = kept_key(user_id, kind, id, stamp);
  PX_ASSIGN(auto n, store.meta_value(key));
  if (!n) return std::optional<std::string>();
  return std::optional<std::string>(kept_candidate(key, *n));
}

// The id to keep such an edit under: the one noted before for it, else the
// first candidate no scope holds, noted for the lookups above.
StoreResult<std::string> keep_id(WriteTxn& txn, int64_t user_id, Kind kind, const std::string& id, int64_t stamp) {
  PX_ASSIGN(auto known, kept_id(txn, user_id, kind, id, stamp));
  if (known) return *known;
  const std::string key = kept_key(user_id, kind, id, stamp);
  for (int64_t n = 0;; ++n) {
    std::string candidate = kept_candidate(key, n);
    PX_ASSIGN(auto holders, txn.scopes_holding(kind, candidate));
    if (!holders.empty()) continue;
    PX_TRY(txn.set_meta_value(key, n));
    return candidate;
  }
}

// Where a user's edit of a lost note went: the kept copy that belongs to the
// note's current tombstone for this user.
struct KeptNote {
  std::string id;
  std::string scope;
};
StoreResult<std::optional<KeptNote>> kept_note(WriteTxn& txn, int64_t user_id, const std::string& note_id,
                                               const std::vector<std::string>& scopes,
                                               const std::vector<std::string>& gone) {
  PX_ASSIGN(auto lost, lost_record(txn, user_id, Kind::Note, note_id, gone));
  if (!lost) return std::optional<KeptNote>();
  PX_ASSIGN(auto id, kept_id(txn, user_id, Kind::Note, note_id, lost->updated_at));
  if (!id) return std::optional<KeptNote>();
  PX_ASSIGN(auto kept, txn.find(Kind::Note, *id, scopes));
  if (!kept) return std::optional<KeptNote>();
  return std::optional<KeptNote>(KeptNote{*id, kept->scope});
}

// The user's default notebook on the server (else their oldest one); none
// when they have no live notebook there.
StoreResult<std::optional<std::string>> home_notebook(WriteTxn& txn, const std::string& own_scope) {
  PX_ASSIGN(auto rows, txn.rows(own_scope, Kind::Notebook, std::nullopt));
  std::optional<std::tuple<bool, int64_t, std::string>> best;
  for (const auto& row : rows) {
    if (row.deleted) continue;
    auto v = json::parse(row.json);
    if (!v.ok()) return Err{StoreError::json(v.error())};
    auto nb = json::read_notebook(*v);
    if (!nb.ok()) return Err{StoreError::json(nb.error())};
    std::tuple<bool, int64_t, std::string> key{!nb->is_default, nb->created_at, nb->id};
    if (!best || key < *best) best = std::move(key);
  }
  if (!best) return std::optional<std::string>();
  return std::optional<std::string>(std::get<2>(*best));
}

// Gives a kept attachment the file of the one it was copied from, when the
// server holds bytes that match the record.
StoreStatus adopt_file(RecordStore& storage, WriteTxn& txn, const std::string& from_id, const Attachment& att,
                       const std::string& to_scope) {
  PX_ASSIGN(auto holders, txn.blob_scopes(from_id));
  std::string want = att.hash;
  for (auto& c : want) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& scope : holders) {
    PX_ASSIGN(auto blob, storage.get_blob(scope, from_id));
    if (!blob) continue;
    const bool match = want.empty() ? static_cast<int64_t>(blob->data.size()) == att.size
                                    : md5_hex(blob->data) == want;
    if (!match) continue;
    return txn.copy_blob(scope, from_id, to_scope, att.id);
  }
  return {};
}

// One push applied in one write transaction: the staged records kind by
// kind (parents before children), a page at a time, each settled in the
// stage with its outcome.
class PushApply {
 public:
  PushApply(RecordStore& storage, WriteTxn& txn, db::Connection& stage, int64_t user_id,
            const std::vector<std::string>& scopes, const std::vector<std::string>& gone, bool merge,
            int64_t& stored, Touched& touched)
      : storage_(storage), txn_(txn), stage_(stage), user_id_(user_id), scopes_(scopes), gone_(gone), merge_(merge),
        stored_(stored), touched_(touched) {}

  StoreStatus run() {
    // Parents before children, so a note finds its notebook's scope.
    const Kind order[] = {Kind::Notebook, Kind::Note, Kind::Attachment, Kind::Stack,
                          Kind::Tag,      Kind::Template, Kind::SavedSearch};
    for (Kind kind : order) {
      int64_t after_seq = 0;
      for (;;) {
        bool full = false;
        PX_ASSIGN(auto rows, read_page(kind, after_seq, full));
        PX_TRY(prefetch(kind, rows));
        for (auto& row : rows) {
          after_seq = row.seq;
          PX_TRY(apply(kind, row));
        }
        if (!full && static_cast<int>(rows.size()) < kPage) break;
      }
    }
    return follow_kept();
  }

 private:
  // A staged record on its way into the store.
  struct Pending {
    Kind kind = Kind::Stack;
    StagedRow row;
    std::string target;  // the scope it goes to
    std::string json;
    int64_t updated_at = 0;
    bool corrected = false;  // the pusher gets the stored version back
    std::optional<StoredRecord> parent;
    std::optional<StoredRecord> existing;
  };

  // The next page of one kind after `after_seq`. A page ends early once its
  // records hold kPageBytes (`full`), so large records are not all held at once.
  StoreResult<std::vector<StagedRow>> read_page(Kind kind, int64_t after_seq, bool& full) {
    PX_ASSIGN(auto sel, stage_.prepare("SELECT seq, id, parent_id, space_id, is_default, updated_at, deleted, json, "
                                       "base_rev, corrected FROM stage WHERE kind = ? AND seq > ? ORDER BY seq LIMIT ?"));
    sel.bind(1, static_cast<int64_t>(kind)).bind(2, after_seq).bind(3, static_cast<int64_t>(kPage));
    std::vector<StagedRow> rows;
    size_t bytes = 0;
    full = false;
    for (;;) {
      PX_ASSIGN(bool more, sel.step());
      if (!more) break;
      PX_ASSIGN(auto row, read_row(sel));
      bytes += row.json.size();
      rows.push_back(std::move(row));
      if (bytes >= kPageBytes) {
        full = true;
        break;
      }
    }
    sel.reset();
    return rows;
  }

  // Reads ahead the records this page looks up: its own and its parents.
  StoreStatus prefetch(Kind kind, const std::vector<StagedRow>& rows) {
    std::vector<std::pair<Kind, std::string>> wanted;
    for (const auto& row : rows) {
      wanted.emplace_back(kind, row.id);
      if (kind == Kind::Note) wanted.emplace_back(Kind::Notebook, row.parent_id);
      if (kind == Kind::Attachment) wanted.emplace_back(Kind::Note, row.parent_id);
    }
    return txn_.prefetch(wanted, scopes_);
  }

  StoreStatus apply(Kind kind, StagedRow& row) {
    Pending p;
    p.kind = kind;
    p.target = scopes_.front();
    p.json = std::move(row.json);
    p.updated_at = row.updated_at;
    p.corrected = row.corrected;
    p.row = std::move(row);
    // A pushed tombstone is stored as the server makes them: none of the
    // note's or attachment's text stays with it.
    if (p.row.deleted && (kind == Kind::Note || kind == Kind::Attachment)) {
      PX_ASSIGN(p.json, stamped_json(kind, p.json, p.updated_at, true));
    }
    // Stamped further ahead of the server's clock than the skew allows:
    // stored with the server's time, which the pusher gets back.
    if (far_ahead(p.updated_at, now_)) PX_TRY(restamp(p, now_));
    if (kind == Kind::Notebook) PX_TRY(place_notebook(p));
    if (kind == Kind::Note || kind == Kind::Attachment) {
      PX_ASSIGN(p.parent, txn_.find(kind == Kind::Note ? Kind::Notebook : Kind::Note, p.row.parent_id, scopes_));
      if (p.parent) p.target = p.parent->scope;
    }
    PX_ASSIGN(p.existing, txn_.find(kind, p.row.id, scopes_));
    // Written since the client last had it: the client merges first. A
    // merging client that names no base (or base 0) never had it from here,
    // so what is stored is news to it whatever its time. The check reads the
    // row inside this write transaction, so no other writer comes between
    // it and the write below.
    const bool unseen = p.existing && (p.row.base_rev ? *p.row.base_rev < p.existing->rev : merge_);
    if (unseen) {
      return settle(p.row.seq, kStale, p.existing->rev, p.existing->json);
    }
    // A change made on the stored record's revision is stored whatever its
    // stamp: newer than the stored one, which the pusher gets back.
    if (p.existing && p.row.base_rev && p.updated_at <= p.existing->updated_at) {
      PX_ASSIGN(std::string as_stored, stamped_json(kind, p.json, p.existing->updated_at));
      if (as_stored != p.existing->json) PX_TRY(restamp(p, later_stamp(p.existing->updated_at)));
    }
    if (!p.existing) {
      PX_ASSIGN(auto lost, lost_record(txn_, user_id_, kind, p.row.id, gone_));
      if (lost) return apply_lost(p, *lost);
      PX_TRY(follow_lost_parent(p));
    }
    PX_ASSIGN(bool held, hold_in_space(p));
    if (held) return {};
    PX_ASSIGN(bool taken, takes_a_used_id(p));
    if (taken) return keep_apart(p);
    return last_writer_wins(p);
  }

  // The push stamped `updated_at` instead of its own stamp.
  StoreStatus restamp(Pending& p, int64_t updated_at) {
    PX_ASSIGN(p.json, stamped_json(p.kind, p.json, updated_at));
    p.updated_at = updated_at;
    p.row.updated_at = updated_at;
    p.corrected = true;
    return {};
  }

  // Whether storing the push would put its id where someone who sees the
  // target already sees another record with it.
  StoreResult<bool> takes_a_used_id(const Pending& p) {
    // Only the pusher sees their own scope, and no other scope of theirs
    // holds the id (else it would be `existing`).
    if (!scoped_kind(p.kind) || p.target == scopes_.front()) return false;
    const auto& existing = p.existing;
    if (existing && (existing->scope == p.target || p.updated_at <= existing->updated_at)) return false;
    return id_taken(txn_, p.kind, p.row.id, p.target, existing ? existing->scope : std::string());
  }

  // A push whose id is taken where it would go. A new record is kept under
  // a new id as if the pusher had lost it; a record of the pusher's stays
  // where it is, the pusher gets it back, and a note's text is kept as a
  // new note where it was pushed to. Nothing of the other record is told.
  StoreStatus keep_apart(Pending& p) {
    if (!p.existing) {
      StoredRecord own;
      own.updated_at = p.updated_at - 1;
      own.deleted = true;
      own.json = p.json;
      // Not even a file of the other record's id is copied.
      return apply_lost(p, own, false, true);
    }
    const StoredRecord& existing = *p.existing;
    const int64_t stamp = later_stamp(std::max(p.updated_at, existing.updated_at));
    if (p.kind == Kind::Note && !p.row.deleted) {
      auto v = json::parse(p.json);
      if (!v.ok()) return Err{StoreError::json(v.error())};
      auto note = json::read_note(*v);
      if (!note.ok()) return Err{StoreError::json(note.error())};
      PX_ASSIGN(note->id, free_id(txn_, Kind::Note, kept_key(user_id_, Kind::Note, p.row.id, stamp)));
      note->share_token.reset();
      RecordWrite copy;
      copy.scope = p.target;
      copy.kind = Kind::Note;
      copy.id = note->id;
      copy.parent_id = p.row.parent_id;
      copy.updated_at = p.updated_at;
      copy.json = json::to_json(*note);
      PX_TRY(txn_.put(copy));
      ++stored_;
      touched_.scopes.insert(copy.scope);
    }
    RecordWrite w;
    w.scope = existing.scope;
    w.kind = p.kind;
    w.id = p.row.id;
    w.parent_id = existing.parent_id;
    w.updated_at = stamp;
    w.deleted = existing.deleted;
    PX_ASSIGN(w.json, stamped_json(p.kind, existing.json, stamp, existing.deleted));
    PX_ASSIGN(int64_t r, txn_.put(w));
    ++stored_;
    touched_.scopes.insert(w.scope);
    return settle(p.row.seq, kServerVersion, r, w.json);
  }

  // A notebook goes to its space when the user is a member; otherwise it
  // stays personal. Space notebooks are never anyone's default. Both
  // corrections go back to the pusher.
  StoreStatus place_notebook(Pending& p) {
    const bool in_space = p.row.space_id && !p.row.space_id->empty();
    bool member = false;
    if (in_space) {
      const std::string scope = space_scope(*p.row.space_id);
      member = std::find(scopes_.begin(), scopes_.end(), scope) != scopes_.end();
      if (member) p.target = scope;
    }
    if (!((in_space && !member) || (member && p.row.is_default))) return {};
    auto v = json::parse(p.json);
    if (!v.ok()) return Err{StoreError::json(v.error())};
    auto nb = json::read_notebook(*v);
    if (!nb.ok()) return Err{StoreError::json(nb.error())};
    if (!member) nb->space_id.reset();
    nb->is_default = false;
    nb->updated_at = later_stamp(nb->updated_at);
    p.updated_at = nb->updated_at;
    p.json = json::to_json(*nb);
    p.corrected = true;
    return {};
  }

  // Seen once, now out of reach: never stored under this id for this user,
  // never touching the record where it is now. A live note or attachment is
  // kept under a new id where the user can see it; everything else gets the
  // tombstone back.
  // A notebook is kept so only when its id was taken (`apart`), or when it
  // was kept so before under the same tombstone.
  StoreStatus apply_lost(Pending& p, const StoredRecord& lost, bool adopt = true, bool apart = false) {
    const Kind kind = p.kind;
    if (kind == Kind::Attachment && !apart && lost.rev == 0) return apply_held(p, lost);
    std::optional<KeptNote> holder;
    if (kind == Kind::Attachment && p.parent) holder = KeptNote{p.row.parent_id, p.parent->scope};
    if (kind == Kind::Attachment && !p.parent) {
      PX_ASSIGN(holder, kept_note(txn_, user_id_, p.row.parent_id, scopes_, gone_));
    }
    bool keep = !p.row.deleted && (kind == Kind::Note || holder);
    if (kind == Kind::Notebook && !p.row.deleted && !apart) {
      PX_ASSIGN(auto kept, find_kept(kind, p.row.id, lost.updated_at));
      keep = kept.has_value();
    } else if (kind == Kind::Notebook) {
      keep = !p.row.deleted;
    }
    bool again = false;
    if (keep && p.updated_at <= lost.updated_at) {
      // The kept copy of this tombstone is newer than this push (or is this
      // very push, sent again).
      PX_ASSIGN(auto kept, find_kept(kind, p.row.id, lost.updated_at));
      again = kept.has_value();
    }
    if (!keep || again) {
      if (p.updated_at <= lost.updated_at) return settle(p.row.seq, kServerVersion, lost.rev, lost.json);
      PX_TRY(bury_lost(txn_, user_id_, kind, p.row.id, lost,
                       p.row.deleted ? p.updated_at : later_stamp(p.updated_at), touched_));
      return settle(p.row.seq, kKeptApart, 0, std::string());
    }
    const int64_t stamp = later_stamp(std::max(p.updated_at, lost.updated_at));
    PX_ASSIGN(const std::string id, keep_id(txn_, user_id_, kind, p.row.id, stamp));
    auto v = json::parse(p.json);
    if (!v.ok()) return Err{StoreError::json(v.error())};
    RecordWrite w;
    w.kind = kind;
    w.id = id;
    w.updated_at = p.updated_at;
    if (kind == Kind::Notebook) {
      // Kept with its name where it was pushed to; the pusher's notes in it
      // follow it (follow_lost_parent).
      auto nb = json::read_notebook(*v);
      if (!nb.ok()) return Err{StoreError::json(nb.error())};
      nb->id = id;
      w.scope = p.target;
      w.parent_id = p.row.parent_id;
      w.json = json::to_json(*nb);
      if (p.target.rfind("s:", 0) == 0) PX_TRY(txn_.spaces().set_mover(p.target.substr(2), id, user_id_));
    } else if (kind == Kind::Note) {
      auto note = json::read_note(*v);
      if (!note.ok()) return Err{StoreError::json(note.error())};
      note->id = id;
      note->share_token.reset();
      if (!p.parent) {
        PX_ASSIGN(auto h, home());
        if (h) note->notebook_id = *h;
      }
      w.scope = p.target;
      w.parent_id = note->notebook_id;
      w.json = json::to_json(*note);
    } else {
      auto att = json::read_attachment(*v);
      if (!att.ok()) return Err{StoreError::json(att.error())};
      att->id = id;
      att->note_id = holder->id;
      w.scope = holder->scope;
      w.parent_id = holder->id;
      w.json = json::to_json(*att);
      if (adopt) PX_TRY(adopt_file(storage_, txn_, p.row.id, *att, w.scope));
    }
    PX_TRY(txn_.put(w));
    if (apart && kind != Kind::Notebook) {
      auto& ids = followed_[w.scope];
      (kind == Kind::Note ? ids.notes : ids.atts)[p.row.id] = id;
      if (kind == Kind::Note) kept_notes_.emplace_back(id);
    }
    if (apart && kind == Kind::Attachment) {
      // The pusher still holds the file under the id it knows and sends it
      // after this reply: the id's tombstone waits for it (put_kept_file),
      // or the pusher's client would drop the file with it.
      PX_ASSIGN(std::string gone, stamped_json(kind, lost.json, stamp, true));
      PX_TRY(txn_.hold_revocation(user_id_, kind, p.row.id, stamp, gone));
    } else {
      PX_TRY(bury_lost(txn_, user_id_, kind, p.row.id, lost, stamp, touched_));
    }
    ++stored_;
    touched_.scopes.insert(w.scope);
    return settle(p.row.seq, kKeptApart, 0, std::string());
  }

  // An attachment kept apart whose file has not come yet, pushed again: a
  // newer form goes to its copy; its tombstone stays held back until the
  // file comes, or goes out now when the copy is gone or the pusher
  // deleted it.
  StoreStatus apply_held(Pending& p, const StoredRecord& held) {
    const Kind kind = p.kind;
    PX_ASSIGN(auto kept_as, kept_id(txn_, user_id_, kind, p.row.id, held.updated_at));
    const std::string id = kept_as.value_or(std::string());
    PX_ASSIGN(auto kept, find_kept(kind, p.row.id, held.updated_at));
    if (kept && p.updated_at > kept->updated_at) {
      auto v = json::parse(p.json);
      if (!v.ok()) return Err{StoreError::json(v.error())};
      auto att = json::read_attachment(*v);
      if (!att.ok()) return Err{StoreError::json(att.error())};
      att->id = id;
      att->note_id = kept->parent_id;
      RecordWrite w;
      w.scope = kept->scope;
      w.kind = kind;
      w.id = id;
      w.parent_id = kept->parent_id;
      w.updated_at = p.updated_at;
      w.deleted = p.row.deleted;
      w.json = json::to_json(*att);
      PX_TRY(txn_.put(w));
      if (p.row.deleted) PX_TRY(txn_.drop_blob(w.scope, id));
      ++stored_;
      touched_.scopes.insert(w.scope);
    }
    if (!kept || kept->deleted || p.row.deleted) {
      const int64_t stamp = std::max(held.updated_at, p.updated_at);
      PX_ASSIGN(std::string gone, stamped_json(kind, held.json, stamp, true));
      PX_TRY(txn_.revoke(user_id_, kind, p.row.id, stamp, gone));
      touched_.users.insert(user_id_);
    }
    return settle(p.row.seq, kKeptApart, 0, std::string());
  }

  // A new note in a notebook the user lost follows the notebook's kept
  // copy, else goes to their default notebook; a new attachment of a lost
  // note follows the note's kept copy. Both corrections go back to the
  // pusher.
  StoreStatus follow_lost_parent(Pending& p) {
    if (p.row.deleted || p.parent || (p.kind != Kind::Note && p.kind != Kind::Attachment)) return {};
    std::optional<std::string> moved_to;
    if (p.kind == Kind::Note) {
      PX_ASSIGN(auto lost_parent, lost_record(txn_, user_id_, Kind::Notebook, p.row.parent_id, gone_));
      if (lost_parent) {
        PX_ASSIGN(auto id, kept_id(txn_, user_id_, Kind::Notebook, p.row.parent_id, lost_parent->updated_at));
        PX_ASSIGN(auto kept, find_kept(Kind::Notebook, p.row.parent_id, lost_parent->updated_at));
        if (kept && !kept->deleted) {
          moved_to = *id;
          p.target = kept->scope;
        } else {
          PX_ASSIGN(auto h, home());
          if (h) moved_to = *h;
        }
      }
    } else {
      PX_ASSIGN(auto kept, kept_note(txn_, user_id_, p.row.parent_id, scopes_, gone_));
      if (kept) {
        moved_to = kept->id;
        p.target = kept->scope;
      }
    }
    if (!moved_to) return {};
    auto v = json::parse(p.json);
    if (!v.ok()) return Err{StoreError::json(v.error())};
    p.updated_at = later_stamp(p.updated_at);
    if (p.kind == Kind::Note) {
      auto note = json::read_note(*v);
      if (!note.ok()) return Err{StoreError::json(note.error())};
      note->notebook_id = *moved_to;
      note->updated_at = p.updated_at;
      p.json = json::to_json(*note);
    } else {
      auto att = json::read_attachment(*v);
      if (!att.ok()) return Err{StoreError::json(att.error())};
      att->note_id = *moved_to;
      att->updated_at = p.updated_at;
      p.json = json::to_json(*att);
    }
    p.row.parent_id = *moved_to;
    p.corrected = true;
    return {};
  }

  // A notebook leaves a space only by its owner's or its mover's hand;
  // anyone else gets the stored notebook back, newer than theirs. Answers
  // whether the push was held.
  StoreResult<bool> hold_in_space(Pending& p) {
    const auto& existing = p.existing;
    if (p.kind != Kind::Notebook || !existing || existing->scope == p.target ||
        p.updated_at <= existing->updated_at || existing->scope.rfind("s:", 0) != 0) {
      return false;
    }
    const std::string space_id = existing->scope.substr(2);
    PX_ASSIGN(auto sp, txn_.spaces().space(space_id));
    PX_ASSIGN(auto mover, txn_.spaces().mover(space_id, p.row.id));
    const bool allowed = (sp && sp->owner_id == user_id_) || (mover && *mover == user_id_);
    if (allowed) return false;
    RecordWrite w;
    w.scope = existing->scope;
    w.kind = p.kind;
    w.id = p.row.id;
    w.parent_id = existing->parent_id;
    w.updated_at = later_stamp(p.row.updated_at);
    w.deleted = existing->deleted;
    PX_ASSIGN(w.json, stamped_json(p.kind, existing->json, w.updated_at, existing->deleted));
    PX_ASSIGN(int64_t r, txn_.put(w));
    ++stored_;
    touched_.scopes.insert(w.scope);
    PX_TRY(settle(p.row.seq, kServerVersion, r, w.json));
    return true;
  }

  // Last writer wins: the stored record stays when it is as new, and the
  // pusher gets it back unless it sent exactly this; otherwise the push is
  // stored (moved with its children when its scope changed).
  StoreStatus last_writer_wins(Pending& p) {
    const Kind kind = p.kind;
    auto& existing = p.existing;
    int64_t outcome = 0;
    int64_t rev = 0;
    if (existing && p.updated_at <= existing->updated_at) {
      const bool same = !p.corrected && p.updated_at == existing->updated_at && p.json == existing->json;
      outcome = same ? kStoredAsSent : kServerVersion;
      rev = existing->rev;
      p.json = std::move(existing->json);
    } else {
      if (existing && existing->scope != p.target) {
        PX_TRY(move_with_children(txn_, kind, p.row.id, existing->scope, p.target, touched_));
      }
      if (kind == Kind::Notebook && p.target.rfind("s:", 0) == 0 && (!existing || existing->scope != p.target)) {
        PX_TRY(txn_.spaces().set_mover(p.target.substr(2), p.row.id, user_id_));
      }
      RecordWrite w;
      w.scope = p.target;
      w.kind = kind;
      w.id = p.row.id;
      w.parent_id = p.row.parent_id;
      w.updated_at = p.updated_at;
      w.deleted = p.row.deleted;
      w.json = std::move(p.json);
      PX_ASSIGN(rev, txn_.put(w));
      p.json = std::move(w.json);
      if (kind == Kind::Attachment && p.row.deleted) PX_TRY(txn_.drop_blob(p.target, p.row.id));
      ++stored_;
      touched_.scopes.insert(p.target);
      if (existing && existing->scope != p.target) touched_.scopes.insert(existing->scope);
      outcome = p.corrected ? kServerVersion : kStoredAsSent;
    }
    return settle(p.row.seq, outcome, rev, outcome == kServerVersion ? p.json : std::string());
  }

  // Notes of this push, and the copies kept of its notes, whose images and
  // links name a note or attachment kept apart in their scope: they follow
  // it to its new id, and the pusher gets them back.
  StoreStatus follow_kept() {
    if (followed_.empty()) return {};
    std::vector<std::pair<int64_t, std::string>> notes;  // stage seq (0: kept copy), id
    PX_ASSIGN(auto sel, stage_.prepare("SELECT seq, id FROM stage WHERE kind = ? AND outcome IN (?, ?) ORDER BY seq"));
    sel.bind(1, static_cast<int64_t>(Kind::Note)).bind(2, kStoredAsSent).bind(3, kServerVersion);
    for (;;) {
      PX_ASSIGN(bool more, sel.step());
      if (!more) break;
      PX_ASSIGN(int64_t seq, sel.int64(0));
      PX_ASSIGN(std::string id, sel.text(1));
      notes.emplace_back(seq, std::move(id));
    }
    sel.reset();
    for (const auto& id : kept_notes_) notes.emplace_back(0, id);
    for (const auto& [seq, id] : notes) {
      PX_ASSIGN(auto rec, txn_.find(Kind::Note, id, scopes_));
      if (!rec || rec->deleted) continue;
      const auto ids = followed_.find(rec->scope);
      if (ids == followed_.end()) continue;
      auto v = json::parse(rec->json);
      if (!v.ok()) return Err{StoreError::json(v.error())};
      auto note = json::read_note(*v);
      if (!note.ok()) return Err{StoreError::json(note.error())};
      if (!follow_references(note->content, ids->second.atts, ids->second.notes)) continue;
      note->updated_at = later_stamp(rec->updated_at);
      RecordWrite w;
      w.scope = rec->scope;
      w.kind = Kind::Note;
      w.id = id;
      w.parent_id = rec->parent_id;
      w.updated_at = note->updated_at;
      w.json = json::to_json(*note);
      PX_ASSIGN(int64_t rev, txn_.put(w));
      touched_.scopes.insert(w.scope);
      if (seq != 0) PX_TRY(settle(seq, kServerVersion, rev, w.json));
    }
    return {};
  }

  // The copy a user's edit of a lost record was kept as, if it was and is
  // still where the user sees it.
  StoreResult<std::optional<StoredRecord>> find_kept(Kind kind, const std::string& id, int64_t stamp) {
    PX_ASSIGN(auto kept_as, kept_id(txn_, user_id_, kind, id, stamp));
    if (!kept_as) return std::optional<StoredRecord>();
    return txn_.find(kind, *kept_as, scopes_);
  }

  StoreStatus settle(int64_t seq, int64_t outcome, int64_t rev, const std::string& json) {
    PX_ASSIGN(auto up, stage_.prepare("UPDATE stage SET outcome = ?, rev = ?, json = ? WHERE seq = ?"));
    up.bind(1, outcome).bind(2, rev).bind(3, json).bind(4, seq);
    return up.run();
  }

  // The user's home notebook, looked up on first need.
  StoreResult<std::optional<std::string>> home() {
    if (home_) return *home_;
    PX_ASSIGN(auto h, home_notebook(txn_, scopes_.front()));
    if (!h) {
      // No notebook of their own yet: the one a desk makes for that case,
      // under an id of the user's.
      Notebook nb;
      PX_ASSIGN(nb.id, free_id(txn_, Kind::Notebook, kept_key(user_id_, Kind::Notebook, "", 0)));
      nb.name = "Erstes Notizbuch";
      nb.is_default = true;
      nb.created_at = nb.updated_at = now_ms();
      RecordWrite w;
      w.scope = scopes_.front();
      w.kind = Kind::Notebook;
      w.id = nb.id;
      w.updated_at = nb.updated_at;
      w.json = json::to_json(nb);
      PX_TRY(txn_.put(w));
      ++stored_;
      touched_.scopes.insert(w.scope);
      h = nb.id;
    }
    home_ = std::move(h);
    return *home_;
  }

  RecordStore& storage_;
  WriteTxn& txn_;
  db::Connection& stage_;
  const int64_t user_id_;
  const std::vector<std::string>& scopes_;  // live scopes: pushes go there
  const std::vector<std::string>& gone_;    // deleted spaces the user belonged to
  const bool merge_;                        // the client merges stale records
  const int64_t now_ = now_ms();
  int64_t& stored_;
  Touched& touched_;
  std::optional<std::optional<std::string>> home_;
  // What was kept apart in this push, by scope: old id -> kept id.
  struct Followed {
    IdMap notes;
    IdMap atts;
  };
  std::map<std::string, Followed> followed_;
  std::vector<std::string> kept_notes_;
};

}  // namespace

StoreResult<std::vector<std::string>> held_files(RecordStore& storage, int64_t user_id,
                                                 const std::vector<std::string>& scopes) {
  PX_ASSIGN(auto held, storage.held_revocations(user_id, Kind::Attachment));
  std::vector<std::string> out;
  for (const auto& [id, stamp] : held) {
    PX_ASSIGN(auto kept_as, kept_id(storage, user_id, Kind::Attachment, id, stamp));
    if (!kept_as) continue;
    PX_ASSIGN(auto kept, storage.find(Kind::Attachment, *kept_as, scopes));
    if (kept && !kept->deleted) out.push_back(id);
  }
  return out;
}

StoreResult<std::optional<std::string>> put_kept_file(RecordStore& storage, int64_t user_id,
                                                      const std::vector<std::string>& scopes, const std::string& id,
                                                      std::string_view data) {
  std::optional<StoredRecord> held;
  {
    PX_ASSIGN(auto txn, storage.begin_write());
    PX_ASSIGN(held, txn->revocation(user_id, Kind::Attachment, id));
    PX_TRY(txn->commit());
  }
  if (!held || held->rev != 0) return std::optional<std::string>();
  PX_ASSIGN(auto kept_as, kept_id(storage, user_id, Kind::Attachment, id, held->updated_at));
  if (!kept_as) return std::optional<std::string>();
  PX_ASSIGN(auto kept, storage.find(Kind::Attachment, *kept_as, scopes));
  if (!kept || kept->deleted) return std::optional<std::string>();
  PX_TRY(storage.put_blob(kept->scope, *kept_as, data));
  // Now the pusher's client may drop the id it knows: the copy has the file.
  PX_ASSIGN(auto txn, storage.begin_write());
  PX_ASSIGN(auto still, txn->revocation(user_id, Kind::Attachment, id));
  if (still && still->rev == 0) PX_TRY(txn->revoke(user_id, Kind::Attachment, id, still->updated_at, still->json));
  PX_TRY(txn->commit());
  return std::optional<std::string>(kept->scope);
}

StoreResult<std::unique_ptr<PushStage>> PushStage::open() {
  auto st = std::make_unique<PushStage>();
  // An empty name gives a private temporary file, deleted on close.
  auto c = db::Connection::open("");
  if (!c.ok()) return Err{std::move(c).error()};
  st->c_ = std::move(*c);
  PX_TRY(st->c_.exec(kStageSchema));
  return st;
}

StoreStatus PushStage::add(const PushedRecord& rec) {
  if (!in_txn_) {
    PX_TRY(c_.exec("BEGIN"));
    in_txn_ = true;
  }
  auto st = c_.prepare("INSERT INTO stage(kind, id, parent_id, space_id, is_default, updated_at, deleted, json, "
                       "base_rev, corrected) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st.ok()) return Err{std::move(st).error()};
  st->bind(1, static_cast<int64_t>(rec.kind)).bind(2, rec.id).bind(3, rec.parent_id).bind(4, rec.space_id)
      .bind(5, rec.is_default).bind(6, rec.updated_at).bind(7, rec.deleted).bind(9, rec.base_rev)
      .bind(10, rec.corrected);
  // The record's text is bound in place, not copied: it outlives the run.
  const int rc = sqlite3_bind_text64(st->raw(), 8, rec.json.data(), rec.json.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Err{db::error_from(c_.raw(), rc)};
  PX_TRY(st->run());
  ++count_;
  return {};
}

StoreResult<std::unique_ptr<SyncExchange>> SyncExchange::apply(Storage& storage, int64_t user_id,
                                                               std::unique_ptr<PushStage> stage, int64_t since,
                                                               std::optional<int64_t> limit, bool merge) {
  auto ex = std::make_unique<SyncExchange>();
  ex->storage_ = &storage;
  ex->merge_ = merge;
  ex->stage_ = std::move(stage);
  ex->user_id_ = user_id;
  db::Connection& sc = ex->stage_->c_;
  if (ex->stage_->in_txn_) {
    PX_TRY(sc.exec("COMMIT"));
    ex->stage_->in_txn_ = false;
  }
  PX_ASSIGN(int64_t current, storage.max_rev());
  // A since beyond the server's maximum means the server was reset.
  ex->since_ = since < 0 || since > current ? 0 : since;
  // Pushes go to live scopes only; the feed also carries the tombstones of
  // deleted spaces. A push reads them in its write transaction, so a join
  // that runs meanwhile is done before and its scope is seen.
  std::vector<std::string> scopes;
  std::vector<std::string> gone;
  if (ex->stage_->count_ > 0) {
    PX_ASSIGN(auto txn, storage.begin_write());
    PX_ASSIGN(scopes, visible_scopes(txn->spaces(), user_id));
    PX_ASSIGN(gone, deleted_space_scopes(txn->spaces(), user_id));
    PX_TRY(sc.exec("BEGIN"));
    PX_TRY(PushApply(storage, *txn, sc, user_id, scopes, gone, merge, ex->stored_, ex->touched_).run());
    PX_TRY(txn->commit());
    PX_TRY(sc.exec("COMMIT"));
  } else {
    PX_ASSIGN(scopes, visible_scopes(storage, user_id));
    PX_ASSIGN(gone, deleted_space_scopes(storage, user_id));
  }
  ex->scopes_ = scopes;
  ex->scopes_.insert(ex->scopes_.end(), gone.begin(), gone.end());
  PX_ASSIGN(int64_t rev, storage.max_rev());
  ex->rev_ = rev;
  if (limit) PX_TRY(ex->cut_page(*limit));
  return ex;
}

StoreStatus SyncExchange::cut_page(int64_t limit) {
  paged_ = true;
  // Echoes of this push go along uncounted: the reply leaves them out. The
  // page ends before the first record past the limit; its rev is then the
  // highest included, so the next request starts right after it.
  constexpr int64_t kMaxKeys = 10000;
  int64_t after = since_;
  int64_t counted = 0;
  for (;;) {
    const int64_t want = std::min(limit - counted + 1, kMaxKeys);
    PX_ASSIGN(auto keys, storage_->feed_keys(user_id_, scopes_, after, rev_, static_cast<int>(want)));
    for (const auto& key : keys) {
      PX_ASSIGN(bool skip, left_out(key.kind, key.id, key.rev));
      if (!skip) {
        if (counted == limit) {
          more_ = true;
          rev_ = after;
          return {};
        }
        ++counted;
      }
      after = key.rev;
    }
    // The feed up to rev_ is exhausted: this is the last page.
    if (static_cast<int64_t>(keys.size()) < want) return {};
  }
}

StoreResult<bool> SyncExchange::left_out(Kind kind, const std::string& id, int64_t rev) {
  if (stage_->count_ == 0) return false;
  // An echo is a row stored exactly as pushed, unless another push of the
  // same id in this request was refused. A stale push's stored record goes
  // in "stale" only.
  auto st = stage_->c_.prepare("SELECT coalesce(max(outcome = 1 AND rev = ?1), 0), coalesce(max(outcome = 2), 0), "
                               "coalesce(max(outcome = 4 AND rev = ?1), 0) FROM stage WHERE kind = ?2 AND id = ?3");
  if (!st.ok()) return Err{std::move(st).error()};
  st->bind(1, rev).bind(2, static_cast<int64_t>(kind)).bind(3, id);
  auto row = st->step();
  if (!row.ok()) return Err{std::move(row).error()};
  auto stored = st->int64(0);
  auto refused = st->int64(1);
  auto stale = st->int64(2);
  st->reset();
  if (!stored.ok()) return Err{std::move(stored).error()};
  if (!refused.ok()) return Err{std::move(refused).error()};
  if (!stale.ok()) return Err{std::move(stale).error()};
  return (*stored != 0 && *refused == 0) || *stale != 0;
}

void SyncExchange::emit(std::string& out, Kind kind, const std::string& json, int64_t rev) {
  if (!first_item_) out.push_back(',');
  first_item_ = false;
  // A tag stored before its name was cleaned goes out with the clean name.
  std::optional<std::string> served;
  if (kind == Kind::Tag) served = tag_as_served(json);
  const std::string& text = served ? *served : json;
  if (!merge_) {
    out += text;
    return;
  }
  // The revision goes last, after "deleted".
  json::ObjectWriter(out, text).field("rev", rev);
}

StoreStatus SyncExchange::emit_refused(Kind kind, std::string& out) {
  if (stage_->count_ == 0) return {};
  // Refused records whose server version the feed does not carry already.
  auto st = stage_->c_.prepare("SELECT json, rev FROM stage WHERE kind = ? AND outcome = 2 AND rev <= ? "
                               "GROUP BY id ORDER BY min(seq)");
  if (!st.ok()) return Err{std::move(st).error()};
  st->bind(1, static_cast<int64_t>(kind)).bind(2, since_);
  for (;;) {
    PX_ASSIGN(bool more, st->step());
    if (!more) break;
    PX_ASSIGN(std::string json, st->text(0));
    PX_ASSIGN(int64_t rev, st->int64(1));
    emit(out, kind, json, rev);
  }
  st->reset();
  return {};
}

StoreResult<bool> SyncExchange::emit_stale(Kind kind, std::string& out) {
  // One entry per id (its first stale push), a page at a time.
  auto st = stage_->c_.prepare("SELECT seq, json, rev FROM stage AS s WHERE kind = ?1 AND outcome = 4 AND seq > ?2 "
                               "AND NOT EXISTS (SELECT 1 FROM stage AS o WHERE o.kind = ?1 AND o.id = s.id "
                               "AND o.outcome = 4 AND o.seq < s.seq) ORDER BY seq LIMIT ?3");
  if (!st.ok()) return Err{std::move(st).error()};
  st->bind(1, static_cast<int64_t>(kind)).bind(2, after_seq_).bind(3, static_cast<int64_t>(kPage));
  int n = 0;
  for (;;) {
    PX_ASSIGN(bool more, st->step());
    if (!more) break;
    PX_ASSIGN(after_seq_, st->int64(0));
    PX_ASSIGN(std::string json, st->text(1));
    PX_ASSIGN(int64_t rev, st->int64(2));
    emit(out, kind, json, rev);
    ++n;
  }
  st->reset();
  return n == kPage;
}

StoreResult<bool> SyncExchange::emit_accepted(Kind kind, std::string& out) {
  // One entry per id (its last push stored as sent), a page at a time.
  auto st = stage_->c_.prepare("SELECT seq, id, rev FROM stage AS s WHERE kind = ?1 AND outcome = 1 AND seq > ?2 "
                               "AND NOT EXISTS (SELECT 1 FROM stage AS o WHERE o.kind = ?1 AND o.id = s.id "
                               "AND o.outcome = 1 AND o.seq > s.seq) ORDER BY seq LIMIT ?3");
  if (!st.ok()) return Err{std::move(st).error()};
  st->bind(1, static_cast<int64_t>(kind)).bind(2, after_seq_).bind(3, static_cast<int64_t>(kPage));
  int n = 0;
  for (;;) {
    PX_ASSIGN(bool more, st->step());
    if (!more) break;
    PX_ASSIGN(after_seq_, st->int64(0));
    PX_ASSIGN(std::string id, st->text(1));
    PX_ASSIGN(int64_t rev, st->int64(2));
    if (first_item_) {
      if (kind_listed_) out.push_back(',');
      kind_listed_ = true;
      out.push_back('"');
      out += kind_key(kind);
      out += "\":{";
    } else {
      out.push_back(',');
    }
    first_item_ = false;
    json::write_string(out, id);
    out.push_back(':');
    out += std::to_string(rev);
    ++n;
  }
  st->reset();
  return n == kPage;
}

StoreResult<bool> SyncExchange::has_outcome(int64_t outcome) {
  if (stage_->count_ == 0) return false;
  auto st = stage_->c_.prepare("SELECT 1 FROM stage WHERE outcome = ? LIMIT 1");
  if (!st.ok()) return Err{std::move(st).error()};
  st->bind(1, outcome);
  PX_ASSIGN(bool found, st->step());
  st->reset();
  return found;
}

StoreResult<bool> SyncExchange::next(std::string& out, size_t chunk) {
  while (out.size() < chunk && phase_ != Phase::Done) {
    if (phase_ == Phase::Start) {
      out += "{\"rev\":" + std::to_string(rev_) + ",\"changes\":{";
      phase_ = Phase::Lists;
      kind_ = 0;
      kind_open_ = false;
      continue;
    }
    if (phase_ == Phase::Lists) {
      if (kind_ == kKindCount) {
        out += "},\"missingBlobs\":[";
        phase_ = Phase::MissingFiles;
        first_item_ = true;
        after_id_.clear();
        continue;
      }
      const Kind kind = static_cast<Kind>(kind_);
      if (!kind_open_) {
        if (kind_ > 0) out.push_back(',');
        out += "\"";
        out += kind_key(kind);
        out += "\":[";
        kind_open_ = true;
        first_item_ = true;
        after_rev_ = since_;
      }
      PX_ASSIGN(auto rows, storage_->feed(user_id_, scopes_, kind, after_rev_, rev_, kPage));
      for (const auto& row : rows) {
        after_rev_ = row.rev;
        PX_ASSIGN(bool skip, left_out(kind, row.id, row.rev));
        if (skip) continue;
        emit(out, kind, row.json, row.rev);
      }
      if (static_cast<int>(rows.size()) < kPage) {
        PX_TRY(emit_refused(kind, out));
        out.push_back(']');
        kind_open_ = false;
        ++kind_;
      }
      continue;
    }
    if (phase_ == Phase::MissingFiles) {
      PX_ASSIGN(auto ids, storage_->missing_blobs(scopes_, after_id_, 1000));
      for (const auto& id : ids) {
        if (!first_item_) out.push_back(',');
        first_item_ = false;
        json::write_string(out, id);
        after_id_ = id;
      }
      if (ids.size() < 1000) {
        PX_ASSIGN(auto held, held_files(*storage_, user_id_, scopes_));
        for (const auto& id : held) {
          if (!first_item_) out.push_back(',');
          first_item_ = false;
          json::write_string(out, id);
        }
        out += !paged_ ? "]" : more_ ? "],\"more\":true" : "],\"more\":false";
        PX_ASSIGN(bool stale, has_outcome(kStale));
        phase_ = stale ? Phase::Stale : merge_ ? Phase::Accepted : Phase::End;
        kind_ = 0;
        kind_open_ = false;
        kind_listed_ = false;
        if (stale) out += ",\"stale\":{";
        if (!stale && merge_) out += ",\"accepted\":{";
      }
      continue;
    }
    if (phase_ == Phase::Stale) {
      if (kind_ == kKindCount) {
        out.push_back('}');
        phase_ = merge_ ? Phase::Accepted : Phase::End;
        kind_ = 0;
        if (merge_) out += ",\"accepted\":{";
        continue;
      }
      const Kind kind = static_cast<Kind>(kind_);
      if (!kind_open_) {
        if (kind_ > 0) out.push_back(',');
        out += "\"";
        out += kind_key(kind);
        out += "\":[";
        kind_open_ = true;
        first_item_ = true;
        after_seq_ = 0;
      }
      PX_ASSIGN(bool more, emit_stale(kind, out));
      if (!more) {
        out.push_back(']');
        kind_open_ = false;
        ++kind_;
      }
      continue;
    }
    if (phase_ == Phase::Accepted) {
      if (kind_ == kKindCount) {
        out.push_back('}');
        phase_ = Phase::End;
        continue;
      }
      const Kind kind = static_cast<Kind>(kind_);
      if (!kind_open_) {
        kind_open_ = true;
        first_item_ = true;
        after_seq_ = 0;
      }
      bool more = false;
      if (stage_->count_ > 0) {
        PX_ASSIGN(more, emit_accepted(kind, out));
      }
      if (!more) {
        if (!first_item_) out.push_back('}');
        kind_open_ = false;
        ++kind_;
      }
      continue;
    }
    out.push_back('}');
    phase_ = Phase::Done;
  }
  return phase_ != Phase::Done;
}

}  // namespace pelvarix::server
