// Notes: reading, creation, update, the row write and the full-text row.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/store/records.h"
#include "core/store/store.h"

namespace pelvarix {

// The largest note content, in bytes of UTF-8, that create and update take;
// larger content is refused before any work, with kNoteTooLargeText.
inline constexpr size_t kMaxNoteContentBytes = 33554432;

// The longest title, in characters (code points). A thousand characters
// hold any title a page, mail or file gives, while list rows, the title
// column of the full-text table and a note's sync record stay small.
// create_note() and update_note() keep what is beyond it: see cut_title().
inline constexpr size_t kMaxTitleChars = 1000;

// Cuts a title longer than kMaxTitleChars to that length and answers the
// rest as a paragraph of note HTML (line breaks as <br>) for the start of
// the content; "" when the title fits.
std::string cut_title(std::string& title);

// A title as it is stored (after cut_title): control characters that an
// ENEX file could not carry back removed, tab and line ends kept, the other
// white-space controls as blanks.
std::string title_without_controls(std::string_view title);
// A source address as it is stored: control characters removed.
std::string url_without_controls(std::string_view url);

StoreResult<std::optional<Note>> get_note(Store& store, const std::string& id);
StoreResult<Note> create_note(Store& store, const NewNote& draft);
StoreResult<Note> update_note(Store& store, const std::string& id, const NotePatch& patch);

// Note content sanitised, with its plain text, made before the store lock
// is taken, so that a writer holding the lock only writes it.
class ReadyContent {
 public:
  explicit ReadyContent(std::string_view html);
  const std::string& html() const { return html_; }

 private:
  friend StoreResult<Note> update_note_content(Store& store, const std::string& id, ReadyContent content);
  std::string html_;
  std::string text_;
};
// update_note() of the content alone, with the content made ready.
StoreResult<Note> update_note_content(Store& store, const std::string& id, ReadyContent content);

// The stored title and content a change of them started from, and the
// title and tags the note is shown with.
struct SaveBase {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> shown_title;
  std::optional<std::vector<std::string>> shown_tag_ids;
};
// A save checked against its base: the note as stored after it (none when
// it is gone), and the conflict copy when the save was kept beside the note
// instead, with the title it is named beside.
struct CheckedSave {
  std::optional<Note> note;
  std::optional<Note> copy;
  std::string note_title;
  // The copy is one a sync round made, and that round names it.
  bool named_by_round = false;
};
// The note that keeps the text of a note that is gone, with the title it
// was named after; `by_round`: a sync round made it and names it.
struct KeptCopy {
  std::string copy_id;
  std::string title;
  bool by_round = false;
};
// Remembers where the text of the gone note `note_id` is kept: saves into
// that note go on in the copy while it is live and out of the trash.
StoreStatus remember_kept_copy(Store& store, const std::string& note_id, const KeptCopy& kept);
StoreResult<std::optional<KeptCopy>> kept_copy(Store& store, const std::string& note_id);
// The title of a conflict copy, from the title of the text it keeps.
using CopyTitle = std::function<std::string(std::string_view title)>;
// update_note() checked against the base, in one transaction: when a title
// or content that the patch changes is stored neither as its base nor as
// its new value, the note stays as stored and the save's title and content
// (the stored ones where it changes none) become a new note in the note's
// notebook with its tags, titled by `copy_title`. A field without a base
// is not checked. A note that is gone (purged, or deleted by a pull) keeps
// what the save types as such a copy, named beside the typed title (else
// the shown one), in its notebook while that is live, else the default one,
// with its tags (the shown ones where given) that still exist; a save that
// types no title or content finds nothing. Where the note's text is kept in
// a copy already (remember_kept_copy), the save goes into that copy, which
// is named after the new title when the title changed.
StoreResult<CheckedSave> save_note(Store& store, const std::string& id, const NotePatch& patch, const SaveBase& base,
                                   const CopyTitle& copy_title);
// Writes the row with its derived columns, tag links and full-text row.
StoreStatus write_note_row(Store& store, const Note& note, bool dirty);

// Full-text rows of the notes that write_note_row() wrote with this batch,
// held until finish(). The full-text tables write out their pending terms
// as a new segment before every statement that may have to undo part of
// its work (the note row's upsert, the map with its count trigger), so a
// note at a time costs a segment and its merging per note; held back, the
// rows of a series of notes in one transaction go in together.
class FullTextBatch {
 public:
  bool holds(const std::string& note_id) const;
  // Adds the held rows with their map entries; run it before the
  // transaction commits.
  StoreStatus finish(Store& store);
  void clear();

