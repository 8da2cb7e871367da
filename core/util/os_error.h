// Text of an operating-system error: what happened and what to do in
// German, then the system's own words and the number in brackets, e.g.
// "Das ist ein Ordner, keine Datei. Bitte eine Datei wählen. (Is a directory, os error 21)".
#pragma once

#include <string>

namespace pelvarix {

std::string os_error_text(int errnum);

// Only the German part, for texts that stay German throughout (the mail
// check's errors); an error without one of its own gets its number.
std::string os_error_meaning(int errnum);

}  // namespace pelvarix
