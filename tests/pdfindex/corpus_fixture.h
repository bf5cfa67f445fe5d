// The corpus of real manuals from Debian's documentation packages (scripts/setup installs
// them with poppler-utils): where the PDFs are, the reference text pdftotext gives for
// their pages, and the words of a text. Tests skip when a PDF or pdftotext is missing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"

namespace tarnwick::testing::corpus {

// A few hundred pages of English, prose and code samples.
inline std::filesystem::path EnglishManual() {
  return "/usr/share/debian-reference/debian-reference.en.pdf";
}
// The same manual in Chinese, with Latin words (commands, names) among the Han text.
inline std::filesystem::path ChineseManual() {
  return "/usr/share/debian-reference/debian-reference.zh-cn.pdf";
}

// Empty when the PDF and pdftotext are both there, else why the corpus can't be used.
inline std::string CorpusMissing(const std::filesystem::path& pdf) {
  if (!std::filesystem::exists(pdf)) return pdf.string() + " is not installed";
  if (!core::LookPath("pdftotext")) return "pdftotext (poppler-utils) is not installed";
  return {};
}

// The text of pages first..last (from 1) as pdftotext reads them, one string per page.
inline std::vector<std::string> ReferencePages(const std::filesystem::path& pdf, int first, int last) {
  core::ProcessOptions o;
  o.argv = {"pdftotext", "-q", "-enc", "UTF-8", "-f", std::to_string(first), "-l", std::to_string(last),
            pdf.string(), "-"};
  o.output = core::ProcessOptions::Output::kSeparate;
  o.timeout = std::chrono::seconds(60);
  auto r = core::RunProcess(o);
  std::vector<std::string> pages;
  if (!r || r->exit_code != 0) return pages;
  // pdftotext ends every page with a form feed.
  std::string_view all = r->output;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t ff = all.find('\f', at);
    if (ff == std::string_view::npos) break;
    pages.emplace_back(all.substr(at, ff - at));
    at = ff + 1;
  }
  return pages;
}

// The Latin words of a text: maximal runs of ASCII letters and digits, two or more long.
// Other characters (Han, punctuation, hyphens, spaces) end a word, so a word is the same
// run whichever way the surrounding text was spaced or punctuated.
inline std::vector<std::string> LatinWords(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (cur.size() >= 2) out.push_back(cur);
    cur.clear();
  };
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      cur += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

}  // namespace tarnwick::testing::corpus
