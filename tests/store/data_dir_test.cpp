/*
 * Tests how resolve_data_dir picks the data folder from a DataDirInputs value. The fields are, in
 * order: the two environment values, the executable path, the per-user folder and a rename
 * function. An environment value comes first, then a usable "Pelvarix-Daten" folder beside the
 * executable, then the per-user folder, and last the relative "Pelvarix-Daten". A
 * "Tarvellon-Daten" folder beside the executable is renamed to the new name, and the injected
 * rename function lets a test make the rename fail. user_data_dir is checked against
 * XDG_DATA_HOME.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/store/data_dir.h"
#include "tests/test_support.h"

namespace pelvarix {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// The first value wins whenever it is set. The empty string counts as set and comes back
// unchanged.
TEST(DataDir, EnvironmentVariablesComeFirst) {
  TempDir tmp;
  const fs::path exe = tmp / "bin/pelvarix";
  fs::create_directories(exe.parent_path());
  struct Case {
    std::optional<std::string> pelvarix, tarvellon;
    fs::path expected;
  } cases[] = {
      {"/srv/p", std::nullopt, "/srv/p"},
      {std::nullopt, "/srv/t", "/srv/t"},
      {"/srv/p", "/srv/t", "/srv/p"},
      {"", "/srv/t", ""},          // empty counts as set
      {"relativ/ordner", std::nullopt, "relativ/ordner"},
  };
  for (const auto& c : cases) {
    DataDirInputs in{c.pelvarix, c.tarvellon, exe, tmp / "appdata", {}};
    EXPECT_EQ(resolve_data_dir(in), c.expected);
  }
  // No write test and no folder creation for an environment choice.
  EXPECT_FALSE(fs::exists(tmp / "bin/Pelvarix-Daten"));
  // The chosen path is returned without being created.
  EXPECT_FALSE(fs::exists("/srv/p"));
}

// The folder is made beside the executable, the ".schreibtest" probe is removed, and the per-user
// folder is never made.
TEST(DataDir, BesideWritableExecutable) {
  TempDir tmp;
  const fs::path exe = tmp / "bin/pelvarix";
  fs::create_directories(exe.parent_path());
  DataDirInputs in{std::nullopt, std::nullopt, exe, tmp / "appdata", {}};
  EXPECT_EQ(resolve_data_dir(in), tmp / "bin/Pelvarix-Daten");
  EXPECT_TRUE(fs::is_directory(tmp / "bin/Pelvarix-Daten"));
  EXPECT_FALSE(fs::exists(tmp / "bin/Pelvarix-Daten/.schreibtest"));
  EXPECT_FALSE(fs::exists(tmp / "appdata"));
  // Used again at the next start.
  EXPECT_EQ(resolve_data_dir(in), tmp / "bin/Pelvarix-Daten");
}

TEST(DataDir, UnusableExecutableFolderFallsBackToAppData) {
  TempDir tmp;
  testing::write_file(tmp / "file", "x");
  fs::create_directories(tmp / "blocked");
  testing::write_file(tmp / "blocked/Pelvarix-Daten", "a file, not a folder");
  struct Case {
    std::optional<fs::path> exe;
  } cases[] = {
      {fs::path("/proc/self/pelvarix")},    // cannot be written, even by root
      {tmp / "file/pelvarix"},              // parent is a file
      {tmp / "blocked/pelvarix"},           // "Pelvarix-Daten" is a file
      {std::nullopt},                       // executable path unknown
      {fs::path("pelvarix")},               // no parent folder
  };
  // Every unusable executable folder falls back to the per-user folder.
  for (const auto& c : cases) {
    DataDirInputs in{std::nullopt, std::nullopt, c.exe, tmp / "appdata", {}};
    EXPECT_EQ(resolve_data_dir(in), tmp / "appdata");
  }
  // The file that blocked the folder name is left as it was.
  EXPECT_EQ(testing::read_file(tmp / "blocked/Pelvarix-Daten"), "a file, not a folder");
  // Without a per-user folder the relative folder is the last choice.
  DataDirInputs none{std::nullopt, std::nullopt, fs::path("/proc/self/pelvarix"), std::nullopt, {}};
  EXPECT_EQ(resolve_data_dir(none), fs::path("Pelvarix-Daten"));
}

// The legacy folder is renamed along with its contents.
TEST(DataDir, LegacyFolderIsRenamed) {
  TempDir tmp;
  const fs::path exe = tmp / "pelvarix";
  fs::create_directories(tmp / "Tarvellon-Daten/attachments");
  testing::write_file(tmp / "Tarvellon-Daten/tarvellon.db", "db");
  DataDirInputs in{std::nullopt, std::nullopt, exe, tmp / "appdata", {}};
  EXPECT_EQ(resolve_data_dir(in), tmp / "Pelvarix-Daten");
  EXPECT_FALSE(fs::exists(tmp / "Tarvellon-Daten"));
  EXPECT_EQ(testing::read_file(tmp / "Pelvarix-Daten/tarvellon.db"), "db");
}

// When both names exist, the new folder is used and the legacy one is left alone.
TEST(DataDir, LegacyFolderKeptWhenNewOneExists) {
  TempDir tmp;
  fs::create_directories(tmp / "Tarvellon-Daten");
  fs::create_directories(tmp / "Pelvarix-Daten");
  DataDirInputs in{std::nullopt, std::nullopt, tmp / "pelvarix", tmp / "appdata", {}};
  EXPECT_EQ(resolve_data_dir(in), tmp / "Pelvarix-Daten");
  EXPECT_TRUE(fs::exists(tmp / "Tarvellon-Daten"));
}

// A legacy name that is a file is not renamed; a new folder is used instead.
TEST(DataDir, LegacyFileIsNotRenamed) {
  TempDir tmp;
  testing::write_file(tmp / "Tarvellon-Daten", "file");
  DataDirInputs in{std::nullopt, std::nullopt, tmp / "pelvarix", tmp / "appdata", {}};
  EXPECT_EQ(resolve_data_dir(in), tmp / "Pelvarix-Daten");
  EXPECT_EQ(testing::read_file(tmp / "Tarvellon-Daten"), "file");
}

// The rename function returns an errno value, here EBUSY. The old folder is then used and no new
// one is made. Each call tries again, so attempts reaches 2, and an empty function goes back to
// the normal rename.
TEST(DataDir, FailedLegacyRenameUsesOldNameAndRetriesLater) {
  TempDir tmp;
  fs::create_directories(tmp / "Tarvellon-Daten");
  int attempts = 0;
  DataDirInputs in{std::nullopt, std::nullopt, tmp / "pelvarix", tmp / "appdata",
                   [&](const fs::path&, const fs::path&) {
                     ++attempts;
                     return EBUSY;
                   }};
  EXPECT_EQ(resolve_data_dir(in), tmp / "Tarvellon-Daten");
  EXPECT_FALSE(fs::exists(tmp / "Pelvarix-Daten"));
  EXPECT_EQ(resolve_data_dir(in), tmp / "Tarvellon-Daten");
  EXPECT_EQ(attempts, 2);
  in.rename = {};  // the next start succeeds
  EXPECT_EQ(resolve_data_dir(in), tmp / "Pelvarix-Daten");
}

// XDG_DATA_HOME is restored at the end, or unset if it was unset before.
TEST(DataDir, UserDataDirFollowsXdg) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  std::string saved = old_xdg ? old_xdg : "";
  setenv("XDG_DATA_HOME", "/x/share", 1);
  EXPECT_EQ(user_data_dir(), fs::path("/x/share"));
  // The app folder is the user data folder joined with the app id.
  EXPECT_EQ(system_data_dir_inputs().app_data_dir, fs::path("/x/share/de.pelvarix.Pelvarix"));
  // A relative value is treated like an unset variable.
  setenv("XDG_DATA_HOME", "relative", 1);  // ignored, like an unset variable
  EXPECT_NE(user_data_dir(), fs::path("relative"));
  if (old_xdg) setenv("XDG_DATA_HOME", saved.c_str(), 1); else unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace pelvarix
