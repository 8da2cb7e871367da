#include "core/store/templates.h"

#include "core/html/html.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace {

constexpr const char* kTemplateColumns = "id, name, content, builtin, created_at, updated_at, deleted";
constexpr const char* kSavedSearchColumns = "id, name, query, created_at, updated_at, deleted";

StoreResult<std::vector<Template>> read_templates(Store& store, const std::string& where) {
  PX_ASSIGN(auto stmt, store.conn().prepare(std::string("SELECT ") + kTemplateColumns + " FROM templates " + where));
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
  return read_templates(store, "WHERE deleted = 0 ORDER BY builtin DESC, name COLLATE NOCASE");
}

StoreResult<std::vector<Template>> dirty_templates(Store& store) {
  return read_templates(store, "WHERE dirty = 1 AND builtin = 0");
}

StoreResult<Template> create_template(Store& store, std::string_view name, std::string_view content) {
  if (content.size() > kMaxNoteContentBytes) return Err{StoreError::invalid(kTemplateTooLargeText)};
  Template t;
  t.created_at = t.updated_at = now_ms();
  t.id = new_id();
  std::string_view trimmed = trim_ws(name);
  t.name = trimmed.empty() ? std::string("Vorlage") : std::string(trimmed);
  t.content = sanitize_html(content);
  PX_ASSIGN(auto ins, store.conn().prepare(
                          "INSERT INTO templates(id, name, content, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)"));
  ins.bind(1, t.id).bind(2, t.name).bind(3, t.content).bind(4, t.created_at);
  PX_TRY(ins.run());
  return t;
}

StoreStatus delete_template(Store& store, const std::string& id) {
  PX_ASSIGN(auto del, store.conn().prepare(
                          "UPDATE templates SET deleted = 1, updated_at = MAX(updated_at + 1, ?2), dirty = 1 WHERE id = ?1"));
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
                          "UPDATE saved_searches SET deleted = 1, updated_at = MAX(updated_at + 1, ?2), dirty = 1 "
                          "WHERE id = ?1"));
  del.bind(1, id).bind(2, now_ms());
  return del.run();
}

}  // namespace pelvarix
