#include "core/search/search.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/store/notes.h"
#include "core/store/summary.h"
#include "core/util/clock.h"

namespace pelvarix {
namespace {

// One instance of the unicode61 tokenizer, deleted with the last copy of the
// token test.
class FtsTokenizer {
 public:
  FtsTokenizer(fts5_tokenizer api, Fts5Tokenizer* tok) : api_(api), tok_(tok) {}
  FtsTokenizer(const FtsTokenizer&) = delete;
  FtsTokenizer& operator=(const FtsTokenizer&) = delete;
  ~FtsTokenizer() { api_.xDelete(tok_); }

  bool has_tokens(std::string_view text) const {
    if (text.size() > static_cast<size_t>(INT_MAX)) return true;
    bool found = false;
    const int rc = api_.xTokenize(tok_, &found, FTS5_TOKENIZE_QUERY, text.data(),
                                  static_cast<int>(text.size()), &on_token);
    // A failure other than our early stop leaves the term to the query itself.
    if (rc != SQLITE_OK && rc != SQLITE_DONE) return true;
    return found;
  }

 private:
  static int on_token(void* ctx, int, const char*, int, int, int) {
    *static_cast<bool*>(ctx) = true;
    return SQLITE_DONE;  // one token is enough
  }

  fts5_tokenizer api_;
  Fts5Tokenizer* tok_;
};

}  // namespace

StoreResult<HasTokens> fts_token_test(db::Connection& conn) {
  fts5_api* api = nullptr;
  {
    PX_ASSIGN(db::Statement stmt, conn.prepare("SELECT fts5(?1)"));
    const int rc = sqlite3_bind_pointer(stmt.raw(), 1, &api, "fts5_api_ptr", nullptr);
    if (rc != SQLITE_OK) return Err{db::error_from(conn.raw(), rc)};
    PX_TRY(stmt.step());
  }
  if (api == nullptr) return Err{StoreError::db(sqlite3_errstr(SQLITE_ERROR))};

  void* ctx = nullptr;
  fts5_tokenizer methods{};
  int rc = api->xFindTokenizer(api, "unicode61", &ctx, &methods);
  if (rc != SQLITE_OK) return Err{StoreError::db(sqlite3_errstr(rc))};
  const char* args[] = {"remove_diacritics", "2"};
  Fts5Tokenizer* tok = nullptr;
  rc = methods.xCreate(ctx, args, 2, &tok);
  if (rc != SQLITE_OK) return Err{StoreError::db(sqlite3_errstr(rc))};

  auto tokenizer = std::make_shared<FtsTokenizer>(methods, tok);
  return HasTokens([tokenizer](std::string_view term) { return tokenizer->has_tokens(term); });
}

StoreResult<NoteSummary> summary_from_row(const db::Statement& row) {
  NoteSummary s;
  PX_ASSIGN(s.id, row.text(0));
  PX_ASSIGN(s.notebook_id, row.text(1));
  PX_ASSIGN(s.title, row.text(2));
  PX_ASSIGN(const std::string_view text, row.text_view(3));
  s.snippet = make_snippet(text);
  PX_ASSIGN(const std::string_view tag_ids, row.text_view(4));
  s.tag_ids = parse_tag_ids(tag_ids);
  PX_ASSIGN(s.pinned, row.boolean(5));
  PX_ASSIGN(s.reminder_at, row.opt_int64(6));
  PX_ASSIGN(s.reminder_done, row.boolean(7));
  PX_ASSIGN(s.trashed_at, row.opt_int64(8));
  PX_ASSIGN(s.created_at, row.int64(9));
  PX_ASSIGN(s.updated_at, row.int64(10));
  PX_ASSIGN(s.thumbnail, row.opt_text(11));
  PX_ASSIGN(s.todo_open, row.int64(12));
  PX_ASSIGN(s.todo_done, row.int64(13));
  if (!row.is_null(14)) PX_TRY(row.text_view(14));
  s.shared = !row.is_null(14);
  return s;
}

namespace {

// How a row fetch names its notes.
enum class KeyKind { NoteRowid, LiveFtsRowid, TrashedFtsRowid };

// The rows of the given notes, in the given order, read by one statement.
// Notes named by full-text rowid are read through the rowid map, and only
// those live (or in the trash) give a row.
StoreResult<std::vector<NoteSummary>> fetch_summaries(Store& store, const std::vector<int64_t>& keys,
                                                      KeyKind kind = KeyKind::NoteRowid) {
  std::vector<NoteSummary> out;
  if (keys.empty()) return out;
  std::string list;
  list.reserve(keys.size() * 8 + 2);
  list.push_back('[');
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) list.push_back(',');
    list += std::to_string(keys[i]);
  }
  list.push_back(']');
  // json_each yields the keys in list order and the cross joins keep it;
  // the trailing key column checks that.
  constexpr std::string_view kColumns =
      "SELECT n.id, n.notebook_id, n.title, substr(n.text, 1, 400), n.tag_ids, n.pinned, n.reminder_at, "
      "n.reminder_done, n.trashed_at, n.created_at, n.updated_at, n.thumbnail, n.todo_open, n.todo_done, "
      "n.share_token, ";
  std::string sql(kColumns);
  switch (kind) {
    case KeyKind::NoteRowid:
      sql += "n.rowid FROM json_each(?1) AS k CROSS JOIN notes n ON n.rowid = k.value";
      break;
    case KeyKind::LiveFtsRowid:
    case KeyKind::TrashedFtsRowid:
      sql += "m.fts_rowid FROM json_each(?1) AS k CROSS JOIN notes_fts_rows m ON m.fts_rowid = k.value "
             "CROSS JOIN notes n ON n.id = m.note_id WHERE n.deleted = 0 AND n.trashed_at ";
      sql += kind == KeyKind::LiveFtsRowid ? "IS NULL" : "IS NOT NULL";
      break;
  }
  PX_ASSIGN(db::Statement fetch, store.conn().prepare(sql));
  fetch.bind(1, list);
  out.reserve(keys.size());
  std::vector<int64_t> order;
  order.reserve(keys.size());
  bool in_order = true;
  size_t at = 0;  // where the next row's key is expected
  for (;;) {
    PX_ASSIGN(bool row, fetch.step());
    if (!row) break;
    PX_ASSIGN(NoteSummary summary, summary_from_row(fetch));
    PX_ASSIGN(int64_t key, fetch.int64(15));
    // Rows of notes named by full-text rowid may be left out, never reordered.
    while (kind != KeyKind::NoteRowid && at < keys.size() && keys[at] != key) ++at;
    if (at >= keys.size() || keys[at] != key) in_order = false;
    ++at;
    order.push_back(key);
    out.push_back(std::move(summary));
  }
  if (!in_order) {
    // Not expected; put the rows into list order by hand.
    std::unordered_map<int64_t, size_t> pos;
    for (size_t i = 0; i < order.size(); ++i) pos.emplace(order[i], i);
    std::vector<NoteSummary> sorted;
    sorted.reserve(out.size());
    for (int64_t key : keys) {
      if (auto it = pos.find(key); it != pos.end()) {
        sorted.push_back(std::move(out[it->second]));
        pos.erase(it);
      }
    }
    return sorted;
  }
  return out;
}

