// The words of the one family of documents the outline's heuristics were tuned on: a
// bilingual strategy guide for a video game, with its publisher's imprint, promotional
// pages, kingdoms and collectible items. The general rules never depend on these; the
// lists live in one table (family_vocabulary.cpp) so that they can be replaced or emptied
// for other documents. Each entry is an RE2 alternative; an empty list drops its
// alternative from the pattern it feeds.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

namespace tarnwick::outline {

struct AutoOutlineFamilyVocabulary {
  // Proper names that, alone or before a colon and more text, make up a whole title line.
  std::vector<std::string> standaloneTitleWords;
  // Credit lines: publisher names and the print-code month stamps.
  std::vector<std::string> creditAlternatives;
  // Whole-line print codes (digits and dashes ending in a month and year).
  std::vector<std::string> printCodePatterns;
  // Promotional pages of the imprint.
  std::vector<std::string> promoAlternatives;
  // Words of the guide's prose that lost their blanks in the text layer.
  std::vector<std::string> gluedWordAlternatives;
  // Running heads and slogans that are a whole title.
  std::vector<std::string> decorativeWholeTitles;
  // Garbled phrases that mark a Latin title as decoration wherever they occur.
  std::vector<std::string> decorativeLatinPhrases;
  // Whole garbled Chinese imprint titles.
  std::vector<std::string> decorativeImprintTitles;
  // Garbled spellings of the game's title, decorative unless the title holds three Han runes.
  std::vector<std::string> garbledGameTitles;
  // Whole titles that are page furniture (boss labels and the like).
  std::vector<std::string> decorativeLabels;
  // Whole comparable keys that count as a running head when repeated, whatever their length.
  std::vector<std::string> repeatedHeadKeys;
  // Names of the two collectible items (primary first).
  std::vector<std::string> primaryCollectibleNames;
  std::vector<std::string> secondaryCollectibleNames;
  // Names whose occurrence makes a major section (the game's title word, a character).
  std::vector<std::string> majorSectionNames;
  // Phrases that exclude a title from the collection's major sections.
  std::vector<std::string> collectionMajorExclusions;
  // Whole titles that are never detail sections.
  std::vector<std::string> detailRejectedTitles;
  // Endings that make a detail section (item and boss names).
  std::vector<std::string> detailEndingNames;
  // Place words that, after "welcome to", open the post-game chapters.
  std::vector<std::string> postGameWelcomePlaces;
  // Place and character titles that open the post-game chapters wherever they occur.
  std::vector<std::string> postGameOpenerTitles;
  // The place named in the Chinese heading of the post-game part.
  std::string postGamePartPlaceName;
  // Further item names: one more generic whole title, and the item whose "解放" keeps a
  // title that names the primary collectible.
  std::vector<std::string> genericItemNames;
  std::vector<std::string> liberatedItemNames;
};

// The table in use; built once, never changed while the process runs.
const AutoOutlineFamilyVocabulary& autoOutlineFamilyVocabulary();

// "(?:a|b|c)" of the entries, or the empty text for an empty list.
std::string autoOutlineAlternatives(const std::vector<std::string>& entries);
// prefix + alternatives + suffix compiled, or null when the alternatives are empty (a
// pattern the table leaves empty never matches).
std::unique_ptr<RE2> autoOutlineFamilyPattern(const std::string& alternatives, const std::string& prefix = {},
                                              const std::string& suffix = {});

}  // namespace tarnwick::outline
