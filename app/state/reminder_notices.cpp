#include "app/state/reminder_notices.h"

#include "core/json/lists.h"

namespace pelvarix::state {

void notify_due_reminders(ShellPort& shell, const std::vector<NoteSummary>& due) {
  for (const auto& entry : due) {
    try {
      shell.notify("⏰ " + (entry.title.empty() ? std::string("Erinnerung") : entry.title), entry.snippet);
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
