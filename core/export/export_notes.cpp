/*
 * Writes the chosen notes to disk, staging everything under temporary names and moving it into
 * place at the end. export_notes opens one read transaction when none is open, then hands off to
 * export_enex or export_folder. export_enex streams an EnexWriter into a hidden file beside the
 * target and renames it over the target. export_folder writes each note's page and attachment
 * copies into a staging folder, then renames that folder to the target or moves its files into an
 * existing one. Every OutFile write goes through file_writer, which ScopedExportWriteOverride can
 * swap for a while.
 */
#include "core/export/export_notes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/enex/enex_writer.h"
#include "core/export/file_names.h"
#include "core/export/markdown.h"
#include "core/html/html.h"
#include "core/store/attachments.h"
#include "core/store/notes.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/os_error.h"
#include "core/util/texts.h"
#include "core/util/unicode.h"

namespace pelvarix::exporting {
namespace fs = std::filesystem;
namespace {

using Status = Result<void, std::string>;

// The one write function every OutFile uses. It is a function-local static, so an override
// installed before or after the first export takes effect for later writes.
std::function<ssize_t(int, const void*, size_t)>& file_writer() {
  static std::function<ssize_t(int, const void*, size_t)> w = [](int fd, const void* data, size_t size) {
    return ::write(fd, data, size);
  };
  return w;
}

// The longest note name: its attachment folder adds "_dateien".
constexpr std::string_view kFolderSuffix = "_dateien";
// Leaves room so that a note name plus the folder suffix still fits in kNameMaxBytes.
constexpr size_t kNoteNameMax = kNameMaxBytes - kFolderSuffix.size();

// A new file written through a buffer; the first failure sticks.
class OutFile : public enex::Sink {
 public:
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  // Closes only when close() has not already taken the descriptor. A file dropped after a failure
  // is left on disk for its caller to remove.
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Creates the file; it must not exist yet.
  Status create(const fs::path& path) {
    // O_EXCL makes this fail with EEXIST when the path exists, so an export never overwrites a
    // file through this call.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) return Err{os_error_text(errno)};
    buf_.reserve(kBuffer);
    return {};
  }

  bool write(std::string_view bytes) override {
    if (!failure_.empty()) return false;
    // With a buffer of 262144 bytes holding 200000, a 100000-byte piece drains the buffer first
    // and is then buffered. A piece of 262144 bytes or more skips the buffer and is written at
    // once.
    if (buf_.size() + bytes.size() > kBuffer) {
      if (!drain()) return false;
      if (bytes.size() >= kBuffer) return write_all(bytes);
    }
    buf_.append(bytes);
    return true;
  }
  const std::string& failure() const override { return failure_; }

  // Writes what is buffered, optionally syncs, and closes.
  Status close(bool sync) {
    // On a drain failure fd_ stays set, and the destructor closes it.
    if (!drain()) return Err{failure_};
    if (sync && ::fsync(fd_) != 0) return Err{os_error_text(errno)};
    // fd_ is cleared before ::close so the destructor never closes it a second time, even when
    // ::close fails.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Err{os_error_text(errno)};
    return {};
  }

 private:
  static constexpr size_t kBuffer = 1 << 18;

