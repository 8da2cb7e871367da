// Text of an operating-system error: what happened and what to do in
// German, then the system's own words and the number in brackets, e.g.
// "Das ist ein Ordner, keine Datei. Bitte eine Datei wählen. (Is a directory, os error 21)".
#pragma once

#include <string>

namespace pelvarix {

std::string os_error_text(int errnum);

}  // namespace pelvarix
