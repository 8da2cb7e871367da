// Templates and saved searches.
#include "app/commands/bodies.h"
#include "app/commands/answers.h"
#include "core/store/templates.h"

namespace pelvarix::commands::body {

// Each command here reads its arguments, runs one store function inside with_store, and lets
// answer turn its result into the reply.
Outcome list_templates(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  return answer(s->with_store([](Store& st) { return pelvarix::list_templates(st); }));
}

Outcome create_template(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string name, c.text("name"));
  PX_ASSIGN(std::string content, c.text("content"));
  // Name and content are both required text arguments; a missing one fails at PX_ASSIGN before the
  // store is held.
  return answer(s->with_store([&](Store& st) { return pelvarix::create_template(st, name, content); }));
}

Outcome delete_template(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  return answer(s->with_store([&](Store& st) { return pelvarix::delete_template(st, id); }));
}

Outcome list_saved_searches(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  return answer(s->with_store([](Store& st) { return pelvarix::list_saved_searches(st); }));
}

Outcome create_saved_search(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string name, c.text("name"));
  PX_ASSIGN(std::string query, c.text("query"));
  // Like create_template, but with a query text instead of content.
  return answer(s->with_store([&](Store& st) { return pelvarix::create_saved_search(st, name, query); }));
}

Outcome delete_saved_search(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  // The id goes to the store's delete as it is given.
  return answer(s->with_store([&](Store& st) { return pelvarix::delete_saved_search(st, id); }));
}

}  // namespace pelvarix::commands::body