  bool drain() {
    const bool ok = write_all(buf_);
    buf_.clear();
    return ok;
  }
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // Short writes are handled by dropping the written prefix and looping, and EINTR is retried.
      // Any other error is kept in failure_, and every later write answers false.
      const ssize_t n = file_writer()(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failure_ = os_error_text(errno);
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  std::string failure_;
};

Status write_new_file(const fs::path& path, std::string_view bytes) {
  OutFile f;
  PX_TRY(f.create(path));
  if (!f.write(bytes)) return Err{f.failure()};
  return f.close(false);
}

// Copies an attachment file; false when its file cannot be opened (it is
// then left out), a failure text when the copy fails.
Result<bool, std::string> copy_blob(const Store& store, const std::string& id, const fs::path& to) {
  // A blob with no path, or one that cannot be opened, is not a failure: the caller leaves that
  // attachment out.
  auto from = blob_path(store, id);
  if (!from.ok()) return false;
  const int in = ::open(from->c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  OutFile out;
  PX_TRY(out.create(to));
  // The copy goes through OutFile in 64 KiB reads, so each read piece stays below OutFile's buffer
  // size and is buffered rather than written directly.
  std::string chunk(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{os_error_text(errno)};
    }
    if (n == 0) break;
    if (!out.write(std::string_view(chunk.data(), static_cast<size_t>(n)))) return Err{out.failure()};
  }
  PX_TRY(out.close(false));
  return true;
}

// A name beside the target that no export uses twice.
std::string temp_name() { return ".pelvarix-export-" + new_id().substr(0, 8) + new_id().substr(24); }

Status make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0) return Err{os_error_text(errno)};
  return {};
}

// The live notes of `ids` in order, one at a time; ids without a live note
// and failed reads are skipped.
template <class F>
Status each_note(Store& store, const std::vector<std::string>& ids, int64_t& count, F&& fn) {
  for (const auto& id : ids) {
    auto note = get_note(store, id);
    if (!note.ok() || !note->has_value()) continue;
    PX_TRY(fn(**note));
    ++count;
  }
  return {};
}

Result<int64_t, std::string> export_enex(Store& store, const std::vector<std::string>& ids, const fs::path& path) {
  // A bare file name means the current folder. The temporary file sits beside the target, so the
  // final rename stays within one folder.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path tmp = dir / temp_name();
  int64_t count = 0;
  auto written = [&]() -> Status {
    OutFile file;
    PX_TRY(file.create(tmp));
    enex::EnexWriter writer(store, file);
    PX_TRY(writer.begin(now_ms()));
    PX_TRY(each_note(store, ids, count, [&](const Note& n) { return writer.write_note(n); }));
    PX_TRY(writer.finish());
    // Synced before the rename so the new data is on disk before it takes the target's name.
    PX_TRY(file.close(true));
    // rename replaces a file already at the target path.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Err{os_error_text(errno)};
    return {};
  }();
  if (!written.ok()) {
    ::unlink(tmp.c_str());
    return Err{std::move(written).error()};
  }
  return count;
}

// One note's files inside the staging folder, by their names.
struct Staged {
  std::string file;
  std::string folder;  // empty: no attachment folder
  std::vector<std::string> attachments;
};

// Moves the staged files into an existing target folder.
Status move_into(const fs::path& stage, const fs::path& target, const std::vector<Staged>& staged) {
  for (const auto& s : staged) {
    if (!s.folder.empty()) {
      // EEXIST is tolerated because the target may already hold a folder of this name. The
      // attachments then go in one by one, and each rename replaces a file of the same name.
      if (::mkdir((target / s.folder).c_str(), 0777) != 0 && errno != EEXIST) return Err{os_error_text(errno)};
      for (const auto& a : s.attachments) {
        if (::rename((stage / s.folder / a).c_str(), (target / s.folder / a).c_str()) != 0) {
          return Err{os_error_text(errno)};
        }
      }
    }
    // The note's page is moved after its attachments, so it never appears in the target before the
    // files it links to.
    if (::rename((stage / s.file).c_str(), (target / s.file).c_str()) != 0) return Err{os_error_text(errno)};
  }
  return {};
}

Result<int64_t, std::string> export_folder(Store& store, const std::vector<std::string>& ids, Format format,
                                           const fs::path& path) {
  struct stat st{};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // Something at the path that is not a folder fails with the text of EEXIST.
  if (exists && !S_ISDIR(st.st_mode)) return Err{os_error_text(EEXIST)};
  fs::path stage;
  // An existing target gets its staging folder inside itself. A new one gets it beside where it
  // will be, with missing parent folders created first.
  if (exists) {
    stage = path / temp_name();
  } else {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Err{os_error_text(ec.value())};
    stage = parent / temp_name();
  }
  PX_TRY(make_dir(stage));

  int64_t count = 0;
  auto written = [&]() -> Status {
    UniqueNames names;
    std::vector<Staged> staged;
    PX_TRY(each_note(store, ids, count, [&](const Note& note) -> Status {
      // UniqueNames compares names in lower case, so "Plan" and "plan" become "Plan" and "plan
      // (2)".
      const std::string name = names.take(safe_file_name(note.title, kNoteNameMax), kNoteNameMax);
      Staged s;
      auto atts = list_attachments(store, note.id);
      if (!atts.ok()) return Err{atts.error().text()};
      std::unordered_map<std::string, std::string> refs;
      if (!atts->empty()) {
        s.folder = name + std::string(kFolderSuffix);
        PX_TRY(make_dir(stage / s.folder));
        UniqueNames files;
        for (const auto& a : *atts) {
          // The first 8 characters of the attachment id and an underscore go in front. The rest of
          // the name is cut so that the whole stays within kNameMaxBytes.
          const std::string prefix = a.id.substr(0, 8) + "_";
          const std::string file =
              files.take(prefix + safe_attachment_name(a.name, kNameMaxBytes - prefix.size()), kNameMaxBytes);
          PX_ASSIGN(const bool copied, copy_blob(store, a.id, stage / s.folder / file));
          // A blob that could not be opened gets no entry in refs, so rewrite_att_refs leaves its
          // src or href empty.
          if (!copied) continue;
          refs[a.id] = s.folder + "/" + file;
          s.attachments.push_back(file);
        }
      }
      const std::string content = rewrite_att_refs(note.content, refs);
      if (format == Format::Html) {
        s.file = name + ".html";
        PX_TRY(write_new_file(stage / s.file, html_page(note.title, content)));
      } else {
        s.file = name + ".md";
        PX_TRY(write_new_file(stage / s.file, markdown_file(note.title, content)));
      }
      staged.push_back(std::move(s));
      return {};
    }));
    if (!exists) {
      // A new target takes the whole staging folder in one rename.
      if (::rename(stage.c_str(), path.c_str()) != 0) return Err{os_error_text(errno)};
      return {};
    }
    return move_into(stage, path, staged);
  }();
  std::error_code ec;
  // After that rename the staging path is gone, and the ignored error covers this. After
  // move_into, this removes the emptied staging folder, and after a failure it removes everything
  // staged.
  fs::remove_all(stage, ec);  // gone already when it became the target
  if (!written.ok()) return Err{std::move(written).error()};
  return count;
}

}  // namespace

