// Tables of cases for the outline's text functions, read from testdata/*.txt in the case
// format of the Markdown tests. Each case names its function ("@fn=noise") and may set
// fields of the line or candidate record the function reads ("@pageHeight=800",
// "@source=heading_candidate"). Every input line is one row, "input => expected"; the
// input may stand between « and » where its blanks matter, and several arguments are
// separated by " | ". With "@escapes", "\t" in a row is a tab.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "markdown/case_file.h"
#include "outline/records.h"

namespace tarnwick::outline::testing {

using Case = markdown::testing::Case;
using Function = std::function<std::string(const std::vector<std::string>& args, const Case& c)>;

inline std::string unwrap(std::string s) {
  if (s.starts_with("«") && s.ends_with("»") && s.size() >= 4) return s.substr(2, s.size() - 4);
  return s;
}

inline std::vector<std::string> splitArgs(const std::string& input) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t bar = input.find(" | ", pos);
    out.push_back(unwrap(input.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos)));
    if (bar == std::string::npos) break;
    pos = bar + 3;
  }
  return out;
}

inline double number(const Case& c, const std::string& key, double fallback = 0) {
  const auto it = c.values.find(key);
  return it == c.values.end() ? fallback : std::stod(it->second);
}
inline std::string text(const Case& c, const std::string& key) {
  const auto it = c.values.find(key);
  return it == c.values.end() ? std::string() : markdown::testing::unescape(it->second);
}

inline pdfAutoOutlineExtractedLine lineOf(const std::string& t, const Case& c) {
  pdfAutoOutlineExtractedLine line;
  line.Text = t;
  line.X1 = number(c, "x1");
  line.X2 = number(c, "x2");
  line.Y1 = number(c, "y1");
  line.Y2 = number(c, "y2");
  line.PageWidth = number(c, "pageWidth");
  line.PageHeight = number(c, "pageHeight");
  line.PagePosition = text(c, "pagePosition");
  line.LayoutKind = text(c, "layoutKind");
  return line;
}

inline pdfAutoOutlineCandidateLine candidateOf(const Case& c) {
  pdfAutoOutlineCandidateLine cand;
  cand.Source = text(c, "source");
  cand.CleanTitle = text(c, "clean");
  cand.RawText = text(c, "raw");
  cand.X = number(c, "x");
  cand.Y = number(c, "y");
  cand.PageWidth = number(c, "pageWidth");
  cand.PageHeight = number(c, "pageHeight");
  cand.PagePosition = text(c, "pagePosition");
  cand.LayoutKind = text(c, "layoutKind");
  return cand;
}

inline std::string yesNo(bool b) { return b ? "true" : "false"; }

// Runs every row of every case in `file` through the function its case names.
inline void RunTable(const std::string& file, const std::map<std::string, Function>& functions) {
  const auto cases = markdown::testing::LoadCases(file);
  ASSERT_FALSE(cases.empty()) << file;
  for (const Case& c : cases) {
    const auto fn = c.values.find("fn");
    ASSERT_NE(fn, c.values.end()) << file << ":" << c.line << " names no function";
    const auto f = functions.find(fn->second);
    ASSERT_NE(f, functions.end()) << file << ":" << c.line << " unknown function " << fn->second;
    std::istringstream rows(c.input);
    std::string row;
    int n = 0;
    while (std::getline(rows, row)) {
      ++n;
      if (row.empty()) continue;
      const std::size_t arrow = row.rfind(" => ");
      ASSERT_NE(arrow, std::string::npos) << file << ":" << c.line + n << " has no \" => \"";
      const std::vector<std::string> args = splitArgs(row.substr(0, arrow));
      const std::string expected = unwrap(row.substr(arrow + 4));
      EXPECT_EQ(f->second(args, c), expected)
          << file << ":" << c.line + n + c.values.size() + c.flags.size() << " (" << c.name << "): " << row;
    }
  }
}

}  // namespace tarnwick::outline::testing
