// The export command.
#include "app/commands/bodies.h"
#include "app/commands/answers.h"
#include "core/export/export_notes.h"
#include "core/json/args.h"

namespace pelvarix::commands::body {

// State, ids, format and path are read in that order, and the first failure is answered.
Outcome export_notes(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(const std::vector<std::string> ids, c.text_list("ids"));
  PX_ASSIGN(const json::ExportFormat format, c.record<json::ExportFormat>("format", &json::read_export_format));
  PX_ASSIGN(const std::string path, c.text("path"));
  // Every format other than Enex and Html becomes Markdown.
  const auto kind = format == json::ExportFormat::Enex   ? exporting::Format::Enex
                    : format == json::ExportFormat::Html ? exporting::Format::Html
                                                         : exporting::Format::Markdown;
  // The export runs while the store is held. Its count comes back as plain decimal text, for
  // example "3".
  auto count = s->with_store([&](Store& store) { return exporting::export_notes(store, ids, kind, path); });
  if (!count.ok()) return Err{std::move(count).error()};
  return std::to_string(*count);
}

}  // namespace pelvarix::commands::body
