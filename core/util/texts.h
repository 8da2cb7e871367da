// The texts the user sees that several parts of the desktop program write,
// each written once here (core and app both include it).
#pragma once

#include <string>
#include <string_view>

#include "core/util/unicode.h"

namespace pelvarix {

// The title shown for a note without one.
inline constexpr const char* kUntitledText = "Ohne Titel";
// A note's title as it is shown, exported and shared: kUntitledText when it
// shows nothing (empty, only white space or invisible characters).
inline std::string shown_title(std::string_view title) {
  return shows_something(title) ? std::string(title) : std::string(kUntitledText);
}
// The name of an attachment whose own name is empty.
inline constexpr const char* kAttachmentNameText = "Anhang";

inline constexpr const char* kNoteTooLargeText = "Die Notiz ist zu groß (höchstens 32 MB).";
inline constexpr const char* kInvalidAttachmentIdText = "Ungültige Anhang-ID";
inline constexpr const char* kFileNotHereText = "Datei ist auf diesem Gerät noch nicht vorhanden";
// A store written by a later version of the program, which this one does
// not open.
inline constexpr const char* kNewerStoreText = "Die Datenbank stammt von einer neueren Programmversion";

// The network, as the system and the transfer library report it.
inline constexpr const char* kServerUnreachableText =
    "Der Server ist nicht erreichbar. Bitte Adresse und Internetverbindung prüfen.";
inline constexpr const char* kServerTimeoutText =
    "Zeitüberschreitung: Der Server antwortet nicht. Bitte später erneut versuchen.";

// Sync and mail.
inline constexpr const char* kNotSignedInText = "Nicht angemeldet";
// The server no longer knows the login (401): the program signed out.
inline constexpr const char* kSessionExpiredText = "Sitzung abgelaufen, bitte neu anmelden";
inline constexpr const char* kRoundRunningText = "Synchronisierung l\u00E4uft noch";
inline constexpr const char* kCheckStoppedText = "Abruf abgebrochen: das Programm wird beendet";

}  // namespace pelvarix
