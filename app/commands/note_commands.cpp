// Commands on single notes and the trash.
#include <unistd.h>

#include <algorithm>

#include "app/commands/bodies.h"
#include "app/commands/answers.h"
#include "app/sync/merge.h"
#include "core/json/args.h"
#include "core/json/write.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/store/trash.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/texts.h"

namespace pelvarix::commands::body {
namespace {

constexpr int64_t kEditSnapshotGapMs = 300000;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The copy with its attachments, all or nothing: on failure no row stays and
// the blob files written for it are removed.
StoreResult<Note> duplicate(Store& store, const std::string& id) {
  std::vector<std::string> copied;
  auto result = atomically(store, [&]() -> StoreResult<Note> {
    PX_ASSIGN(auto found, get_note(store, id));
    if (!found) return Err{StoreError::not_found(id)};
    const Note& source = *found;
    // Copies wait under a note id of their own until the note exists.
    const std::string pending = "__pending__" + new_id();
    std::string content = source.content;
    PX_ASSIGN(auto attachments, list_attachments(store, id));
    for (const auto& a : attachments) {
      auto bytes = read_blob(store, a.id);
      if (!bytes.ok()) return Err{StoreError::invalid(kFileNotHereText)};
      PX_ASSIGN(Attachment copy, add_attachment(store, pending, a.name, a.mime, *bytes));
      copied.push_back(copy.id);
      replace_all(content, a.id, copy.id);
    }
    NewNote draft;
    draft.title = source.title + " (Kopie)";
    draft.content = std::move(content);
    draft.notebook_id = source.notebook_id;
    draft.tag_ids = source.tag_ids;
    PX_ASSIGN(Note note, create_note(store, draft));
    PX_TRY(move_attachments(store, pending, note.id));
    // The full-text row now includes the copied attachments.
    PX_TRY(reindex_note(store, note));
    return note;
  });
  if (!result.ok()) {
    for (const auto& copy_id : copied) {
      auto path = blob_path(store, copy_id);
      if (path.ok()) ::unlink(path->c_str());
    }
  }
  return result;
}

// The tags a save asks for, from the list it read (`base`), put onto the
// note's tags `now`: a tag added or taken off elsewhere since stays so, one
// the save added or took off is added or taken off. The note's order first.
std::vector<std::string> rebased_tags(const std::vector<std::string>& base, const std::vector<std::string>& wanted,
                                      const std::vector<std::string>& now) {
  auto has = [](const std::vector<std::string>& list, const std::string& tag) {
    return std::find(list.begin(), list.end(), tag) != list.end();
  };
  std::vector<std::string> out;
  auto take = [&](const std::vector<std::string>& side, const std::vector<std::string>& other) {
    for (const auto& tag : side) {
      if (!has(out, tag) && (has(other, tag) || !has(base, tag))) out.push_back(tag);
    }
  };
  take(now, wanted);
  take(wanted, now);
  return out;
}

}  // namespace

Outcome get_note(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  PX_ASSIGN(auto note, s->with_reader([&](Store& st) { return pelvarix::get_note(st, id); }));
  if (!note.has_value()) return kNull;
  return to_json_text(*note);
}

Outcome create_note(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(NewNote draft, c.record<NewNote>("note", &json::read_new_note));
  return answer(s->with_store([&](Store& st) { return pelvarix::create_note(st, draft); }));
}

// With a base, the answer is {"note": the note as stored (null when it is
// gone), "conflictCopy": null, or the conflict copy that keeps the save's
// text beside a note that moved on or is gone, as a sync round names its
// copies, with "byRound": true when a round made it and names it itself}. A base's "tagIds" is the tag list the patch's tags were chosen
// from: what the save adds and takes off is applied to the note's tags as
// they are when it is stored.
Outcome update_note(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  PX_ASSIGN(NotePatch patch, c.record<NotePatch>("patch", &json::read_note_patch));
  PX_ASSIGN(std::optional<json::Value> base_arg, c.opt_value("base"));
  std::optional<SaveBase> base;
  // The tag list the save's tags were chosen from.
  std::optional<std::vector<std::string>> base_tags;
  if (base_arg) {
    auto read = json::read_save_base(*base_arg);
    if (!read.ok()) return Err{c.invalid_args("base", read.error())};
    base = std::move(read).value();
    if (const json::Value* tags = base_arg->find("tagIds"); tags != nullptr && !tags->is_null()) {
      auto list = json::read_string_list(*tags);
      if (!list.ok()) return Err{c.invalid_args("base", list.error())};
      base_tags = std::move(list).value();
    }
  }
  // Refused before the snapshot, so that nothing is stored.
  if (patch.content && patch.content->size() > kMaxNoteContentBytes) return Err{std::string(kNoteTooLargeText)};
  if (!base) {
    return answer(s->with_store([&](Store& st) {
      // A failed snapshot does not stop the edit.
      (void)pelvarix::snapshot_note(st, id, kEditSnapshotGapMs);
      return pelvarix::update_note(st, id, patch);
    }));
  }
  const int64_t typed_at = now_ms();
  auto result = s->with_store([&](Store& st) -> StoreResult<CheckedSave> {
    if (base_tags && patch.tag_ids) {
      PX_ASSIGN(auto found, pelvarix::get_note(st, id));
      if (found) patch.tag_ids = rebased_tags(*base_tags, *patch.tag_ids, found->tag_ids);
    }
    (void)pelvarix::snapshot_note(st, id, kEditSnapshotGapMs);
    return pelvarix::save_note(st, id, patch, *base,
                               [&](std::string_view title) { return sync::conflict_title(title, typed_at); });
  });
  if (!result.ok()) return Err{result.error().text()};
  const CheckedSave& saved = result.value();
  std::string out;
  {
    json::ObjectWriter o(out);
    std::string& note = o.raw("note");
    if (saved.note) {
      write_value(note, *saved.note);
    } else {
      note += kNull;
    }
    std::string& copy = o.raw("conflictCopy");
    if (!saved.copy) {
      copy += kNull;
    } else {
      json::ObjectWriter w(copy);
      w.field("id", saved.copy->id).field("title", saved.copy->title).field("noteTitle", saved.note_title);
      if (saved.named_by_round) w.field("byRound", true);
    }
  }
  return out;
}

Outcome add_tag_to_note(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  PX_ASSIGN(std::string tag_name, c.text("tag"));
  return answer(s->with_store([&](Store& st) -> StoreResult<Note> {
    PX_ASSIGN(Tag tag, pelvarix::create_tag(st, tag_name));
    PX_ASSIGN(auto found, pelvarix::get_note(st, id));
    if (!found) return Err{StoreError::not_found(id)};
    for (const auto& t : found->tag_ids) {
      if (t == tag.id) return std::move(*found);
    }
    NotePatch patch;
    patch.tag_ids = found->tag_ids;
    patch.tag_ids->push_back(tag.id);
    return pelvarix::update_note(st, id, patch);
  }));
}

Outcome trash_note(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  return answer(s->with_store([&](Store& st) { return pelvarix::trash_note(st, id); }));
}

Outcome restore_note(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  return answer(s->with_store([&](Store& st) { return pelvarix::restore_note(st, id); }));
}

Outcome delete_note_forever(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  return answer(s->with_store([&](Store& st) { return pelvarix::delete_note_forever(st, id); }));
}

Outcome empty_trash(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(auto purged, s->with_store([](Store& st) { return pelvarix::empty_trash(st); }));
  return std::to_string(purged);
}

Outcome duplicate_note(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  return answer(s->with_store([&](Store& st) { return duplicate(st, id); }));
}

Outcome snapshot_note(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string id, c.text("id"));
  PX_ASSIGN(auto stored, s->with_store([&](Store& st) { return pelvarix::snapshot_note(st, id, 0); }));
  return std::string(stored ? "true" : "false");
}

Outcome restore_version(Call& c) {
  PX_ASSIGN(AppState* s, c.state());
  PX_ASSIGN(std::string version_id, c.text("versionId"));
  return answer(s->with_store([&](Store& st) { return pelvarix::restore_version(st, version_id); }));
}

}  // namespace pelvarix::commands::body
