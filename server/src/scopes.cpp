#include "server/src/scopes.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/json/records.h"
#include "core/json/value.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "server/src/schema.h"
#include "server/src/stamps.h"

namespace pelvarix::server {

namespace {

constexpr Kind kScopedKinds[] = {Kind::Notebook, Kind::Note, Kind::Attachment};

std::vector<int64_t> minus(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  std::vector<int64_t> out;
  for (int64_t x : a) {
    if (std::find(b.begin(), b.end(), x) == b.end()) out.push_back(x);
  }
  return out;
}

// Stores the record again with a newer updatedAt when the newest of its
// users' tombstones (taken away) is as new as the record, so the user's copy
// gives way. A record that today's reader refuses is named in the log and
// left as stored.
StoreStatus outdate(WriteTxn& txn, const ScopedRow& row, const std::optional<int64_t>& newest) {
  if (!newest || *newest < row.updated_at) return {};
  RecordWrite w;
  w.scope = row.scope;
  w.kind = row.kind;
  w.id = row.id;
  w.parent_id = row.parent_id;
  w.updated_at = later_stamp(*newest);
  w.deleted = row.deleted;
  auto json = stamped_json(row.kind, row.json, w.updated_at, row.deleted);
  if (!json.ok()) {
    if (json.error().kind() != StoreError::Kind::Json) return Err{json.error()};
    report_unreadable(row.kind, row.id, row.scope);
    return {};
  }
  w.json = std::move(*json);
  PX_TRY(txn.put(w));
  return {};
}

StoreStatus outdate_tombstones(WriteTxn& txn, const ScopedRow& row, const std::vector<int64_t>& users) {
  PX_ASSIGN(auto newest, txn.take_revocations(users, row.kind, row.id));
  return outdate(txn, row, newest);
}

StoreStatus move_one(WriteTxn& txn, const ScopedRow& row, const std::string& to, const std::vector<int64_t>& lost,
                     const std::vector<int64_t>& gained) {
  PX_TRY(txn.move(row.kind, row.id, row.scope, to));
  if (!row.deleted) {
    const int64_t stamp = later_stamp(row.updated_at);
    PX_ASSIGN(std::string gone, stamped_json(row.kind, row.json, stamp, true));
    for (int64_t u : lost) PX_TRY(txn.revoke(u, row.kind, row.id, stamp, gone));
  }
  ScopedRow moved = row;
  moved.scope = to;
  return outdate_tombstones(txn, moved, gained);
}

}  // namespace

StoreResult<bool> id_taken(WriteTxn& txn, Kind kind, const std::string& id, const std::string& to,
                           const std::string& leaving) {
  PX_ASSIGN(auto holders, txn.scopes_holding(kind, id));
  std::vector<std::string> others;
  for (auto& scope : holders) {
    if (scope == leaving) continue;
    if (scope == to) return true;
    others.push_back(std::move(scope));
  }
  if (others.empty()) return false;
  PX_ASSIGN(auto readers, txn.scope_users(to));
  for (const auto& scope : others) {
    PX_ASSIGN(auto users, txn.scope_users(scope));
    for (int64_t u : users) {
      if (std::find(readers.begin(), readers.end(), u) != readers.end()) return true;
    }
  }
  return false;
}

StoreStatus move_with_children(WriteTxn& txn, Kind kind, const std::string& id, const std::string& from,
                               const std::string& to, Touched& touched) {
  if (from == to) return {};
  PX_ASSIGN(auto before, txn.scope_users(from));
  PX_ASSIGN(auto after, txn.scope_users(to));
  const auto lost = minus(before, after);
  const auto gained = minus(after, before);
  touched.scopes.insert(from);
  touched.scopes.insert(to);
  touched.users.insert(lost.begin(), lost.end());

  PX_ASSIGN(auto self, txn.find(kind, id, {from}));
  if (!self) return {};
  ScopedRow row{from, kind, id, self->parent_id, self->updated_at, self->deleted, self->json};
  PX_TRY(move_one(txn, row, to, lost, gained));
  if (kind == Kind::Attachment) return {};
  // A notebook's notes, then each note's attachments.
  PX_ASSIGN(auto notes, kind == Kind::Notebook ? txn.rows(from, Kind::Note, id)
                                               : StoreResult<std::vector<ScopedRow>>(std::vector<ScopedRow>{}));
  std::vector<std::string> note_ids;
  if (kind == Kind::Note) note_ids.push_back(id);
  // A child whose id is taken where it would go stays where it is.
  for (const auto& n : notes) {
    PX_ASSIGN(bool taken, id_taken(txn, Kind::Note, n.id, to, from));
    if (taken) continue;
    PX_TRY(move_one(txn, n, to, lost, gained));
    note_ids.push_back(n.id);
  }
  for (const auto& note_id : note_ids) {
    PX_ASSIGN(auto atts, txn.rows(from, Kind::Attachment, note_id));
    for (const auto& a : atts) {
      PX_ASSIGN(bool taken, id_taken(txn, Kind::Attachment, a.id, to, from));
      if (taken) continue;
      PX_TRY(move_one(txn, a, to, lost, gained));
    }
  }
  return {};
}

namespace {

bool id_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

}  // namespace

bool follow_references(std::string& content, const IdMap& atts, const IdMap& notes) {
  constexpr std::string_view kAttId = "data-attachment-id=";
  const std::string_view text(content);
  std::string out;
  size_t copied = 0;
  for (size_t q = text.find_first_of("\"'"); q != std::string_view::npos; q = text.find_first_of("\"'", q + 1)) {
    if (q == 0 || text[q - 1] != '=') continue;
    const std::string_view value = text.substr(q + 1);
    size_t start = 0;
    const IdMap* ids = nullptr;
    if (value.starts_with("att:")) {
      start = q + 5;
      ids = &atts;
    } else if (value.starts_with("note:")) {
      start = q + 6;
      ids = &notes;
    } else if (q >= kAttId.size() && text.substr(q - kAttId.size(), kAttId.size()) == kAttId) {
      start = q + 1;
      ids = &atts;
    } else {
      continue;
    }
    size_t end = start;
    while (end < text.size() && id_char(text[end])) ++end;
    if (end == start || end == text.size() || text[end] != text[q]) continue;
    const auto it = ids->find(std::string(text.substr(start, end - start)));
    q = end;
    if (it == ids->end()) continue;
    out.append(text.substr(copied, start - copied));
    out += it->second;
    copied = end;
  }
  if (copied == 0) return false;
  out.append(text.substr(copied));
  content = std::move(out);
  return true;
}

namespace {

// Of two records under one id, whether `a` was stored before `b`. The one
// stored first keeps the id, however many accounts see either: only someone
// who learned the id after it was stored can store another record under it.
// Each row is first stored at a revision of its own; on equal ones (a
// damaged store) the scope's name decides.
bool stored_before(const StoredRecord& a, const StoredRecord& b) {
  if (a.first_rev != b.first_rev) return a.first_rev < b.first_rev;
  return a.scope < b.scope;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Stack: return "Stapel";
    case Kind::Tag: return "Tag";
    case Kind::Template: return "Vorlage";
    case Kind::SavedSearch: return "Gespeicherte Suche";
    case Kind::Notebook: return "Notizbuch";
    case Kind::Note: return "Notiz";
    case Kind::Attachment: return "Anhang";
    default: return "Datensatz";
  }
}

}  // namespace

