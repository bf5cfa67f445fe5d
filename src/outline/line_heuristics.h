// Line and title heuristics: what tells an outline title from the rest of a page —
// running heads, captions, bibliography entries, author lines, footnotes, table rows,
// body prose, credit lines and text layers with a broken glyph mapping. Pure functions.
#pragma once

#include <string_view>

#include "outline/records.h"

namespace tarnwick::outline {

// Anything that must not become an outline title. `toc_line` is set only for lines of a
// printed contents page, which skips the body-text tests.
bool isLikelyAutoOutlineNoise(std::string_view text, bool toc_line, const pdfAutoOutlineExtractedLine& line);

bool isLikelyAutoOutlinePersonListTitle(std::string_view text);
bool looksLikeCorruptAutoOutlineText(std::string_view text);
bool looksLikeCorruptAutoOutlineLatinWord(std::string_view word);
// Share of letters, digits and Han runes among the runes that are not white space.
double autoOutlineMeaningfulRuneRatio(std::string_view text);
bool isLikelyAutoOutlineReferenceEntry(std::string_view text);
bool isLikelyAutoOutlineAuthorLine(std::string_view text, const pdfAutoOutlineExtractedLine& line);
bool isLikelyAutoOutlineFootnoteLine(std::string_view text, const pdfAutoOutlineExtractedLine& line);
bool isLikelyAutoOutlineTableBodyLine(std::string_view text);
bool looksLikeAutoOutlineBodyParagraph(std::string_view text, const pdfAutoOutlineExtractedLine& line);
bool looksLikeAutoOutlineBodyFragment(std::string_view text);
bool looksLikeAutoOutlineNumberedListProse(std::string_view text);
bool hasSuspiciousAutoOutlineInternalPunctuation(std::string_view text);
// The first letter or Han rune; 0 when there is none.
char32_t firstAutoOutlineLetter(std::string_view text);
bool looksLikeAutoOutlineTitleCase(std::string_view text);
bool isMostlyAutoOutlineUppercaseLetters(std::string_view text);
bool looksLikeAutoOutlineCreditOrAddressLine(std::string_view text);
bool looksLikeAutoOutlinePromoLine(std::string_view text);
bool endsWithAutoOutlineTrailingStopword(std::string_view text);
bool looksLikeRandomAutoOutlineCode(std::string_view text);
// Longest run of ASCII letters.
int maxAutoOutlineLatinRunLength(std::string_view text);

// The line record a candidate stands for when it is tested again as a line.
pdfAutoOutlineExtractedLine autoOutlineLineFromCandidate(std::string_view title, const pdfAutoOutlineCandidateLine& c);

}  // namespace tarnwick::outline
