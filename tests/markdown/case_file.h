// Case files of input and expected output. A case starts with "### name"; option lines
// beginning with "@" may follow; then the input lines, then one or more sections, each
// "---- section" followed by its expected lines. The input is its lines joined with LF;
// with "@escapes", "\t", "\r" and "\\" in the input stand for a tab, a CR and a backslash.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::markdown::testing {

struct Case {
  std::string name;
  std::string file;
  int line = 0;
  std::set<std::string> flags;               // "@preserve-id"
  std::map<std::string, std::string> values;  // "@title=Plan"
  std::string input;
  std::map<std::string, std::string> expect;  // section -> lines joined with LF
};

inline std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      if (n == 't' || n == 'r' || n == '\\') {
        out += n == 't' ? '\t' : n == 'r' ? '\r' : '\\';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

inline std::string joinLines(std::vector<std::string> lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

inline std::vector<Case> LoadCases(const std::string& file) {
  const std::filesystem::path path = std::filesystem::path(TARNWICK_TESTDATA) / file;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::vector<Case> cases;
  std::vector<std::string> input, section_lines;
  std::string section;
  auto close = [&] {
    if (cases.empty()) return;
    Case& c = cases.back();
    if (!section.empty()) {
      c.expect[section] = joinLines(section_lines);
      return;
    }
    c.input = joinLines(input);
    if (c.flags.count("@escapes")) c.input = unescape(c.input);
  };
  std::string line;
  int n = 0;
  bool in_options = false;
  while (std::getline(in, line)) {
    ++n;
    if (line.starts_with("### ")) {
      close();
      cases.push_back(Case{line.substr(4), file, n, {}, {}, {}, {}});
      input.clear();
      section.clear();
      in_options = true;
      continue;
    }
    if (cases.empty()) continue;  // the file's own header comment
    if (in_options && line.starts_with("@")) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) {
        cases.back().flags.insert(line);
      } else {
        cases.back().values[line.substr(1, eq - 1)] = line.substr(eq + 1);
      }
      continue;
    }
    in_options = false;
    if (line.starts_with("---- ")) {
      close();
      section = line.substr(5);
      section_lines.clear();
      continue;
    }
    (section.empty() ? input : section_lines).push_back(line);
  }
  close();
  return cases;
}

}  // namespace tarnwick::markdown::testing
