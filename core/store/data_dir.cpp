/*
 * Chooses the data folder at start-up from a set of gathered inputs. system_data_dir_inputs()
 * reads the two environment variables, the executable's path from /proc/self/exe and the per-user
 * folder. resolve_data_dir() takes the first choice that applies: an environment variable as
 * given, then a writable folder beside the executable (renaming a legacy folder there first), then
 * the per-user application folder, then the relative folder name. Only the folder beside the
 * executable is created and tested with a write.
 */
#include "core/store/data_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace pelvarix {
namespace fs = std::filesystem;

namespace {

// nullopt separates an unset variable from one set to an empty string, which resolve_data_dir()
// still takes.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> read_exe_path() {
  std::vector<char> buf(4096);
  for (;;) {
    // readlink(2) adds no terminator, and a result that fills the buffer may be cut short. So 4096
    // bytes returned into 4096 retries with 8192, and only a shorter result is taken as whole.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return fs::path(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

// Creates the folder and its parents; the write test then proves it usable.
bool create_and_test(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  const fs::path probe = dir / ".schreibtest";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Both the write and the close must succeed, and the close runs even after a failed write so the
  // descriptor is always released.
  bool ok = ::write(fd, "ok", 2) == 2;
  ok = (::close(fd) == 0) && ok;
  ::unlink(probe.c_str());  // a failure to remove is ignored
  return ok;
}

std::optional<fs::path> beside_executable(const DataDirInputs& in) {
  const auto& exe = in.exe_path;
  if (!exe || exe->empty() || !exe->has_parent_path()) return std::nullopt;
  const fs::path parent = exe->parent_path();
  fs::path candidate = parent / kDataFolderName;
  struct stat st{};
  // lstat is used, so a dangling link counts as present. Only ENOENT counts as missing, so an
  // existing new folder is never replaced by the rename.
  const bool candidate_missing = ::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT;
  const fs::path legacy = parent / kLegacyDataFolderName;
  std::error_code ec;
  if (candidate_missing && fs::is_directory(legacy, ec)) {
    const int err = in.rename ? in.rename(legacy, candidate)
                              : (::rename(legacy.c_str(), candidate.c_str()) == 0 ? 0 : errno);
    // A failed rename leaves the legacy folder in use where it is.
    if (err != 0) candidate = legacy;
  }
  if (!create_and_test(candidate)) return std::nullopt;
  return candidate;
}

}  // namespace

std::optional<fs::path> user_data_dir() {
  // A relative XDG_DATA_HOME is ignored and the lookup falls through to HOME.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
    return fs::path(*xdg);
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".local" / "share";
  struct passwd pw{};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  // With HOME unset or empty, the home folder comes from the password database. A failed lookup or
  // a missing entry gives nullopt.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return fs::path(res->pw_dir) / ".local" / "share";
  return std::nullopt;
}

DataDirInputs system_data_dir_inputs() {
  DataDirInputs in;
  in.pelvarix_env = env("PELVARIX_DATA_DIR");
  in.tarvellon_env = env("TARVELLON_DATA_DIR");
  in.exe_path = read_exe_path();
  if (auto base = user_data_dir()) in.app_data_dir = *base / kAppIdentifier;
  return in;
}

fs::path resolve_data_dir(const DataDirInputs& in) {
  // Environment values are taken unchecked and are neither created nor tested for writing.
  if (in.pelvarix_env) return fs::path(*in.pelvarix_env);
  if (in.tarvellon_env) return fs::path(*in.tarvellon_env);
  if (auto beside = beside_executable(in)) return *beside;
  if (in.app_data_dir) return *in.app_data_dir;
  return fs::path(kDataFolderName);
}

}  // namespace pelvarix