// From this many matches on, the notes that a match cannot list (and the
// pinned ones) are read first instead of looking up each match's note.
constexpr size_t kMatchesForWholePass = 2000;
std::atomic<size_t> whole_pass_from{kMatchesForWholePass};

struct Hit {
  int64_t fts_rowid;
  double score;
};

// A match's note when it is in the list: its rowid and whether it goes first.
struct Listed {
  int64_t fts_rowid, rowid;
  bool pinned;
};

// The notes of the hits, each looked up through the rowid map.
StoreResult<std::vector<Listed>> listed_by_lookup(Store& store, const RankedMatch& rm, const std::vector<Hit>& hits) {
  std::string list = "[";
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) list.push_back(',');
    list += std::to_string(hits[i].fts_rowid);
  }
  list.push_back(']');
  PX_ASSIGN(auto notes, store.conn().prepare(
                            rm.trashed ? "SELECT m.fts_rowid, n.rowid, n.pinned FROM json_each(?1) AS k "
                                         "CROSS JOIN notes_fts_rows m ON m.fts_rowid = k.value CROSS JOIN notes n "
                                         "ON n.id = m.note_id WHERE n.deleted = 0 AND n.trashed_at IS NOT NULL"
                                       : "SELECT m.fts_rowid, n.rowid, n.pinned FROM json_each(?1) AS k "
                                         "CROSS JOIN notes_fts_rows m ON m.fts_rowid = k.value CROSS JOIN notes n "
                                         "ON n.id = m.note_id WHERE n.deleted = 0 AND n.trashed_at IS NULL"));
  notes.bind(1, list);
  std::vector<Listed> out;
  for (;;) {
    PX_ASSIGN(bool row, notes.step());
    if (!row) break;
    PX_ASSIGN(int64_t fts_rowid, notes.int64(0));
    PX_ASSIGN(int64_t rowid, notes.int64(1));
    PX_ASSIGN(bool pinned, notes.boolean(2));
    out.push_back({fts_rowid, rowid, pinned});
  }
  return out;
}

