// Numbering and keyword predicates: printed page numbers (arabic or roman), how deep a
// title's decimal numbering goes and the level it implies, a heading's level by its font
// size, numbered-heading forms and heading keywords.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwick::outline {

// A decimal integer (signed) or a roman numeral; 0 when the text is neither.
int64_t parsePrintedPageNumber(std::string_view text);
// Non-canonical forms are accepted (IIII is 4, IC is 99); 0 for anything else.
int64_t romanToInt(std::string_view text);
// Parts of the leading "2.3.1" numbering; 0 without one.
int inferAutoOutlineNumberedSectionDepth(std::string_view title);
int inferAutoOutlineLevelFromTitle(std::string_view title, int max_level);
// 1 to 4: by numbering, else by the font size against the body's.
int inferAutoOutlineHeadingLevel(std::string_view title, double font_size, double body_font_size);
bool isAutoOutlineNumberedHeading(std::string_view text);
bool hasAutoOutlineHeadingKeyword(std::string_view text);
// The same two tests on a text already trimmed, given with its lower-case form, for
// callers that ask many questions of one text.
bool isAutoOutlineNumberedHeadingLower(std::string_view lower_trimmed);
bool hasAutoOutlineHeadingKeyword(std::string_view trimmed, std::string_view lower_trimmed);
bool hasExplicitAutoOutlineHierarchyMarker(std::string_view title);
// Median of the finite values above 0; 0 when there is none.
double medianFloat64(std::vector<double> values);

}  // namespace tarnwick::outline
