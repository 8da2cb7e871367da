#include "core/search/query.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace {

// The notes of the tag ? and of its live descendants.
constexpr std::string_view kTagSubtree =
    "n.id IN (SELECT note_id FROM note_tags WHERE tag_id IN (\n"
    "                   WITH RECURSIVE sub(id) AS (SELECT ? UNION SELECT t.id FROM tags t "
    "JOIN sub ON t.parent_id = sub.id WHERE t.deleted = 0)\n"
    "                   SELECT id FROM sub))";
// The ids of the tag ? and its live descendants.
constexpr std::string_view kTagSubtreeIds =
    "WITH RECURSIVE sub(id) AS (SELECT ? UNION SELECT t.id FROM tags t JOIN sub ON t.parent_id = sub.id "
    "WHERE t.deleted = 0) SELECT id FROM sub";

constexpr std::string_view kMatch = "notes_fts MATCH ?";

// The notes of the tags in the JSON array ?, and those of none of them.
constexpr std::string_view kTagIds =
    "n.id IN (SELECT note_id FROM note_tags WHERE tag_id IN (SELECT value FROM json_each(?)))";
constexpr std::string_view kNotTagIds =
    "n.id NOT IN (SELECT note_id FROM note_tags WHERE tag_id IN (SELECT value FROM json_each(?)))";

// A word of at most two characters: its prefix search reads many terms.
bool short_word(std::string_view word) {
  size_t chars = 0;
  for (char c : word) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  return chars <= 2;
}

constexpr int64_t kDefaultLimit = 5000;

}  // namespace

std::string_view decisive_fts_rowids(bool trashed) {
  if (trashed) {
    return "SELECT m.fts_rowid FROM notes n INDEXED BY notes_live_order CROSS JOIN notes_fts_rows m "
           "ON m.note_id = n.id WHERE n.deleted = 0 AND n.trashed_at IS NOT NULL";
  }
  // deleted is never NULL: != 0 is the union of two ranges of the index.
  return "SELECT m.fts_rowid FROM notes n INDEXED BY notes_live_order CROSS JOIN notes_fts_rows m ON m.note_id = n.id "
         "WHERE n.deleted = 0 AND n.trashed_at IS NOT NULL UNION ALL "
         "SELECT m.fts_rowid FROM notes n INDEXED BY notes_live_order CROSS JOIN notes_fts_rows m ON m.note_id = n.id "
         "WHERE n.deleted > 0 UNION ALL "
         "SELECT m.fts_rowid FROM notes n INDEXED BY notes_live_order CROSS JOIN notes_fts_rows m ON m.note_id = n.id "
         "WHERE n.deleted < 0";
}

bool has_search_text(const NoteQuery& query) {
  return query.search && !trim_ws(*query.search).empty();
}

std::string_view sort_term(NoteSort sort, bool has_match) {
  switch (sort) {
    case NoteSort::UpdatedDesc:
      return has_match ? "bm25(notes_fts, 0.0, 10.0, 1.0, 5.0)" : "n.updated_at DESC";
    case NoteSort::UpdatedAsc: return "n.updated_at ASC";
    case NoteSort::CreatedDesc: return "n.created_at DESC";
    case NoteSort::CreatedAsc: return "n.created_at ASC";
    case NoteSort::TitleAsc: return "n.title COLLATE NOCASE ASC";
    case NoteSort::TitleDesc: return "n.title COLLATE NOCASE DESC";
    case NoteSort::ReminderAsc:
      return "n.reminder_done ASC, n.reminder_at IS NULL, n.reminder_at ASC";
  }
  return "n.updated_at DESC";
}