void report_unreadable(Kind kind, const std::string& id, const std::string& scope) {
  auto printable = [](std::string s) {
    for (char& c : s) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return s;
  };
  std::fprintf(stderr, "pelvarix-server: %s %s in %s ist nicht lesbar und bleibt wie gespeichert\n", kind_name(kind),
               printable(id).c_str(), printable(scope).c_str());
}

namespace {

// Whether today's reader takes the record; a store failure is an error.
StoreResult<bool> readable(Kind kind, const StoredRecord& rec) {
  auto r = stamped_json(kind, rec.json, rec.updated_at, rec.deleted);
  if (r.ok()) return true;
  if (r.error().kind() != StoreError::Kind::Json) return Err{r.error()};
  return false;
}

std::string apart_seed(const std::string& scope, Kind kind, const std::string& id) {
  return "apart/" + scope + "/" + std::to_string(static_cast<int>(kind)) + "/" + id;
}

bool shares_a_reader(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  return std::any_of(a.begin(), a.end(), [&](int64_t u) { return std::find(b.begin(), b.end(), u) != b.end(); });
}

struct Held {
  StoredRecord rec;
  std::vector<int64_t> readers;
};

// Records given new ids in one transaction. Each is renamed at once; what
// refers to it in its own scope (its children, links and images in notes)
// follows in finish(), once per scope, so that parting many records of a
// scope costs one read of the scope, not one per record.
class Parting {
 public:
  explicit Parting(WriteTxn& txn) : txn_(txn) {}

