// Line and title heuristics: what tells an outline title from the rest of a page —
// running heads, captions, bibliography entries, author lines, footnotes, table rows,
// body prose, credit lines and text layers with a broken glyph mapping. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "outline/records.h"

namespace tarnwick::outline {

// A text prepared once for the predicates that ask the same questions of it many times:
// white space normalised, lower-cased, with its heading-keyword and numbered-heading tests.
// It remembers answers as it is asked, so one value belongs to one thread at a time.
struct autoOutlineTextFacts {
  std::string text;   // normalised
  std::string lower;  // text lower-cased
  std::size_t runes = 0;
  bool ascii = true;      // no rune beyond U+007F
  bool keyword = false;   // hasAutoOutlineHeadingKeyword
  bool numbered = false;  // isAutoOutlineNumberedHeading
  // Answers already found for this text (-1: not asked yet); the noise predicate and the
  // output-title test ask the same ones.
  mutable signed char corrupt = -1;
  mutable signed char fragment = -1;
  mutable double ratio = -1;  // autoOutlineMeaningfulRuneRatio
};
autoOutlineTextFacts autoOutlineFactsOf(std::string_view text);
// The same for a text whose white space is normalised already (a cleaned title).
autoOutlineTextFacts autoOutlineFactsOfNormalized(std::string text);

// Anything that must not become an outline title. `toc_line` is set only for lines of a
// printed contents page, which skips the body-text tests.
bool isLikelyAutoOutlineNoise(std::string_view text, bool toc_line, const pdfAutoOutlineExtractedLine& line);
bool isLikelyAutoOutlineNoise(const autoOutlineTextFacts& text, bool toc_line, const pdfAutoOutlineExtractedLine& line);

bool isLikelyAutoOutlinePersonListTitle(std::string_view text);
bool looksLikeCorruptAutoOutlineText(std::string_view text);
bool looksLikeCorruptAutoOutlineText(const autoOutlineTextFacts& text);
bool looksLikeCorruptAutoOutlineLatinWord(std::string_view word);
// Share of letters, digits and Han runes among the runes that are not white space.
double autoOutlineMeaningfulRuneRatio(std::string_view text);
bool isLikelyAutoOutlineReferenceEntry(std::string_view text);
bool isLikelyAutoOutlineAuthorLine(std::string_view text, const pdfAutoOutlineExtractedLine& line);
bool isLikelyAutoOutlineFootnoteLine(std::string_view text, const pdfAutoOutlineExtractedLine& line);
bool isLikelyAutoOutlineTableBodyLine(std::string_view text);
bool looksLikeAutoOutlineBodyParagraph(std::string_view text, const pdfAutoOutlineExtractedLine& line);
bool looksLikeAutoOutlineBodyFragment(std::string_view text);
bool looksLikeAutoOutlineBodyFragment(const autoOutlineTextFacts& text);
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
bool looksLikeRandomAutoOutlineCode(const autoOutlineTextFacts& text);
// Longest run of ASCII letters.
int maxAutoOutlineLatinRunLength(std::string_view text);

// The line record a candidate stands for when it is tested again as a line.
pdfAutoOutlineExtractedLine autoOutlineLineFromCandidate(std::string_view title, const pdfAutoOutlineCandidateLine& c);

}  // namespace tarnwick::outline
