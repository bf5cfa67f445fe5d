// Section-title predicates over a cleaned title: decoration (running heads, slogans,
// garbled text repeated on many pages), instruction prose, collectible-list entries and
// list titles, major sections and short detail sections.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick::outline {

// Comparable form of a title -> how many candidates of the current run carry it.
using autoOutlineRepeatCounts = std::unordered_map<std::string, int>;

// `repeats` may be null: then nothing is decorative by repetition.
bool isDecorativeAutoOutlineTitle(std::string_view title, const autoOutlineRepeatCounts* repeats);
bool looksLikeAutoOutlineInlineBodyFragment(std::string_view title);
bool looksLikeAutoOutlineCollectionEntry(std::string_view title);
bool isAutoOutlineCollectionSectionTitle(std::string_view title);
bool isLikelyAutoOutlineMajorSectionTitle(std::string_view title);
bool isLikelyAutoOutlineCollectionMajorSectionTitle(std::string_view title);
bool isLikelyAutoOutlineDetailSectionTitle(std::string_view title);

}  // namespace tarnwick::outline
