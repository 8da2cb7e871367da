// Choice of the data folder at start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pelvarix {

inline constexpr const char* kAppIdentifier = "de.pelvarix.Pelvarix";
inline constexpr const char* kDataFolderName = "Pelvarix-Daten";
inline constexpr const char* kLegacyDataFolderName = "Tarvellon-Daten";

// Everything the choice depends on, so tests can supply their own.
struct DataDirInputs {
  std::optional<std::string> pelvarix_env;   // PELVARIX_DATA_DIR
  std::optional<std::string> tarvellon_env;  // TARVELLON_DATA_DIR
  std::optional<std::filesystem::path> exe_path;
  // The per-user application-data folder of this application.
  std::optional<std::filesystem::path> app_data_dir;
  // Renames a folder; returns 0 or an errno value. Defaults to rename(2).
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
};

// Reads the environment, the executable's path and the per-user data folder.
DataDirInputs system_data_dir_inputs();

// The per-user data folder ($XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> user_data_dir();

// First choice that applies: the environment variable, "Pelvarix-Daten" beside
// the executable (after renaming a legacy folder) when it can be written, the
// per-user application folder, else the relative "Pelvarix-Daten". Never fails.
std::filesystem::path resolve_data_dir(const DataDirInputs& in);

}  // namespace pelvarix