// The sorted full-text rowids of the notes one statement selects.
StoreResult<std::vector<int64_t>> fts_rowids_of(Store& store, std::string_view sql);

// Slots of the rowid sets the reader keeps between searches.
enum KeptSlot : size_t { kKeptOutsideLive = 0, kKeptOutsideTrash = 1, kKeptPinned = 2 };

constexpr std::string_view kPinnedFtsRowids =
    "SELECT m.fts_rowid FROM notes n INDEXED BY notes_live_order "
    "CROSS JOIN notes_fts_rows m ON m.note_id = n.id "
    "WHERE n.deleted = 0 AND n.trashed_at IS NULL AND n.pinned > 0 UNION ALL "
    "SELECT m.fts_rowid FROM notes n INDEXED BY notes_live_order "
    "CROSS JOIN notes_fts_rows m ON m.note_id = n.id "
    "WHERE n.deleted = 0 AND n.trashed_at IS NULL AND n.pinned < 0";

// The full-text rowids that decide whether a match is listed (outside the
// trash: notes deleted or in the trash; in the trash: the notes in it),
// read again only after a change. With `only_kept`, null when out of date.
StoreResult<const std::vector<int64_t>*> decisive_rowids(Store& store, bool trashed, bool only_kept = false) {
  if (only_kept) return store.kept_rowids(trashed ? kKeptOutsideTrash : kKeptOutsideLive, nullptr);
  return store.kept_rowids(trashed ? kKeptOutsideTrash : kKeptOutsideLive,
                           [&] { return fts_rowids_of(store, decisive_fts_rowids(trashed)); });
}

StoreResult<std::vector<int64_t>> fts_rowids_of(Store& store, std::string_view sql) {
  PX_ASSIGN(auto stmt, store.conn().prepare(sql));
  std::vector<int64_t> out;
  for (;;) {
    PX_ASSIGN(bool row, stmt.step());
    if (!row) break;
    PX_ASSIGN(int64_t fts_rowid, stmt.int64(0));
    out.push_back(fts_rowid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the items (sorted by full-text rowid) whose rowid is in the sorted
// set, or with `inside` false those whose rowid is not.
template <class T>
void keep_by_set(std::vector<T>& items, const std::vector<int64_t>& set, bool inside) {
  const auto key = [](const T& item) {
    if constexpr (std::is_same_v<T, int64_t>) {
      return item;
    } else {
      return item.fts_rowid;
    }
  };
  size_t out = 0, at = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const int64_t k = key(items[i]);
    while (at < set.size() && set[at] < k) ++at;
    if ((at < set.size() && set[at] == k) == inside) items[out++] = items[i];
  }
  items.resize(out);
}

struct Candidate {
  bool pinned;
  double score;
  int64_t fts_rowid, rowid;
};

// List order of a ranked match: pinned notes first (outside the trash),
// then by score, then by full-text rowid.
bool ranks_before(const Candidate& a, const Candidate& b) {
  if (a.pinned != b.pinned) return a.pinned;
  if (a.score != b.score) return a.score < b.score;
  return a.fts_rowid < b.fts_rowid;
}

// The first `keep` candidates in list order.
std::vector<int64_t> first_keys(std::vector<Candidate>& found, size_t keep) {
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep), found.end(), &ranks_before);
  std::vector<int64_t> rowids;
  rowids.reserve(keep);
  for (size_t i = 0; i < keep; ++i) rowids.push_back(found[i].rowid);
  return rowids;
}

StoreResult<std::vector<NoteSummary>> listed_rows_in_rank_order(Store& store, const RankedMatch& rm,
                                                               const std::vector<Hit>& hits, size_t want);

// With many matches: the notes a match may not list (outside the trash:
// those deleted or in the trash; in the trash: all others) are few, so they
// and the pinned notes are read first as full-text rowids. The rows are then
// read by full-text rowid in list order, each checked to be listed; a match
// without a listed note gives way to the next one.
StoreResult<std::vector<NoteSummary>> ranked_rows_by_exclusion(Store& store, const RankedMatch& rm,
                                                              std::vector<Hit>& hits, size_t want) {
  PX_ASSIGN(const std::vector<int64_t>* kept_marked, decisive_rowids(store, rm.trashed));
  const auto by_fts_rowid = [](const Hit& a, const Hit& b) { return a.fts_rowid < b.fts_rowid; };
  if (!std::is_sorted(hits.begin(), hits.end(), by_fts_rowid)) std::sort(hits.begin(), hits.end(), by_fts_rowid);
  keep_by_set(hits, *kept_marked, rm.trashed);
  return listed_rows_in_rank_order(store, rm, hits, want);
}

