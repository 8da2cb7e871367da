// Commands on stacks, notebooks and tags.
#include "app/commands/bodies.h"
#include "app/commands/answers.h"
#include "app/state/held_writes.h"
#include "core/store/hierarchy.h"

namespace pelvarix::commands::body {

Outcome list_stacks(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  // Each body reads the state first, then its arguments, and answers the first failure. The store
  // call runs inside with_store, and answer turns its result into the reply.
  return answer(s->with_store([](Store& st) { return pelvarix::list_stacks(st); }));
}

Outcome create_stack(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string name, c.text("name"));
  return answer(s->with_store([&](Store& st) { return pelvarix::create_stack(st, name); }));
}

Outcome rename_stack(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  PX_ASSIGN(std::string name, c.text("name"));
  return answer(s->with_store([&](Store& st) { return pelvarix::rename_stack(st, id, name); }));
}

Outcome delete_stack(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  return answer(s->with_store([&](Store& st) { return pelvarix::delete_stack(st, id); }));
}

Outcome list_notebooks(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  return answer(s->with_store([](Store& st) { return pelvarix::list_notebooks(st); }));
}

Outcome create_notebook(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string name, c.text("name"));
  // stackId and spaceId may each be absent or null, and both cases pass on as an empty optional.
  PX_ASSIGN(auto stack_id, c.opt_text("stackId"));
  PX_ASSIGN(auto space_id, c.opt_text("spaceId"));
  return answer(s->with_store([&](Store& st) { return pelvarix::create_notebook(st, name, stack_id, space_id); }));
}

Outcome rename_notebook(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  PX_ASSIGN(std::string name, c.text("name"));
  return answer(s->with_store([&](Store& st) { return pelvarix::rename_notebook(st, id, name); }));
}

Outcome move_notebook_to_stack(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  // An absent or null stackId reaches move_notebook_to_stack as an empty optional.
  PX_ASSIGN(auto stack_id, c.opt_text("stackId"));
  return answer(s->with_store([&](Store& st) { return pelvarix::move_notebook_to_stack(st, id, stack_id); }));
}

Outcome set_default_notebook(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  return answer(s->with_store([&](Store& st) { return pelvarix::set_default_notebook(st, id); }));
}

Outcome delete_notebook(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  return answer(s->with_store([&](Store& st) { return pelvarix::delete_notebook(st, id); }));
}

Outcome list_tags(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  return answer(s->with_store([](Store& st) { return pelvarix::list_tags(st); }));
}

Outcome create_tag(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string name, c.text("name"));
  return answer(s->with_store([&](Store& st) { return pelvarix::create_tag(st, name); }));
}

Outcome rename_tag(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  PX_ASSIGN(std::string name, c.text("name"));
  auto renamed = s->with_store([&](Store& st) -> StoreStatus {
    // The check runs first, so a refused name leaves the tag and its notes as they were.
    PX_TRY(pelvarix::check_tag_rename(st, id, name));
    PX_TRY(pelvarix::rename_tag(st, id, name, TagNotes::Held));
    // The first batch is written while the store is still held, inside the same call.
    state::write_first_batch(st);
    return {};
  });
  // The notes' full-text rows follow in batches, the store let go between them.
  if (renamed.ok()) state::write_held_later(*s, c.shell());
  return answer(renamed);
}

Outcome set_tag_parent(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  // parentId may be absent or null.
  PX_ASSIGN(auto parent_id, c.opt_text("parentId"));
  return answer(s->with_store([&](Store& st) { return pelvarix::set_tag_parent(st, id, parent_id); }));
}

Outcome delete_tag(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  auto deleted = s->with_store([&](Store& st) -> StoreStatus {
    // Held defers the notes' rows, as in rename_tag.
    PX_TRY(pelvarix::delete_tag(st, id, TagNotes::Held));
    state::write_first_batch(st);
    return {};
  });
  // The notes lose the tag in batches, the store let go between them.
  if (deleted.ok()) state::write_held_later(*s, c.shell());
  return answer(deleted);
}

}  // namespace pelvarix::commands::body
