// The note list query, the search language and its compilation to SQL.
// Everything here is pure: no database, no clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelvarix {

enum class NoteSort {
  UpdatedDesc,
  UpdatedAsc,
  CreatedDesc,
  CreatedAsc,
  TitleAsc,
  TitleDesc,
  ReminderAsc,
};

struct NoteQuery {
  std::optional<std::string> notebook_id;
  std::optional<std::string> stack_id;
  std::optional<std::string> tag_id;
  bool trashed = false;
  bool pinned_only = false;
  bool reminders_only = false;
  bool shared_only = false;
  // False lists by the sort alone, pinned notes among the others.
  bool pinned_first = true;
  std::optional<std::string> search;
  NoteSort sort = NoteSort::UpdatedDesc;
  std::optional<int64_t> limit;
};

enum class TodoFilter { None, Open, Done, Any };

// A search text taken apart; every list keeps the order of the tokens.
struct ParsedQuery {
  std::vector<std::string> words;
  std::vector<std::string> phrases;
  std::vector<std::string> excluded;
  std::vector<std::string> in_title;
  std::vector<std::string> notebook_names;
  std::vector<std::string> stack_names;
  std::vector<std::string> tag_names;
  std::vector<std::string> excluded_tag_names;
  TodoFilter todo = TodoFilter::None;
  bool with_reminder = false;
  std::optional<int64_t> created_after;
  std::optional<int64_t> updated_after;
  bool any = false;

  bool operator==(const ParsedQuery&) const = default;
};

// True when the full-text tokenizer finds at least one token in a term.
// An empty function counts every term as having tokens.
using HasTokens = std::function<bool(std::string_view)>;

// Splits a search text at white space outside double quotes; quotes stay in
// the tokens, an unclosed quote runs to the end, NUL characters are dropped.
std::vector<std::string> tokenize(std::string_view text);

// Tokenises and reads a search text; date terms are relative to now_ms.
ParsedQuery parse_query(std::string_view text, int64_t now_ms);

// Files one free term (the token with its leading "-" when excluded).
void add_text_term(ParsedQuery& query, bool excluded, std::string_view token);

// The MATCH expression, or none without a positive term that has tokens.
std::optional<std::string> build_fts_query(const ParsedQuery& query, const HasTokens& has_tokens);

// A date term (20240115, day-3, week, month-1, year, ...) as the local
// midnight it names in ms, or none.
std::optional<int64_t> parse_date_term(std::string_view value, int64_t now_ms);

// LIKE pattern texts for ESCAPE '\'.
std::string escape_like(std::string_view text);
std::string like_pattern(std::string_view text);


// The select list of the note list, up to and including "FROM ".
inline constexpr std::string_view kSummarySelect =
    "SELECT n.id, n.notebook_id, n.title, substr(n.text, 1, 400), n.tag_ids, n.pinned, "
    "n.reminder_at, n.reminder_done,\n"
    "                    n.trashed_at, n.created_at, n.updated_at, n.thumbnail, n.todo_open, "
    "n.todo_done, n.share_token\n"
    "             FROM ";

using QueryParam = std::variant<std::string, int64_t>;

// A selection that is only a full-text match of live notes in relevance
// order (the search box over all notes or the trash).
struct RankedMatch {
  std::string table;       // the full-text table to match in
  std::string expression;  // the MATCH text
  bool trashed = false;    // the trash: no pinned notes first
  int64_t limit = 0;       // negative: no limit
};

// A selection that is only a tag's subtree of live notes in the default
// order (a tag chosen in the sidebar), or only the notes of a set of tags
// (a "tag:" term alone): its keys may come from a scan of the notes in list
// order that keeps the tag's notes.
struct TagScan {
  std::string tag_id;                  // the subtree's top tag
  std::optional<std::string> ids_json;  // set: these tags alone, as a JSON array
  int64_t limit = 0;                   // negative: no limit
};

// The ids of the tags whose names match a LIKE pattern (ESCAPE '\'), as a
// JSON array text; deleted tags too when asked. Lets "tag:" terms read the
// tag index instead of testing every note.
using TagIdsOf = std::function<std::string(std::string_view pattern, bool with_deleted)>;

// A set of notes that narrows a match: the statement reading their
// full-text rowids, with its parameters.
struct ScopeSet {
  std::string sql;
  std::vector<QueryParam> params;
  bool excluded = false;     // the match keeps the notes outside the set
  bool listed_only = false;  // the statement keeps only notes the view lists
};

// A full-text match narrowed by the notes of a notebook, stack or tag (a
// view or a "notebook:", "stack:", "tag:" or "-tag:" term), in relevance
// order: the match's rowids are kept that are in every set.
struct ScopedMatch {
  RankedMatch match;
  std::vector<ScopeSet> scopes;
};

struct CompiledQuery {
  std::string sql;
  std::vector<QueryParam> params;  // one per "?", in order
  // The same selection answering only n.rowid, in list order: lets the
  // rows be read after the order and limit are known. Its parameters.
  std::string key_sql;
  std::vector<QueryParam> key_params;
  // How many notes the selection holds, whatever the limit; with key_params.
  std::string count_sql;
  // Set when the key query is a ranked match alone.
  std::optional<RankedMatch> ranked_match;
  // Set when the key query is a tag view alone.
  std::optional<TagScan> tag_scan;
  // Set when the key query is a match narrowed by scopes alone.
  std::optional<ScopedMatch> scoped_match;
};

// The full-text rowids that decide which matches a search over all notes
// lists: in the trash those of the notes in it, outside it those of the
// notes deleted or in the trash (few in either case).
std::string_view decisive_fts_rowids(bool trashed);

// True when the query carries a search text that is not blank.
bool has_search_text(const NoteQuery& query);

// The ORDER BY term of a sort order.
std::string_view sort_term(NoteSort sort, bool has_match);

// The note list SELECT for a query; now_ms is only used for date terms.
// Without tag_ids_of, "tag:" terms compare tag names inside the SELECT.
CompiledQuery compile_note_query(const NoteQuery& query, int64_t now_ms,
                                 const HasTokens& has_tokens, const TagIdsOf& tag_ids_of = {});

}  // namespace pelvarix
