/*
 * Stores, lists and deletes templates and saved searches, and rewrites saved-search queries when
 * tags are renamed. Creating a row gives it a new id with equal created and updated stamps.
 * Deleting keeps the row, marked deleted and dirty, so the next sync can carry the deletion out.
 * Every change moves updated_at to the larger of the old stamp plus one and the current time,
 * capped by PX_LAST_STAMP_SQL. On a rename, follow_tag_names reads the live searches,
 * query_following_tag_names splits each query into tokens, and token_following rewrites the tag
 * terms.
 */
#include "core/store/templates.h"

#include "core/html/html.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace {

// The readers below take columns by position, so their indices depend on this order.
constexpr const char* kTemplateColumns = "id, name, content, builtin, created_at, updated_at, deleted";
constexpr const char* kSavedSearchColumns = "id, name, query, created_at, updated_at, deleted";

// The where text is appended to the statement as it is, so it carries both the filter and any
// ordering.
StoreResult<std::vector<Template>> read_templates(Store& store, const std::string& where) {
  PX_ASSIGN(auto stmt, store.conn().prepare(std::string("SELECT ") + kTemplateColumns + " FROM templates " + where));
  // When a column fails to read, the row's lambda returns that error.
  return stmt.collect([](const db::Statement& row) -> StoreResult<Template> {
    Template t;
    PX_ASSIGN(t.id, row.text(0));
    PX_ASSIGN(t.name, row.text(1));
    PX_ASSIGN(t.content, row.text(2));
    PX_ASSIGN(t.builtin, row.boolean(3));
    PX_ASSIGN(t.created_at, row.int64(4));
    PX_ASSIGN(t.updated_at, row.int64(5));
    PX_ASSIGN(t.deleted, row.boolean(6));
    return t;
  });
}

StoreResult<std::vector<SavedSearch>> read_saved_searches(Store& store, const std::string& where) {
  PX_ASSIGN(auto stmt,
            store.conn().prepare(std::string("SELECT ") + kSavedSearchColumns + " FROM saved_searches " + where));
  return stmt.collect([](const db::Statement& row) -> StoreResult<SavedSearch> {
    SavedSearch s;
    PX_ASSIGN(s.id, row.text(0));
    PX_ASSIGN(s.name, row.text(1));
    PX_ASSIGN(s.query, row.text(2));
    PX_ASSIGN(s.created_at, row.int64(3));
    PX_ASSIGN(s.updated_at, row.int64(4));
    PX_ASSIGN(s.deleted, row.boolean(5));
    return s;
  });
}

}  // namespace

StoreResult<std::vector<Template>> list_templates(Store& store) {
  // builtin DESC puts built-in rows (1) before user rows (0); NOCASE folds only ASCII letters.
  return read_templates(store, "WHERE deleted = 0 ORDER BY builtin DESC, name COLLATE NOCASE");
}

StoreResult<std::vector<Template>> dirty_templates(Store& store) {
  // Built-in templates are never pushed, even when dirty.
  return read_templates(store, "WHERE dirty = 1 AND builtin = 0");
}

StoreResult<Template> create_template(Store& store, std::string_view name, std::string_view content) {
  // The limit is checked on the content as given, before it is sanitized.
  if (content.size() > kMaxNoteContentBytes) return Err{StoreError::invalid(kTemplateTooLargeText)};
  Template t;
  t.created_at = t.updated_at = now_ms();
  t.id = new_id();
  std::string_view trimmed = trim_ws(name);
  // A name that is empty or only white space becomes "Vorlage".
  t.name = trimmed.empty() ? std::string("Vorlage") : std::string(trimmed);
  // The row and the returned Template both hold the sanitized content.
  t.content = sanitize_html(content);
  PX_ASSIGN(auto ins, store.conn().prepare(
                          "INSERT INTO templates(id, name, content, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)"));
  // ?4 serves as both stamps; builtin, deleted and dirty take the table's defaults.
  ins.bind(1, t.id).bind(2, t.name).bind(3, t.content).bind(4, t.created_at);
  PX_TRY(ins.run());
  return t;
}

StoreStatus delete_template(Store& store, const std::string& id) {
  // Example: stored 1000, now 900 gives MAX(1001, 900) = 1001, so the stamp still moves forward
  // when the clock lags. An id that matches no row changes nothing.
  PX_ASSIGN(auto del, store.conn().prepare(
                          "UPDATE templates SET deleted = 1, updated_at = MIN(MAX(updated_at + 1, ?2), "
                          PX_LAST_STAMP_SQL "), dirty = 1 WHERE id = ?1"));
  del.bind(1, id).bind(2, now_ms());
  return del.run();
}

StoreResult<std::vector<SavedSearch>> list_saved_searches(Store& store) {
  return read_saved_searches(store, "WHERE deleted = 0 ORDER BY name COLLATE NOCASE");
}

StoreResult<std::vector<SavedSearch>> dirty_saved_searches(Store& store) {
  return read_saved_searches(store, "WHERE dirty = 1");
}