  // Gives `loser` (of `kind` and `id`) a new id where it is; `kept` are the
  // records that keep the id and share a reader with it.
  StoreStatus part(Kind kind, const std::string& id, const Held& loser, const std::vector<Held*>& kept) {
    const std::string& scope = loser.rec.scope;
    const std::string seed = apart_seed(scope, kind, id);
    std::string new_id;
    if (auto it = reserved_.find(seed); it != reserved_.end()) {
      new_id = std::move(it->second);
      reserved_.erase(it);
    } else {
      PX_ASSIGN(new_id, free_id(txn_, kind, seed));
    }
    int64_t newest = loser.rec.updated_at;
    for (const Held* k : kept) newest = std::max(newest, k->rec.updated_at);
    const int64_t stamp = later_stamp(newest);
    // The record that keeps the id takes no stamp ahead of the server's
    // clock from the other one.
    int64_t kept_newest = std::min(loser.rec.updated_at, now_ms() - 1);
    for (const Held* k : kept) kept_newest = std::max(kept_newest, k->rec.updated_at);
    const int64_t kept_stamp = later_stamp(kept_newest);
    PX_TRY(txn_.rename(kind, scope, id, new_id));
    renamed(scope, kind)[id] = Renamed{new_id, stamp};
    // Who saw it under the old id gets the other record again, newer than
    // this one unless this one is stamped ahead of the clock, or else a
    // tombstone.
    std::vector<int64_t> again;
    for (Held* k : kept) {
      RecordWrite kw;
      kw.scope = k->rec.scope;
      kw.kind = kind;
      kw.id = id;
      kw.parent_id = k->rec.parent_id;
      kw.updated_at = kept_stamp;
      kw.deleted = k->rec.deleted;
      PX_ASSIGN(kw.json, stamped_json(kind, k->rec.json, kept_stamp, k->rec.deleted));
      PX_TRY(put(kw));
      k->rec.updated_at = kept_stamp;
      k->rec.json = std::move(kw.json);
      again.insert(again.end(), k->readers.begin(), k->readers.end());
    }
    PX_ASSIGN(std::string gone, stamped_json(kind, loser.rec.json, stamp, true));
    for (int64_t u : loser.readers) {
      if (std::find(again.begin(), again.end(), u) != again.end()) continue;
      PX_TRY(txn_.revoke(u, kind, id, stamp, gone));
    }
    return {};
  }

  // Looks up together whether the ids derived from these seeds (of records
  // of one kind about to be parted) are free, so part() need not ask.
  StoreStatus reserve(Kind kind, const std::vector<std::string>& seeds) {
    std::vector<std::string> ids;
    ids.reserve(seeds.size());
    for (const auto& seed : seeds) ids.push_back(derived_id(seed));
    PX_ASSIGN(auto held, txn_.held_ids(kind, ids));
    const std::set<std::string> taken(held.begin(), held.end());
    for (size_t i = 0; i < seeds.size(); ++i) {
      if (!taken.count(ids[i])) reserved_[seeds[i]] = ids[i];
    }
    return {};
  }

  // Writes every renamed record under its new id and points what refers to
  // it in its scope there.
  StoreStatus finish() {
    for (auto& [scope, in] : scopes_) PX_TRY(finish_scope(scope, in));
    return {};
  }

