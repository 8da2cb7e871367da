// Lower-casing for comparisons with the ASCII keywords of the search language.
#pragma once

#include <string>
#include <string_view>

namespace pelvarix::search_detail {

// Lower-cases A-Z and U+212A KELVIN SIGN, the only other character whose
// lower case is ASCII; everything else stays as it is.
std::string fold_keyword(std::string_view s);

}  // namespace pelvarix::search_detail
