#include "core/enex/import.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/enex/reader.h"
#include "core/html/html.h"
#include "core/store/attachments.h"
#include "core/store/hierarchy.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/number_text.h"
#include "core/util/texts.h"
#include "core/util/unicode.h"

namespace pelvarix::enex {
namespace fs = std::filesystem;

namespace {

// The start of a long name, for a message.
std::string name_start(const std::string& name) {
  const size_t keep = code_point_prefix(name, 100);
  return keep == name.size() ? name : name.substr(0, keep) + "\u2026";
}

// A note by its title, or by its place in the file when it has none (or
// its title is what could not be read).
std::string note_label(size_t number, const std::string& title) {
  const std::string n = "Notiz " + format_number(static_cast<int64_t>(number));
  if (title.empty()) return n + " der Datei";
  return n + " \u201E" + name_start(title) + "\u201C";
}

}  // namespace

std::string skipped_note_text(const EnexSkipped& s) {
  return note_label(s.number, s.title) + " \u00FCbersprungen: " + s.error.text();
}

namespace {

constexpr size_t kBatchNotes = 500;
constexpr int64_t kBatchMs = 1000;

// Notes are committed in groups, each note inside its own savepoint, so a
// failing note leaves nothing behind and a kill loses at most the open
// group, never part of a note.
class Batch {
 public:
  explicit Batch(Store& store) : store_(store) {}
  ~Batch() { abort(); }

  StoreStatus open() {
    if (savepoint_) return {};
    PX_ASSIGN(std::string name, store_.begin_savepoint());
    savepoint_ = std::move(name);
    started_ = now_ms();
    return {};
  }
  bool due() const { return ids_.size() >= kBatchNotes || now_ms() - started_ >= kBatchMs; }
  void add(std::string id, std::vector<fs::path> files) {
    ids_.push_back(std::move(id));
    for (auto& f : files) files_.push_back(std::move(f));
  }
  // Makes the files durable, then commits; the ids move to `out`.
  StoreStatus commit(std::vector<std::string>& out) {
    if (!savepoint_) return {};
    // The files reach the disk before the rows that name them. The flushes
    // run side by side so that the file system can commit them together.
    if (!files_.empty()) {
      const size_t lanes = std::min<size_t>(8, files_.size());
      std::vector<std::thread> threads;
      for (size_t lane = 1; lane < lanes; ++lane) {
        threads.emplace_back([this, lane, lanes] { flush_files(lane, lanes); });
      }
      flush_files(0, lanes);
      for (auto& t : threads) t.join();
    }
    if (!files_.empty()) {
      const int dir = ::open(store_.attachments_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
      }
    }
    const std::string name = std::move(*savepoint_);
    savepoint_.reset();
    auto released = store_.release_savepoint(name);
    if (!released.ok()) {
      store_.rollback_savepoint(name);
      drop_files();
      ids_.clear();
      return released;
    }
    for (auto& id : ids_) out.push_back(std::move(id));
    ids_.clear();
    files_.clear();
    return {};
  }
  void abort() {
    if (!savepoint_) return;
    store_.rollback_savepoint(*savepoint_);
    savepoint_.reset();
    drop_files();
    ids_.clear();
  }

 private:
  void flush_files(size_t lane, size_t lanes) const {
    for (size_t i = lane; i < files_.size(); i += lanes) {
      const int fd = ::open(files_[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::fdatasync(fd);
        ::close(fd);
      }
    }
  }
  void drop_files() {
    for (const auto& f : files_) ::unlink(f.c_str());
    files_.clear();
  }
  Store& store_;
  std::optional<std::string> savepoint_;
  std::vector<std::string> ids_;
  std::vector<fs::path> files_;
  int64_t started_ = 0;
};

// "Anhang {n}.{ext}" with the part of the MIME type after its last "/".
std::string nameless(size_t n, const std::string& mime) {
  const size_t slash = mime.rfind('/');
  const std::string ext = slash == std::string::npos ? mime : mime.substr(slash + 1);
  return "Anhang " + std::to_string(n) + "." + ext;
}

StoreStatus write_small(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err{StoreError::io(errno)};
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Err{StoreError::io(e)};
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Err{StoreError::io(errno)};
  return {};
}

class Importer {
 public:
  Importer(Store& store, const std::optional<std::string>& notebook_id) : store_(store), notebook_arg_(notebook_id) {}

