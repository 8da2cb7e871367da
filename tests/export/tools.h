// Runs the command-line checkers of exported files (xmllint, cmark-gfm).
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace pelvarix::testing {

struct ToolRun {
  int status = -1;  // exit status; -1 when the command could not run
  std::string out;  // standard output and standard error
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline ToolRun run_tool(const std::string& command) {
  ToolRun r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// xmllint's verdict on a file: empty when well-formed, else its messages.
inline std::string xml_problems(const std::filesystem::path& file) {
  const ToolRun r = run_tool("xmllint --noout --nonet " + shell_quote(file.string()));
  if (r.status == 0) return "";
  return "xmllint exit " + std::to_string(r.status) + ": " + r.out;
}

// The string value of an XPath expression over a file (xmllint --xpath).
inline std::string xpath(const std::filesystem::path& file, const std::string& expr) {
  std::string out = run_tool("xmllint --nonet --xpath " + shell_quote(expr) + " " + shell_quote(file.string())).out;
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace pelvarix::testing
