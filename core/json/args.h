// Readers of the argument records that the page sends with a command.
// Each takes the value under its argument key; a failure is the reader's
// message ("invalid type: null, expected a boolean", ...).
#pragma once

#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/search/query.h"
#include "core/store/notes.h"
#include "core/store/records.h"

namespace pelvarix::json {

// One of the seven sort names, as a JSON string.
Result<NoteSort, std::string> read_note_sort(const Value& v);

// A JSON object; unknown keys are ignored, a repeated key keeps its last value.
Result<NoteQuery, std::string> read_note_query(const Value& v);
Result<NotePatch, std::string> read_note_patch(const Value& v);
Result<NewNote, std::string> read_new_note(const Value& v);
// The base of a save: an object with an optional "title" and "content".
Result<SaveBase, std::string> read_save_base(const Value& v);

// The format of export_notes: "enex", "html" or "markdown", as a JSON string
// or as an object with that name as its single key and null as its value.
enum class ExportFormat { Enex, Html, Markdown };
Result<ExportFormat, std::string> read_export_format(const Value& v);

}  // namespace pelvarix::json
