/*
 * Maps command names to body and JSON-value limits. A fixed table lists the large commands, and
 * every other name gets the small defaults. The file also formats the refusal text and runs the
 * argument check.
 */
#include "app/commands/request_limits.h"

#include <array>
#include <utility>

#include "core/util/number_text.h"

namespace pelvarix::commands {
namespace {

constexpr RequestLimits kNote{kNoteBodyLimit, 100'000};
constexpr RequestLimits kList{kListBodyLimit, 500'000};
// This command's body is raw bytes rather than JSON, so it gets a large body limit but keeps the
// default value count.
constexpr RequestLimits kAttachment{kAttachmentBodyLimit, RequestLimits{}.values};

// The commands that take more than the small limits.
constexpr std::array<std::pair<std::string_view, RequestLimits>, 9> kLarge{{
    {"add_attachment", kAttachment},
    {"create_note", kNote},
    {"update_note", kNote},
    {"create_template", kNote},
    {"set_attachment_recognition", kNote},
    {"set_attachment_annotations", kNote},
    {"server_request", kNote},
    {"import_files", kList},
    {"export_notes", kList},
}};

}  // namespace

RequestLimits request_limits(std::string_view command) {
  for (const auto& [name, limits] : kLarge) {
    if (name == command) return limits;
  }
  return RequestLimits{};
}

std::string body_too_large_text(std::string_view command, uint64_t limit) {
  // The limit is shown in whole MiB, rounded down; with kAttachmentBodyLimit the text says 512.
  return "Die Anfrage an " + std::string(command) + " ist zu groß (höchstens " +
         format_number(static_cast<int64_t>(limit / kMiB)) + " MiB)";
}

Result<void, std::string> check_arguments(std::string_view command, std::string_view json_text) {
  return json::check_limits(json_text, json::Limits{json::kMaxDepth, request_limits(command).values});
}

}  // namespace pelvarix::commands
