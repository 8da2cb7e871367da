// The texts of the server's answers and failures that several of its files
// write, each written once here.
#pragma once

#include <string>
#include <string_view>

namespace pelvarix::server {

inline constexpr const char* kBadRequest = "Ungültige Anfrage";
inline constexpr const char* kBadEmail = "Ungültige E-Mail-Adresse";
inline constexpr const char* kNotFound = "Nicht gefunden";
inline constexpr const char* kMethodNotAllowed = "Methode nicht erlaubt";
inline constexpr const char* kInternal = "Interner Serverfehler";
// A database whose schema version is above the one this server knows.
inline constexpr const char* kNewerDatabase = "Die Datenbank stammt von einer neueren Serverversion";

// The head of a failure of the database at `where` (its file, or
// "PostgreSQL").
inline std::string database_failure(std::string_view where) { return "Datenbank " + std::string(where) + ": "; }

// A command-line option the program does not know.
inline std::string unknown_option_text(std::string_view option) {
  return "Unbekannte Option " + std::string(option) + " (--help zeigt alle)";
}

}  // namespace pelvarix::server
