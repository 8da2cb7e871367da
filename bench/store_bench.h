// Helpers for benchmark programs that work on a store: end on the first error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/write.h"
#include "core/store/error.h"

namespace pelvarix::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class T>
T need(StoreResult<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().text());
  return std::move(r).value();
}

inline void need(StoreStatus r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().text());
}

// A text as a JSON string.
inline std::string json_text(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

}  // namespace pelvarix::bench