  // Whether the record under this id in `scope` was renamed away.
  bool renamed_away(const std::string& scope, Kind kind, const std::string& id) const {
    auto it = scopes_.find(scope);
    if (it == scopes_.end()) return false;
    const auto& m = it->second.of(kind);
    return m.find(id) != m.end();
  }

 private:
  struct Renamed {
    std::string id;
    int64_t stamp = 0;
  };
  using Renames = std::map<std::string, Renamed>;  // by old id
  struct InScope {
    Renames notebooks, notes, atts;
    Renames& of(Kind kind) { return kind == Kind::Notebook ? notebooks : kind == Kind::Note ? notes : atts; }
    const Renames& of(Kind kind) const {
      return kind == Kind::Notebook ? notebooks : kind == Kind::Note ? notes : atts;
    }
  };

  Renames& renamed(const std::string& scope, Kind kind) { return scopes_[scope].of(kind); }

  StoreStatus put(const RecordWrite& w) {
    PX_TRY(txn_.put(w));
    return {};
  }

  static IdMap ids_of(const Renames& r) {
    IdMap out;
    for (const auto& [old, to] : r) out.emplace(old, to.id);
    return out;
  }

  // The record's JSON under `id`, stamped `updated_at`, with its parent and
  // references pointing to renamed records' new ids; `changed` tells
  // whether a parent or reference was renamed.
  static StoreResult<std::string> followed_json(Kind kind, const std::string& json, const std::string& id,
                                                int64_t updated_at, const IdMap& books, const IdMap& notes,
                                                const IdMap& atts, bool& changed) {
    auto v = json::parse(json);
    if (!v.ok()) return Err{StoreError::json(v.error())};
    auto redo = [&](auto r) -> StoreResult<std::string> {
      if (!r.ok()) return Err{StoreError::json(r.error())};
      r->id = id;
      r->updated_at = updated_at;
      if constexpr (requires { r->note_id; }) {
        if (auto it = notes.find(r->note_id); it != notes.end()) {
          r->note_id = it->second;
          changed = true;
        }
      } else if constexpr (requires { r->notebook_id; }) {
        if (auto it = books.find(r->notebook_id); it != books.end()) {
          r->notebook_id = it->second;
          changed = true;
        }
        if (follow_references(r->content, atts, notes)) changed = true;
      }
      return json::to_json(*r);
    };
    switch (kind) {
      case Kind::Notebook: return redo(json::read_notebook(*v));
      case Kind::Note: return redo(json::read_note(*v));
      case Kind::Attachment: return redo(json::read_attachment(*v));
      default: return Err{StoreError::db("unexpected kind in a space")};
    }
  }

  // Writes `row` (under its current id) again when it was renamed or refers
  // to a renamed record.
  StoreStatus follow(const ScopedRow& row, const std::map<std::string, const Renamed*>& by_new, const IdMap& parents,
                     const IdMap& books, const IdMap& notes, const IdMap& atts) {
    const auto self = by_new.find(row.id);
    const auto parent = parents.find(row.parent_id);
    const bool moved = self != by_new.end() || parent != parents.end();
    // Only a note that holds a reference at all is read.
    const bool refers = row.kind == Kind::Note && (!atts.empty() || !notes.empty()) &&
                        (row.json.find("att:") != std::string::npos || row.json.find("note:") != std::string::npos ||
                         row.json.find("data-attachment-id") != std::string::npos);
    if (!moved && !refers) return {};
    RecordWrite w;
    w.scope = row.scope;
    w.kind = row.kind;
    w.id = row.id;
    w.parent_id = parent == parents.end() ? row.parent_id : parent->second;
    w.updated_at = self == by_new.end() ? later_stamp(row.updated_at) : self->second->stamp;
    w.deleted = row.deleted;
    bool changed = false;
    auto json = followed_json(row.kind, row.json, row.id, w.updated_at, books, notes, atts, changed);
    if (!json.ok()) {
      if (json.error().kind() != StoreError::Kind::Json) return Err{json.error()};
      report_unreadable(row.kind, row.id, row.scope);
      return {};
    }
    if (!moved && !changed) return {};
    w.json = std::move(*json);
    return put(w);
  }

