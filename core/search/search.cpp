#include "core/search/search.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/store/notes.h"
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

// The rows of the given notes, in the given order, read by one statement.
StoreResult<std::vector<NoteSummary>> fetch_summaries(Store& store, const std::vector<int64_t>& rowids) {
  std::vector<NoteSummary> out;
  if (rowids.empty()) return out;
  std::string list = "[";
  for (size_t i = 0; i < rowids.size(); ++i) {
    if (i > 0) list.push_back(',');
    list += std::to_string(rowids[i]);
  }
  list.push_back(']');
  // json_each yields the rowids in list order and the cross join keeps it;
  // the trailing rowid column checks that.
  PX_ASSIGN(db::Statement fetch,
            store.conn().prepare("SELECT n.id, n.notebook_id, n.title, substr(n.text, 1, 400), n.tag_ids, n.pinned, "
                                 "n.reminder_at, n.reminder_done, n.trashed_at, n.created_at, n.updated_at, "
                                 "n.thumbnail, n.todo_open, n.todo_done, n.share_token, n.rowid "
                                 "FROM json_each(?1) AS k CROSS JOIN notes n ON n.rowid = k.value"));
  fetch.bind(1, list);
  out.reserve(rowids.size());
  std::vector<int64_t> order;
  order.reserve(rowids.size());
  bool in_order = true;
  for (;;) {
    PX_ASSIGN(bool row, fetch.step());
    if (!row) break;
    PX_ASSIGN(NoteSummary summary, summary_from_row(fetch));
    PX_ASSIGN(int64_t rowid, fetch.int64(15));
    if (order.size() >= rowids.size() || rowids[order.size()] != rowid) in_order = false;
    order.push_back(rowid);
    out.push_back(std::move(summary));
  }
  if (in_order) return out;
  // Not expected; put the rows into list order by hand.
  std::unordered_map<int64_t, size_t> at;
  for (size_t i = 0; i < order.size(); ++i) at.emplace(order[i], i);
  std::vector<NoteSummary> sorted;
  sorted.reserve(out.size());
  for (int64_t rowid : rowids) {
    if (auto it = at.find(rowid); it != at.end()) sorted.push_back(std::move(out[it->second]));
  }
  return sorted;
}

// From this many matches on, the state of every live note is read in one
// pass instead of looking up each match's note.
constexpr size_t kMatchesForWholePass = 30000;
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

// Every live note with its full-text rowid: the notes by id merged with the
// rowid map by note id, two reads in index order.
StoreResult<std::vector<Listed>> listed_in_one_pass(Store& store, const RankedMatch& rm) {
  std::vector<Listed> out;
  PX_ASSIGN(auto notes, store.conn().prepare(
                            rm.trashed ? "SELECT id, rowid, pinned FROM notes INDEXED BY notes_by_id_state "
                                         "WHERE deleted = 0 AND trashed_at IS NOT NULL ORDER BY id"
                                       : "SELECT id, rowid, pinned FROM notes INDEXED BY notes_by_id_state "
                                         "WHERE deleted = 0 AND trashed_at IS NULL ORDER BY id"));
  PX_ASSIGN(auto map, store.conn().prepare("SELECT note_id, fts_rowid FROM notes_fts_rows ORDER BY note_id"));
  PX_ASSIGN(bool note_row, notes.step());
  PX_ASSIGN(bool map_row, map.step());
  while (note_row && map_row) {
    if (notes.is_null(0)) {
      PX_ASSIGN(note_row, notes.step());
      continue;
    }
    PX_ASSIGN(std::string_view note_id, notes.text_view(0));
    PX_ASSIGN(std::string_view mapped_id, map.text_view(0));
    const int order = note_id.compare(mapped_id);
    if (order == 0) {
      PX_ASSIGN(int64_t fts_rowid, map.int64(1));
      PX_ASSIGN(int64_t rowid, notes.int64(1));
      PX_ASSIGN(bool pinned, notes.boolean(2));
      out.push_back({fts_rowid, rowid, pinned});
    }
    if (order <= 0) {
      PX_ASSIGN(note_row, notes.step());
    }
    if (order >= 0) {
      PX_ASSIGN(map_row, map.step());
    }
  }
  return out;
}

// The list order of a match alone: the matches with their scores, joined
// here with the listed notes, sorted by pinned flag and score. The join that
// SQLite would make costs a lookup of two indexes per match; with many
// matches one pass over all live notes is cheaper.
StoreResult<std::vector<int64_t>> ranked_match_keys(Store& store, const RankedMatch& rm) {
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
  std::vector<Listed> listed;
  if (hits.size() < whole_pass_from.load()) {
    PX_ASSIGN(listed, listed_by_lookup(store, rm, hits));
  } else {
    PX_ASSIGN(listed, listed_in_one_pass(store, rm));
  }

  const auto by_fts_rowid = [](const auto& a, const auto& b) { return a.fts_rowid < b.fts_rowid; };
  std::sort(hits.begin(), hits.end(), by_fts_rowid);
  std::sort(listed.begin(), listed.end(), by_fts_rowid);
  struct Candidate {
    bool pinned;
    double score;
    int64_t fts_rowid, rowid;
  };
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
  const auto before = [](const Candidate& a, const Candidate& b) {
    if (a.pinned != b.pinned) return a.pinned;
    if (a.score != b.score) return a.score < b.score;
    return a.fts_rowid < b.fts_rowid;
  };
  const size_t keep = rm.limit < 0 ? found.size() : std::min(found.size(), static_cast<size_t>(rm.limit));
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep), found.end(), before);
  std::vector<int64_t> rowids;
  rowids.reserve(keep);
  for (size_t i = 0; i < keep; ++i) rowids.push_back(found[i].rowid);
  return rowids;
}

}  // namespace

void set_whole_pass_threshold(size_t matches) { whole_pass_from.store(matches); }

StoreResult<std::vector<NoteSummary>> search_notes(Store& store, const NoteQuery& query) {
  int64_t now = 0;
  HasTokens has_tokens;
  if (has_search_text(query)) {
    now = now_ms();
    PX_ASSIGN(has_tokens, fts_token_test(store.conn()));
  }
  const CompiledQuery compiled = compile_note_query(query, now, has_tokens);

  // First the rowids in list order (indexes and the full-text table answer
  // that without reading note bodies), then the rows of just those notes;
  // both in one read transaction.
  return reading(store, [&]() -> StoreResult<std::vector<NoteSummary>> {
    if (compiled.ranked_match) {
      PX_ASSIGN(auto ranked, ranked_match_keys(store, *compiled.ranked_match));
      return fetch_summaries(store, ranked);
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

}  // namespace pelvarix