namespace {

// The conditions of a note list as they are gathered, with what later
// steps need to know of them.
struct Conditions {
  std::vector<std::string_view> conds;
  std::vector<QueryParam> params;
  size_t tag_param = 0;  // the tag view's parameter
  bool has_match = false;
  size_t match_param = 0;
  bool short_prefix = false;
  // The first "tag:" term's condition and parameter.
  std::optional<size_t> tag_ids_cond;
  size_t tag_ids_param = 0;
  // The notebooks, stacks and tags that narrow the list as sets of
  // full-text rowids; `unscoped` once a condition is not one of them.
  std::vector<ScopeSet> scopes;
  bool unscoped = false;

  void add(std::string_view cond) { conds.push_back(cond); }
  void add(std::string_view cond, QueryParam value) {
    conds.push_back(cond);
    params.push_back(std::move(value));
  }
};

// The full-text rowids of the listed notes of the notebooks that `from`
// and `where` select (nb the notebook): the notes through the notebook
// index, each one's rowid through the rowid map.
std::string notebook_scope_sql(bool trashed, std::string_view from, std::string_view where) {
  return "SELECT m.fts_rowid FROM " + std::string(from) +
         " CROSS JOIN notes n INDEXED BY notes_notebook_order ON n.notebook_id = nb.id AND n.deleted = 0 AND "
         "n.trashed_at " + (trashed ? "IS NOT NULL" : "IS NULL") +
         " CROSS JOIN notes_fts_rows m ON m.note_id = n.id WHERE " + std::string(where);
}

// The full-text rowids of the notes of the tags that `tag_ids` selects:
// those listed (in or out of the trash as asked), each one's state read
// from the id index; all of them when excluded.
ScopeSet tag_scope(std::string_view tag_ids, QueryParam param, bool excluded, bool trashed) {
  if (excluded) {
    return {"SELECT m.fts_rowid FROM note_tags nt CROSS JOIN notes_fts_rows m ON m.note_id = nt.note_id "
            "WHERE nt.tag_id IN (" + std::string(tag_ids) + ")",
            {std::move(param)}, true, false};
  }
  return {"SELECT m.fts_rowid FROM note_tags nt CROSS JOIN notes n INDEXED BY notes_by_id_state "
          "ON n.id = nt.note_id AND n.deleted = 0 AND n.trashed_at " + std::string(trashed ? "IS NOT NULL" : "IS NULL") +
              " CROSS JOIN notes_fts_rows m ON m.note_id = nt.note_id WHERE nt.tag_id IN (" + std::string(tag_ids) + ")",
          {std::move(param)}, false, true};
}

// Live notes in or out of the trash, narrowed by the view: notebook, stack,
// tag with its descendants, pinned, reminders, shared.
void add_view_conditions(const NoteQuery& query, Conditions& c) {
  c.add("n.deleted = 0");
  c.add(query.trashed ? "n.trashed_at IS NOT NULL" : "n.trashed_at IS NULL");
  if (query.notebook_id) {
    c.add("n.notebook_id = ?", *query.notebook_id);
    c.scopes.push_back({"SELECT m.fts_rowid FROM notes n INDEXED BY notes_notebook_order CROSS JOIN notes_fts_rows m "
                        "ON m.note_id = n.id WHERE n.notebook_id = ?1 AND n.deleted = 0 AND n.trashed_at " +
                            std::string(query.trashed ? "IS NOT NULL" : "IS NULL"),
                        {*query.notebook_id}, false, true});
  }
  if (query.stack_id) {
    c.add("n.notebook_id IN (SELECT id FROM notebooks WHERE stack_id = ? AND deleted = 0)", *query.stack_id);
    c.scopes.push_back({notebook_scope_sql(query.trashed, "notebooks nb", "nb.stack_id = ?1 AND nb.deleted = 0"),
                        {*query.stack_id}, false, true});
  }
  c.tag_param = c.params.size();
  if (query.tag_id) {
    c.add(kTagSubtree, *query.tag_id);
    c.scopes.push_back(tag_scope(kTagSubtreeIds, *query.tag_id, false, query.trashed));
  }
  c.unscoped = query.pinned_only || query.reminders_only || query.shared_only;
  if (query.pinned_only) c.add("n.pinned = 1");
  if (query.reminders_only) c.add("n.reminder_at IS NOT NULL");
  if (query.shared_only) c.add("n.share_token IS NOT NULL");
}

// The words of the search text: a full-text match, or for excluded words
// alone a LIKE per word.
void add_text_conditions(const ParsedQuery& pq, const HasTokens& has_tokens, Conditions& c) {
  if (std::optional<std::string> match = build_fts_query(pq, has_tokens)) {
    c.match_param = c.params.size();
    c.add(kMatch, std::move(*match));
    c.has_match = true;
    for (const auto* terms : {&pq.words, &pq.in_title}) {
      for (const auto& term : *terms) {
        if (short_word(term) && (!has_tokens || has_tokens(term))) c.short_prefix = true;
      }
    }
    return;
  }
  for (const auto& term : pq.excluded) {
    c.add(R"((n.title || ' ' || n.text) NOT LIKE ? ESCAPE '\')", "%" + escape_like(term) + "%");
  }
}

// "notebook:", "stack:", "tag:" and "-tag:" terms; tags through their ids
// when `tag_ids_of` is given.
void add_name_conditions(const ParsedQuery& pq, const TagIdsOf& tag_ids_of, bool trashed, Conditions& c) {
  for (const auto& name : pq.notebook_names) {
    c.add(R"(n.notebook_id IN (SELECT id FROM notebooks WHERE deleted = 0 )"
          R"(AND name LIKE ? ESCAPE '\'))",
          like_pattern(name));
    c.scopes.push_back({notebook_scope_sql(trashed, "notebooks nb", R"(nb.deleted = 0 AND nb.name LIKE ?1 ESCAPE '\')"),
                        {like_pattern(name)}, false, true});
  }
  for (const auto& name : pq.stack_names) {
    c.add(R"(n.notebook_id IN (SELECT nb.id FROM notebooks nb JOIN stacks s )"
          R"(ON s.id = nb.stack_id WHERE s.deleted = 0 AND s.name LIKE ? ESCAPE '\'))",
          like_pattern(name));
    c.scopes.push_back({notebook_scope_sql(trashed, "notebooks nb",
                                           R"(nb.stack_id IN (SELECT id FROM stacks WHERE deleted = 0 )"
                                           R"(AND name LIKE ?1 ESCAPE '\'))"),
                        {like_pattern(name)}, false, true});
  }
  c.unscoped = c.unscoped || (!tag_ids_of && !(pq.tag_names.empty() && pq.excluded_tag_names.empty()));
  for (const auto& name : pq.tag_names) {
    if (tag_ids_of) {
      if (!c.tag_ids_cond) {
        c.tag_ids_cond = c.conds.size();
        c.tag_ids_param = c.params.size();
      }
      c.add(kTagIds, tag_ids_of(like_pattern(name), false));
      c.scopes.push_back(tag_scope("SELECT value FROM json_each(?1)", c.params.back(), false, trashed));
    } else {
      c.add(R"(n.id IN (SELECT nt.note_id FROM note_tags nt JOIN tags t ON t.id = nt.tag_id )"
            R"(WHERE t.deleted = 0 AND t.name LIKE ? ESCAPE '\'))",
            like_pattern(name));
    }
  }
  for (const auto& name : pq.excluded_tag_names) {
    if (tag_ids_of) {
      c.add(kNotTagIds, tag_ids_of(like_pattern(name), true));
      c.scopes.push_back(tag_scope("SELECT value FROM json_each(?1)", c.params.back(), true, trashed));
    } else {
      c.add(R"(n.id NOT IN (SELECT nt.note_id FROM note_tags nt JOIN tags t )"
            R"(ON t.id = nt.tag_id WHERE t.name LIKE ? ESCAPE '\'))",
            like_pattern(name));
    }
  }
}

// Tasks, reminders and dates.
void add_filter_conditions(const ParsedQuery& pq, Conditions& c) {
  c.unscoped = c.unscoped || pq.todo != TodoFilter::None || pq.with_reminder || pq.created_after || pq.updated_after;
  switch (pq.todo) {
    case TodoFilter::Open: c.add("n.todo_open > 0"); break;
    case TodoFilter::Done: c.add("n.todo_done > 0"); break;
    case TodoFilter::Any: c.add("(n.todo_open + n.todo_done) > 0"); break;
    case TodoFilter::None: break;
  }
  if (pq.with_reminder) c.add("n.reminder_at IS NOT NULL");
  if (pq.created_after) c.add("n.created_at >= ?", *pq.created_after);
  if (pq.updated_after) c.add("n.updated_at >= ?", *pq.updated_after);
}

// The list query's FROM, WHERE, ORDER BY and LIMIT.
std::string list_sql(const NoteQuery& query, const Conditions& c, int64_t limit) {
  // From the match, as the key query: not once per note.
  std::string sql =
      c.has_match ? "notes_fts CROSS JOIN notes n INDEXED BY notes_by_id_state ON n.id = notes_fts.note_id" : "notes n";
  sql.append(" WHERE ");
  for (size_t i = 0; i < c.conds.size(); ++i) {
    if (i > 0) sql.append(" AND ");
    sql.append(c.conds[i]);
  }
  sql.append(" ORDER BY ");
  if (!query.trashed && query.pinned_first) sql.append("n.pinned DESC, ");
  sql.append(sort_term(query.sort, c.has_match));
  sql.append(" LIMIT ");
  sql.append(std::to_string(limit));
  return sql;
}

// The key query: the same selection answering n.rowid in list order. A
// match reaches the notes through the rowid map instead of the note id
// stored in the full-text table, which is costly to read; a word of one or
// two letters is matched in the table with prefix indexes, which gives the
// same rows and scores. A tag view starts from the tag's notes. Also sets
// the fast paths that the selection allows.
void add_key_query(const NoteQuery& query, const Conditions& c, int64_t limit, CompiledQuery& out) {
  out.key_params = c.params;
  std::string fts_table;
  bool tag_join = false;
  if (c.has_match) {
    fts_table = c.short_prefix ? "notes_fts_prefix" : "notes_fts";
    // The joins start from the match: with the notes outside, SQLite would
    // run the match once for every note. Each match's note is found by its
    // id, never by scanning an index of a view's condition.
    out.key_sql = "SELECT n.rowid FROM " + fts_table + " CROSS JOIN notes_fts_rows m ON m.fts_rowid = " + fts_table +
                  ".rowid CROSS JOIN notes n INDEXED BY notes_by_id_state ON n.id = m.note_id";
  } else if (query.tag_id) {
    // The join already keeps just the tag's notes; its condition is left out.
    tag_join = true;
    out.key_params.erase(out.key_params.begin() + static_cast<std::ptrdiff_t>(c.tag_param));
    out.key_params.insert(out.key_params.begin(), *query.tag_id);
    out.key_sql = "SELECT n.rowid FROM (SELECT DISTINCT note_id FROM note_tags WHERE tag_id IN (" +
                  std::string(kTagSubtreeIds) + ")) AS tn CROSS JOIN notes n ON n.id = tn.note_id";
  } else if (c.tag_ids_cond) {
    // The first "tag:" term's notes, as for a tag view.
    tag_join = true;
    const size_t at = c.tag_ids_param;
    out.key_params.erase(out.key_params.begin() + static_cast<std::ptrdiff_t>(at));
    out.key_params.insert(out.key_params.begin(), c.params[at]);
    out.key_sql = "SELECT n.rowid FROM (SELECT DISTINCT note_id FROM note_tags WHERE tag_id IN "
                  "(SELECT value FROM json_each(?))) AS tn CROSS JOIN notes n ON n.id = tn.note_id";
  } else {
    out.key_sql = "SELECT n.rowid FROM notes n";
  }
  out.key_sql.append(" WHERE ");
  for (size_t i = 0; i < c.conds.size(); ++i) {
    if (tag_join && (query.tag_id ? c.conds[i] == kTagSubtree : i == c.tag_ids_cond)) continue;
    if (i > 0) out.key_sql.append(" AND ");
    if (c.conds[i] == kMatch) {
      out.key_sql.append(fts_table + " MATCH ?");
    } else {
      out.key_sql.append(c.conds[i]);
    }
  }
  if (c.has_match && (query.tag_id || c.tag_ids_cond)) {
    // The tag's notes as full-text rowids: a match outside them is left
    // before its note is looked up.
    out.key_sql.append(" AND +" + fts_table + ".rowid IN (SELECT m.fts_rowid FROM note_tags nt CROSS JOIN "
                       "notes_fts_rows m ON m.note_id = nt.note_id WHERE nt.tag_id IN (");
    if (query.tag_id) {
      out.key_sql.append(std::string(kTagSubtreeIds) + "))");
      out.key_params.push_back(*query.tag_id);
    } else {
      out.key_sql.append("SELECT value FROM json_each(?)))");
      out.key_params.push_back(c.params[c.tag_ids_param]);
    }
  }
  out.count_sql = "SELECT count(*) FROM (" + out.key_sql + ")";
  out.key_sql.append(" ORDER BY ");
  if (!query.trashed && query.pinned_first) out.key_sql.append("n.pinned DESC, ");
  if (c.has_match && query.sort == NoteSort::UpdatedDesc) {
    out.key_sql.append("bm25(" + fts_table + ", 0.0, 10.0, 1.0, 5.0)");
  } else {
    out.key_sql.append(sort_term(query.sort, c.has_match));
  }
  // A tag view alone breaks ties as the scan in list order does.
  const bool tag_alone =
      tag_join && c.conds.size() == 3 && !query.trashed && query.sort == NoteSort::UpdatedDesc;
  if (tag_alone) out.key_sql.append(", n.id DESC");
  out.key_sql.append(" LIMIT ");
  out.key_sql.append(std::to_string(limit));

  // Nothing but the live-note conditions and the match.
  if (c.has_match && c.conds.size() == 3 && query.sort == NoteSort::UpdatedDesc && query.pinned_first) {
    out.ranked_match = RankedMatch{fts_table, std::get<std::string>(c.params.back()), query.trashed, limit};
  }
  if (c.has_match && !c.scopes.empty() && !c.unscoped && query.sort == NoteSort::UpdatedDesc && query.pinned_first) {
    const std::string& expression = std::get<std::string>(c.params[c.match_param]);
    out.scoped_match = ScopedMatch{RankedMatch{fts_table, expression, query.trashed, limit}, c.scopes};
  }
  if (tag_alone && query.tag_id) out.tag_scan = TagScan{*query.tag_id, std::nullopt, limit};
  if (tag_alone && !query.tag_id && query.pinned_first) {
    out.tag_scan = TagScan{"", std::get<std::string>(out.key_params.front()), limit};
  }
}

}  // namespace

CompiledQuery compile_note_query(const NoteQuery& query, int64_t now_ms,
                                 const HasTokens& has_tokens, const TagIdsOf& tag_ids_of) {
  Conditions c;
  add_view_conditions(query, c);
  if (has_search_text(query)) {
    const ParsedQuery pq = parse_query(*query.search, now_ms);
    add_text_conditions(pq, has_tokens, c);
    add_name_conditions(pq, tag_ids_of, query.trashed, c);
    add_filter_conditions(pq, c);
  }
  const int64_t limit = query.limit.value_or(kDefaultLimit);
  CompiledQuery out;
  out.sql = std::string(kSummarySelect) + list_sql(query, c, limit);
  add_key_query(query, c, limit, out);
  out.params = std::move(c.params);
  return out;
}

}  // namespace pelvarix
