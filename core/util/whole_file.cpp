/*
 * Reads and writes whole files with POSIX calls, turning errno values into text errors through
 * os_error_text. replace_file writes a hidden, randomly named temporary file in the target's
 * folder and gives it the old file's permission bits. It then syncs the temporary and renames it
 * over the target, removing the temporary on any failure. write_private_file instead truncates and
 * writes in place with mode 0600.
 */
#include "core/util/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/util/escapes.h"
#include "core/util/os_error.h"

namespace pelvarix {
namespace fs = std::filesystem;

namespace {

FileResult os_failure(int err) { return Err{os_error_text(err)}; }

FileResult write_bytes(int fd, std::string_view bytes) {
  const int err = write_all(fd, bytes);
  if (err != 0) return os_failure(err);
  return {};
}

// Twelve hex digits, four bits each, taken from one 64-bit draw; the generator is per thread, so
// no lock is needed.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  uint64_t v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) out.push_back(kHex[v & 0xF]);
  return out;
}

}  // namespace

Result<std::string, std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{os_error_text(errno)};
  std::string out;
  struct stat st{};
  // The size only presizes the buffer; the loop reads until end of file whatever fstat reported.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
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
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / ("." + base + "." + random_suffix() + ".tmp");
    // 0666 less the umask, as for any newly created file.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // EEXIST means the name is taken, so another suffix is tried; any other error ends at once,
    // and sixteen taken names end with EEXIST.
    if (fd < 0 && errno != EEXIST) return os_failure(errno);
  }
  if (fd < 0) return os_failure(EEXIST);
  struct stat old{};
  // Copied only from an existing regular file; otherwise the temporary keeps its umask mode.
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
  FileResult written = write_bytes(fd, bytes);
  // Synced before the rename so that the renamed file already holds the bytes.
  if (written.ok() && ::fsync(fd) != 0) written = os_failure(errno);
  if (::close(fd) != 0 && written.ok()) written = os_failure(errno);
  if (written.ok() && ::rename(temp.c_str(), target.c_str()) != 0) written = os_failure(errno);
  if (!written.ok()) ::unlink(temp.c_str());
  return written;
}

FileResult write_private_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_failure(errno);
  // An earlier copy may carry other permissions.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return os_failure(err);
  }
  FileResult written = write_bytes(fd, bytes);
  if (::close(fd) != 0 && written.ok()) written = os_failure(errno);
  return written;
}

FileResult create_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A folder that already exists is not an error.
  if (ec) return Err{os_error_text(ec.value())};
  return {};
}

}  // namespace pelvarix
