// Title text utilities: every stage of the outline cleans, compares and rounds titles
// through these, so that two stages never disagree on what "the same title" is.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::outline {

// Trimmed, with every run of Unicode white space replaced by one blank.
std::string normalizeAutoOutlineWhitespace(std::string_view text);
// Removes the blanks a PDF's text layer puts between Chinese characters and inside
// chapter and list markers ("第 3 章" -> "第3章", "一 、" -> "一、").
std::string repairAutoOutlineTitleSpacing(std::string_view text);
// A title without bullets, dot leaders and trailing page numbers; empty when nothing
// usable is left or the text is only a contents heading.
std::string cleanAutoOutlineTitle(std::string_view raw);
// Comparison key: lower case, letters, digits and Han characters only.
std::string normalizeAutoOutlineComparable(std::string_view text);
// value rounded to `places` decimals, halves away from zero; unchanged for places < 0.
double roundFloat(double value, int places);
// The clock's nanoseconds since 1970 in base 36 (0-9, a-z).
std::string randomShortID();
// "目录", "contents", "table of contents" and their variants.
bool isAutoOutlineTOCHeading(std::string_view text);

}  // namespace tarnwick::outline