StoreResult<SavedSearch> create_saved_search(Store& store, std::string_view name, std::string_view query) {
  SavedSearch s;
  s.created_at = s.updated_at = now_ms();
  s.id = new_id();
  std::string_view trimmed = trim_ws(name);
  // A blank name falls back to the query text itself.
  s.name = trimmed.empty() ? std::string(query) : std::string(trimmed);
  s.query = std::string(query);
  PX_ASSIGN(auto ins, store.conn().prepare(
                          "INSERT INTO saved_searches(id, name, query, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)"));
  ins.bind(1, s.id).bind(2, s.name).bind(3, s.query).bind(4, s.created_at);
  PX_TRY(ins.run());
  return s;
}

StoreStatus delete_saved_search(Store& store, const std::string& id) {
  PX_ASSIGN(auto del, store.conn().prepare(
                          "UPDATE saved_searches SET deleted = 1, updated_at = MIN(MAX(updated_at + 1, ?2), "
                          PX_LAST_STAMP_SQL "), dirty = 1 "
                          "WHERE id = ?1"));
  del.bind(1, id).bind(2, now_ms());
  return del.run();
}

namespace {

// Only A–Z are folded, matching how the tag-name comparison below is done.
std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Undecodable bytes are skipped one at a time and never count as space.
bool has_space(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    char32_t c = 0;
    if (!utf8_next(s, pos, c)) {
      ++pos;
    } else if (is_unicode_space(c)) {
      return true;
    }
  }
  return false;
}

// One token of a search text (as the search splits it: at white space
// outside double quotes) with a tag's old name in it made the new one.
std::string token_following(std::string_view token, const TagRenames& renames) {
  // A lone "-" is an ordinary token, not an exclusion.
  const bool excluded = token.size() > 1 && token.front() == '-';
  const std::string_view rest = excluded ? token.substr(1) : token;
  const size_t colon = rest.find(':');
  // "TAG:", "Tag:" and "tag:" all match; any other key leaves the token unchanged.
  if (colon == std::string_view::npos || ascii_lowered(rest.substr(0, colon)) != "tag") return std::string(token);
  std::string_view value = rest.substr(colon + 1);
  // quoted records only the leading quote, so the rewritten name is quoted if the term was. A
  // value made only of quotes is left alone.
  const bool quoted = !value.empty() && value.front() == '"';
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  if (value.empty()) return std::string(token);
  // Both names as the rule of tag names reads them.
  const std::string lower = ascii_lowered(trim_ws(name_without_invisible(value)));
  for (const auto& [old_name, new_name] : renames) {
    if (ascii_lowered(trim_ws(name_without_invisible(old_name))) != lower) continue;
    // The first matching rename whose new name holds a quote stops the search, and the token stays
    // unchanged.
    if (new_name.find('"') != std::string::npos) break;
    const std::string name = quoted || has_space(new_name) ? "\"" + new_name + "\"" : new_name;
    // The kept prefix is the "-" (if any) plus the key and its colon as written, so "-TAG:old"
    // renamed to "New Name" gives `-TAG:"New Name"`.
    return std::string(token.substr(0, token.size() - rest.size() + colon + 1)) + name;
  }
  return std::string(token);
}

}  // namespace

// White space is copied as it is, so only tag terms change. Spaces inside double quotes stay part
// of the token, and undecodable bytes count as token characters.
std::string query_following_tag_names(std::string_view query, const TagRenames& renames) {
  std::string out;
  out.reserve(query.size());
  bool in_quote = false;
  // npos means the scan is between tokens.
  size_t token = std::string_view::npos;  // where the token being read starts
  for (size_t pos = 0; pos < query.size();) {
    const size_t start = pos;
    char32_t c = 0;
    const bool valid = utf8_next(query, pos, c);
    if (!valid) ++pos;
    const bool space = valid && !in_quote && is_unicode_space(c);
    // The toggle comes after the space test, so a quote character itself always belongs to a
    // token.
    if (valid && c == '"') in_quote = !in_quote;
    if (space) {
      if (token != std::string_view::npos) out += token_following(query.substr(token, start - token), renames);
      token = std::string_view::npos;
      out.append(query.substr(start, pos - start));
    } else if (token == std::string_view::npos) {
      token = start;
    }
  }
  // The last token has no white space after it to close it.
  if (token != std::string_view::npos) out += token_following(query.substr(token), renames);
  return out;
}

StoreResult<std::vector<std::string>> follow_tag_names(Store& store, const TagRenames& renames) {
  std::vector<std::string> changed;
  // With no renames, nothing is read.
  if (renames.empty()) return changed;
  PX_ASSIGN(auto searches, read_saved_searches(store, "WHERE deleted = 0"));
  for (const auto& s : searches) {
    const std::string query = query_following_tag_names(s.query, renames);
    // An unchanged query is not rewritten, so it is not marked dirty.
    if (query == s.query) continue;
    PX_ASSIGN(auto set, store.conn().prepare("UPDATE saved_searches SET query = ?2, updated_at = "
                                             "MIN(MAX(updated_at + 1, ?3), "
                                             PX_LAST_STAMP_SQL "), dirty = 1 WHERE id = ?1"));
    set.bind(1, s.id).bind(2, query).bind(3, now_ms());
    PX_TRY(set.run());
    changed.push_back(s.id);
  }
  return changed;
}

}  // namespace pelvarix
