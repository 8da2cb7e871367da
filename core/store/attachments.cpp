/*
 * Keeps attachment bytes as files named by their id in the store's attachments folder, beside rows
 * in the attachments table. add_attachment writes and syncs the bytes under a temporary name, then
 * renames the file and inserts the row in one transaction. StagedBlobs instead writes into a
 * ".staged" subfolder under a shared lock and inserts rows at once; place() or settle_staged_blobs
 * later moves the files into place. Edits bump updated_at and set dirty for sync, and the owner
 * note's full-text row is rebuilt whenever its attachments change. Removal turns a row into a
 * tombstone, and remove_unnamed_blobs deletes files that no live row names.
 */
#include "core/store/attachments.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "core/store/notes.h"
#include "core/store/tombstones.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/texts.h"
#include "core/util/unicode.h"

namespace pelvarix {
namespace fs = std::filesystem;

// Accepts 1 to 64 ASCII letters, digits and hyphens, so an id can serve directly as a file name
// inside the attachments folder. Names that start with '.' never pass, such as temporary files,
// the .staged folder and import parts, so folder scans skip them.
bool valid_attachment_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

StoreError invalid_id() { return StoreError::invalid(kInvalidAttachmentIdText); }

// Empty means write_all calls ::write directly; in this code only ScopedBlobWriteOverride assigns
// it.
std::function<ssize_t(int, const void*, size_t)>& blob_writer() {
  static std::function<ssize_t(int, const void*, size_t)> writer;
  return writer;
}

// Loops because a write may take fewer bytes than asked. EINTR retries the same remaining chunk,
// and any other error stops with its errno.
StoreStatus write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const void* at = bytes.data() + done;
    const size_t left = bytes.size() - done;
    const ssize_t n = blob_writer() ? blob_writer()(fd, at, left) : ::write(fd, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{StoreError::io(errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes the whole buffer under a temporary name beside the file and syncs
// it, so that a failed write (a full disk) leaves no partial file behind.
// Blob names never start with "." or hold one, so the temporary name cannot
// be another blob.
StoreResult<fs::path> write_temp(const fs::path& path, std::string_view bytes) {
  // For the blob dir/abc the temporary file is dir/.abc.tmp. O_TRUNC means a stale temporary file
  // left by an earlier failure is overwritten.
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err{StoreError::io(errno)};
  StoreStatus written = write_all(fd, bytes);
  if (written.ok() && ::fsync(fd) != 0) written = Err{StoreError::io(errno)};
  // close can also report a write error; the first error found is the one returned.
  if (::close(fd) != 0 && written.ok()) written = Err{StoreError::io(errno)};
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return Err{std::move(written).error()};
  }
  return temp;
}

// Renames the written file into place. The rename itself reaches the disk
// with the folder; the file is whole either way, so a failure to sync the
// folder is not reported.
StoreStatus place_file(const fs::path& temp, const fs::path& path) {
  // rename replaces any file already at path in one step, so readers see either the old entry or
  // the whole new file.
  if (::rename(temp.c_str(), path.c_str()) != 0) return Err{StoreError::io(errno)};
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

// Installs a new write function and keeps the previous one, which the destructor restores, so
// nested overrides unwind in reverse order.
ScopedBlobWriteOverride::ScopedBlobWriteOverride(std::function<ssize_t(int, const void*, size_t)> write)
    : previous_(std::move(blob_writer())) {
  blob_writer() = std::move(write);
}

ScopedBlobWriteOverride::~ScopedBlobWriteOverride() { blob_writer() = std::move(previous_); }

namespace {

StoreResult<std::vector<Attachment>> read_attachments(db::Statement& stmt) { return stmt.collect(read_attachment); }

// Rebuilds the full-text row of the live note that owns the attachment.
StoreStatus reindex_owner(Store& store, const std::string& note_id) {
  PX_ASSIGN(auto note, get_note(store, note_id));
  // A note that get_note does not return leaves nothing to rebuild and is not an error.
  if (!note) return {};
  return reindex_note(store, *note);
}

}  // namespace

// Validating here keeps every caller's path inside attachments_dir; an id such as "../x" is
// refused as invalid.
StoreResult<fs::path> blob_path(const Store& store, std::string_view id) {
  if (!valid_attachment_id(id)) return Err{invalid_id()};
  return store.attachments_dir() / std::string(id);
}

// Takes the text after the last dot, or the whole name when there is none, lowercases ASCII
// letters and looks it up. "Photo.JPG" gives image/jpeg, while "a.tar.gz" or a name ending in a
// dot gives application/octet-stream.
std::string mime_from_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static const std::pair<const char*, const char*> table[] = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"zip", "application/zip"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  for (const auto& [e, mime] : table) {
    if (ext == e) return mime;
  }
  return "application/octet-stream";
}

namespace {

// Encodes each digest byte as two lowercase hex digits, high nibble first: MD5 gives 32 characters
// and SHA-256 gives 64.
std::string digest_hex(std::string_view bytes, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, kind, nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string md5_hex(std::string_view bytes) { return digest_hex(bytes, EVP_md5()); }

std::string sha256_hex(std::string_view bytes) { return digest_hex(bytes, EVP_sha256()); }

// Reads eleven columns by position, so kAttachmentColumns must select them in this order. The
// first column that fails to read ends the read with its error.
StoreResult<Attachment> read_attachment(const db::Statement& r) {
  Attachment a;
  PX_ASSIGN(a.id, r.text(0));
  PX_ASSIGN(a.note_id, r.text(1));
  PX_ASSIGN(a.name, r.text(2));
  PX_ASSIGN(a.mime, r.text(3));
  PX_ASSIGN(a.size, r.int64(4));
  PX_ASSIGN(a.hash, r.text(5));
  PX_ASSIGN(a.recognition, r.opt_text(6));
  PX_ASSIGN(a.annotations, r.opt_text(7));
  PX_ASSIGN(a.created_at, r.int64(8));
  PX_ASSIGN(a.updated_at, r.int64(9));
  PX_ASSIGN(a.deleted, r.boolean(10));
  return a;
}

namespace {

// The new attachment's record, before its file and row are written.
Attachment new_attachment(const std::string& note_id, std::string_view name, std::string_view mime,
                          std::string_view bytes) {
  Attachment a;
  // Both times share one clock reading; the INSERT likewise binds ?7 to both columns.
  a.created_at = a.updated_at = now_ms();
  a.id = new_id();
  a.name = attachment_name(name);
  // The type goes by the extension as the name shows it, taken before trimming.
  a.mime = mime.empty() ? mime_from_name(without_invisible(name)) : std::string(mime);
  a.size = static_cast<int64_t>(bytes.size());
  // MD5 of the bytes; together with the size it lets refused_uploads tell whether a refused record
  // still holds the same content.
  a.hash = md5_hex(bytes);
  a.note_id = note_id;
  return a;
}

// Adds the row; `temp`, when given, takes the name `path` inside the same
// transaction, so the clean-up of unnamed files never sees it without a row.
StoreStatus insert_attachment_row(Store& store, const Attachment& a, const fs::path* temp = nullptr,
                                  const fs::path* path = nullptr) {
  // The rename runs first inside the transaction, so a failed rename inserts nothing. If the
  // insert or the reindex fails, the transaction is undone and add_attachment deletes the placed
  // file.
  return atomically(store, [&]() -> StoreStatus {
    if (temp != nullptr && path != nullptr) PX_TRY(place_file(*temp, *path));
    PX_ASSIGN(auto ins, store.conn().prepare(
                            "INSERT INTO attachments(id, note_id, name, mime, size, hash, created_at, updated_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)"));
    ins.bind(1, a.id).bind(2, a.note_id).bind(3, a.name).bind(4, a.mime).bind(5, a.size).bind(6, a.hash)
        .bind(7, a.created_at);
    PX_TRY(ins.run());
    // Adding an attachment changes the owner note's full-text row, so the rebuild belongs to the
    // same transaction.
    return reindex_owner(store, a.note_id);
  });
}

// Best effort: a folder that cannot be opened or synced is ignored, as in place_file.
void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

StoreResult<Attachment> add_attachment(Store& store, const std::string& note_id, std::string_view name,
                                       std::string_view mime, std::string_view bytes) {
  // The id is fresh, so on failure no other row can own the file at path, and both names can be
  // unlinked.
  Attachment a = new_attachment(note_id, name, mime, bytes);
  PX_ASSIGN(fs::path path, blob_path(store, a.id));
  PX_ASSIGN(fs::path temp, write_temp(path, bytes));
  auto stored = insert_attachment_row(store, a, &temp, &path);
  if (!stored.ok()) {
    ::unlink(temp.c_str());
    ::unlink(path.c_str());  // the new id's file belongs to no row
    return Err{std::move(stored).error()};
  }
  return a;
}

// The name starts with '.', so valid_attachment_id rejects it and the scans of attachments_dir
// skip it.
fs::path staged_blobs_dir(const Store& store) { return store.attachments_dir() / ".staged"; }

StagedBlobs::StagedBlobs(Store& store) : store_(store) {}

// Files still listed when the object dies were never placed, so they are deleted; closing the
// descriptor releases the shared lock.
StagedBlobs::~StagedBlobs() {
  discard();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Returns at once after the first success. Otherwise it creates the folder (an existing one is
// fine), opens it and takes the shared lock, retrying only when a signal interrupts flock.
StoreStatus StagedBlobs::open_folder() {
  if (lock_fd_ >= 0) return {};
  const fs::path dir = staged_blobs_dir(store_);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err{StoreError::io(errno)};
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err{StoreError::io(errno)};
  // Shared: several writers may stage at once; the clean-up waits for none
  // of them and leaves their files alone.
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return Err{StoreError::io(err)};
    }
  }
  lock_fd_ = fd;
  return {};
}

StoreResult<Attachment> StagedBlobs::add(const std::string& note_id, std::string_view name, std::string_view mime,
                                         std::string_view bytes) {
  // Gives the staged record a fresh id.
  return add(note_id, name, mime, bytes, new_id());
}

// The caller's id becomes the staged file's name, so it must be a valid attachment id;
// settle_staged_blobs deletes, rather than moves, any staged name that fails the check.
StoreResult<Attachment> StagedBlobs::add(const std::string& note_id, std::string_view name, std::string_view mime,
                                         std::string_view bytes, std::string id) {
  PX_TRY(open_folder());
  Attachment a = new_attachment(note_id, name, mime, bytes);
  a.id = std::move(id);
  const fs::path staged = staged_blobs_dir(store_) / a.id;
  // O_EXCL refuses an id that is already staged, so two stagings of one id cannot share a file.
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err{StoreError::io(errno)};
  // Listed before the write, so a failed write still leaves the partial file for discard to
  // remove.
  files_.push_back(a.id);
  StoreStatus written = write_all(fd, bytes);
  if (written.ok() && ::fsync(fd) != 0) written = Err{StoreError::io(errno)};
  if (::close(fd) != 0 && written.ok()) written = Err{StoreError::io(errno)};
  PX_TRY(written);
  // The file's name reaches the disk before the row that needs it.
  sync_dir(staged_blobs_dir(store_));
  // Unlike add_attachment, the row is committed while the file is still in the staged folder;
  // place() or settle_staged_blobs moves it later.
  PX_TRY(insert_attachment_row(store_, a));
  return a;
}

// Tries every listed file even after a failure and keeps only the first rename error. The list is
// emptied either way, and a file that failed to move stays staged for settle_staged_blobs.
StoreStatus StagedBlobs::place() {
  StoreStatus result;
  const fs::path dir = staged_blobs_dir(store_);
  for (const std::string& id : files_) {
    const fs::path target = store_.attachments_dir() / id;
    if (::rename((dir / id).c_str(), target.c_str()) != 0 && result.ok()) result = Err{StoreError::io(errno)};
  }
  if (!files_.empty()) sync_dir(store_.attachments_dir());
  files_.clear();
  return result;
}

// Ignores unlink errors and keeps the shared lock held.
void StagedBlobs::discard() {
  const fs::path dir = staged_blobs_dir(store_);
  for (const std::string& id : files_) ::unlink((dir / id).c_str());
  files_.clear();
}

// Acts only when no StagedBlobs holds the folder: the non-blocking exclusive lock fails while any
// shared lock is held, and nothing is touched then. Names are collected first so that entries are
// not renamed or removed while the folder is being read.
void settle_staged_blobs(Store& store) {
  const fs::path dir = staged_blobs_dir(store);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // A writer that is still staging holds its lock; its files are its own.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
  }
  bool moved = false;
  for (const std::string& name : names) {
    const fs::path staged = dir / name;
    bool keep = false;
    // A file is moved only if its name is a valid id, no placed file has that name and a live row
    // exists. A staged copy of an already placed blob is therefore removed.
    if (valid_attachment_id(name) && !blob_exists(store, name)) {
      auto live = store.conn().prepare("SELECT 1 FROM attachments WHERE id = ?1 AND deleted = 0");
      if (live.ok()) {
        live->bind(1, name);
        auto row = live->step();
        // A failed prepare or step counts as no row, so the file is removed.
        keep = row.ok() && row.value();
      }
    }
    // A committed row gets its file (a file that cannot move now waits for
    // the next clean-up); anything else was never committed.
    if (keep) {
      if (::rename(staged.c_str(), (store.attachments_dir() / name).c_str()) == 0) moved = true;
    } else {
      std::error_code ec;
      fs::remove_all(staged, ec);
    }
  }
  if (moved) sync_dir(store.attachments_dir());
  ::close(fd);
}

// Holds a shared lock on the attachments folder for the object's lifetime, so remove_import_parts
// leaves part files alone. If the folder cannot be opened or locked, the object holds nothing and
// reports no error.
ImportPartsLock::ImportPartsLock(const Store& store) {
  fd_ = ::open(store.attachments_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_SH) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

ImportPartsLock::~ImportPartsLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Deletes leftover import part files only while no ImportPartsLock is held; otherwise it returns
// without waiting.
void remove_import_parts(const Store& store) {
  const int fd = ::open(store.attachments_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    std::error_code ec;
    for (fs::directory_iterator it(store.attachments_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (is_import_part_name(it->path().filename().string())) ::unlink(it->path().c_str());
    }
  }
  ::close(fd);
}

// Runs once per store: the mark is written in the same transaction as the renames, so an
// interrupted run is repeated in full. All rows are read before any update, and each live owner
// note is rebuilt once, however many of its attachments changed.
StoreStatus clean_attachment_names(Store& store) {
  static constexpr const char* kMark = "attachment_names_clean";
  PX_ASSIGN(auto done, store.meta_get(kMark));
  if (done) return {};
  return atomically(store, [&]() -> StoreStatus {
    struct Renamed {
      std::string id;
      std::string name;
      std::string note_id;
      bool live = false;
    };
    std::vector<Renamed> renamed;
    {
      PX_ASSIGN(auto all, store.conn().prepare_uncached("SELECT id, name, note_id, deleted FROM attachments"));
      for (;;) {
        PX_ASSIGN(bool row, all.step());
        if (!row) break;
        PX_ASSIGN(std::string_view name, all.text_view(1));
        std::string clean = attachment_name(name);
        // For example, "  photo.png " becomes "photo.png", while a name already in clean form is
        // skipped.
        if (clean == name) continue;
        Renamed r;
        PX_ASSIGN(r.id, all.text(0));
        r.name = std::move(clean);
        PX_ASSIGN(r.note_id, all.text(2));
        PX_ASSIGN(bool deleted, all.boolean(3));
        r.live = !deleted;
        renamed.push_back(std::move(r));
      }
    }
    // Only the name changes: the record's time and sync state stay, and the
    // next push of the record carries the clean name.
    PX_ASSIGN(auto up, store.conn().prepare("UPDATE attachments SET name = ?2 WHERE id = ?1"));
    std::unordered_set<std::string> notes;
    for (const Renamed& r : renamed) {
      up.reset();
      up.bind(1, r.id).bind(2, r.name);
      PX_TRY(up.run());
      // Removed attachments are renamed too, but their notes need no rebuild.
      if (r.live) notes.insert(r.note_id);
    }
    // The names are part of their notes' full-text rows.
    for (const std::string& note_id : notes) PX_TRY(reindex_owner(store, note_id));
    return store.meta_set(kMark, "1");
  });
}

// Live attachments only, oldest first.
StoreResult<std::vector<Attachment>> list_attachments(Store& store, const std::string& note_id) {
  PX_ASSIGN(auto stmt, store.conn().prepare(std::string("SELECT ") + kAttachmentColumns +
                                            " FROM attachments WHERE note_id = ?1 AND deleted = 0 ORDER BY created_at"));
  stmt.bind(1, note_id);
  return read_attachments(stmt);
}

// Unlike list_attachments, this also returns a removed record; an unknown id gives an empty
// optional.
StoreResult<std::optional<Attachment>> get_attachment(Store& store, const std::string& id) {
  if (!valid_attachment_id(id)) return Err{invalid_id()};
  PX_ASSIGN(auto stmt, store.conn().prepare(std::string("SELECT ") + kAttachmentColumns +
                                            " FROM attachments WHERE id = ?1"));
  stmt.bind(1, id);
  PX_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<Attachment>{};
  PX_ASSIGN(Attachment a, read_attachment(stmt));
  return std::optional<Attachment>(std::move(a));
}

// The file is unlinked first, outside the transaction. The row then becomes a tombstone, with
// deleted set, dirty set for sync and its content columns blanked.
StoreStatus remove_attachment(Store& store, const std::string& id) {
  PX_ASSIGN(fs::path path, blob_path(store, id));
  ::unlink(path.c_str());  // a file that cannot be deleted does not stop the removal
  return atomically(store, [&]() -> StoreStatus {
    PX_ASSIGN(auto del, store.conn().prepare(
                            std::string("UPDATE attachments SET deleted = 1, updated_at = MIN(MAX(updated_at + 1, ?2), "
                                        PX_LAST_STAMP_SQL "), "
                            "dirty = 1, ") +
                            kBlankAttachmentColumns + " WHERE id = ?1"));
    del.bind(1, id).bind(2, now_ms());
    PX_TRY(del.run());
    // The WHERE matches removed rows too, so no change means an unknown id, with nothing to
    // rebuild.
    if (store.conn().changes() == 0) return {};
    PX_ASSIGN(auto owner, store.conn().prepare("SELECT note_id FROM attachments WHERE id = ?1"));
    owner.bind(1, id);
    PX_ASSIGN(bool row, owner.step());
    if (!row) return {};
    PX_ASSIGN(std::string note_id, owner.text(0));
    owner.reset();
    return reindex_owner(store, note_id);
  });
}

// Reserves the size that fstat reports, then reads 64 KiB chunks until end of file, so a file that
// changes size while being read still yields what was read. EINTR retries.
StoreResult<std::string> read_blob(const Store& store, const std::string& id) {
  PX_ASSIGN(fs::path path, blob_path(store, id));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{StoreError::io(errno)};
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Err{StoreError::io(err)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// An invalid id counts as missing; any entry found at the path counts as present.
bool blob_exists(const Store& store, const std::string& id) {
  auto path = blob_path(store, id);
  if (!path.ok()) return false;
  struct stat st{};
  return ::stat(path->c_str(), &st) == 0;
}

// Moves every row, live or removed, without touching times, dirty flags or full-text rows.
StoreStatus move_attachments(Store& store, const std::string& from_note_id, const std::string& to_note_id) {
  PX_ASSIGN(auto move, store.conn().prepare("UPDATE attachments SET note_id = ?1 WHERE note_id = ?2"));
  move.bind(1, to_note_id).bind(2, from_note_id);
  return move.run();
}

// Live attachments not yet uploaded; a row whose file is absent is left out rather than failing.
StoreResult<std::vector<std::string>> pending_uploads(Store& store) {
  PX_ASSIGN(auto stmt, store.conn().prepare("SELECT id FROM attachments WHERE deleted = 0 AND uploaded = 0"));
  std::vector<std::string> out;
  for (;;) {
    PX_ASSIGN(bool row, stmt.step());
    if (!row) break;
    PX_ASSIGN(std::string id, stmt.text(0));
    if (blob_exists(store, id)) out.push_back(std::move(id));
  }
  return out;
}

// Records the attachment's current hash and size and returns its name; an unknown id records
// nothing and returns an empty string.
StoreResult<std::string> mark_upload_refused(Store& store, const std::string& id) {
  PX_ASSIGN(auto name, store.conn().prepare("SELECT name FROM attachments WHERE id = ?1"));
  name.bind(1, id);
  PX_ASSIGN(bool found, name.step());
  if (!found) return std::string();
  PX_ASSIGN(std::string shown, name.text(0));
  name.reset();
  PX_ASSIGN(auto st, store.conn().prepare("INSERT OR REPLACE INTO upload_refusals(id, hash, size) SELECT id, hash, "
                                          "size FROM attachments WHERE id = ?1"));
  st.bind(1, id);
  PX_TRY(st.run());
  return shown;
}

StoreStatus forget_upload_refusal(Store& store, const std::string& id) {
  PX_ASSIGN(auto st, store.conn().prepare("DELETE FROM upload_refusals WHERE id = ?1"));
  st.bind(1, id);
  return st.run();
}

// A refusal counts only while the attachment is live and its hash and size still match the
// recorded ones, so new content under the same id is tried again.
StoreResult<std::unordered_map<std::string, std::string>> refused_uploads(Store& store) {
  PX_ASSIGN(auto st, store.conn().prepare("SELECT a.id, a.name FROM upload_refusals r JOIN attachments a ON a.id = "
                                          "r.id WHERE a.deleted = 0 AND a.hash = r.hash AND a.size = r.size"));
  std::unordered_map<std::string, std::string> out;
  for (;;) {
    PX_ASSIGN(bool row, st.step());
    if (!row) break;
    PX_ASSIGN(std::string id, st.text(0));
    PX_ASSIGN(std::string name, st.text(1));
    out.emplace(std::move(id), std::move(name));
  }
  return out;
}

// Collects folder entries whose names are valid ids, strikes every id with a live row and unlinks
// the rest, counting only unlinks that succeed. It runs in a transaction because
// insert_attachment_row renames files into place only inside its own.
StoreResult<size_t> remove_unnamed_blobs(Store& store) {
  return atomically(store, [&]() -> StoreResult<size_t> {
    std::unordered_set<std::string> unnamed;
    std::error_code ec;
    for (fs::directory_iterator it(store.attachments_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (valid_attachment_id(name)) unnamed.insert(std::move(name));
    }
    // An empty or unreadable folder gives 0 without a query.
    if (unnamed.empty()) return size_t{0};
    // Notes and their versions reach a file only through its attachment
    // row, so the rows alone decide. A tombstone's file went with its
    // removal; one still here was left by a removal cut short.
    PX_ASSIGN(auto ids, store.conn().prepare("SELECT id FROM attachments WHERE deleted = 0"));
    for (;;) {
      PX_ASSIGN(bool row, ids.step());
      if (!row) break;
      PX_ASSIGN(std::string id, ids.text(0));
      unnamed.erase(id);
    }
    size_t removed = 0;
    for (const auto& name : unnamed) {
      if (::unlink((store.attachments_dir() / name).c_str()) == 0) ++removed;
    }
    return removed;
  });
}

// Sets the text, clears any recorded failure, bumps updated_at as remove_attachment does and marks
// the record dirty, then rebuilds the owner note; an unknown id changes nothing.
StoreStatus set_attachment_recognition(Store& store, const std::string& id, const std::string& text) {
  if (!valid_attachment_id(id)) return Err{invalid_id()};
  return atomically(store, [&]() -> StoreStatus {
    PX_ASSIGN(auto up, store.conn().prepare(
                           "UPDATE attachments SET recognition = ?2, recognition_failure = NULL, "
                           "updated_at = MIN(MAX(updated_at + 1, ?3), "
                           PX_LAST_STAMP_SQL "), dirty = 1 WHERE id = ?1"));
    up.bind(1, id).bind(2, text).bind(3, now_ms());
    PX_TRY(up.run());
    PX_ASSIGN(auto att, get_attachment(store, id));
    if (!att) return {};
    return reindex_owner(store, att->note_id);
  });
}

StoreStatus set_attachment_recognition_failure(Store& store, const std::string& id, const std::string& reason) {
  if (!valid_attachment_id(id)) return Err{invalid_id()};
  // Local bookkeeping: the record itself, its time and its sync state stay.
  PX_ASSIGN(auto up, store.conn().prepare(
                         "UPDATE attachments SET recognition_failure = ?2 WHERE id = ?1 AND recognition IS NULL"));
  up.bind(1, id).bind(2, reason);
  return up.run();
}

// Unlike set_attachment_recognition, this runs outside atomically and does not rebuild the owner
// note's full-text row.
StoreStatus set_attachment_annotations(Store& store, const std::string& id, const std::string& json) {
  if (!valid_attachment_id(id)) return Err{invalid_id()};
  PX_ASSIGN(auto up, store.conn().prepare(
                         "UPDATE attachments SET annotations = ?2, updated_at = MIN(MAX(updated_at + 1, ?3), "
                         PX_LAST_STAMP_SQL "), dirty = 1 "
                         "WHERE id = ?1"));
  up.bind(1, id).bind(2, json).bind(3, now_ms());
  return up.run();
}

// Every record changed since its last sync, removed ones included.
StoreResult<std::vector<Attachment>> dirty_attachments(Store& store) {
  PX_ASSIGN(auto stmt, store.conn().prepare(std::string("SELECT ") + kAttachmentColumns +
                                            " FROM attachments WHERE dirty = 1"));
  return read_attachments(stmt);
}

// Live images and PDFs with neither text nor a recorded failure, newest first; a recorded failure
// keeps an attachment off this list.
StoreResult<std::vector<Attachment>> attachments_pending_recognition(Store& store) {
  PX_ASSIGN(auto stmt, store.conn().prepare(
                           std::string("SELECT ") + kAttachmentColumns +
                           " FROM attachments WHERE deleted = 0 AND recognition IS NULL AND recognition_failure IS NULL AND "
                           "(mime LIKE 'image/%' OR mime = 'application/pdf') ORDER BY created_at DESC"));
  return read_attachments(stmt);
}

}  // namespace pelvarix
