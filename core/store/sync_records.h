// What the sync round reads and writes in the store besides the dirty
// marks: dirty rows page by page, received records written as they came,
// the tombstones that follow a purged note, upload marks of attachment
// files, and the notebooks of a space that was left.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/store/hierarchy.h"
#include "core/store/records.h"
#include "core/store/store.h"

namespace pelvarix {

// The rows of stacks, notebooks, tags, templates (built-in ones never) and
// saved searches that must be pushed. Notes and attachments are read page by
// page with each_dirty_note and each_dirty_attachment.
StoreResult<ChangeSet> dirty_small_records(Store& store);

// Hands the dirty notes (attachments) with a rowid above `after_rowid` to
// `visit`, in rowid order, at most `limit` of them, one row read at a time.
// `visit` gets the record and its rowid and answers true to stop; the answer
// is true when it stopped.
StoreResult<bool> each_dirty_note(Store& store, int64_t after_rowid, int64_t limit,
                                  const std::function<StoreResult<bool>(Note&&, int64_t rowid)>& visit);
StoreResult<bool> each_dirty_attachment(Store& store, int64_t after_rowid, int64_t limit,
                                        const std::function<StoreResult<bool>(Attachment&&, int64_t rowid)>& visit);
// The note (attachment) with this id while it is dirty; none when it is
// clean or unknown.
StoreResult<std::optional<Note>> dirty_note(Store& store, const std::string& id);
StoreResult<std::optional<Attachment>> dirty_attachment(Store& store, const std::string& id);

// A received record replaces the local row (or becomes it) and is clean.
StoreStatus write_pulled_stack(Store& store, const Stack& r);
// A notebook of a space never carries the default mark.
StoreStatus write_pulled_notebook(Store& store, const Notebook& r);
// A live tag whose name is not clean, or is another live tag's, is noted
// for clean_pulled_tags().
StoreStatus write_pulled_tag(Store& store, const Tag& r);
// Brings the tags noted by write_pulled_tag to the name rule
// (clean_pulled_tag_names) and forgets them; answers what it changed,
// which goes out with the round.
StoreResult<TagCleaning> clean_pulled_tags(Store& store);
// The row keeps its upload mark; a new one counts as uploaded when it is
// live (its file is on the server).
StoreStatus write_pulled_attachment(Store& store, const Attachment& r);
// Stored as given: the caller sanitises the content.
StoreStatus write_pulled_template(Store& store, const Template& r);
StoreStatus write_pulled_saved_search(Store& store, const SavedSearch& r);

// Title, content and dirty mark of a live note.
struct LiveNoteText {
  std::string title;
  std::string content;
  bool dirty = false;
};
// None when no live note has this id.
StoreResult<std::optional<LiveNoteText>> live_note_text(Store& store, const std::string& id);

// Turns the live attachments of the note into dirty tombstones, so that they
// go out with the next push; answers their ids (their files are the
// caller's to remove).
StoreResult<std::vector<std::string>> bury_note_attachments(Store& store, const std::string& note_id, int64_t now);
// Turns the attachment into a dirty tombstone when it is live and its note
// is a tombstone; true when it did.
StoreResult<bool> bury_orphan_attachment(Store& store, const std::string& id, int64_t now);

// Two private notebooks with the default mark: the oldest keeps it. A
// notebook of a space loses the mark.
StoreStatus repair_default_notebook(Store& store);

// The attachment's file is on the server (sent, received, or not asked for).
StoreStatus mark_attachment_uploaded(Store& store, const std::string& id);

// What the file transfer needs of a live attachment.
struct LiveAttachmentFile {
  std::string id;
  std::string name;
  int64_t size = 0;
  std::string hash;  // MD5 as hex; empty for records without one
};
// Hands every live attachment to `visit`, one row read at a time.
StoreStatus each_live_attachment(Store& store, const std::function<StoreStatus(LiveAttachmentFile&&)>& visit);

// Removes the local notebooks of a space that was left, with their notes and
// everything of those notes: attachment rows and files, versions, tag links,
// search rows and links. Nothing of it goes out as a change.
StoreStatus remove_space_notebooks(Store& store, const std::string& space_id);

}  // namespace pelvarix
