#include "outline/title_text.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "core/unicode.h"
#include "outline/runes.h"

namespace tarnwick::outline {

namespace {

bool tocHeadingNormalized(std::string_view normal);

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isChineseNumeral(char32_t r) {
  switch (r) {
    case U'一': case U'二': case U'三': case U'四': case U'五': case U'六': case U'七':
    case U'八': case U'九': case U'十': case U'百': case U'千': case U'万': case U'零':
    case U'〇': case U'两':
      return true;
    default:
      return false;
  }
}
bool isSectionWord(char32_t r) { return r == U'章' || r == U'节' || r == U'篇' || r == U'部' || r == U'卷'; }
bool isEnumerationMark(char32_t r) { return r == U'、' || r == U'.' || r == U'．'; }

bool dropsBlankBetween(char32_t b, char32_t c) {
  if (isCJKRune(b) && isCJKRune(c)) return true;
  if (b == U'第' && (isCJKRune(c) || isDigitRune(c))) return true;
  if ((isCJKRune(b) || isDigitRune(b)) && isSectionWord(c)) return true;
  return isChineseNumeral(b) && isEnumerationMark(c);
}

// Trimmed from both ends of a title before its leader is looked at: blanks, bullets,
// dots and dashes.
bool isTitleEdgeRune(char32_t r) {
  switch (r) {
    case U' ': case U'\t': case U'\r': case U'\n': case U'.': case U'·': case U'•': case U'●':
    case U'▪': case U'▫': case U'…': case U'-': case U'_': case U'—': case U'–':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string normalizeAutoOutlineWhitespace(std::string_view text) {
  // Most texts are ASCII and already normal: single blanks between words, none at the ends.
  {
    bool normal = !text.empty() && text.front() != ' ' && text.back() != ' ';
    for (std::size_t i = 0; normal && i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      normal = c < 0x80 && !(c >= '\t' && c <= '\r') && !(c == ' ' && text[i + 1] == ' ');
    }
    if (normal) return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of ASCII bytes that are not white space is copied whole.
    std::size_t j = i;
    while (j < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[j]);
      if (c >= 0x80 || c == ' ' || (c >= '\t' && c <= '\r')) break;
      ++j;
    }
    if (j > i) {
      if (pending_blank) out += ' ';
      pending_blank = false;
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    std::size_t len = 1;
    const char32_t r = static_cast<unsigned char>(text[i]) < 0x80 ? text[i] : core::DecodeRune(text, i, &len);
    if (core::IsSpace(r)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      if (r == 0xFFFD && len == 1) {
        core::AppendRune(out, r);  // an invalid byte
      } else {
        out.append(text.substr(i, len));
      }
    }
    i += len;
  }
  return out;
}

std::string repairAutoOutlineTitleSpacing(std::string_view text) {
  static const RE2 kChapter(R"(第\s*([一二三四五六七八九十百千万零〇两\d]+)\s*([章节篇部卷]))");
  static const RE2 kEnumeration(R"(([一二三四五六七八九十百千万零〇两])\s*([、.．]))");
  const std::string normal = normalizeAutoOutlineWhitespace(text);
  if (normal.empty()) return {};
  // Every rule below needs a Han rune; ASCII text only has its white space normalised.
  if (isASCII(normal)) return normal;
  // After normalising, every blank stands between two runes; a dropped blank is cut out.
  std::string out;
  out.reserve(normal.size());
  std::size_t kept = 0;
  for (std::size_t i = 1; i + 1 < normal.size(); ++i) {
    if (normal[i] != ' ') continue;
    std::size_t before = i - 1;
    while (before > 0 && (static_cast<unsigned char>(normal[before]) & 0xC0) == 0x80) --before;
    std::size_t len = 0;
    const char32_t b = core::DecodeRune(normal, before, &len);
    const char32_t c = core::DecodeRune(normal, i + 1, &len);
    if (!dropsBlankBetween(b, c)) continue;
    out.append(normal, kept, i - kept);
    kept = i + 1;
  }
  out.append(normal, kept, std::string::npos);
  // The blank rules above already join 第, the number and the section word, and a numeral
  // with its mark; the patterns only change a text where white space is left between them.
  if (contains(out, "第") && contains(out, " ")) RE2::GlobalReplace(&out, kChapter, R"(第\1\2)");
  if (containsAny(out, " 、", " .", " ．")) RE2::GlobalReplace(&out, kEnumeration, R"(\1\2)");
  return normalizeAutoOutlineWhitespace(out);
}

std::string cleanAutoOutlineTitle(std::string_view raw) {
  static const RE2 kLeader(R"(\s*(?:\.{2,}|…{2,}|·{2,})\s*\d{1,5}$)");
  // The repair normalises the white space itself, before and after.
  const std::string repaired = repairAutoOutlineTitleSpacing(raw);
  // The repaired text is valid UTF-8: its edge runes are decoded where they stand.
  const std::string_view r = repaired;
  std::size_t first = 0, end = r.size();
  while (first < end) {
    std::size_t len = 0;
    if (!isTitleEdgeRune(core::DecodeRune(r, first, &len))) break;
    first += len;
  }
  while (end > first) {
    std::size_t start = end - 1;
    while (start > first && (static_cast<unsigned char>(r[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    if (!isTitleEdgeRune(core::DecodeRune(r, start, &len))) break;
    end = start;
  }
  std::string trimmed(r.substr(first, end - first));
  // A leader is two full stops, ellipses or middle dots in a row.
  if (containsAny(trimmed, "..", "……", "··")) RE2::GlobalReplace(&trimmed, kLeader, "");
  std::string out = repairAutoOutlineTitleSpacing(trimmed);
  if (tocHeadingNormalized(out)) return {};
  return out;
}

std::string normalizeAutoOutlineComparable(std::string_view text) {
  const std::string lower = core::ToLower(normalizeAutoOutlineWhitespace(text));
  std::string out;
  out.reserve(lower.size());
  forEachRune(lower, [&](char32_t r) {
    if (isLetterRune(r) || isDigitRune(r) || isCJKRune(r)) core::AppendRune(out, r);
  });
  return out;
}

double roundFloat(double value, int places) {
  if (places < 0) return value;
  const double f = places > 308 ? HUGE_VAL : std::pow(10.0, places);
  const double scaled = value * f;
  // Past the precision of a double there is nothing left to round; the scaled value would
  // overflow and come back as an infinity or NaN.
  if (!std::isfinite(scaled)) return value;
  return std::round(scaled) / f;
}

std::string randomShortID() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n == 0) return "0";
  const bool negative = n < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  while (u > 0) {
    out.insert(out.begin(), kDigits[u % 36]);
    u /= 36;
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

bool isAutoOutlineTOCHeading(std::string_view text) { return tocHeadingNormalized(normalizeAutoOutlineWhitespace(text)); }

namespace {

bool tocHeadingNormalized(std::string_view normal) {
  static const RE2 kHeading(R"(^(目录|目\s*录|目次|contents?|table of contents)$)");
  // The edge marks are the same before and after lower-casing. The longest heading,
  // "table of contents", has 17 bytes, and no rune shrinks to less than a third of its
  // bytes when lower-cased, so a longer text is never one.
  std::string_view s = normal;
  auto edge = [](std::string_view v, bool front) -> std::size_t {
    if (v.empty()) return 0;
    if (front ? v.front() == ' ' || v.front() == ':' : v.back() == ' ' || v.back() == ':') return 1;
    constexpr std::string_view kWide = "：";
    if (front ? v.starts_with(kWide) : v.ends_with(kWide)) return kWide.size();
    return 0;
  };
  while (std::size_t n = edge(s, true)) s.remove_prefix(n);
  while (std::size_t n = edge(s, false)) s.remove_suffix(n);
  if (s.size() > 3 * 17 || s.empty()) return false;
  // Every heading starts with "c", "t" or "目", in either case.
  const char first = s.front();
  if (first != 'c' && first != 'C' && first != 't' && first != 'T' && !s.starts_with("目")) return false;
  return RE2::FullMatch(core::ToLower(s), kHeading);
}

}  // namespace

}  // namespace tarnwick::outline