  StoreStatus finish_scope(const std::string& scope, InScope& in) {
    const IdMap books = ids_of(in.notebooks);
    const IdMap notes = ids_of(in.notes);
    const IdMap atts = ids_of(in.atts);
    std::map<std::string, const Renamed*> by_new;
    for (const Renames* r : {&in.notebooks, &in.notes, &in.atts}) {
      for (const auto& [old, to] : *r) by_new.emplace(to.id, &to);
    }
    const IdMap none;
    std::vector<std::string> new_books;
    std::vector<std::string> old_books;
    for (const auto& [old, to] : in.notebooks) {
      new_books.push_back(to.id);
      old_books.push_back(old);
    }
    PX_ASSIGN(auto books_now, txn_.rows_among(scope, Kind::Notebook, new_books, false));
    for (const auto& row : books_now) PX_TRY(follow(row, by_new, none, books, notes, atts));
    // Notes: every note of the scope when a note or attachment was renamed
    // (any note may link to it or show it), else the notes of renamed
    // notebooks.
    if (!notes.empty() || !atts.empty()) {
      PX_ASSIGN(auto rows, txn_.rows(scope, Kind::Note, std::nullopt));
      for (const auto& row : rows) PX_TRY(follow(row, by_new, books, books, notes, atts));
    } else {
      PX_ASSIGN(auto rows, txn_.rows_among(scope, Kind::Note, old_books, true));
      for (const auto& row : rows) PX_TRY(follow(row, by_new, books, books, notes, atts));
    }
    // Attachments: those of renamed notes and the renamed ones, each read
    // once for all.
    std::vector<std::string> old_notes;
    for (const auto& [old, to] : in.notes) old_notes.push_back(old);
    PX_ASSIGN(auto children, txn_.rows_among(scope, Kind::Attachment, old_notes, true));
    std::set<std::string> done;
    for (const auto& row : children) {
      done.insert(row.id);
      PX_TRY(follow(row, by_new, notes, books, notes, atts));
    }
    std::vector<std::string> new_atts;
    for (const auto& [old, to] : in.atts) {
      if (!done.count(to.id)) new_atts.push_back(to.id);
    }
    PX_ASSIGN(auto renamed_atts, txn_.rows_among(scope, Kind::Attachment, new_atts, false));
    for (const auto& row : renamed_atts) PX_TRY(follow(row, by_new, notes, books, notes, atts));
    return {};
  }

  WriteTxn& txn_;
  std::map<std::string, InScope> scopes_;
  // Seed -> a derived id found free by reserve().
  std::map<std::string, std::string> reserved_;
};

// Parts the record `row` of a scope that `users` join from the records with
// its id in the scopes they already see: the one stored first keeps the id,
// the other takes a new one.
StoreStatus part_if_seen(WriteTxn& txn, const ScopedRow& row, const std::vector<int64_t>& readers,
                         const std::vector<int64_t>& users, Parting& parting) {
  PX_ASSIGN(auto holders, txn.scopes_holding(row.kind, row.id));
  if (holders.size() < 2) return {};
  PX_ASSIGN(auto mine, txn.find(row.kind, row.id, {row.scope}));
  if (!mine) return {};
  Held self{std::move(*mine), readers};
  for (const auto& scope : holders) {
    if (scope == row.scope) continue;
    PX_ASSIGN(auto theirs, txn.scope_users(scope));
    if (!shares_a_reader(theirs, users)) continue;
    PX_ASSIGN(auto rec, txn.find(row.kind, row.id, {scope}));
    if (!rec) continue;
    Held other{std::move(*rec), std::move(theirs)};
    // A record that today's reader refuses never stops the join: it stays
    // as stored, with its pair.
    PX_ASSIGN(const bool self_ok, readable(row.kind, self.rec));
    PX_ASSIGN(const bool other_ok, readable(row.kind, other.rec));
    if (!self_ok) report_unreadable(row.kind, row.id, self.rec.scope);
    if (!other_ok) report_unreadable(row.kind, row.id, other.rec.scope);
    if (!self_ok) return {};
    if (!other_ok) continue;
    if (stored_before(other.rec, self.rec)) return parting.part(row.kind, row.id, self, {&other});
    PX_TRY(parting.part(row.kind, row.id, other, {&self}));
  }
  return {};
}

}  // namespace

