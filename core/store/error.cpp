/*
 * Turns a StoreError into text. text() gives the user's text: the detail behind a German label
 * chosen by kind, or the bare detail for Invalid. debug() gives the kind's name with the quoted
 * detail, for diagnostics.
 */
#include "core/store/error.h"

#include "core/util/debug_text.h"
#include "core/util/os_error.h"

namespace pelvarix {

StoreError StoreError::io(int errnum) { return {Kind::Io, os_error_text(errnum)}; }

std::string StoreError::text() const {
  switch (kind_) {
    case Kind::Db: return "Datenbankfehler: " + detail_;
    case Kind::Io: return "Dateifehler: " + detail_;
    case Kind::Json: return "JSON-Fehler: " + detail_;
    case Kind::NotFound: return "Nicht gefunden: " + detail_;
    case Kind::Invalid: return detail_;
    case Kind::Import: return "Importfehler: " + detail_;
  }
  // Reached only by a kind value outside the enumerators, for example one cast from an integer.
  return detail_;
}

namespace {

const char* kind_name(StoreError::Kind k) {
  switch (k) {
    case StoreError::Kind::Db: return "Db";
    case StoreError::Kind::Io: return "Io";
    case StoreError::Kind::Json: return "Json";
    case StoreError::Kind::NotFound: return "NotFound";
    case StoreError::Kind::Invalid: return "Invalid";
    case StoreError::Kind::Import: return "Import";
  }
  // As in text(), only a value outside the enumerators gets here.
  return "?";
}

}  // namespace

std::string StoreError::debug() const {
  return std::string(kind_name(kind_)) + "(" + debug_quote(detail_) + ")";
}

}  // namespace pelvarix