 private:
  friend StoreStatus hold_fts_row(FullTextBatch& batch, const std::string& note_id, std::string_view title,
                                  std::string tags, std::string body);
  struct Row {
    std::string note_id, title, tags, body;
  };
  std::vector<Row> rows_;
  std::vector<std::string> ids_;  // sorted
};
// As above inside the caller's transaction, which is rolled back as a whole
// when this fails: no savepoint of its own, the full-text row held in
// `batch` (a note it holds already is added first).
StoreStatus write_note_row(Store& store, const Note& note, bool dirty, FullTextBatch& batch);
// Rebuilds the note's full-text row (none for a deleted note).
StoreStatus reindex_note(Store& store, const Note& note);
// As above inside the caller's transaction, the new row held in `batch`.
StoreStatus reindex_note(Store& store, const Note& note, FullTextBatch& batch);
// Rebuilds the full-text rows of these notes (each once) inside the
// caller's transaction, without a savepoint per note.
StoreStatus reindex_notes(Store& store, std::vector<std::string> note_ids);
// Removes the note's full-text row, if any.
StoreStatus remove_fts_row(Store& store, const std::string& note_id);

// Reports a rebuild of the full-text table: notes done of the total, at the
// start and after each committed batch. Answering false stops the rebuild; the store is
// marked and rebuilds at its next open.
using RebuildProgress = std::function<bool(int64_t done, int64_t total)>;
inline constexpr int64_t kRebuildBatchNotes = 5000;
inline constexpr const char* kRebuildStoppedText = "Der Aufbau des Suchindex wurde abgebrochen.";

// Rebuilds the whole full-text table from the live notes: empties it and
// marks the store in one transaction, then fills it in transactions of
// `batch_notes` notes, reading the notes with a cursor.
StoreStatus rebuild_fulltext(Store& store, const RebuildProgress& progress = {},
                             int64_t batch_notes = kRebuildBatchNotes);
// For a store without a schema version: creates the map and its state
// where an older version left none (a map without its state is counted
// once; full-text rows without a map are marked for a rebuild).
StoreStatus add_fulltext_map(Store& store);
// The check of the open transaction: decides whether the full-text table
// must be rebuilt. When it must, reports 0 notes done, empties it and marks
// the store (the caller then runs fill_fulltext() after that transaction)
// and answers true.
StoreResult<bool> prepare_fulltext(Store& store, const RebuildProgress& progress = {});
// Fills the emptied, marked full-text table; the last batch removes the
// mark. Reports after each batch.
StoreStatus fill_fulltext(Store& store, const RebuildProgress& progress = {},
                          int64_t batch_notes = kRebuildBatchNotes);
// Whether the map of full-text rowids to note ids agrees with the
// full-text table, by row counts (the stored count of the map, the total of
// the full-text table's averages record), largest rowid and the note of that
// row. Reads no table in full and no body.
StoreResult<bool> fulltext_map_matches(Store& store);

// The single-row updates of stacks, notebooks and tags: a fixed set of
// statements, never built from a caller's text.
enum class FieldUpdate { StackName, NotebookName, NotebookStack, TagName, TagParent };
using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;
// Sets the field, raises updated_at and marks the row dirty; NotFound
// "{table} {id}" when no row has the id.
StoreStatus update_field(Store& store, FieldUpdate what, const std::string& id, const SqlValue& value);

// The note columns that read_note reads, as a select list.
inline constexpr const char* kNoteColumns =
    "id, notebook_id, title, content, text, tag_ids, pinned, reminder_at, reminder_done, "
    "trashed_at, source_url, share_token, created_at, updated_at, deleted";
// The position of a column in kNoteColumns; a name that is not in the list
// does not compile, so the list and read_note cannot disagree.
consteval int note_column(std::string_view name) {
  std::string_view list = kNoteColumns;
  for (int index = 0;; ++index) {
    const size_t comma = list.find(", ");
    if (list.substr(0, comma) == name) return index;
    if (comma == std::string_view::npos) throw "not a column of kNoteColumns";
    list.remove_prefix(comma + 2);
  }
}
StoreResult<Note> read_note(const db::Statement& row, int first_column = 0);

// The tag list as stored: a JSON array of strings; anything else reads as empty.
std::vector<std::string> parse_tag_ids(std::string_view json_text);
std::string tag_ids_json(const std::vector<std::string>& ids);

}  // namespace pelvarix
