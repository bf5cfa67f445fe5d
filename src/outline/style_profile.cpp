/*
 * Condenses a list of outline candidates into a profile of their styles, numbering and sources,
 * and writes that profile as JSON. One pass over the candidates fills the counters and groups
 * lines by style key. The levels have to wait for a second pass over the groups, because they
 * depend on the median font size of the whole list. Sorting comes next, and the level map is
 * filled from the finished groups.
 */
#include "outline/style_profile.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/unicode.h"
#include "outline/numbering.h"
#include "outline/title_text.h"

namespace tarnwick::outline {

namespace {

// The expression is compiled once, when the table below is initialised, so classifying a title
// compiles nothing.
struct NumberPattern {
  NumberPattern(const char* n, const char* pattern, bool lower) : name(n), re(pattern), lowerCased(lower) {}
  const char* name;
  RE2 re;
  bool lowerCased;  // matched against the title in lower case
};

// Tried in this order; the first match names the pattern.
const NumberPattern kNumberPatterns[] = {
    {"decimal_h3", R"(^\d+\.\d+\.\d+)", false},
    {"decimal_h2", R"(^\d+\.\d+)", false},
    {"decimal_h1", R"(^\d+[.)．、]?\s+)", false},
    {"cjk_chapter", R"(^第\s*[一二三四五六七八九十百千万零〇两\d]+\s*[章节篇部卷])", false},
    {"cjk_list", R"(^[一二三四五六七八九十百千万零〇两]+[、.．])", false},
    {"cjk_parenthesized", R"(^（[一二三四五六七八九十百千万零〇两\d]+）)", false},
    {"chapter", R"((?i)^chapter\s+\d+)", true},
    {"part", R"((?i)^part\s+[\divxlcdm]+)", true},
    {"latin_alpha", R"(^[A-Z][.)．]\s+)", false},
};

// Rounds to the nearest multiple of 8, so lines with slightly different indents share a style: 11
// gives 8, 12 gives 16.
double indentBucket(double indent) { return std::round(indent / 8) * 8; }

}  // namespace

// The table's order decides overlaps: "2.3.1 Scope" fits both decimal_h3 and decimal_h2, and gets
// decimal_h3 because that is tried first.
std::string classifyPDFAutoOutlineNumberPattern(std::string_view title) {
  const std::string_view t = core::TrimSpace(title);
  const std::string lower = core::ToLower(t);
  for (const NumberPattern& p : kNumberPatterns) {
    if (RE2::PartialMatch(p.lowerCased ? std::string_view(lower) : t, p.re)) return p.name;
  }
  return {};
}

// Size 11.96, font "F1", bold, indent 11 gives "12.0|F1|true|8".
std::string autoOutlineStyleKey(const pdfAutoOutlineCandidateLine& c) {
  return fmt::format("{:.1f}|{}|{}|{:.0f}", roundFloat(c.FontSize, 1), c.FontName, c.IsBold ? "true" : "false",
                     indentBucket(c.Indent));
}

pdfAutoOutlineStyleProfile buildPDFAutoOutlineStyleProfile(std::string_view resource_id,
                                                           const std::vector<pdfAutoOutlineCandidateLine>& candidates) {
  pdfAutoOutlineStyleProfile profile;
  profile.ResourceID = std::string(resource_id);
  std::vector<double> sizes;
  // Holds positions, not pointers, since push_back may move the clusters. The positions are valid
  // only until the sort below.
  std::map<std::string, std::size_t> style_at;
  for (const auto& c : candidates) {
    const std::string source(core::TrimSpace(c.Source));
    ++profile.SourceCounts[source.empty() ? "unknown" : source];
    // Lines without a known size are left out, so zeros cannot pull the median down.
    if (c.FontSize > 0) sizes.push_back(c.FontSize);
    if (std::string pattern = classifyPDFAutoOutlineNumberPattern(c.CleanTitle); !pattern.empty()) {
      ++profile.NumberPatterns[pattern];
    }
    std::string key = autoOutlineStyleKey(c);
    auto [it, added] = style_at.try_emplace(key, profile.Styles.size());
    if (added) {
      // Count starts at 0 because the increment below also runs for the first line of a style.
      profile.Styles.push_back({std::move(key), roundFloat(c.FontSize, 2), c.FontName, c.IsBold,
                                roundFloat(indentBucket(c.Indent), 2), 0, 0});
    }
    ++profile.Styles[it->second].Count;
  }
  const double median = medianFloat64(std::move(sizes));
  for (auto& s : profile.Styles) {
    if (s.Level < 1) s.Level = inferAutoOutlineHeadingLevel("", s.FontSize, median);
  }
  // Keys are unique, so the last comparison makes the order the same on each run.
  std::sort(profile.Styles.begin(), profile.Styles.end(), [](const auto& a, const auto& b) {
    if (a.FontSize != b.FontSize) return a.FontSize > b.FontSize;
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Key < b.Key;
  });
  // The map holds levels clamped to 1 to 4; the clusters keep the level as inferred.
  for (const auto& s : profile.Styles) profile.LevelByStyle[s.Key] = std::clamp(s.Level, 1, 4);
  profile.BodyFontSize = roundFloat(median, 2);
  return profile;
}

void to_json(core::OrderedJson& j, const pdfAutoOutlineStyleCluster& s) {
  j = core::OrderedJson::object();
  j["key"] = s.Key;
  j["fontSize"] = s.FontSize;
  if (!s.FontName.empty()) j["fontName"] = s.FontName;
  j["bold"] = s.Bold;
  j["indent"] = s.Indent;
  j["count"] = s.Count;
  if (s.Level != 0) j["level"] = s.Level;
}

void to_json(core::OrderedJson& j, const pdfAutoOutlineStyleProfile& p) {
  j = core::OrderedJson::object();
  j["resourceId"] = p.ResourceID;
  j["version"] = p.Version;
  j["bodyFontSize"] = p.BodyFontSize;
  core::OrderedJson styles = core::OrderedJson::array();
  for (const auto& s : p.Styles) styles.push_back(s);
  j["styles"] = std::move(styles);
  // std::map keeps the keys in byte order, as a generic map is written.
  auto map = [](const std::map<std::string, int>& m) {
    core::OrderedJson o = core::OrderedJson::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  j["levelByStyle"] = map(p.LevelByStyle);
  j["numberPatterns"] = map(p.NumberPatterns);
  j["sourceCounts"] = map(p.SourceCounts);
  if (!p.Warnings.empty()) j["warnings"] = p.Warnings;
}

}  // namespace tarnwick::outline
