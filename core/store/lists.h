// Figures and lists derived from the notes: sidebar counts, backlinks,
// task notes and due reminders.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/store/held_writes.h"
#include "core/store/notes.h"
#include "core/store/summary.h"
#include "core/store/store.h"

namespace pelvarix {

struct Counts {
  int64_t all = 0, trash = 0, reminders = 0, pinned = 0, shared = 0;
  std::vector<std::pair<std::string, int64_t>> per_notebook;
  std::vector<std::pair<std::string, int64_t>> per_tag;
  // Tags whose notes are still being written after a change of the tag
  // (in the JSON only when there are any).
  std::vector<TagFollowing> following;
};

struct Backlink {
  std::string id, title, notebook_id;
  int64_t updated_at = 0;
};

struct TaskNote {
  std::string id, title, notebook_id, content;
  int64_t updated_at = 0;
};

StoreResult<Counts> counts(Store& store);
// Live notes outside the trash whose content mentions "note:" + id.
StoreResult<std::vector<Backlink>> backlinks(Store& store, const std::string& id);
// Live notes outside the trash that hold a task item.
StoreResult<std::vector<TaskNote>> task_notes(Store& store);
// Notes whose reminder is due and not yet announced; stamps them as announced.
StoreResult<std::vector<NoteSummary>> reminders_due(Store& store, int64_t now_ms);

}  // namespace pelvarix
