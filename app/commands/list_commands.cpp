// Note lists, figures, versions, reminders and the data folder.
#include "app/commands/bodies.h"
#include "app/commands/answers.h"
#include "app/commands/dispatcher.h"
#include "app/state/reminder_notices.h"
#include "core/json/args.h"
#include "core/json/write.h"
#include "core/search/search.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "core/util/unicode.h"

namespace pelvarix::commands::body {

namespace {

// The note list's number of a request, none when the request has none.
ArgResult<std::optional<int64_t>> list_ticket(Call& c) {
  // An absent ticket is no error and gives an empty optional; a value that is not a 64-bit integer
  // is refused as invalid args under kListTicket.
  PX_ASSIGN(std::optional<json::Value> v, c.opt_value(kListTicket));
  if (!v) return std::optional<int64_t>{};
  auto n = json::read_i64(*v);
  if (!n.ok()) return Err{c.invalid_args(kListTicket, n.error())};
  return std::optional<int64_t>(*n);
}

// Reads for a list request: with the note list's number, a read that a
// newer list replaces stops and answers kListReplacedText.
template <class F>
auto list_read(Call& c, AppState* s, F&& fn) -> ArgResult<std::invoke_result_t<F, Store&>> {
  PX_ASSIGN(std::optional<int64_t> ticket, list_ticket(c));
  // Without a ticket the read runs on a plain reader and can never be replaced.
  if (!ticket) return s->with_reader(std::forward<F>(fn));
  // The arrival is recorded before the read begins, so a newer request can be matched against this
  // one.
  s->list_request_arrived(*ticket);
  // One already replaced stops at its first statement's first check.
  auto result = s->with_list_reader(*ticket, std::forward<F>(fn));
  // Only a failing read whose ticket was replaced turns into kListReplacedText; any other failure
  // passes through unchanged.
  if (!result.ok() && s->list_request_replaced(*ticket)) return Err{std::string(kListReplacedText)};
  return result;
}

}  // namespace

Outcome list_notes(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(NoteQuery query, c.record<NoteQuery>("query", &json::read_note_query));
  PX_ASSIGN(auto rows, list_read(c, s, [&](Store& st) { return search_notes(st, query); }));
  return answer(std::move(rows));
}

Outcome count_notes(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(NoteQuery query, c.record<NoteQuery>("query", &json::read_note_query));
  // The outer PX_ASSIGN takes argument and replacement errors, and the store's own error is
  // checked on n below.
  PX_ASSIGN(auto n, list_read(c, s, [&](Store& st) { return pelvarix::count_notes(st, query); }));
  if (!n.ok()) return Err{n.error().text()};
  return std::to_string(*n);
}

Outcome counts(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  // Counts use a plain reader with no ticket, so they are never replaced.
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
  // Reminders due at this moment are found under the store hold; the notices go out after it is
  // released, and the same list is the answer.
  PX_ASSIGN(auto due, s->with_store([](Store& st) { return reminders_due(st, now_ms()); }));
  notify_due_reminders(c.shell(), due);
  return to_json_text(due);
}

Outcome data_dir(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  // The store directory is turned into UTF-8 lossily, so an odd path still yields a valid JSON
  // string.
  const std::string path = s->with_store([](Store& st) { return utf8_lossy(st.dir().string()); });
  std::string out;
  json::write_string(out, path);
  return out;
}

}  // namespace pelvarix::commands::body
