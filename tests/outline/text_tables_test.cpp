// The outline's text functions over the tables of testdata/: title utilities, numbering
// and keyword predicates, line heuristics, section-title predicates, output-title
// acceptance and the style keys.
#include <gtest/gtest.h>

#include <sstream>

#include "core/json.h"
#include "core/unicode.h"
#include "outline/line_heuristics.h"
#include "outline/numbering.h"
#include "outline/output_titles.h"
#include "outline/section_titles.h"
#include "outline/style_profile.h"
#include "outline/title_text.h"
#include "outline/table_driver.h"

namespace tarnwick::outline {
namespace {

using testing::Case;
using testing::Function;
using testing::RunTable;
using testing::yesNo;
using Args = std::vector<std::string>;

// Runs the outline's text functions over tables of cases, one table file per test. Each test hands
// RunTable a map from the name a case gives in "@fn" to an adapter; RunTable splits a row into
// arguments, calls the adapter and compares the string it returns with the expected text. The
// adapters therefore turn booleans, integers and doubles into strings, and build a line or
// candidate record from the case's fields where the function needs one. A name that is not in the
// map fails the test and ends that table.
Function predicate(bool (*fn)(std::string_view)) {
  return [fn](const Args& a, const Case&) { return yesNo(fn(a.at(0))); };
}
// The result is compared as it stands, blanks included; a table that expects blanks at the edges
// can put the expected text between « and », which RunTable strips on both sides.
Function transform(std::string (*fn)(std::string_view)) {
  return [fn](const Args& a, const Case&) { return fn(a.at(0)); };
}
// The row's text is passed twice, as the title and as the line's Text. Position and page size come
// from the case, so all its rows share them, and a field left out is 0 or empty.
Function linePredicate(bool (*fn)(std::string_view, const pdfAutoOutlineExtractedLine&)) {
  return [fn](const Args& a, const Case& c) { return yesNo(fn(a.at(0), testing::lineOf(a.at(0), c))); };
}
// Results are compared as text, so a table has to write a number just as FormatJSONNumber prints
// it.
std::string num(double v) { return core::FormatJSONNumber(v); }

// A "round" row holds two arguments, the number and the int handed to roundFloat. Text that
// std::stod or std::stoi can't read throws, which GoogleTest reports as a failure of the test.
TEST(TitleTextTest, TheTableOfTitleUtilitiesHolds) {
  RunTable("title_text.txt",
           {
               {"whitespace", transform(normalizeAutoOutlineWhitespace)},
               {"repair", transform(repairAutoOutlineTitleSpacing)},
               {"clean", transform(cleanAutoOutlineTitle)},
               {"comparable", transform(normalizeAutoOutlineComparable)},
               {"toc_heading", predicate(isAutoOutlineTOCHeading)},
               {"round", [](const Args& a, const Case&) { return num(roundFloat(std::stod(a.at(0)), std::stoi(a.at(1)))); }},
           });
}

TEST(NumberingTest, TheTableOfNumberingAndKeywordPredicatesHolds) {
  RunTable("numbering.txt",
           {
               {"printed_page", [](const Args& a, const Case&) { return std::to_string(parsePrintedPageNumber(a.at(0))); }},
               {"roman", [](const Args& a, const Case&) { return std::to_string(romanToInt(a.at(0))); }},
               {"depth", [](const Args& a, const Case&) { return std::to_string(inferAutoOutlineNumberedSectionDepth(a.at(0))); }},
               {"level",
                [](const Args& a, const Case&) {
                  return std::to_string(inferAutoOutlineLevelFromTitle(a.at(0), std::stoi(a.at(1))));
                }},
               {"heading_level",
                [](const Args& a, const Case&) {
                  // The row is a title and two numbers, as in "title | 14 | 10"; a missing
                  // argument makes at() throw instead of passing a default.
                  return std::to_string(inferAutoOutlineHeadingLevel(a.at(0), std::stod(a.at(1)), std::stod(a.at(2))));
                }},
               {"numbered", predicate(isAutoOutlineNumberedHeading)},
               {"keyword", predicate(hasAutoOutlineHeadingKeyword)},
               {"marker", predicate(hasExplicitAutoOutlineHierarchyMarker)},
               {"median",
                [](const Args& a, const Case&) {
                  std::vector<double> v;
                  std::istringstream in(a.at(0));
                  // The numbers stand in one argument with blanks between them, as in "3 1 2", and
                  // keep their order, so the table can give them unsorted. Reading stops at the
                  // first word that is no number, and an empty argument gives an empty vector.
                  for (double x; in >> x;) v.push_back(x);
                  return num(medianFloat64(v));
                }},
           });
}

TEST(LineHeuristicsTest, TheTableOfLineAndTitleHeuristicsHolds) {
  RunTable("heuristics.txt",
           {
               {"noise",
                [](const Args& a, const Case& c) {
                  // Flags keep their "@" in the case record, while keys of values such as
                  // "pageHeight" do not. The flag belongs to the case and so holds for all its
                  // rows.
                  return yesNo(isLikelyAutoOutlineNoise(a.at(0), c.flags.count("@contents") > 0, testing::lineOf(a.at(0), c)));
                }},
               {"person_list", predicate(isLikelyAutoOutlinePersonListTitle)},
               {"corrupt", predicate(looksLikeCorruptAutoOutlineText)},
               {"corrupt_word", predicate(looksLikeCorruptAutoOutlineLatinWord)},
               {"ratio", [](const Args& a, const Case&) { return num(roundFloat(autoOutlineMeaningfulRuneRatio(a.at(0)), 4)); }},
               {"reference", predicate(isLikelyAutoOutlineReferenceEntry)},
               {"author", linePredicate(isLikelyAutoOutlineAuthorLine)},
               {"footnote", linePredicate(isLikelyAutoOutlineFootnoteLine)},
               {"table_row", predicate(isLikelyAutoOutlineTableBodyLine)},
               {"paragraph", linePredicate(looksLikeAutoOutlineBodyParagraph)},
               {"fragment", predicate(looksLikeAutoOutlineBodyFragment)},
               {"list_prose", predicate(looksLikeAutoOutlineNumberedListProse)},
               {"punctuation", predicate(hasSuspiciousAutoOutlineInternalPunctuation)},
               {"title_case", predicate(looksLikeAutoOutlineTitleCase)},
               {"capitals", predicate(isMostlyAutoOutlineUppercaseLetters)},
               {"credit", predicate(looksLikeAutoOutlineCreditOrAddressLine)},
               {"stopword", predicate(endsWithAutoOutlineTrailingStopword)},
               {"random_code", predicate(looksLikeRandomAutoOutlineCode)},
               {"first_letter",
                [](const Args& a, const Case&) {
                  std::string out;
                  // A zero result is treated as no letter and leaves the output empty. The row for
                  // it must keep the blank after "=>", since RunTable looks for the arrow with a
                  // blank on both sides.
                  if (const char32_t r = firstAutoOutlineLetter(a.at(0))) core::AppendRune(out, r);
                  return out;
                }},
           });
}

TEST(SectionTitlesTest, TheTableOfSectionTitlePredicatesHolds) {
  RunTable("section_titles.txt",
           {
               {"decorative",
                [](const Args& a, const Case& c) {
                  // "@repeats=N": every title's comparable form is met on N candidates.
                  if (!c.values.count("repeats")) return yesNo(isDecorativeAutoOutlineTitle(a.at(0), nullptr));
                  // The count is stored under the normalized title, not the row's raw text.
                  // Without "@repeats" the function gets a null pointer; "@repeats=0" is a
                  // different case, a map whose entry is 0.
                  autoOutlineRepeatCounts counts{{normalizeAutoOutlineComparable(a.at(0)), std::stoi(c.values.at("repeats"))}};
                  return yesNo(isDecorativeAutoOutlineTitle(a.at(0), &counts));
                }},
               {"inline_fragment", predicate(looksLikeAutoOutlineInlineBodyFragment)},
               {"collection_entry", predicate(looksLikeAutoOutlineCollectionEntry)},
               {"collection_section", predicate(isAutoOutlineCollectionSectionTitle)},
               {"major", predicate(isLikelyAutoOutlineMajorSectionTitle)},
               {"collection_major", predicate(isLikelyAutoOutlineCollectionMajorSectionTitle)},
               {"detail", predicate(isLikelyAutoOutlineDetailSectionTitle)},
           });
}

TEST(OutputTitlesTest, TheTableOfAcceptanceAndRewritesHolds) {
  RunTable("acceptance.txt",
           {
               {"accept",
                [](const Args& a, const Case& c) {
                  // The argument is the proposed title, and the candidate it is judged against
                  // comes from the case's fields, such as "@clean", "@raw" and "@source". Rows of
                  // one case thus try several titles on one candidate.
                  return yesNo(isAcceptableAutoOutlineOutputTitle(a.at(0), testing::candidateOf(c)));
                }},
               {"allowed",
                [](const Args& a, const Case& c) {
                  return yesNo(titleAllowedByAutoOutlineCandidate(a.at(0), testing::candidateOf(c)));
                }},
               {"rewrite",
                [](const Args& a, const Case& c) {
                  return yesNo(canUsePDFAutoOutlineAITitleRewrite(a.at(0), testing::candidateOf(c)));
                }},
               {"page_number_line",
                [](const Args& a, const Case& c) { return yesNo(isLikelyPrintedPageNumberLine(testing::lineOf(a.at(0), c))); }},
           });
}

TEST(StyleProfileTest, TheTableOfNumberPatternsAndStyleKeysHolds) {
  RunTable("style.txt",
           {
               {"pattern", transform(classifyPDFAutoOutlineNumberPattern)},
               {"key",
                [](const Args& a, const Case&) {
                  // font size | font name | bold | indent
                  pdfAutoOutlineCandidateLine c;
                  c.FontSize = std::stod(a.at(0));
                  c.FontName = a.at(1);
                  // Only the exact word "true" means bold; other text counts as not bold.
                  c.IsBold = a.at(2) == "true";
                  c.Indent = std::stod(a.at(3));
                  // The bars inside an expected key do no harm, because only the side before the
                  // arrow is split into arguments.
                  return autoOutlineStyleKey(c);
                }},
           });
}

}  // namespace
}  // namespace tarnwick::outline
