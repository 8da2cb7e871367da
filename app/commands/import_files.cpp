/*
 * Imports a list of files as notes, choosing how by the folded file-name ending. ENEX files go
 * through the enex importer, Markdown, text and HTML files each become one note with converted
 * content, and any other file becomes a note holding it as its only attachment. import_paths first
 * sums the regular-file sizes so that progress can be told in bytes, then takes the files in
 * order, turning each failure into an errors entry and going on with the next. The command body
 * runs it under one store hold, thins out progress events to the shell, and answers with
 * import_result_json.
 */
#include "app/commands/import_files.h"

#include <algorithm>
#include <filesystem>

#include "app/clip/web_clip.h"
#include "app/commands/bodies.h"
#include "core/clip/clip.h"
#include "core/enex/import.h"
#include "core/enex/xml_pull.h"
#include "core/export/text_to_html.h"
#include "core/html/html.h"
#include "core/json/write.h"
#include "core/search/fold.h"
#include "core/store/attachments.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "core/util/unicode.h"
#include "core/util/whole_file.h"

namespace pelvarix::commands {
namespace fs = std::filesystem;
namespace {

enum class Kind { Enex, Markdown, Text, Html, Other };

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Endings are compared exactly, so the caller passes the folded name; only the last ending counts,
// so "a.txt.md" is Markdown, and a name with no known ending is Other.
Kind kind_of(const std::string& lower) {
  if (ends_with(lower, ".enex")) return Kind::Enex;
  if (ends_with(lower, ".md") || ends_with(lower, ".markdown")) return Kind::Markdown;
  if (ends_with(lower, ".txt")) return Kind::Text;
  if (ends_with(lower, ".html") || ends_with(lower, ".htm")) return Kind::Html;
  return Kind::Other;
}

// Cuts at the last dot only: "report.v2.txt" gives "report.v2", and a name without a dot stays
// whole.
std::string stem_of(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// An image MIME type gives an inline picture, anything else a link with a paperclip and the
// HTML-escaped file name; both point at "att:" plus the attachment id and carry it in
// data-attachment-id.
std::string attachment_markup(const Attachment& a) {
  if (a.mime.rfind("image/", 0) == 0) {
    return "<p><img src=\"att:" + a.id + "\" data-attachment-id=\"" + a.id + "\" alt=\"\"></p>";
  }
  return "<p><a href=\"att:" + a.id + "\" data-attachment-id=\"" + a.id + "\" data-type=\"attachment\">\U0001F4CE " +
         escape_html(a.name) + "</a></p>";
}

}  // namespace

// Blank lines are skipped, and the first line with text decides: "# Plan" gives the title "Plan"
// (trimmed, then unescaped). "## Plan" or "#Plan" gives no title and the whole text. The body
// starts at that line's end, so "\n# Plan\r\nText" gives the body "\r\nText".
MarkdownTitle markdown_title(const std::string& text) {
  size_t start = 0;
  // Using <= rather than < lets a text ending in '\n' still look at the empty last line; the break
  // on `last` ends the loop there.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    size_t line_end = end;
    // A CR is dropped only before a found LF, so CRLF files match "# " the same way LF files do.
    if (!last && line_end > start && text[line_end - 1] == '\r') --line_end;
    const std::string_view trimmed = trim_ws(std::string_view(text).substr(start, line_end - start));
    if (!trimmed.empty()) {
      if (trimmed.substr(0, 2) != "# ") return {std::nullopt, text};
      return {unescape_markdown(trim_ws(trimmed.substr(2))), text.substr(line_end)};
    }
    if (last) break;
    start = end + 1;
  }
  return {std::nullopt, text};
}

ImportResult import_paths(Store& store, const std::vector<std::string>& paths,
                          const std::optional<std::string>& notebook_id,
                          const std::function<void(const ImportProgress&)>& progress) {
  ImportResult result;
  ImportProgress where;
  where.files = paths.size();
  // The share of the whole import goes by bytes: one large file among small
  // ones weighs as much as it takes.
  std::vector<uint64_t> sizes;
  sizes.reserve(paths.size());
  for (const std::string& path : paths) {
    std::error_code ec;
    // A path that is not a regular file, or whose size cannot be read, counts as 0 bytes, so it
    // adds nothing to bytes_total.
    const auto size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    sizes.push_back(ec ? 0 : static_cast<uint64_t>(size));
    where.bytes_total += sizes.back();
  }
  uint64_t bytes_before = 0;
  auto report = [&]() {
    if (progress) progress(where);
  };
  for (const std::string& path : paths) {
    // bytes_before holds the sizes of all earlier files and grows at the top of each pass, so the
    // `continue` paths below cannot skip it. With sizes 100 and 300, the second file starts at
    // bytes_done 100 of 400.
    if (where.file > 0) bytes_before += sizes[where.file - 1];
    const uint64_t size = sizes[where.file];
    // where.file becomes 1-based here and also indexes `sizes` for the next pass.
    ++where.file;
    where.done = where.total = 0;
    where.bytes_done = bytes_before;
    // Sent once at the start of each file, with done and total reset, even for files that then
    // fail.
    report();
    auto fail = [&](const std::string& text) { result.errors.push_back(path + ": " + text); };
    const fs::path file(path);
    const std::string name = utf8_lossy(file.filename().string());
    const std::string lower = search_detail::fold_keyword(name);
    const Kind kind = kind_of(lower);
    const std::string stem = stem_of(name);

    if (kind == Kind::Enex) {
      auto source = enex::FileSource::open(file);
      if (!source.ok()) {
        fail(source.error().detail());
        continue;
      }
      // The enex callback counts notes within this file only, so it is offset by the notes made
      // before it.
      const size_t before = where.notes;
      auto imported = enex::import_enex_source(store, **source, notebook_id, [&](const enex::EnexImportProgress& p) {
        where.notes = before + p.notes;
        where.done = p.consumed;
        where.total = p.total;
        where.bytes_done = bytes_before + std::min<uint64_t>(p.consumed, size);
        report();
      });
      where.notes = before + imported.note_ids.size();
      for (auto& id : imported.note_ids) result.note_ids.push_back(std::move(id));
      // Each skipped note and each notice becomes its own errors entry, beside any failure of the
      // file as a whole.
      for (const auto& s : imported.skipped) fail(enex::skipped_note_text(s));
      for (const auto& n : imported.notices) fail(n);
      if (imported.failure) fail(imported.failure->text());
      continue;
    }

    auto bytes = read_whole_file(file);
    if (!bytes.ok()) {
      fail(bytes.error());
      continue;
    }
    // A note is made first, then the bytes are attached under its id, then its content is set to
    // the markup that points at the attachment, which needs that id.
    if (kind == Kind::Other) {
      NewNote draft;
      draft.title = stem;
      draft.notebook_id = notebook_id;
      auto note = create_note(store, draft);
      if (!note.ok()) {
        fail(note.error().text());
        continue;
      }
      // The MIME type is passed empty, so the markup's image-or-link choice rests on what
      // add_attachment stores.
      auto att = add_attachment(store, note->id, name, "", *bytes);
      if (!att.ok()) {
        fail(att.error().text());
        continue;
      }
      NotePatch patch;
      patch.content = attachment_markup(*att);
      auto updated = update_note(store, note->id, patch);
      if (!updated.ok()) {
        fail(updated.error().text());
        continue;
      }
      result.note_ids.push_back(note->id);
      ++where.notes;
      continue;
    }

    // A page says its character set as a clipped one does.
    const std::string text = kind == Kind::Html ? clip::decode_page(*bytes, {}) : utf8_lossy(*bytes);
    NewNote draft;
    draft.title = stem;
    draft.notebook_id = notebook_id;
    if (kind == Kind::Markdown) {
      MarkdownTitle t = markdown_title(text);
      // A "# " heading overrides the file stem as the title; without one the stem stays.
      if (t.title) draft.title = *t.title;
      draft.content = markdown_to_html(t.body);
    } else if (kind == Kind::Text) {
      draft.content = sanitize_html(text_to_html(text));
    } else {
      // The page's title replaces the stem only when it is not empty.
      clip::ClippedPage page = clip::clip_page(text, std::nullopt);
      if (!page.title.empty()) draft.title = std::move(page.title);
      draft.content = std::move(page.content);
    }
    auto note = create_note(store, draft);
    if (!note.ok()) {
      fail(note.error().text());
      continue;
    }
    result.note_ids.push_back(note->id);
    ++where.notes;
  }
  return result;
}

std::string import_result_json(const ImportResult& r) {
  std::string out;
  // Both lists are written as JSON arrays of strings, in import order.
  json::ObjectWriter(out).field("noteIds", r.note_ids).field("errors", r.errors);
  return out;
}

std::string import_progress_json(const ImportProgress& p) {
  std::string out;
  json::ObjectWriter(out)
      .field("file", uint64_t{p.file})
      .field("files", uint64_t{p.files})
      .field("notes", uint64_t{p.notes})
      .field("done", p.done)
      .field("total", p.total)
      .field("bytesDone", p.bytes_done)
      .field("bytesTotal", p.bytes_total);
  return out;
}

namespace body {

// The paths, and an optional notebook for all new notes, come from the call's arguments.
Outcome import_files(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::vector<std::string> paths, c.text_list("paths"));
  PX_ASSIGN(std::optional<std::string> notebook_id, c.opt_text("notebookId"));
  ShellPort& shell = c.shell();
  // Progress goes to the page a few times a second, not per note.
  int64_t last = 0;
  auto progress = [&](const ImportProgress& p) {
    const int64_t now = now_ms();
    // Calls less than 200 ms after the last sent event are dropped, so the last progress state may
    // never be sent; the final answer carries the result.
    if (now - last < 200) return;
    last = now;
    shell.emit("import-progress", import_progress_json(p));
  };
  // The whole import runs in one with_store hold, which is the store lock import_paths requires of
  // its caller.
  ImportResult result = s->with_store([&](Store& store) { return import_paths(store, paths, notebook_id, progress); });
  return import_result_json(result);
}

}  // namespace body
}  // namespace pelvarix::commands