  // Stores one note; the files it renamed into place are added to `files`.
  StoreResult<std::string> store_note(EnexNote& note, std::vector<fs::path>& files,
                                      std::vector<std::string>& notices) {
    if (note.too_large) return Err{StoreError::invalid(kNoteTooLargeText)};
    if (!notebook_) {
      PX_ASSIGN(std::string id, resolve_notebook());
      notebook_ = std::move(id);
    }
    std::unordered_map<std::string, std::string> new_tags;
    auto stored = atomically(store_, [&]() -> StoreResult<std::string> {
      Note n;
      n.id = new_id();
      n.notebook_id = *notebook_;
      // Names that differ only in what cleaning removes are one tag.
      auto add_tag = [&](const std::string& id) {
        if (std::find(n.tag_ids.begin(), n.tag_ids.end(), id) == n.tag_ids.end()) n.tag_ids.push_back(id);
      };
      for (const auto& text : note.tags) {
        const std::string clean = clean_tag_name(text);
        if (clean.empty()) {
          notices.push_back(note_label(note.number, note.title) + ": Tag \u201E" + text +
                            "\u201C ausgelassen, sein Name ist leer");
          continue;
        }
        if (code_point_count(clean) > kMaxTagNameChars) {
          notices.push_back(note_label(note.number, note.title) + ": Tag \u201E" + name_start(clean) +
                            "\u201C ausgelassen, sein Name ist l\u00E4nger als " + std::to_string(kMaxTagNameChars) +
                            " Zeichen");
          continue;
        }
        auto cached = tags_.find(text);
        if (cached != tags_.end()) {
          add_tag(cached->second);
          continue;
        }
        auto fresh = new_tags.find(text);
        if (fresh != new_tags.end()) {
          add_tag(fresh->second);
          continue;
        }
        PX_ASSIGN(Tag tag, create_tag(store_, text));
        new_tags.emplace(text, tag.id);
        add_tag(tag.id);
      }
      const int64_t now = now_ms();
      MediaIndex media;
      PX_ASSIGN(auto insert, store_.conn().prepare(
                                 "INSERT INTO attachments(id, note_id, name, mime, size, hash, created_at, updated_at) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)"));
      size_t counter = 0;
      for (EnexResource& r : note.resources) {
        ++counter;
        Attachment a;
        a.id = new_id();
        // A name of nothing but invisible characters counts as none.
        const std::string given = name_without_invisible(r.file_name);
        const std::string name = shows_something(given) ? given : nameless(counter, r.mime);
        a.name = attachment_name(name);
        a.mime = r.mime.empty() ? mime_from_name(name) : r.mime;
        a.size = r.size;
        a.hash = r.md5.empty() ? md5_hex(r.data) : r.md5;
        if (r.unreadable) {
          notices.push_back(note_label(note.number, note.title) + ": Anhang \u201E" + a.name +
                            "\u201C ist nicht lesbar (ung\u00FCltige Base64-Daten) und wurde leer \u00FCbernommen");
        }
        PX_ASSIGN(fs::path target, blob_path(store_, a.id));
        if (!r.file.empty()) {
          if (::rename(r.file.path().c_str(), target.c_str()) != 0) return Err{StoreError::io(errno)};
          r.file.release();
        } else {
          PX_TRY(write_small(target, r.data));
          a.size = static_cast<int64_t>(r.data.size());
        }
        files.push_back(target);
        insert.reset();
        insert.bind(1, a.id).bind(2, n.id).bind(3, a.name).bind(4, a.mime).bind(5, a.size).bind(6, a.hash).bind(7, now);
        PX_TRY(insert.run());
        media[a.hash] = MediaEntry{a.id, a.name, r.mime};
      }
      n.title = std::string(trim_ws(note.title.empty() ? std::string(kUntitledText) : note.title));
      const std::string rest = cut_title(n.title);
      n.title = std::string(trim_ws(title_without_controls(n.title)));
      const std::string body = rest + rewrite_enml(note.content, media);
      if (body.size() > kMaxNoteContentBytes) return Err{StoreError::invalid(kNoteTooLargeText)};
      n.content = sanitize_html(body);
      n.text = html_to_text(n.content);
      n.reminder_at = note.reminder;
      if (note.source_url) n.source_url = url_without_controls(*note.source_url);
      n.created_at = note.created.value_or(now);
      n.updated_at = note.updated ? *note.updated : note.created.value_or(now);
      PX_TRY(write_note_row(store_, n, true));
      return n.id;
    });
    if (stored.ok()) {
      for (auto& [text, id] : new_tags) tags_.emplace(text, id);
    } else {
      for (const auto& f : files) ::unlink(f.c_str());
      files.clear();
    }
    return stored;
  }

 private:
  StoreResult<std::string> resolve_notebook() {
    return atomically(store_, [&]() -> StoreResult<std::string> {
      if (notebook_arg_) {
        PX_ASSIGN(auto nb, get_notebook(store_, *notebook_arg_));
        if (nb && !nb->deleted) return nb->id;
      }
      PX_ASSIGN(Notebook nb, default_notebook(store_));
      return nb.id;
    });
  }

