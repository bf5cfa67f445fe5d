// Reading the case files of testdata/: lines starting with "# " are comments, blank lines
// are skipped.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace tarnwick::database::testing {

inline std::vector<std::string> CaseLines(const std::string& name) {
  std::ifstream in(std::string(TARNWICK_TESTDATA) + "/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line == "#" || line.rfind("# ", 0) == 0) continue;
    lines.push_back(line);
  }
  return lines;
}

// Generated ids ("20261217153000-abc1234") and the times of this run read the same in
// every run.
inline std::string MaskGenerated(std::string text) {
  static const RE2 id(R"(\d{14}-[a-z0-9]{7})");
  RE2::GlobalReplace(&text, id, "<generated>");
  return text;
}

}  // namespace tarnwick::database::testing
