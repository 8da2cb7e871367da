// Attachment commands.
#include "app/commands/bodies.h"
#include "app/commands/answers.h"
#include "app/commands/copy_name.h"
#include "app/commands/open_check.h"
#include "app/commands/request.h"
#include "core/json/write.h"
#include "core/store/attachments.h"
#include "core/util/texts.h"
#include "core/util/whole_file.h"

namespace pelvarix::commands::body {
namespace {

namespace fs = std::filesystem;

// The last component of a path, trailing separators ignored; "Anhang" when
// there is none.
std::string file_name_of(const std::string& path) {
  std::string last;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    const std::string part = path.substr(pos, next - pos);
    if (!part.empty() && part != ".") last = part;
    pos = next + 1;
  }
  if (last.empty() || last == "..") return kAttachmentNameText;
  return last;
}

}  // namespace

Outcome list_attachments(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string note_id, c.text("noteId"));
  return answer(s->with_store([&](Store& st) { return pelvarix::list_attachments(st, note_id); }));
}

Outcome add_attachment(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  const RawBody* body = c.raw();
  if (body == nullptr) return Err{std::string("Erwarte Binärdaten")};
  const std::string note_id = header_text(body->headers, "x-note-id");
  if (note_id.empty()) return Err{std::string("Notiz fehlt")};
  return answer(s->with_store([&](Store& st) {
    const std::string name = header_text(body->headers, "x-name");
    const std::string mime = header_text(body->headers, "x-mime");
    return pelvarix::add_attachment(st, note_id, name, mime, body->bytes);
  }));
}

Outcome add_attachment_from_path(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string note_id, c.text("noteId"));
  PX_ASSIGN(std::string path, c.text("path"));
  PX_ASSIGN(std::string bytes, read_whole_file(path));
  const std::string name = file_name_of(path);
  return answer(s->with_store([&](Store& st) { return pelvarix::add_attachment(st, note_id, name, "", bytes); }));
}

Outcome remove_attachment(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  return answer(s->with_store([&](Store& st) { return pelvarix::remove_attachment(st, id); }));
}

// Writes a private copy of the file and hands it to the system's opener;
// null when opened. A copy that is not of a known harmless type by its
// name and its bytes (see check_file_to_open) is opened only with
// "confirmed": true, else the answer is {"ask": "type" | "content",
// "name": the copy's name} and nothing is opened. A PDF for which the
// system has no program answers {"noProgram": the text to show}, and the
// page offers its own viewer.
Outcome open_attachment(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  PX_ASSIGN(std::optional<json::Value> confirmed_arg, c.opt_value("confirmed"));
  bool confirmed = false;
  if (confirmed_arg && !confirmed_arg->is_null()) {
    auto flag = json::read_bool(*confirmed_arg);
    if (!flag.ok()) return Err{c.invalid_args("confirmed", flag.error())};
    confirmed = flag.value();
  }
  struct Found {
    Attachment row;
    std::string bytes;
  };
  auto found = s->with_store([&](Store& st) -> Result<Found, std::string> {
    PX_ASSIGN(auto row, get_attachment(st, id));
    if (!row.has_value()) return Err{std::string("Anhang nicht gefunden")};
    auto bytes = read_blob(st, id);
    if (!bytes.ok()) return Err{std::string(kFileNotHereText)};
    return Found{std::move(*row), std::move(bytes).value()};
  });
  if (!found.ok()) return Err{std::move(found).error()};
  // The row's id is a valid attachment id (get_attachment refuses others),
  // so the folder stays inside "open".
  if (!valid_attachment_id(found->row.id)) return Err{std::string(kInvalidAttachmentIdText)};
  PX_ASSIGN(fs::path cache, c.shell().cache_dir());
  const fs::path folder = cache / "open" / found->row.id;
  PX_TRY(create_folders(folder));
  const std::string name = attachment_copy_name(found->row.name);
  const fs::path copy = folder / name;
  PX_TRY(write_private_file(copy, found->bytes));
  const OpenCheck check = check_file_to_open(name, found->bytes);
  if (check != OpenCheck::Harmless && !confirmed) {
    std::string out;
    json::ObjectWriter(out).field("ask", open_check_reason(check)).field("name", name);
    return out;
  }
  auto opened = c.shell().open_path(copy);
  if (opened.ok()) return kNull;
  if (!opened.error().offer_viewer) return Err{std::move(opened).error().message};
  // No program for a PDF: the page offers its own viewer.
  std::string out;
  json::ObjectWriter(out).field("noProgram", opened.error().message);
  return out;
}

Outcome save_attachment_as(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  PX_ASSIGN(std::string path, c.text("path"));
  PX_ASSIGN(auto bytes, s->with_store([&](Store& st) { return read_blob(st, id); }));
  PX_TRY(replace_file(path, bytes));
  return kNull;
}

// Either the recognised text, or with "failure" the reason the file could
// not be read.
Outcome set_attachment_recognition(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  PX_ASSIGN(std::optional<std::string> failure, c.opt_text("failure"));
  if (failure) {
    return answer(
        s->with_store([&](Store& st) { return pelvarix::set_attachment_recognition_failure(st, id, *failure); }));
  }
  PX_ASSIGN(std::string text, c.text("text"));
  return answer(s->with_store([&](Store& st) { return pelvarix::set_attachment_recognition(st, id, text); }));
}

Outcome set_attachment_annotations(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  PX_ASSIGN(std::string annotations, c.text("json"));
  return answer(s->with_store([&](Store& st) { return pelvarix::set_attachment_annotations(st, id, annotations); }));
}

Outcome pending_recognition(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  return answer(s->with_store([](Store& st) -> StoreResult<std::vector<Attachment>> {
    PX_ASSIGN(auto rows, attachments_pending_recognition(st));
    std::vector<Attachment> present;
    for (auto& a : rows) {
      if (blob_exists(st, a.id)) present.push_back(std::move(a));
    }
    return present;
  }));
}

}  // namespace pelvarix::commands::body
