// The form of a sync tombstone of a note or attachment: what every reader
// needs (its id, parent, stamps and the deleted mark), everything else
// empty, so no text of the record outlives it.
#pragma once

#include "core/store/records.h"

namespace pelvarix {

// The same for rows of the store: the columns an UPDATE of a deleted row
// sets.
inline constexpr const char* kBlankNoteColumns =
    "title = '', content = '', text = '', tag_ids = '[]', pinned = 0, reminder_at = NULL, reminder_done = 0, "
    "reminder_notified_at = NULL, trashed_at = NULL, source_url = NULL, share_token = NULL, todo_open = 0, "
    "todo_done = 0, thumbnail = NULL";
inline constexpr const char* kBlankAttachmentColumns =
    "name = '', mime = '', size = 0, hash = '', recognition = NULL, annotations = NULL";

inline Note tombstone_of(const Note& n) {
  Note t;
  t.id = n.id;
  t.notebook_id = n.notebook_id;
  t.created_at = n.created_at;
  t.updated_at = n.updated_at;
  t.deleted = true;
  return t;
}

inline Attachment tombstone_of(const Attachment& a) {
  Attachment t;
  t.id = a.id;
  t.note_id = a.note_id;
  t.created_at = a.created_at;
  t.updated_at = a.updated_at;
  t.deleted = true;
  return t;
}

}  // namespace pelvarix
