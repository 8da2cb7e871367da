#include "core/search/search.h"

#include <climits>
#include <memory>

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
  PX_ASSIGN(const std::string text, row.text(3));
  s.snippet = make_snippet(text);
  PX_ASSIGN(const std::string tag_ids, row.text(4));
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
  PX_ASSIGN(const std::optional<std::string> share_token, row.opt_text(14));
  s.shared = share_token.has_value();
  return s;
}

StoreResult<std::vector<NoteSummary>> search_notes(Store& store, const NoteQuery& query) {
  int64_t now = 0;
  HasTokens has_tokens;
  if (has_search_text(query)) {
    now = now_ms();
    PX_ASSIGN(has_tokens, fts_token_test(store.conn()));
  }
  const CompiledQuery compiled = compile_note_query(query, now, has_tokens);

  // First the rowids in list order (indexes and the full-text table answer
  // that without reading note bodies), then the rows of just those notes.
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
  PX_ASSIGN(db::Statement fetch, store.conn().prepare(std::string(kSummarySelect) + "notes n WHERE n.rowid = ?1"));
  std::vector<NoteSummary> out;
  out.reserve(rowids.size());
  for (int64_t rowid : rowids) {
    fetch.reset();
    fetch.bind(1, rowid);
    PX_ASSIGN(bool row, fetch.step());
    if (!row) continue;
    PX_ASSIGN(NoteSummary summary, summary_from_row(fetch));
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace pelvarix
