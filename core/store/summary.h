// The light form of a note shown in note lists and its snippet; its JSON
// form is in core/json/lists.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelvarix {

struct NoteSummary {
  std::string id;
  std::string notebook_id;
  std::string title;
  std::string snippet;
  std::vector<std::string> tag_ids;
  bool pinned = false;
  std::optional<int64_t> reminder_at;
  bool reminder_done = false;
  std::optional<int64_t> trashed_at;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<std::string> thumbnail;
  int64_t todo_open = 0;
  int64_t todo_done = 0;
  bool shared = false;

  bool operator==(const NoteSummary&) const = default;
};

// White space runs become one blank; longer than 160 characters is cut and
// ends with "…".
std::string make_snippet(std::string_view text);

}  // namespace pelvarix
