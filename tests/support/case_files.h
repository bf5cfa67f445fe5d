// Reading the case files of a test program's testdata/: lines starting with "# " are comments, blank lines
// are skipped.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace tarnwick::testing {

inline std::vector<std::string> CaseLines(const std::string& name) {
  std::ifstream in(std::string(TARNWICK_TESTDATA) + "/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line == "#" || line.rfind("# ", 0) == 0) continue;
    lines.push_back(line);
  }
  return lines;
}

// The cells of each case line of a tab-separated case file.
inline std::vector<std::vector<std::string>> TabCases(const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : CaseLines(name)) {
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      cells.push_back(line.substr(start, tab - start));
    }
    cells.push_back(line.substr(start));
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Generated ids ("20261217153000-abc1234") and the times of this run read the same in
// every run.
inline std::string MaskGenerated(std::string text) {
  static const RE2 id(R"(\d{14}-[a-z0-9]{7})");
  RE2::GlobalReplace(&text, id, "<generated>");
  return text;
}

}  // namespace tarnwick::testing
