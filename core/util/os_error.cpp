/*
 * Turns an errno into text for the user. german_meaning maps known numbers to a German explanation
 * with advice. os_error_text follows that explanation with the system's own message and the
 * number. os_error_meaning gives only the German part, or a sentence carrying the number when
 * there is none. The network numbers reuse the texts from texts.h, so the same wording appears
 * where the transfer library's errors are reported.
 */
#include "core/util/os_error.h"

#include <cerrno>
#include <cstring>

#include "core/util/texts.h"

namespace pelvarix {

namespace {

// What the error means for the user, by its number.
const char* german_meaning(int errnum) {
  // Cases listed together share one text (EACCES and EPERM, ENOSPC and EDQUOT, and so on). Any
  // number not listed gives nullptr, which both callers replace with a fallback.
  switch (errnum) {
    case ENOENT: return "Die Datei oder der Ordner wurde nicht gefunden. Bitte den Pfad prüfen.";
    case EACCES:
    case EPERM: return "Zugriff verweigert. Bitte die Berechtigungen prüfen oder einen anderen Ort wählen.";
    case EISDIR: return "Das ist ein Ordner, keine Datei. Bitte eine Datei wählen.";
    case ENOTDIR: return "Ein Teil des Pfads ist kein Ordner. Bitte den Pfad prüfen.";
    case EEXIST: return "Dort gibt es schon eine Datei mit diesem Namen. Bitte einen anderen Namen oder Ort wählen.";
    case ENOTEMPTY: return "Der Ordner ist nicht leer. Bitte einen leeren Ordner wählen.";
    case ENOSPC:
    case EDQUOT: return "Auf dem Datenträger ist kein Platz mehr frei. Bitte Platz schaffen und es erneut versuchen.";
    case EROFS: return "Der Datenträger ist schreibgeschützt. Bitte einen anderen Ort wählen.";
    case EIO: return "Der Datenträger meldet einen Lese- oder Schreibfehler. Bitte den Datenträger prüfen.";
    case ENAMETOOLONG: return "Der Name oder Pfad ist zu lang. Bitte einen kürzeren Namen wählen.";
    case EFBIG: return "Die Datei ist zu groß für diesen Datenträger.";
    case EMFILE:
    case ENFILE: return "Zu viele Dateien sind gerade geöffnet. Bitte später erneut versuchen.";
    case EBUSY:
    case ETXTBSY: return "Die Datei wird gerade verwendet. Bitte später erneut versuchen.";
    case EXDEV: return "Die Datei lässt sich nicht auf einen anderen Datenträger verschieben.";
    case ELOOP: return "Der Pfad enthält zu viele Verknüpfungen. Bitte den Pfad prüfen.";
    case ENOMEM: return "Nicht genug Arbeitsspeicher. Bitte andere Programme schließen und es erneut versuchen.";
    case EINVAL: return "Ungültige Angabe an das System.";
    case ETIMEDOUT: return kServerTimeoutText;
    case ECONNREFUSED: return "Der Server lehnt die Verbindung ab. Bitte Adresse und Port prüfen.";
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return "Die Verbindung wurde unterbrochen. Bitte erneut versuchen.";
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTUNREACH:
    case EHOSTDOWN: return kServerUnreachableText;
    case EADDRNOTAVAIL: return "Die Adresse ist auf diesem Rechner nicht verfügbar. Bitte die Adresse prüfen.";
    default: return nullptr;
  }
}

// Used by os_error_text only when german_meaning has no entry; the system message and number after
// it still identify the error.
constexpr const char* kOtherError = "Das System meldet einen Fehler.";

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  const char* meaning = german_meaning(errnum);
  // The system's wording and the number are always appended, so a known number keeps its system
  // text and an unknown one is still identifiable.
  return std::string(meaning ? meaning : kOtherError) + " (" + msg + ", os error " + std::to_string(errnum) + ")";
}

std::string os_error_meaning(int errnum) {
  if (const char* meaning = german_meaning(errnum)) return meaning;
  // No system wording is added here, so the text stays German: an unlisted number 999 gives "Das
  // System meldet einen Fehler (Nummer 999)."
  return "Das System meldet einen Fehler (Nummer " + std::to_string(errnum) + ").";
}

}  // namespace pelvarix
