#include "core/search/search.h"

#include <climits>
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

}  // namespace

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
    std::vector<int64_t> rowids;
    {
      PX_ASSIGN(db::Statement keys, store.conn().prepare_uncached(compiled.key_sql));
      for (size_t i = 0; i < compiled.params.size(); ++i) {
        std::visit([&](const auto& v) { keys.bind(static_cast<int>(i + 1), v); }, compiled.params[i]);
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
