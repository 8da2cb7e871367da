// Attachments: rows and their blob files in the "attachments" folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/store/records.h"
#include "core/store/store.h"

namespace pelvarix {

// True for ids that name their blob file unchanged: 1 to 64 ASCII letters,
// digits and "-". Every other id is refused, so two ids never share a file.
bool valid_attachment_id(std::string_view id);
// Path of the blob file; Invalid for an id that is not valid.
StoreResult<std::filesystem::path> blob_path(const Store& store, std::string_view id);

// MIME type from a file name's extension ("application/octet-stream" when unknown).
std::string mime_from_name(std::string_view name);
// The name an attachment is stored under: without invisible characters
// (controls, format characters, default-ignorable code points), trimmed,
// "Anhang" when nothing is left. Every row is written with it.
std::string attachment_name(std::string_view name);
// Rewrites the names that an earlier version stored without cleaning them,
// once per store: a mark in the meta table keeps later opens from reading
// the table again.
StoreStatus clean_attachment_names(Store& store);
// MD5 of the bytes as 32 lower-case hex digits.
std::string md5_hex(std::string_view bytes);
// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Blob files are written under a temporary name, synced and renamed into
// place; a failed write leaves no file and no row.
StoreResult<Attachment> add_attachment(Store& store, const std::string& note_id, std::string_view name,
                                       std::string_view mime, std::string_view bytes);
// Attachments whose rows are written in the caller's transaction: each file
// is written to the staging folder and synced before its row, and moved into
// place by place() after the commit. A process killed on the way leaves a
// committed row whose file settle_staged_blobs() moves into place, or a
// staged file without a row that it removes.
class StagedBlobs {
 public:
  explicit StagedBlobs(Store& store);
  // Removes the files that were not placed.
  ~StagedBlobs();
  StagedBlobs(const StagedBlobs&) = delete;
  StagedBlobs& operator=(const StagedBlobs&) = delete;

  // Writes the file and adds the row (and the owner's full-text row).
  StoreResult<Attachment> add(const std::string& note_id, std::string_view name, std::string_view mime,
                              std::string_view bytes);
  // The same under an id the caller chose (new_id()) before.
  StoreResult<Attachment> add(const std::string& note_id, std::string_view name, std::string_view mime,
                              std::string_view bytes, std::string id);
  // After the commit: moves the files into place. One that cannot be moved
  // stays staged for settle_staged_blobs().
  StoreStatus place();
  // After a rollback: removes the files.
  void discard();

 private:
  StoreStatus open_folder();
  Store& store_;
  std::vector<std::string> files_;  // attachment ids
  int lock_fd_ = -1;
};

// The staging folder inside the attachment folder.
std::filesystem::path staged_blobs_dir(const Store& store);
// Moves each staged file whose live row was committed into place and
// removes the others. Leaves the folder alone while a StagedBlobs of this
// or another process stages files.
void settle_staged_blobs(Store& store);

// The temporary files of an import (".enex-<id>.part" in the attachment
// folder) hold resource bytes it decoded and has not yet renamed into place.
std::filesystem::path new_import_part_path(const std::filesystem::path& attachments_dir);
bool is_import_part_name(std::string_view file_name);
// Held for the length of an import: a shared lock on the attachment folder
// that keeps remove_import_parts() of any process away from its files.
class ImportPartsLock {
 public:
  explicit ImportPartsLock(const Store& store);
  ~ImportPartsLock();
  ImportPartsLock(const ImportPartsLock&) = delete;
  ImportPartsLock& operator=(const ImportPartsLock&) = delete;

 private:
  int fd_ = -1;
};
// Removes the temporary files of imports that have ended, also of killed
// ones; while an import of this or another process holds its lock, none go.
void remove_import_parts(const Store& store);

StoreResult<std::vector<Attachment>> list_attachments(Store& store, const std::string& note_id);
StoreResult<std::optional<Attachment>> get_attachment(Store& store, const std::string& id);
StoreStatus remove_attachment(Store& store, const std::string& id);
// Gives every attachment of one note to another.
StoreStatus move_attachments(Store& store, const std::string& from_note_id, const std::string& to_note_id);
StoreResult<std::string> read_blob(const Store& store, const std::string& id);
bool blob_exists(const Store& store, const std::string& id);
// Live attachments not yet uploaded whose file is present.
StoreResult<std::vector<std::string>> pending_uploads(Store& store);
// Notes that the sync server refused the file of this attachment for good,
// as it is now (its hash and size); answers the attachment's name.
StoreResult<std::string> mark_upload_refused(Store& store, const std::string& id);
// Forgets a refusal: the server holds the file, or another server is used.
StoreStatus forget_upload_refusal(Store& store, const std::string& id);
// Live attachments whose file was refused while it had its present hash and
// size, by id, with their names.
StoreResult<std::unordered_map<std::string, std::string>> refused_uploads(Store& store);
// Removes the blob files that no live attachment row (in a note or in the
// trash) names: what a killed import or attachment write left behind, and
// the files of tombstones whose removal was cut short.
// It runs inside a write transaction, and every writer renames a blob into
// place inside the transaction that adds its row, so a file whose row is
// still being written elsewhere is never taken. One listing of the folder
// against one pass over the id index; temporary files are left alone.
// Answers how many files went.
StoreResult<size_t> remove_unnamed_blobs(Store& store);
// Stores the recognised text; it ends a failure mark.
StoreStatus set_attachment_recognition(Store& store, const std::string& id, const std::string& text);
// Marks a file without recognised text as unreadable, with the reason. The
// mark keeps it out of the pending list until its row is written anew (a
// pulled change of the attachment); it is local and changes nothing synced.
StoreStatus set_attachment_recognition_failure(Store& store, const std::string& id, const std::string& reason);
StoreStatus set_attachment_annotations(Store& store, const std::string& id, const std::string& json);

// Fixed-purpose attachment queries.
StoreResult<std::vector<Attachment>> dirty_attachments(Store& store);
// Live images and PDFs without recognised text nor failure mark, newest first.
StoreResult<std::vector<Attachment>> attachments_pending_recognition(Store& store);

// Replaces write(2) for blob files while it lives (tests only).
class ScopedBlobWriteOverride {
 public:
  explicit ScopedBlobWriteOverride(std::function<ssize_t(int fd, const void* data, size_t size)> write);
  ~ScopedBlobWriteOverride();
  ScopedBlobWriteOverride(const ScopedBlobWriteOverride&) = delete;
  ScopedBlobWriteOverride& operator=(const ScopedBlobWriteOverride&) = delete;

 private:
  std::function<ssize_t(int, const void*, size_t)> previous_;
};

inline constexpr const char* kAttachmentColumns =
    "id, note_id, name, mime, size, hash, recognition, annotations, created_at, updated_at, deleted";
StoreResult<Attachment> read_attachment(const db::Statement& row);

}  // namespace pelvarix
