// The web clipping command.
#include "app/clip/web_clip.h"
#include "app/commands/bodies.h"
#include "app/commands/answers.h"

namespace pelvarix::commands::body {

// State, url, notebookId and fullPage are read in that order, and the first failure is answered. A
// clip failure's message passes through unchanged.
Outcome clip_url(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string url, c.text("url"));
  PX_ASSIGN(std::optional<std::string> notebook_id, c.opt_text("notebookId"));
  PX_ASSIGN(bool full_page, c.boolean("fullPage"));
  auto note = clip::clip_url(*s, url, notebook_id, full_page);
  if (!note.ok()) return Err{std::move(note).error()};
  return to_json_text(*note);
}

}  // namespace pelvarix::commands::body
