// Numbers, counts and sizes as German readers write them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelvarix {

// Thousands separated by ".": "10.000", "-1.200".
std::string format_number(int64_t n);
// The number with its word: the singular for exactly one, else the plural
// (0 included): "1 Notiz", "0 Notizen", "10.000 Notizen".
std::string count_text(int64_t n, std::string_view one, std::string_view many);
// "512 Byte" below 1 KB, then KB, MB, GB or TB with one decimal and a
// decimal comma ("331,5 KB"); the unit goes up where the rounded value
// would reach 1.024.
std::string size_text(uint64_t bytes);

}  // namespace pelvarix
