// The last two rule stages before the items are placed on pages: the document-tree
// strategy, which groups a long guide's items under generated part headings (and
// otherwise only repairs levels), and the final refinement, which drops generic, repeated
// and too-fine items and flattens deep levels that carry no numbering.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outline/records.h"

namespace tarnwick::outline {

inline constexpr std::string_view kSourceProgramGroup = "program_group";

std::vector<pdfAutoOutlineAIItem> applyPDFAutoOutlineDocumentTreeStrategy(
    const std::vector<pdfAutoOutlineAIItem>& items, const std::vector<pdfAutoOutlineCandidateLine>& candidates,
    int page_count, std::string_view language, int max_level);
bool hasPDFAutoOutlineProgramPartGroups(const std::vector<pdfAutoOutlineAIItem>& items);
// kind: "guide", "adventure" or "postgame".
std::string pdfAutoOutlinePartTitle(std::string_view language, int number, std::string_view kind);
std::string chineseAutoOutlineOrdinal(int n);
bool isPDFAutoOutlineKingdomOpenerTitle(std::string_view title);
bool isPDFAutoOutlinePostGameOpenerTitle(std::string_view title);

std::vector<pdfAutoOutlineAIItem> refinePDFAutoOutlineFinalAIItems(
    const std::vector<pdfAutoOutlineAIItem>& items, const std::vector<pdfAutoOutlineCandidateLine>& candidates,
    int max_level);
std::string classifyPDFAutoOutlineProgramSection(std::string_view part_title);
bool shouldDropPDFAutoOutlineFinalItem(const pdfAutoOutlineAIItem& item, const pdfAutoOutlineCandidateLine& candidate,
                                       std::string_view section_kind, bool has_parts);
bool isGenericPDFAutoOutlineFinalTitle(std::string_view title);
bool isUsefulPDFAutoOutlineGuideDetailTitle(std::string_view title, std::string_view section_kind);
bool isPDFAutoOutlineFinalMajorTopicTitle(std::string_view title);

}  // namespace tarnwick::outline
