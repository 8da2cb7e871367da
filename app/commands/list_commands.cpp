// Note lists, figures, versions, reminders and the data folder.
#include "app/commands/bodies.h"
#include "app/commands/answers.h"
#include "app/state/reminder_notices.h"
#include "core/json/args.h"
#include "core/json/write.h"
#include "core/search/search.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "core/util/unicode.h"

namespace pelvarix::commands::body {

Outcome list_notes(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(NoteQuery query, c.record<NoteQuery>("query", &json::read_note_query));
  return answer(s->with_reader([&](Store& st) { return search_notes(st, query); }));
}

Outcome count_notes(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(NoteQuery query, c.record<NoteQuery>("query", &json::read_note_query));
  auto n = s->with_reader([&](Store& st) { return pelvarix::count_notes(st, query); });
  if (!n.ok()) return Err{n.error().text()};
  return std::to_string(*n);
}

Outcome counts(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  return answer(s->with_reader([](Store& st) { return pelvarix::counts(st); }));
}

Outcome backlinks(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  return answer(s->with_reader([&](Store& st) { return pelvarix::backlinks(st, id); }));
}

Outcome list_task_notes(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  return answer(s->with_reader([](Store& st) { return task_notes(st); }));
}

Outcome list_versions(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string note_id, c.text("noteId"));
  return answer(s->with_reader([&](Store& st) { return pelvarix::list_versions(st, note_id); }));
}

Outcome reminder_check(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(auto due, s->with_store([](Store& st) { return reminders_due(st, now_ms()); }));
  notify_due_reminders(c.shell(), due);
  return to_json_text(due);
}

Outcome data_dir(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  const std::string path = s->with_store([](Store& st) { return utf8_lossy(st.dir().string()); });
  std::string out;
  json::write_string(out, path);
  return out;
}

}  // namespace pelvarix::commands::body
