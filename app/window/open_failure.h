// What the user reads when the system's opener opens nothing, chosen from
// its error and the file's content type.
#pragma once

#include <gio/gio.h>

#include <string>

#include "app/state/shell_port.h"

namespace pelvarix::platform {

inline constexpr const char* kNoProgramText = "F\u00FCr diese Datei ist kein Programm eingerichtet.";

// No program for the file's type: kNoProgramText, and for a PDF the page's
// own viewer. Any other error: the system's message. `content_type` may be
// null (not known).
inline state::OpenFailure open_failure(const GError* error, const char* content_type) {
  if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) {
    const bool pdf = content_type != nullptr && g_content_type_is_a(content_type, "application/pdf");
    return state::OpenFailure(kNoProgramText, pdf);
  }
  return state::OpenFailure(error != nullptr && error->message != nullptr ? error->message : "unbekannter Fehler");
}

}  // namespace pelvarix::platform