StoreResult<std::string> free_id(WriteTxn& txn, Kind kind, const std::string& seed) {
  std::string id = derived_id(seed);
  for (;;) {
    PX_ASSIGN(auto holders, txn.scopes_holding(kind, id));
    if (holders.empty()) return id;
    id = new_id();
  }
}

StoreStatus repair_shared_ids(RecordStore& storage, bool always) {
  PX_ASSIGN(auto txn, storage.begin_write());
  PX_ASSIGN(bool asked, txn->take_flag(kRepairFlag));
  if (!asked && !always) return {};
  PX_ASSIGN(auto rows, txn->records_in_several_scopes());
  // The records of each kind and id, read at once.
  struct Pair {
    Kind kind;
    std::string id;
    std::vector<Held> all;
  };
  std::vector<Pair> pairs;
  std::map<std::string, std::vector<int64_t>> readers_of;
  for (auto& row : rows) {
    if (std::find(std::begin(kScopedKinds), std::end(kScopedKinds), row.kind) == std::end(kScopedKinds)) continue;
    if (pairs.empty() || pairs.back().kind != row.kind || pairs.back().id != row.id) {
      pairs.push_back(Pair{row.kind, row.id, {}});
    }
    auto known = readers_of.find(row.rec.scope);
    if (known == readers_of.end()) {
      PX_ASSIGN(auto readers, txn->scope_users(row.rec.scope));
      known = readers_of.emplace(row.rec.scope, std::move(readers)).first;
    }
    pairs.back().all.push_back(Held{std::move(row.rec), known->second});
  }
  rows.clear();
  // Who keeps each id: the record stored first, and each one after it that
  // shares no reader with a record that keeps it.
  struct Loss {
    Pair* pair;
    Held* loser;
    std::vector<Held*> kept;
  };
  std::vector<Loss> losses;
  std::map<Kind, std::vector<std::string>> seeds;
  for (auto& p : pairs) {
    // A record that today's reader refuses never stops the start: it stays
    // as stored, with its pair.
    bool all_readable = true;
    for (const auto& h : p.all) {
      PX_ASSIGN(const bool ok, readable(p.kind, h.rec));
      if (ok) continue;
      report_unreadable(p.kind, p.id, h.rec.scope);
      all_readable = false;
    }
    if (!all_readable) continue;
    std::sort(p.all.begin(), p.all.end(), [](const Held& a, const Held& b) { return stored_before(a.rec, b.rec); });
    std::vector<Held*> keeping;
    for (auto& h : p.all) {
      std::vector<Held*> clash;
      for (Held* k : keeping) {
        if (shares_a_reader(k->readers, h.readers)) clash.push_back(k);
      }
      if (clash.empty()) {
        keeping.push_back(&h);
        continue;
      }
      seeds[p.kind].push_back(apart_seed(h.rec.scope, p.kind, p.id));
      losses.push_back(Loss{&p, &h, std::move(clash)});
    }
  }
  Parting parting(*txn);
  for (const auto& [kind, of_kind] : seeds) PX_TRY(parting.reserve(kind, of_kind));
  for (auto& l : losses) PX_TRY(parting.part(l.pair->kind, l.pair->id, *l.loser, l.kept));
  PX_TRY(parting.finish());
  PX_TRY(txn->end_stray_shares());
  return txn->commit();
}

