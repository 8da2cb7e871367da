#include "app/state/reminder_notices.h"

#include "core/json/lists.h"
#include "core/util/unicode.h"

namespace pelvarix::state {

void notify_due_reminders(ShellPort& shell, const std::vector<NoteSummary>& due) {
  for (const auto& entry : due) {
    try {
      // A title that shows nothing is named as the reminder it is.
      shell.notify("⏰ " + (shows_something(entry.title) ? entry.title : std::string("Erinnerung")), entry.snippet);
    } catch (...) {
      // An undeliverable notification does not stop the others.
    }
    try {
      std::string payload;
      json::serialize(payload, entry);
      shell.emit("reminder", std::move(payload));
    } catch (...) {
      // Likewise for the event.
    }
  }
}

}  // namespace pelvarix::state