// The rows of the first `want` hits in list order; the hits, sorted by
// full-text rowid, are those of listed notes.
StoreResult<std::vector<NoteSummary>> listed_rows_in_rank_order(Store& store, const RankedMatch& rm,
                                                               const std::vector<Hit>& hits, size_t want) {
  static const std::vector<int64_t> none;
  const std::vector<int64_t>* kept_pinned = &none;
  if (!rm.trashed) {
    PX_ASSIGN(kept_pinned, store.kept_rowids(kKeptPinned, [&] { return fts_rowids_of(store, kPinnedFtsRowids); }));
  }
  const std::vector<int64_t>& pinned = *kept_pinned;
  std::vector<Candidate> found;
  found.reserve(hits.size());
  size_t p = 0;
  for (const Hit& h : hits) {
    while (p < pinned.size() && pinned[p] < h.fts_rowid) ++p;
    const bool is_pinned = p < pinned.size() && pinned[p] == h.fts_rowid;
    found.push_back({is_pinned, h.score, h.fts_rowid, h.fts_rowid});
  }

  const KeyKind kind = rm.trashed ? KeyKind::TrashedFtsRowid : KeyKind::LiveFtsRowid;
  std::vector<NoteSummary> out;
  out.reserve(std::min(want, found.size()));
  std::vector<int64_t> keys;
  for (size_t next = 0; out.size() < want && next < found.size();) {
    const size_t take = std::min(found.size() - next, want - out.size());
    std::partial_sort(found.begin() + static_cast<std::ptrdiff_t>(next),
                      found.begin() + static_cast<std::ptrdiff_t>(next + take), found.end(), &ranks_before);
    keys.clear();
    for (size_t i = next; i < next + take; ++i) keys.push_back(found[i].fts_rowid);
    PX_ASSIGN(auto rows, fetch_summaries(store, keys, kind));
    for (auto& r : rows) out.push_back(std::move(r));
    next += take;
  }
  return out;
}

StoreResult<std::vector<NoteSummary>> rows_by_lookup(Store& store, const RankedMatch& rm, std::vector<Hit>& hits,
                                                     size_t want);

// The hits of a match with their scores.
StoreResult<std::vector<Hit>> match_hits(Store& store, const RankedMatch& rm) {
  std::vector<Hit> hits;
  {
    PX_ASSIGN(auto match, store.conn().prepare_uncached("SELECT rowid, bm25(" + rm.table + ", 0.0, 10.0, 1.0, 5.0) "
                                                        "FROM " + rm.table + " WHERE " + rm.table + " MATCH ?1"));
    match.bind(1, rm.expression);
    for (;;) {
      PX_ASSIGN(bool row, match.step());
      if (!row) break;
      PX_ASSIGN(int64_t rowid, match.int64(0));
      // SQLite answers a score that is not a number as NULL, which sorts first.
      const double score = match.is_null(1) ? -std::numeric_limits<double>::infinity()
                                            : sqlite3_column_double(match.raw(), 1);
      hits.push_back({rowid, score});
    }
  }
  return hits;
}

// The rows of a match alone in list order: the matches with their scores,
// joined here with the listed notes and sorted by pinned flag and score.
// The join that SQLite would make costs a lookup of two indexes per match.
StoreResult<std::vector<NoteSummary>> ranked_match_rows(Store& store, const RankedMatch& rm) {
  PX_ASSIGN(std::vector<Hit> hits, match_hits(store, rm));
  const size_t want = rm.limit < 0 ? hits.size() : std::min(hits.size(), static_cast<size_t>(rm.limit));
  if (want == 0) return std::vector<NoteSummary>{};
  if (hits.size() >= whole_pass_from.load()) return ranked_rows_by_exclusion(store, rm, hits, want);
  return rows_by_lookup(store, rm, hits, want);
}

