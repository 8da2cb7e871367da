// The light form of a note shown in note lists, its snippet and its JSON
// form.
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

// Appends the compact JSON object; every key is written, absent values as null.
void serialize(std::string& out, const NoteSummary& summary);
// Roughly the length of the JSON object, for reserving space up front.
size_t json_size_hint(const NoteSummary& summary);
// Appends a JSON array of summaries.
void serialize(std::string& out, const std::vector<NoteSummary>& summaries);

// White space runs become one blank; longer than 160 characters is cut and
// ends with "…".
std::string make_snippet(std::string_view text);

}  // namespace pelvarix