std::string html_page(const std::string& title, const std::string& content) {
  // The escaped title fills both the title element and the h1. The content is inserted unchanged.
  const std::string t = escape_html(shown_title(title));
  std::string out;
  out.reserve(content.size() + 1024);
  out += "<!doctype html>\n";
  out += "<html lang=\"de\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width,initial-scale=1\">\n";
  out += "<title>" + t + "</title>\n";
  out += "<style>\n";
  out += "body{font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif;max-width:760px;margin:40px auto;"
         "padding:0 20px;line-height:1.6;color:#1d1b26}\n";
  out += "img{max-width:100%} table{border-collapse:collapse} td,th{border:1px solid #ccc;padding:6px 10px}\n";
  out += "ul[data-type=taskList]{list-style:none;padding-left:4px} "
         "li[data-checked=true]>*{text-decoration:line-through;opacity:.6}\n";
  // Task items get a check-box glyph in front, ticked for checked items.
  out += "li[data-type=taskItem]::before{content:\"☐ \"} li[data-checked=true]::before{content:\"☑ \"}\n";
  out += "pre{background:#f3f1f8;padding:12px;border-radius:8px;overflow:auto} mark{background:#ffe58f}\n";
  out += "</style></head><body><h1>" + t + "</h1>\n";
  out += content;
  out += "\n</body></html>";
  return out;
}

Result<int64_t, std::string> export_notes(Store& store, const std::vector<std::string>& ids, Format format,
                                          const fs::path& path) {
  // One read transaction: one consistent state, one lock for all reads.
  const bool own = !store.conn().in_transaction() && store.conn().exec("BEGIN").ok();
  struct End {
    Store& store;
    bool own;
    ~End() {
      if (own) (void)store.conn().exec("ROLLBACK");
    }
  } end{store, own};
  if (format == Format::Enex) return export_enex(store, ids, path);
  return export_folder(store, ids, format, path);
}

// Keeps the current writer and installs the new one. The destructor puts the kept one back, so
// nested overrides are undone in reverse order.
ScopedExportWriteOverride::ScopedExportWriteOverride(std::function<ssize_t(int, const void*, size_t)> write)
    : previous_(std::move(file_writer())) {
  file_writer() = std::move(write);
}

ScopedExportWriteOverride::~ScopedExportWriteOverride() { file_writer() = std::move(previous_); }

}  // namespace pelvarix::exporting
