#include "core/search/search.h"

#include <climits>
#include <memory>

#include "core/util/clock.h"

namespace pelvarix {
namespace {

// An uncached statement: the note list SELECT differs from call to call.
class OwnedStatement {
 public:
  OwnedStatement() = default;
  OwnedStatement(const OwnedStatement&) = delete;
  OwnedStatement& operator=(const OwnedStatement&) = delete;
  ~OwnedStatement() { sqlite3_finalize(stmt_); }

  sqlite3_stmt* get() const { return stmt_; }
  sqlite3_stmt** out() { return &stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

StoreError type_error(sqlite3_stmt* row, int col) {
  const char* name = sqlite3_column_name(row, col);
  return StoreError::db(std::string("Invalid column type ") +
                        type_name(sqlite3_column_type(row, col)) + " at index: " +
                        std::to_string(col) + ", name: " + (name ? name : ""));
}

StoreResult<std::string> read_text(sqlite3_stmt* row, int col) {
  if (sqlite3_column_type(row, col) != SQLITE_TEXT) return Err{type_error(row, col)};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, col));
  const int n = sqlite3_column_bytes(row, col);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

StoreResult<int64_t> read_int(sqlite3_stmt* row, int col) {
  if (sqlite3_column_type(row, col) != SQLITE_INTEGER) return Err{type_error(row, col)};
  return static_cast<int64_t>(sqlite3_column_int64(row, col));
}

StoreResult<std::optional<std::string>> read_opt_text(sqlite3_stmt* row, int col) {
  if (sqlite3_column_type(row, col) == SQLITE_NULL) return std::optional<std::string>{};
  PX_ASSIGN(std::string v, read_text(row, col));
  return std::optional<std::string>(std::move(v));
}

StoreResult<std::optional<int64_t>> read_opt_int(sqlite3_stmt* row, int col) {
  if (sqlite3_column_type(row, col) == SQLITE_NULL) return std::optional<int64_t>{};
  PX_ASSIGN(int64_t v, read_int(row, col));
  return std::optional<int64_t>(v);
}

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

StoreResult<NoteSummary> summary_from_row(sqlite3_stmt* row) {
  NoteSummary s;
  PX_ASSIGN(s.id, read_text(row, 0));
  PX_ASSIGN(s.notebook_id, read_text(row, 1));
  PX_ASSIGN(s.title, read_text(row, 2));
  PX_ASSIGN(const std::string text, read_text(row, 3));
  s.snippet = make_snippet(text);
  PX_ASSIGN(const std::string tag_ids, read_text(row, 4));
  s.tag_ids = tag_list_from_json(tag_ids);
  PX_ASSIGN(const int64_t pinned, read_int(row, 5));
  s.pinned = pinned != 0;
  PX_ASSIGN(s.reminder_at, read_opt_int(row, 6));
  PX_ASSIGN(const int64_t reminder_done, read_int(row, 7));
  s.reminder_done = reminder_done != 0;
  PX_ASSIGN(s.trashed_at, read_opt_int(row, 8));
  PX_ASSIGN(s.created_at, read_int(row, 9));
  PX_ASSIGN(s.updated_at, read_int(row, 10));
  PX_ASSIGN(s.thumbnail, read_opt_text(row, 11));
  PX_ASSIGN(s.todo_open, read_int(row, 12));
  PX_ASSIGN(s.todo_done, read_int(row, 13));
  PX_ASSIGN(const std::optional<std::string> share_token, read_opt_text(row, 14));
  s.shared = share_token.has_value();
  return s;
}

StoreResult<NoteSummary> summary_from_row(const db::Statement& row) {
  return summary_from_row(row.raw());
}

StoreResult<std::vector<NoteSummary>> search_notes(Store& store, const NoteQuery& query) {
  int64_t now = 0;
  HasTokens has_tokens;
  if (has_search_text(query)) {
    now = now_ms();
    PX_ASSIGN(has_tokens, fts_token_test(store.conn()));
  }
  const CompiledQuery compiled = compile_note_query(query, now, has_tokens);

  sqlite3* db = store.conn().raw();
  OwnedStatement stmt;
  int rc = sqlite3_prepare_v2(db, compiled.sql.c_str(), static_cast<int>(compiled.sql.size()),
                              stmt.out(), nullptr);
  if (rc != SQLITE_OK) return Err{db::error_from(db, rc)};

  for (size_t i = 0; i < compiled.params.size(); ++i) {
    const int idx = static_cast<int>(i + 1);
    const QueryParam& value = compiled.params[i];
    if (const auto* text = std::get_if<std::string>(&value)) {
      rc = sqlite3_bind_text64(stmt.get(), idx, text->data(), text->size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_int64(stmt.get(), idx, std::get<int64_t>(value));
    }
    if (rc != SQLITE_OK) return Err{db::error_from(db, rc)};
  }

  std::vector<NoteSummary> out;
  for (;;) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Err{db::error_from(db, rc)};
    PX_ASSIGN(NoteSummary summary, summary_from_row(stmt.get()));
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace pelvarix
