/*
 * Implements helpers.h with direct POSIX calls. Interrupted reads and writes are retried, and
 * errno values become os_error_text messages. header_text takes the first header whose name
 * matches and drops values with control or non-ASCII bytes before percent-decoding. replace_file
 * writes a hidden temporary file beside the target, copies the target's permission bits, syncs the
 * file, and renames it over the target. notify_due_reminders sends a notification and an event for
 * each entry.
 */
#include "app/commands/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/util/os_error.h"
#include "core/util/unicode.h"

namespace pelvarix::commands {
namespace fs = std::filesystem;

namespace {

// Only A–Z are folded; every other byte must match exactly.
bool same_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

FileResult os_failure(int err) { return Err{os_error_text(err)}; }

// A short write continues from where it stopped.
FileResult write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string random_suffix() {
  // A per-thread generator needs no lock. The 12 hex digits come from the low 48 bits of one draw,
  // lowest digit first.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  uint64_t v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) out.push_back(kHex[v & 0xF]);
  return out;
}

}  // namespace

std::string header_text(const Headers& headers, std::string_view name) {
  const std::string* value = nullptr;
  // Only the first matching header counts; later duplicates are ignored.
  for (const auto& [key, v] : headers) {
    if (same_ascii_case(key, name)) {
      value = &v;
      break;
    }
  }
  if (value == nullptr) return {};
  for (unsigned char c : *value) {
    // A tab is allowed, but DEL (0x7F) and every byte above it make the whole value empty.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  std::string bytes;
  bytes.reserve(value->size());
  for (size_t i = 0; i < value->size(); ++i) {
    const char c = (*value)[i];
    // For example, "a%2Fb" becomes "a/b", while "%zz" stays as it is. The decoded bytes can be
    // anything, which is why utf8_lossy reads them afterwards.
    if (c == '%' && i + 2 < value->size()) {
      const int hi = hex_digit((*value)[i + 1]);
      const int lo = hex_digit((*value)[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c);
  }
  return utf8_lossy(bytes);
}

std::string attachment_copy_name(std::string_view name) {
  std::string out(name);
  // Only the nine listed characters change. An empty name stays empty, and the length is not
  // limited.
  for (char& c : out) {
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

void notify_due_reminders(ShellPort& shell, const std::vector<NoteSummary>& due) {
  for (const auto& entry : due) {
    try {
      // The notification and the event each have their own try, so one failure does not stop the
      // other or the next entry.
      shell.notify("⏰ " + (entry.title.empty() ? std::string("Erinnerung") : entry.title), entry.snippet);
    } catch (...) {
      // An undeliverable notification does not stop the others.
    }
    try {
      std::string payload;
      serialize(payload, entry);
      shell.emit("reminder", std::move(payload));
    } catch (...) {
      // Likewise for the event.
    }
  }
}

Result<std::string, std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{os_error_text(errno)};
  std::string out;
  struct stat st{};
  // The size only reserves space. The loop reads until read returns 0, so a file that changes size
  // meanwhile is read as it is at that moment.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Err{os_error_text(err)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

FileResult replace_file(const fs::path& target, std::string_view bytes) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string base = target.filename().string();
  fs::path temp;
  int fd = -1;
  // Up to 16 names are tried, each like ".notes.json.3fa9c01b2e7d.tmp". O_EXCL never reuses an
  // existing file, any error other than EEXIST ends the attempt at once, and 16 collisions report
  // EEXIST.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / ("." + base + "." + random_suffix() + ".tmp");
    // 0666 less the umask, as for any newly created file.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return os_failure(errno);
  }
  if (fd < 0) return os_failure(EEXIST);
  struct stat old{};
  // The mode of an existing regular target is copied; a failed fchmod is ignored.
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
  FileResult written = write_all(fd, bytes);
  // The data is synced before the rename, so the renamed file holds the written bytes on disk.
  if (written.ok() && ::fsync(fd) != 0) written = os_failure(errno);
  if (::close(fd) != 0 && written.ok()) written = os_failure(errno);
  if (written.ok() && ::rename(temp.c_str(), target.c_str()) != 0) written = os_failure(errno);
  // On any failure the temporary file is removed, and the target stays as it was.
  if (!written.ok()) ::unlink(temp.c_str());
  return written;
}

FileResult write_private_file(const fs::path& path, std::string_view bytes) {
  // The 0600 mode given to open applies only to a newly created file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_failure(errno);
  // An earlier copy may carry other permissions.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return os_failure(err);
  }
  FileResult written = write_all(fd, bytes);
  if (::close(fd) != 0 && written.ok()) written = os_failure(errno);
  return written;
}

FileResult create_folders(const fs::path& dir) {
  std::error_code ec;
  // An existing folder is not an error for create_directories.
  fs::create_directories(dir, ec);
  if (ec) return Err{os_error_text(ec.value())};
  return {};
}

}  // namespace pelvarix::commands
