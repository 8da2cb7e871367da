// Announcing due reminders through the shell.
#pragma once

#include <vector>

#include "app/state/shell_port.h"
#include "core/store/summary.h"

namespace pelvarix::state {

// One notification ("⏰ " and the title, "Erinnerung" for an empty one; the
// snippet as body) and one "reminder" event per entry, in order. Failures are
// dropped entry by entry.
void notify_due_reminders(ShellPort& shell, const std::vector<NoteSummary>& due);

}  // namespace pelvarix::state
