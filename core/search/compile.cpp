#include "core/search/query.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace {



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

CompiledQuery compile_note_query(const NoteQuery& query, int64_t now_ms,
                                 const HasTokens& has_tokens, const TagIdsOf& tag_ids_of) {
  std::vector<std::string_view> conds;
  std::vector<QueryParam> params;
  const auto add = [&](std::string_view cond) { conds.push_back(cond); };
  const auto add_with = [&](std::string_view cond, QueryParam value) {
    conds.push_back(cond);
    params.push_back(std::move(value));
  };

  add("n.deleted = 0");
  add(query.trashed ? "n.trashed_at IS NOT NULL" : "n.trashed_at IS NULL");
  if (query.notebook_id) add_with("n.notebook_id = ?", *query.notebook_id);
  if (query.stack_id) {
    add_with("n.notebook_id IN (SELECT id FROM notebooks WHERE stack_id = ? AND deleted = 0)",
             *query.stack_id);
  }
  const size_t tag_param = params.size();
  if (query.tag_id) add_with(kTagSubtree, *query.tag_id);
  if (query.pinned_only) add("n.pinned = 1");
  if (query.reminders_only) add("n.reminder_at IS NOT NULL");
  if (query.shared_only) add("n.share_token IS NOT NULL");

  bool has_match = false;
  bool short_prefix = false;
  // The first "tag:" term's condition and parameter.
  std::optional<size_t> tag_ids_cond;
  size_t tag_ids_param = 0;
  if (has_search_text(query)) {
    const ParsedQuery pq = parse_query(*query.search, now_ms);
    if (std::optional<std::string> match = build_fts_query(pq, has_tokens)) {
      add_with(kMatch, std::move(*match));
      has_match = true;
      for (const auto* terms : {&pq.words, &pq.in_title}) {
        for (const auto& term : *terms) {
          if (short_word(term) && (!has_tokens || has_tokens(term))) short_prefix = true;
        }
      }
    } else {
      for (const auto& term : pq.excluded) {
        add_with(R"((n.title || ' ' || n.text) NOT LIKE ? ESCAPE '\')",
                 "%" + escape_like(term) + "%");
      }
    }
    for (const auto& name : pq.notebook_names) {
      add_with(R"(n.notebook_id IN (SELECT id FROM notebooks WHERE deleted = 0 )"
               R"(AND name LIKE ? ESCAPE '\'))",
               like_pattern(name));
    }
    for (const auto& name : pq.stack_names) {
      add_with(R"(n.notebook_id IN (SELECT nb.id FROM notebooks nb JOIN stacks s )"
               R"(ON s.id = nb.stack_id WHERE s.deleted = 0 AND s.name LIKE ? ESCAPE '\'))",
               like_pattern(name));
    }
    for (const auto& name : pq.tag_names) {
      if (tag_ids_of) {
        if (!tag_ids_cond) {
          tag_ids_cond = conds.size();
          tag_ids_param = params.size();
        }
        add_with(kTagIds, tag_ids_of(like_pattern(name), false));
      } else {
        add_with(R"(n.id IN (SELECT nt.note_id FROM note_tags nt JOIN tags t ON t.id = nt.tag_id )"
                 R"(WHERE t.deleted = 0 AND t.name LIKE ? ESCAPE '\'))",
                 like_pattern(name));
      }
    }
    for (const auto& name : pq.excluded_tag_names) {
      if (tag_ids_of) {
        add_with(kNotTagIds, tag_ids_of(like_pattern(name), true));
      } else {
        add_with(R"(n.id NOT IN (SELECT nt.note_id FROM note_tags nt JOIN tags t )"
                 R"(ON t.id = nt.tag_id WHERE t.name LIKE ? ESCAPE '\'))",
                 like_pattern(name));
      }
    }
    switch (pq.todo) {
      case TodoFilter::Open: add("n.todo_open > 0"); break;
      case TodoFilter::Done: add("n.todo_done > 0"); break;
      case TodoFilter::Any: add("(n.todo_open + n.todo_done) > 0"); break;
      case TodoFilter::None: break;
    }
    if (pq.with_reminder) add("n.reminder_at IS NOT NULL");
    if (pq.created_after) add_with("n.created_at >= ?", *pq.created_after);
    if (pq.updated_after) add_with("n.updated_at >= ?", *pq.updated_after);
  }

  CompiledQuery out;
  out.sql.append(has_match ? "notes n JOIN notes_fts ON notes_fts.note_id = n.id" : "notes n");
  out.sql.append(" WHERE ");
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i > 0) out.sql.append(" AND ");
    out.sql.append(conds[i]);
  }
  out.sql.append(" ORDER BY ");
  if (!query.trashed && query.pinned_first) out.sql.append("n.pinned DESC, ");
  out.sql.append(sort_term(query.sort, has_match));
  out.sql.append(" LIMIT ");
  out.sql.append(std::to_string(query.limit.value_or(kDefaultLimit)));

  // The key query: the same selection answering n.rowid in list order.
  // A match reaches the notes through the rowid map instead of the note id
  // stored in the full-text table, which is costly to read; a word of one or
  // two letters is matched in the table with prefix indexes, which gives the
  // same rows and scores. A tag view starts from the tag's notes.
  out.key_params = params;
  std::string fts_table;
  bool tag_join = false;
  if (has_match) {
    fts_table = short_prefix ? "notes_fts_prefix" : "notes_fts";
    out.key_sql = "SELECT n.rowid FROM " + fts_table + " JOIN notes_fts_rows m ON m.fts_rowid = " + fts_table +
                  ".rowid JOIN notes n ON n.id = m.note_id";
  } else if (query.tag_id) {
    // The join already keeps just the tag's notes; its condition is left out.
    tag_join = true;
    out.key_params.erase(out.key_params.begin() + static_cast<std::ptrdiff_t>(tag_param));
    out.key_params.insert(out.key_params.begin(), *query.tag_id);
    out.key_sql = "SELECT n.rowid FROM (SELECT DISTINCT note_id FROM note_tags WHERE tag_id IN (" +
                  std::string(kTagSubtreeIds) + ")) AS tn CROSS JOIN notes n ON n.id = tn.note_id";
  } else if (tag_ids_cond) {
    // The first "tag:" term's notes, as for a tag view.
    tag_join = true;
    const size_t at = tag_ids_param;
    out.key_params.erase(out.key_params.begin() + static_cast<std::ptrdiff_t>(at));
    out.key_params.insert(out.key_params.begin(), params[at]);
    out.key_sql = "SELECT n.rowid FROM (SELECT DISTINCT note_id FROM note_tags WHERE tag_id IN "
                  "(SELECT value FROM json_each(?))) AS tn CROSS JOIN notes n ON n.id = tn.note_id";
  } else {
    out.key_sql = "SELECT n.rowid FROM notes n";
  }
  out.key_sql.append(" WHERE ");
  for (size_t i = 0; i < conds.size(); ++i) {
    if (tag_join && (query.tag_id ? conds[i] == kTagSubtree : i == tag_ids_cond)) continue;
    if (i > 0) out.key_sql.append(" AND ");
    if (conds[i] == kMatch) {
      out.key_sql.append(fts_table + " MATCH ?");
    } else {
      out.key_sql.append(conds[i]);
    }
  }
  out.count_sql = "SELECT count(*) FROM (" + out.key_sql + ")";
  out.key_sql.append(" ORDER BY ");
  if (!query.trashed && query.pinned_first) out.key_sql.append("n.pinned DESC, ");
  if (has_match && query.sort == NoteSort::UpdatedDesc) {
    out.key_sql.append("bm25(" + fts_table + ", 0.0, 10.0, 1.0, 5.0)");
  } else {
    out.key_sql.append(sort_term(query.sort, has_match));
  }
  // A tag view alone breaks ties as the scan in list order does.
  const bool tag_alone = tag_join && conds.size() == 3 && !query.trashed && query.sort == NoteSort::UpdatedDesc;
  if (tag_alone) out.key_sql.append(", n.id DESC");
  out.key_sql.append(" LIMIT ");
  out.key_sql.append(std::to_string(query.limit.value_or(kDefaultLimit)));

  // Nothing but the live-note conditions and the match.
  if (has_match && conds.size() == 3 && query.sort == NoteSort::UpdatedDesc && query.pinned_first) {
    out.ranked_match = RankedMatch{fts_table, std::get<std::string>(params.back()), query.trashed,
                                   query.limit.value_or(kDefaultLimit)};
  }

  const int64_t limit = query.limit.value_or(kDefaultLimit);
  if (tag_alone && query.tag_id) out.tag_scan = TagScan{*query.tag_id, std::nullopt, limit};
  if (tag_alone && !query.tag_id && query.pinned_first) {
    out.tag_scan = TagScan{"", std::get<std::string>(out.key_params.front()), limit};
  }

  out.sql.insert(0, kSummarySelect);
  out.params = std::move(params);
  return out;
}

}  // namespace pelvarix