StoreStatus reveal_scope(WriteTxn& txn, const std::string& scope, const std::vector<int64_t>& users) {
  PX_ASSIGN(auto readers, txn.scope_users(scope));
  // The other scopes the new readers see: only there can a record share an
  // id with one of this scope's for them.
  std::vector<std::string> seen;
  for (int64_t u : users) {
    PX_ASSIGN(auto scopes, visible_scopes(txn.spaces(), u));
    for (auto& s : scopes) {
      if (s != scope && std::find(seen.begin(), seen.end(), s) == seen.end()) seen.push_back(std::move(s));
    }
  }
  Parting parting(txn);
  // Only ids are read here: the rows themselves are read again only where
  // they are written anew.
  std::vector<std::vector<std::string>> all;
  for (Kind kind : kScopedKinds) {
    PX_ASSIGN(auto ids, txn.ids(scope, kind));
    // A record whose id the new readers see elsewhere already is parted
    // from that record first.
    PX_ASSIGN(auto twice, seen.empty() ? StoreResult<std::vector<std::string>>(std::vector<std::string>{})
                                       : txn.ids_also_in(scope, kind, seen));
    const std::set<std::string> paired(twice.begin(), twice.end());
    for (const auto& id : ids) {
      if (paired.count(id)) PX_TRY(part_if_seen(txn, ScopedRow{scope, kind, id, {}, 0, false, {}}, readers, users, parting));
    }
    all.push_back(std::move(ids));
  }
  PX_TRY(parting.finish());
  for (size_t k = 0; k < all.size(); ++k) {
    const Kind kind = kScopedKinds[k];
    std::map<std::string, int64_t> newest;
    if (!users.empty()) {
      PX_ASSIGN(auto held, txn.newest_revocations_in(users, scope, kind));
      newest.insert(held.begin(), held.end());
    }
    // Renamed records are written anew under their new ids already.
    std::vector<std::string> tombstoned;
    for (const auto& id : all[k]) {
      if (!parting.renamed_away(scope, kind, id) && newest.count(id)) tombstoned.push_back(id);
    }
    // Every other record gets a fresh revision; one that the new readers
    // hold a tombstone of as new as itself is written anew instead.
    PX_ASSIGN(auto rows, txn.rows_among(scope, kind, tombstoned, false));
    std::set<std::string> rewritten;
    for (const auto& row : rows) {
      if (newest[row.id] >= row.updated_at) rewritten.insert(row.id);
    }
    std::vector<std::string> again;
    for (const auto& id : all[k]) {
      if (!parting.renamed_away(scope, kind, id) && !rewritten.count(id)) again.push_back(id);
    }
    PX_TRY(txn.restamp_all(scope, kind, again));
    for (const auto& row : rows) {
      PX_TRY(txn.drop_revocations(users, kind, row.id));
      PX_TRY(outdate(txn, row, newest[row.id]));
    }
  }
  return {};
}

StoreStatus revoke_scope(WriteTxn& txn, const std::string& scope, const std::vector<int64_t>& users) {
  for (Kind kind : kScopedKinds) {
    PX_ASSIGN(auto rows, txn.rows(scope, kind, std::nullopt));
    for (const auto& row : rows) {
      if (row.deleted) continue;
      const int64_t stamp = later_stamp(row.updated_at);
      PX_ASSIGN(std::string gone, stamped_json(kind, row.json, stamp, true));
      for (int64_t u : users) PX_TRY(txn.revoke(u, kind, row.id, stamp, gone));
    }
  }
  return {};
}

StoreStatus tombstone_scope(WriteTxn& txn, const std::string& scope, int64_t now) {
  for (Kind kind : kScopedKinds) {
    PX_ASSIGN(auto rows, txn.rows(scope, kind, std::nullopt));
    for (const auto& row : rows) {
      if (row.deleted) continue;
      RecordWrite w;
      w.scope = scope;
      w.kind = kind;
      w.id = row.id;
      w.parent_id = row.parent_id;
      w.updated_at = later_stamp(row.updated_at, now);
      w.deleted = true;
      PX_ASSIGN(w.json, stamped_json(kind, row.json, w.updated_at, true));
      PX_TRY(txn.put(w));
      if (kind == Kind::Attachment) PX_TRY(txn.drop_blob(scope, row.id));
    }
  }
  return {};
}

std::string derived_id(const std::string& seed) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  d[6] = static_cast<unsigned char>((d[6] & 0x0F) | 0x50);
  d[8] = static_cast<unsigned char>((d[8] & 0x3F) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[d[i] >> 4]);
    out.push_back(hex[d[i] & 0x0F]);
  }
  return out;
}

}  // namespace pelvarix::server