// The rows of the first `want` hits in list order, each hit's note looked
// up through the rowid map.
StoreResult<std::vector<NoteSummary>> rows_by_lookup(Store& store, const RankedMatch& rm, std::vector<Hit>& hits,
                                                     size_t want) {
  PX_ASSIGN(std::vector<Listed> listed, listed_by_lookup(store, rm, hits));
  const auto by_fts_rowid = [](const auto& a, const auto& b) { return a.fts_rowid < b.fts_rowid; };
  std::sort(hits.begin(), hits.end(), by_fts_rowid);
  std::sort(listed.begin(), listed.end(), by_fts_rowid);
  std::vector<Candidate> found;
  found.reserve(std::min(hits.size(), listed.size()));
  for (size_t h = 0, l = 0; h < hits.size() && l < listed.size();) {
    if (hits[h].fts_rowid < listed[l].fts_rowid) {
      ++h;
    } else if (listed[l].fts_rowid < hits[h].fts_rowid) {
      ++l;
    } else {
      found.push_back({listed[l].pinned && !rm.trashed, hits[h].score, hits[h].fts_rowid, listed[l].rowid});
      ++h;
      ++l;
    }
  }
  return fetch_summaries(store, first_keys(found, std::min(found.size(), want)));
}

// The sorted rowids of a match. They come in ascending order; read in a
// tight loop, as the count of a common word reads most rows of the table.
StoreResult<std::vector<int64_t>> match_rowids(Store& store, const RankedMatch& rm) {
  std::vector<int64_t> rowids;
  {
    PX_ASSIGN(auto match, store.conn().prepare_uncached("SELECT rowid FROM " + rm.table + " WHERE " + rm.table +
                                                        " MATCH ?1"));
    match.bind(1, rm.expression);
    sqlite3_stmt* raw = match.raw();
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) rowids.push_back(sqlite3_column_int64(raw, 0));
    if (rc != SQLITE_DONE) return Err{db::error_from(store.conn().raw(), rc)};
  }
  if (!std::is_sorted(rowids.begin(), rowids.end())) std::sort(rowids.begin(), rowids.end());
  return rowids;
}

// How many notes a match alone lists, counted as its list is read: the
// matches from the full-text table, then for few of them each one's note
// looked up, for many the notes that decide which ones are listed.
StoreResult<int64_t> ranked_match_count(Store& store, const RankedMatch& rm) {
  PX_ASSIGN(std::vector<int64_t> rowids, match_rowids(store, rm));
  if (rowids.empty()) return int64_t{0};
  // Few matches: each one's note looked up costs less than reading the
  // deciding set again after a change.
  PX_ASSIGN(const std::vector<int64_t>* kept, decisive_rowids(store, rm.trashed, true));
  if (kept == nullptr && rowids.size() < whole_pass_from.load()) {
    std::vector<Hit> hits;
    hits.reserve(rowids.size());
    for (int64_t r : rowids) hits.push_back({r, 0});
    PX_ASSIGN(std::vector<Listed> listed, listed_by_lookup(store, rm, hits));
    return static_cast<int64_t>(listed.size());
  }
  if (kept == nullptr) {
    PX_ASSIGN(kept, decisive_rowids(store, rm.trashed));
  }
  const std::vector<int64_t>& marked = *kept;
  int64_t both = 0;
  if (rowids.size() * 8 < marked.size()) {
    for (int64_t r : rowids) both += std::binary_search(marked.begin(), marked.end(), r) ? 1 : 0;
  } else {
    for (int64_t m : marked) both += std::binary_search(rowids.begin(), rowids.end(), m) ? 1 : 0;
  }
  return rm.trashed ? both : static_cast<int64_t>(rowids.size()) - both;
}

// The first slot of the kept scope sets, one per scope of a query.
constexpr size_t kKeptScopes = 3;

// The sorted full-text rowids of the notes of a scope, kept while nothing
// changes.
StoreResult<const std::vector<int64_t>*> scope_rowids(Store& store, const ScopeSet& scope, size_t i) {
  std::string key = scope.sql;
  for (const QueryParam& p : scope.params) {
    key.push_back('\0');
    key += std::holds_alternative<std::string>(p) ? std::get<std::string>(p)
                                                  : std::to_string(std::get<int64_t>(p));
  }
  return store.kept_rowids(kKeptScopes + i, key, [&]() -> StoreResult<std::vector<int64_t>> {
    PX_ASSIGN(auto stmt, store.conn().prepare(scope.sql));
    for (size_t k = 0; k < scope.params.size(); ++k) {
      std::visit([&](const auto& v) { stmt.bind(static_cast<int>(k + 1), v); }, scope.params[k]);
    }
    std::vector<int64_t> out;
    sqlite3_stmt* raw = stmt.raw();
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(raw, 0));
    if (rc != SQLITE_DONE) return Err{db::error_from(store.conn().raw(), rc)};
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  });
}

