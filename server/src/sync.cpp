#include "server/src/sync.h"

#include <algorithm>

#include "core/json/records.h"
#include "core/json/value.h"
#include "server/src/scopes.h"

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

struct StagedRow {
  int64_t seq = 0;
  std::string id;
  std::string parent_id;
  std::optional<std::string> space_id;
  bool is_default = false;
  int64_t updated_at = 0;
  bool deleted = false;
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
  if (!seq.ok()) return Err{std::move(seq).error()};
  if (!id.ok()) return Err{std::move(id).error()};
  if (!parent.ok()) return Err{std::move(parent).error()};
  if (!space.ok()) return Err{std::move(space).error()};
  if (!def.ok()) return Err{std::move(def).error()};
  if (!upd.ok()) return Err{std::move(upd).error()};
  if (!del.ok()) return Err{std::move(del).error()};
  if (!json.ok()) return Err{std::move(json).error()};
  r.seq = *seq;
  r.id = std::move(*id);
  r.parent_id = std::move(*parent);
  r.space_id = std::move(*space);
  r.is_default = *def != 0;
  r.updated_at = *upd;
  r.deleted = *del != 0;
  r.json = std::move(*json);
  return r;
}

}  // namespace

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
  auto st = c_.prepare("INSERT INTO stage(kind, id, parent_id, space_id, is_default, updated_at, deleted, json) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st.ok()) return Err{std::move(st).error()};
  st->bind(1, static_cast<int64_t>(rec.kind)).bind(2, rec.id).bind(3, rec.parent_id).bind(4, rec.space_id)
      .bind(5, rec.is_default).bind(6, rec.updated_at).bind(7, rec.deleted);
  // The record's text is bound in place, not copied: it outlives the run.
  const int rc = sqlite3_bind_text64(st->raw(), 8, rec.json.data(), rec.json.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Err{db::error_from(c_.raw(), rc)};
  PX_TRY(st->run());
  ++count_;
  return {};
}

StoreResult<std::unique_ptr<SyncExchange>> SyncExchange::apply(Storage& storage, int64_t user_id,
                                                               std::unique_ptr<PushStage> stage, int64_t since,
                                                               std::optional<int64_t> limit) {
  auto ex = std::make_unique<SyncExchange>();
  ex->storage_ = &storage;
  ex->stage_ = std::move(stage);
  db::Connection& sc = ex->stage_->c_;
  if (ex->stage_->in_txn_) {
    PX_TRY(sc.exec("COMMIT"));
    ex->stage_->in_txn_ = false;
  }
  PX_ASSIGN(int64_t current, storage.max_rev());
  // A since beyond the server's maximum means the server was reset.
  ex->since_ = since < 0 || since > current ? 0 : since;
  ex->user_id_ = user_id;
  ex->scopes_.push_back("u:" + std::to_string(user_id));
  {
    PX_ASSIGN(auto spaces, storage.member_spaces(user_id));
    for (auto& s : spaces) ex->scopes_.push_back("s:" + s);
  }
  // Pushes go to live scopes only; the feed also carries the tombstones of
  // deleted spaces.
  const std::vector<std::string> scopes = ex->scopes_;
  {
    PX_ASSIGN(auto gone, storage.deleted_member_spaces(user_id));
    for (auto& s : gone) ex->scopes_.push_back("s:" + s);
  }

  if (ex->stage_->count_ > 0) {
    PX_ASSIGN(auto txn, storage.begin_write());
    PX_TRY(sc.exec("BEGIN"));
    // Parents before children, so a note finds its notebook's scope.
    const Kind order[] = {Kind::Notebook, Kind::Note, Kind::Attachment, Kind::Stack,
                          Kind::Tag,      Kind::Template, Kind::SavedSearch};
    for (Kind kind : order) {
      int64_t after_seq = 0;
      for (;;) {
        auto sel = sc.prepare("SELECT seq, id, parent_id, space_id, is_default, updated_at, deleted, json FROM stage "
                              "WHERE kind = ? AND seq > ? ORDER BY seq LIMIT ?");
        if (!sel.ok()) return Err{std::move(sel).error()};
        sel->bind(1, static_cast<int64_t>(kind)).bind(2, after_seq).bind(3, static_cast<int64_t>(kPage));
        // A page ends early once its records hold kPageBytes, so large
        // records are not all held at once.
        std::vector<StagedRow> rows;
        size_t bytes = 0;
        bool full = false;
        for (;;) {
          PX_ASSIGN(bool more, sel->step());
          if (!more) break;
          PX_ASSIGN(auto row, read_row(*sel));
          bytes += row.json.size();
          rows.push_back(std::move(row));
          if (bytes >= kPageBytes) {
            full = true;
            break;
          }
        }
        sel->reset();
        {
          // The records this page looks up: its own and its parents.
          std::vector<std::pair<Kind, std::string>> wanted;
          for (const auto& row : rows) {
            wanted.emplace_back(kind, row.id);
            if (kind == Kind::Note) wanted.emplace_back(Kind::Notebook, row.parent_id);
            if (kind == Kind::Attachment) wanted.emplace_back(Kind::Note, row.parent_id);
          }
          PX_TRY(txn->prefetch(wanted, scopes));
        }
        for (auto& row : rows) {
          after_seq = row.seq;
          std::string target = scopes.front();
          bool corrected = false;
          std::string json = std::move(row.json);
          int64_t updated_at = row.updated_at;
          if (kind == Kind::Notebook) {
            const bool in_space = row.space_id && !row.space_id->empty();
            bool member = false;
            if (in_space) {
              const std::string scope = "s:" + *row.space_id;
              member = std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
              if (member) target = scope;
            }
            // Not a member: the notebook stays personal. Space notebooks are
            // never anyone's default. Both corrections go back to the pusher.
            if ((in_space && !member) || (member && row.is_default)) {
              auto v = json::parse(json);
              if (!v.ok()) return Err{StoreError::json(v.error())};
              auto nb = json::read_notebook(*v);
              if (!nb.ok()) return Err{StoreError::json(nb.error())};
              if (!member) nb->space_id.reset();
              nb->is_default = false;
              nb->updated_at = later_stamp(nb->updated_at);
              updated_at = nb->updated_at;
              json = json::to_json(*nb);
              corrected = true;
            }
          } else if (kind == Kind::Note || kind == Kind::Attachment) {
            PX_ASSIGN(auto parent, txn->find(kind == Kind::Note ? Kind::Notebook : Kind::Note, row.parent_id, scopes));
            if (parent) target = parent->scope;
          }
          PX_ASSIGN(auto existing, txn->find(kind, row.id, scopes));
          int64_t outcome = 0;
          int64_t rev = 0;
          // A notebook leaves a space only by its owner's or its mover's
          // hand; anyone else gets the stored notebook back, newer than theirs.
          if (kind == Kind::Notebook && existing && existing->scope != target && updated_at > existing->updated_at &&
              existing->scope.rfind("s:", 0) == 0) {
            const std::string space_id = existing->scope.substr(2);
            PX_ASSIGN(auto sp, txn->space(space_id));
            PX_ASSIGN(auto mover, txn->mover(space_id, row.id));
            const bool allowed = (sp && sp->owner_id == user_id) || (mover && *mover == user_id);
            if (!allowed) {
              RecordWrite w;
              w.scope = existing->scope;
              w.kind = kind;
              w.id = row.id;
              w.parent_id = existing->parent_id;
              w.updated_at = later_stamp(row.updated_at);
              w.deleted = existing->deleted;
              PX_ASSIGN(w.json, restamped_json(kind, existing->json, w.updated_at, existing->deleted));
              PX_ASSIGN(int64_t r, txn->put(w));
              ++ex->stored_;
              ex->touched_.scopes.insert(w.scope);
              auto up = sc.prepare("UPDATE stage SET outcome = ?, rev = ?, json = ? WHERE seq = ?");
              if (!up.ok()) return Err{std::move(up).error()};
              up->bind(1, kServerVersion).bind(2, r).bind(3, w.json).bind(4, row.seq);
              PX_TRY(up->run());
              continue;
            }
          }
          if (existing && updated_at <= existing->updated_at) {
            // Last writer wins: the stored record stays; the pusher gets it
            // back unless it sent exactly this.
            const bool same = !corrected && updated_at == existing->updated_at && json == existing->json;
            outcome = same ? kStoredAsSent : kServerVersion;
            rev = existing->rev;
            json = std::move(existing->json);
          } else {
            if (existing && existing->scope != target) {
              PX_TRY(move_with_children(*txn, kind, row.id, existing->scope, target, ex->touched_));
            }
            if (kind == Kind::Notebook && target.rfind("s:", 0) == 0 && (!existing || existing->scope != target)) {
              PX_TRY(txn->set_mover(target.substr(2), row.id, user_id));
            }
            RecordWrite w;
            w.scope = target;
            w.kind = kind;
            w.id = row.id;
            w.parent_id = row.parent_id;
            w.updated_at = updated_at;
            w.deleted = row.deleted;
            w.json = std::move(json);
            PX_ASSIGN(int64_t r, txn->put(w));
            json = std::move(w.json);
            rev = r;
            if (kind == Kind::Attachment && row.deleted) PX_TRY(txn->drop_blob(target, row.id));
            ++ex->stored_;
            ex->touched_.scopes.insert(target);
            if (existing && existing->scope != target) ex->touched_.scopes.insert(existing->scope);
            outcome = corrected ? kServerVersion : kStoredAsSent;
          }
          auto up = sc.prepare("UPDATE stage SET outcome = ?, rev = ?, json = ? WHERE seq = ?");
          if (!up.ok()) return Err{std::move(up).error()};
          up->bind(1, outcome).bind(2, rev).bind(3, outcome == kServerVersion ? json : std::string()).bind(4, row.seq);
          PX_TRY(up->run());
        }
        if (!full && static_cast<int>(rows.size()) < kPage) break;
      }
    }
    PX_TRY(txn->commit());
    PX_TRY(sc.exec("COMMIT"));
  }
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
      PX_ASSIGN(bool echo, is_echo(key.kind, key.id, key.rev));
      if (!echo) {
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

StoreResult<bool> SyncExchange::is_echo(Kind kind, const std::string& id, int64_t rev) {
  if (stage_->count_ == 0) return false;
  // An echo is a row stored exactly as pushed, unless another push of the
  // same id in this request was refused.
  auto st = stage_->c_.prepare("SELECT coalesce(max(outcome = 1 AND rev = ?), 0), coalesce(max(outcome = 2), 0) "
                               "FROM stage WHERE kind = ? AND id = ?");
  if (!st.ok()) return Err{std::move(st).error()};
  st->bind(1, rev).bind(2, static_cast<int64_t>(kind)).bind(3, id);
  auto row = st->step();
  if (!row.ok()) return Err{std::move(row).error()};
  auto stored = st->int64(0);
  auto refused = st->int64(1);
  st->reset();
  if (!stored.ok()) return Err{std::move(stored).error()};
  if (!refused.ok()) return Err{std::move(refused).error()};
  return *stored != 0 && *refused == 0;
}

StoreStatus SyncExchange::emit_refused(Kind kind, std::string& out) {
  if (stage_->count_ == 0) return {};
  // Refused records whose server version the feed does not carry already.
  auto st = stage_->c_.prepare("SELECT json FROM stage WHERE kind = ? AND outcome = 2 AND rev <= ? "
                               "GROUP BY id ORDER BY min(seq)");
  if (!st.ok()) return Err{std::move(st).error()};
  st->bind(1, static_cast<int64_t>(kind)).bind(2, since_);
  PX_ASSIGN(auto rows, st->collect(db::Statement::first_text));
  for (const auto& j : rows) {
    if (!first_item_) out.push_back(',');
    first_item_ = false;
    out += j;
  }
  return {};
}

StoreResult<bool> SyncExchange::next(std::string& out, size_t chunk) {
  while (out.size() < chunk && phase_ < 3) {
    if (phase_ == 0) {
      out += "{\"rev\":" + std::to_string(rev_) + ",\"changes\":{";
      phase_ = 1;
      kind_ = 0;
      kind_open_ = false;
      continue;
    }
    if (phase_ == 1) {
      if (kind_ == kKindCount) {
        out += "},\"missingBlobs\":[";
        phase_ = 2;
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
        PX_ASSIGN(bool echo, is_echo(kind, row.id, row.rev));
        if (echo) continue;
        if (!first_item_) out.push_back(',');
        first_item_ = false;
        out += row.json;
      }
      if (static_cast<int>(rows.size()) < kPage) {
        PX_TRY(emit_refused(kind, out));
        out.push_back(']');
        kind_open_ = false;
        ++kind_;
      }
      continue;
    }
    PX_ASSIGN(auto ids, storage_->missing_blobs(scopes_, after_id_, 1000));
    for (const auto& id : ids) {
      if (!first_item_) out.push_back(',');
      first_item_ = false;
      json::write_string(out, id);
      after_id_ = id;
    }
    if (ids.size() < 1000) {
      out += !paged_ ? "]}" : more_ ? "],\"more\":true}" : "],\"more\":false}";
      phase_ = 3;
    }
  }
  return phase_ < 3;
}

}  // namespace pelvarix::server
