// The shared table of note titles in tests/fixtures/shown_titles.json, read
// for the tests of the program and of the server alike; the page's tests
// read the same file.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/value.h"

namespace pelvarix::testing {

struct ShownTitleCase {
  std::string name;
  std::string title;
  bool shows = false;
};

// A text of a shared table: a string, or [text, count] pairs one after the
// other.
inline std::string table_text(const json::Value& v) {
  if (v.is_string()) return v.s;
  std::string out;
  for (const auto& piece : v.items) {
    const auto count = json::read_i64(piece.items.at(1));
    for (int64_t i = 0; count.ok() && i < *count; ++i) out += piece.items.at(0).s;
  }
  return out;
}

// The table's rows; none when the file cannot be read.
inline std::vector<ShownTitleCase> shown_title_cases() {
  const auto file = std::filesystem::path(__FILE__).parent_path() / "fixtures" / "shown_titles.json";
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto table = json::parse(text.str());
  std::vector<ShownTitleCase> out;
  const json::Value* cases = table.ok() ? table->find("cases") : nullptr;
  if (cases == nullptr) return out;
  for (const auto& c : cases->items) out.push_back({c.find("name")->s, table_text(*c.find("title")), c.find("shows")->b});
  return out;
}

}  // namespace pelvarix::testing