// True when the scopes decide alone which notes are listed; otherwise the
// deciding set does too.
bool scopes_list(const ScopedMatch& sm) {
  return std::any_of(sm.scopes.begin(), sm.scopes.end(),
                     [](const ScopeSet& s) { return s.listed_only && !s.excluded; });
}

// Keeps the items (sorted by full-text rowid) in the scopes.
template <class T>
StoreStatus narrow_to_scopes(Store& store, const ScopedMatch& sm, std::vector<T>& items) {
  for (size_t i = 0; i < sm.scopes.size() && !items.empty(); ++i) {
    PX_ASSIGN(const std::vector<int64_t>* set, scope_rowids(store, sm.scopes[i], i));
    keep_by_set(items, *set, !sm.scopes[i].excluded);
  }
  return {};
}

// True when the matches left in scopes that do not decide which notes are
// listed are better checked through the deciding set than by looking up
// each one's note: when it is kept, or when reading it (about one lookup
// per note, counted in an index) costs less than two lookups per match.
StoreResult<bool> by_deciding_set(Store& store, const ScopedMatch& sm, size_t left) {
  if (left >= whole_pass_from.load()) return true;
  PX_ASSIGN(const std::vector<int64_t>* kept, decisive_rowids(store, sm.match.trashed, true));
  if (kept != nullptr) return true;
  PX_ASSIGN(auto counted,
            store.conn().prepare(sm.match.trashed
                                     ? "SELECT count(*) FROM notes INDEXED BY notes_live_order "
                                       "WHERE deleted = 0 AND trashed_at IS NOT NULL"
                                     : "SELECT (SELECT count(*) FROM notes INDEXED BY notes_live_order "
                                       "WHERE deleted = 0 AND trashed_at IS NOT NULL) + "
                                       "(SELECT count(*) FROM notes INDEXED BY notes_live_order WHERE deleted > 0) + "
                                       "(SELECT count(*) FROM notes INDEXED BY notes_live_order WHERE deleted < 0)"));
  PX_ASSIGN(bool row, counted.step());
  if (!row) return true;
  PX_ASSIGN(int64_t deciding, counted.int64(0));
  return static_cast<int64_t>(left) * 2 >= deciding;
}

// A match narrowed by scopes, counted by sets: the match's rowids kept
// when in each scope's set, then those of listed notes.
StoreResult<int64_t> scoped_match_count(Store& store, const ScopedMatch& sm) {
  PX_ASSIGN(std::vector<int64_t> rowids, match_rowids(store, sm.match));
  PX_TRY(narrow_to_scopes(store, sm, rowids));
  if (scopes_list(sm) || rowids.empty()) return static_cast<int64_t>(rowids.size());
  PX_ASSIGN(bool by_sets, by_deciding_set(store, sm, rowids.size()));
  if (by_sets) {
    PX_ASSIGN(const std::vector<int64_t>* marked, decisive_rowids(store, sm.match.trashed));
    keep_by_set(rowids, *marked, sm.match.trashed);
    return static_cast<int64_t>(rowids.size());
  }
  std::vector<Hit> hits;
  hits.reserve(rowids.size());
  for (int64_t r : rowids) hits.push_back({r, 0});
  PX_ASSIGN(std::vector<Listed> listed, listed_by_lookup(store, sm.match, hits));
  return static_cast<int64_t>(listed.size());
}

// The rows of a match narrowed by scopes in list order, as for a match
// alone.
StoreResult<std::vector<NoteSummary>> scoped_match_rows(Store& store, const ScopedMatch& sm) {
  PX_ASSIGN(std::vector<Hit> hits, match_hits(store, sm.match));
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.fts_rowid < b.fts_rowid; });
  PX_TRY(narrow_to_scopes(store, sm, hits));
  const size_t want =
      sm.match.limit < 0 ? hits.size() : std::min(hits.size(), static_cast<size_t>(sm.match.limit));
  if (want == 0) return std::vector<NoteSummary>{};
  if (!scopes_list(sm)) {
    PX_ASSIGN(bool by_sets, by_deciding_set(store, sm, hits.size()));
    if (!by_sets) return rows_by_lookup(store, sm.match, hits, want);
    PX_ASSIGN(const std::vector<int64_t>* marked, decisive_rowids(store, sm.match.trashed));
    keep_by_set(hits, *marked, sm.match.trashed);
  }
  return listed_rows_in_rank_order(store, sm.match, hits, want);
}