  Store& store_;
  std::optional<std::string> notebook_arg_;
  std::optional<std::string> notebook_;
  std::unordered_map<std::string, std::string> tags_;  // tag text as written -> id
};

// For the length of an import the connection reads the database through
// a small page cache instead of the memory map, so the resident size stays
// the same however many notes the file holds.
class LeanConnection {
 public:
  explicit LeanConnection(Store& store) : store_(store) {
    mmap_ = pragma("mmap_size");
    cache_ = pragma("cache_size");
    (void)store_.conn().exec("PRAGMA mmap_size = 0; PRAGMA cache_size = -8192");
  }
  ~LeanConnection() {
    if (mmap_) (void)store_.conn().exec("PRAGMA mmap_size = " + std::to_string(*mmap_));
    if (cache_) (void)store_.conn().exec("PRAGMA cache_size = " + std::to_string(*cache_));
  }
  LeanConnection(const LeanConnection&) = delete;
  LeanConnection& operator=(const LeanConnection&) = delete;

 private:
  std::optional<int64_t> pragma(const char* name) {
    auto stmt = store_.conn().prepare(std::string("PRAGMA ") + name);
    if (!stmt.ok()) return std::nullopt;
    auto row = stmt->step();
    if (!row.ok() || !*row) return std::nullopt;
    auto v = stmt->int64(0);
    if (!v.ok()) return std::nullopt;
    return *v;
  }
  Store& store_;
  std::optional<int64_t> mmap_, cache_;
};

}  // namespace

EnexImportResult import_enex_source(Store& store, TextSource& source, const std::optional<std::string>& notebook_id,
                                    const EnexProgress& progress) {
  EnexImportResult result;
  LeanConnection lean(store);
  // Temporary files of an import that ended without removing them; then
  // this import's own are kept from every other clean-up.
  remove_import_parts(store);
  ImportPartsLock parts(store);
  // Files of the groups a killed import had renamed into place but not
  // committed. The caller's lock keeps this process's writers out, the
  // clearing's write transaction those of other processes.
  if (auto cleared = remove_unnamed_blobs(store); !cleared.ok()) {
    result.failure = std::move(cleared).error();
    return result;
  }
  EnexReader reader(source, store.attachments_dir());
  Importer importer(store, notebook_id);
  Batch batch(store);
  size_t stored = 0;
  auto report = [&](bool ended = false) {
    if (!progress) return;
    const uint64_t total = reader.total();
    // The parsed text may be longer than the file where invalid bytes were
    // replaced; the end is reported only once the import is over.
    uint64_t done = std::min(reader.parsed(), total);
    if (ended) done = total;
    else if (total > 0 && done == total) done = total - 1;
    progress(EnexImportProgress{done, total, stored});
  };
  auto finish = [&](std::optional<StoreError> failure) {
    auto committed = batch.commit(result.note_ids);
    if (!committed.ok() && !failure) failure = std::move(committed).error();
    if (!failure) {
      if (const auto& cut = reader.cut_note()) {
        result.notices.push_back("Die Datei endet mitten in " + note_label(cut->number, cut->title) +
                                 "; diese Notiz wurde nicht importiert");
      } else if (reader.notes_seen() == 0) {
        if (reader.consumed() == 0 || reader.root().empty()) {
          result.notices.push_back(reader.consumed() == 0 ? "Die Datei ist leer"
                                                          : "Die Datei ist keine ENEX-Datei (kein XML)");
        } else if (reader.root() != "en-export") {
          result.notices.push_back("Die Datei ist keine ENEX-Datei (sie beginnt mit <" + reader.root() + ">)");
        } else {
          result.notices.push_back("Die Datei enth\u00E4lt keine Notizen");
        }
      }
    }
    result.failure = std::move(failure);
    report(true);
    return std::move(result);
  };
  for (;;) {
    auto next = reader.next();
    if (!next.ok()) {
      EnexReadError e = std::move(next).error();
      if (!e.in_note || e.error.kind() != StoreError::Kind::Import) return finish(std::move(e.error));
      result.skipped.push_back({e.note_number, e.note_title, std::move(e.error)});
      auto skipped = reader.skip_note();
      if (!skipped.ok()) return finish(std::move(skipped).error().error);
      report();
      if (!skipped.value()) return finish(std::nullopt);
      continue;
    }
    if (!next.value()) return finish(std::nullopt);
    EnexNote note = std::move(*next.value());
    auto opened = batch.open();
    if (!opened.ok()) return finish(std::move(opened).error());
    std::vector<fs::path> files;
    std::vector<std::string> notices;
    auto id = importer.store_note(note, files, notices);
    if (!id.ok()) {
      StoreError err = std::move(id).error();
      // Content the store refuses skips the note; database and file
      // failures end the import.
      if (err.kind() != StoreError::Kind::Invalid) return finish(std::move(err));
      result.skipped.push_back({note.number, note.title, std::move(err)});
    } else {
      batch.add(std::move(id).value(), std::move(files));
      for (auto& n : notices) result.notices.push_back(std::move(n));
      ++stored;
    }
    if (batch.due()) {
      auto committed = batch.commit(result.note_ids);
      if (!committed.ok()) return finish(std::move(committed).error());
    }
    report();
  }
}

EnexImportResult import_enex(Store& store, std::string_view text, const std::optional<std::string>& notebook_id) {
  StringSource source(text);
  return import_enex_source(store, source, notebook_id);
}

}  // namespace pelvarix::enex