// A set of note ids read from the database: the texts in one buffer, found
// by hash with open addressing.
class IdSet {
 public:
  void add(std::string_view id) {
    text_.append(id);
    ends_.push_back(static_cast<uint32_t>(text_.size()));
  }

  // Makes the added ids searchable; duplicates count once.
  void seal() {
    size_t cap = 16;
    while (cap < ends_.size() * 2) cap *= 2;
    slots_.assign(cap, 0);
    for (uint32_t k = 0; k < ends_.size(); ++k) {
      const std::string_view id = view(k);
      for (size_t i = hash(id) & (cap - 1);; i = (i + 1) & (cap - 1)) {
        if (slots_[i] == 0) {
          slots_[i] = k + 1;
          ++size_;
          break;
        }
        if (view(slots_[i] - 1) == id) break;
      }
    }
  }

  size_t size() const { return size_; }

  bool contains(std::string_view id) const {
    if (slots_.empty()) return false;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(id) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) return false;
      if (view(slots_[i] - 1) == id) return true;
    }
  }

 private:
  static size_t hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
  std::string_view view(uint32_t k) const {
    const uint32_t at = k == 0 ? 0 : ends_[k - 1];
    return {text_.data() + at, ends_[k] - at};
  }

  std::string text_;             // the ids one after another
  std::vector<uint32_t> ends_;   // where each id ends in text_
  std::vector<uint32_t> slots_;  // 1 + the index of an id, or 0
  size_t size_ = 0;
};

// A big tag view: the keys from a scan of the live notes in list order that
// keeps the tag's notes, so that notes past the limit cost nothing. Gives
// none when the tag has no more notes than the limit, or when the scan runs
// past a few times as many notes as the tag has (a tag with few notes among
// many): then looking up each of the tag's notes is cheaper.
StoreResult<std::optional<std::vector<int64_t>>> tag_scan_keys(Store& store, const TagScan& ts) {
  using Keys = std::optional<std::vector<int64_t>>;
  if (ts.limit <= 0) return Keys{};
  IdSet ids;
  {
    PX_ASSIGN(auto tagged,
              store.conn().prepare(
                  ts.ids_json ? "SELECT note_id FROM note_tags WHERE tag_id IN (SELECT value FROM json_each(?1))"
                              : "SELECT note_id FROM note_tags WHERE tag_id IN (WITH RECURSIVE sub(id) AS (SELECT ?1 "
                                "UNION SELECT t.id FROM tags t JOIN sub ON t.parent_id = sub.id WHERE t.deleted = 0) "
                                "SELECT id FROM sub)"));
    tagged.bind(1, ts.ids_json ? *ts.ids_json : ts.tag_id);
    for (;;) {
      PX_ASSIGN(bool row, tagged.step());
      if (!row) break;
      if (tagged.is_null(0)) continue;
      PX_ASSIGN(std::string_view id, tagged.text_view(0));
      ids.add(id);
    }
  }
  ids.seal();
  const size_t limit = static_cast<size_t>(ts.limit);
  if (ids.size() <= limit) return Keys{};
  // A scanned note costs about a seventh of a looked-up one. The scan is
  // expected to pass limit * notes / ids notes; the highest rowid bounds
  // the number of notes. A scan that runs much longer than expected stops.
  double notes = 0;
  {
    PX_ASSIGN(auto top, store.conn().prepare("SELECT max(rowid) FROM notes"));
    PX_ASSIGN(bool row, top.step());
    if (row && !top.is_null(0)) notes = static_cast<double>(sqlite3_column_int64(top.raw(), 0));
  }
  const double tagged = static_cast<double>(ids.size());
  if (static_cast<double>(limit) * notes / tagged > 6 * tagged) return Keys{};
  const size_t budget = ids.size() * 8;
  PX_ASSIGN(auto scan, store.conn().prepare("SELECT rowid, id FROM notes INDEXED BY notes_live_order "
                                            "WHERE deleted = 0 AND trashed_at IS NULL "
                                            "ORDER BY pinned DESC, updated_at DESC, id DESC"));
  std::vector<int64_t> keys;
  keys.reserve(limit);
  for (size_t scanned = 0; keys.size() < limit; ++scanned) {
    if (scanned >= budget) return Keys{};
    PX_ASSIGN(bool row, scan.step());
    if (!row) break;
    if (scan.is_null(1)) continue;
    PX_ASSIGN(std::string_view id, scan.text_view(1));
    if (!ids.contains(id)) continue;
    PX_ASSIGN(int64_t rowid, scan.int64(0));
    keys.push_back(rowid);
  }
  return Keys{std::move(keys)};
}

// The ids of the tags whose names match a LIKE pattern, as a JSON array.
StoreResult<std::string> tag_ids_matching(Store& store, std::string_view pattern, bool with_deleted) {
  PX_ASSIGN(auto stmt, store.conn().prepare(
                           "SELECT json_group_array(id) FROM tags WHERE name LIKE ?1 ESCAPE '\\' "
                           "AND (?2 OR deleted = 0)"));
  stmt.bind(1, pattern).bind(2, int64_t{with_deleted ? 1 : 0});
  PX_ASSIGN(bool row, stmt.step());
  if (!row || stmt.is_null(0)) return std::string("[]");
  return stmt.text(0);
}

}  // namespace

void set_whole_pass_threshold(size_t matches) { whole_pass_from.store(matches); }

namespace {

// The query compiled with its "tag:" names turned into tag ids first.
StoreResult<CompiledQuery> compile_in_store(Store& store, const NoteQuery& query, int64_t now,
                                            const HasTokens& has_tokens) {
  std::optional<StoreError> tag_error;
  const TagIdsOf tag_ids_of = [&](std::string_view pattern, bool with_deleted) -> std::string {
    auto ids = tag_ids_matching(store, pattern, with_deleted);
    if (ids.ok()) return std::move(ids).value();
    if (!tag_error) tag_error = ids.error();
    return "[]";
  };
  CompiledQuery compiled = compile_note_query(query, now, has_tokens, tag_ids_of);
  if (tag_error) return Err{*tag_error};
  return compiled;
}

}  // namespace

StoreResult<std::vector<NoteSummary>> search_notes(Store& store, const NoteQuery& query) {
  int64_t now = 0;
  HasTokens has_tokens;
  if (has_search_text(query)) {
    now = now_ms();
    PX_ASSIGN(has_tokens, fts_token_test(store.conn()));
  }

  // First the rowids in list order (indexes and the full-text table answer
  // that without reading note bodies), then the rows of just those notes;
  // both in one read transaction.
  return reading(store, [&]() -> StoreResult<std::vector<NoteSummary>> {
    PX_ASSIGN(const CompiledQuery compiled, compile_in_store(store, query, now, has_tokens));

    if (compiled.ranked_match) {
      return ranked_match_rows(store, *compiled.ranked_match);
    }
    if (compiled.scoped_match) return scoped_match_rows(store, *compiled.scoped_match);
    if (compiled.tag_scan) {
      PX_ASSIGN(auto scanned, tag_scan_keys(store, *compiled.tag_scan));
      if (scanned) return fetch_summaries(store, *scanned);
    }
    std::vector<int64_t> rowids;
    {
      PX_ASSIGN(db::Statement keys, store.conn().prepare_uncached(compiled.key_sql));
      for (size_t i = 0; i < compiled.key_params.size(); ++i) {
        std::visit([&](const auto& v) { keys.bind(static_cast<int>(i + 1), v); }, compiled.key_params[i]);
      }
      for (;;) {
        PX_ASSIGN(bool row, keys.step());
        if (!row) break;
        PX_ASSIGN(int64_t rowid, keys.int64(0));
        rowids.push_back(rowid);
      }
    }
    return fetch_summaries(store, rowids);
  });
}

StoreResult<int64_t> count_notes(Store& store, NoteQuery query) {
  // The order does not change the number; in the default one a match alone
  // is counted as its list is read.
  query.sort = NoteSort::UpdatedDesc;
  query.pinned_first = true;
  int64_t now = 0;
  HasTokens has_tokens;
  if (has_search_text(query)) {
    now = now_ms();
    PX_ASSIGN(has_tokens, fts_token_test(store.conn()));
  }
  return reading(store, [&]() -> StoreResult<int64_t> {
    PX_ASSIGN(const CompiledQuery compiled, compile_in_store(store, query, now, has_tokens));
    if (compiled.ranked_match) return ranked_match_count(store, *compiled.ranked_match);
    if (compiled.scoped_match) return scoped_match_count(store, *compiled.scoped_match);
    PX_ASSIGN(db::Statement count, store.conn().prepare_uncached(compiled.count_sql));
    for (size_t i = 0; i < compiled.key_params.size(); ++i) {
      std::visit([&](const auto& v) { count.bind(static_cast<int>(i + 1), v); }, compiled.key_params[i]);
    }
    PX_ASSIGN(bool row, count.step());
    if (!row) return int64_t{0};
    return count.int64(0);
  });
}

}  // namespace pelvarix
