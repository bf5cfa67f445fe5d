// Two gates of the outline job: whether a set of heading candidates is good enough to
// build an outline from (or caught only a cover, a rights page or a caption), and the
// check of organised items against the candidates they claim to come from. Nothing fails
// here: every problem is repaired or the item dropped, each with a warning.
#pragma once

#include <string>
#include <vector>

#include "outline/records.h"

namespace tarnwick::outline {

struct pdfAutoOutlineSetAssessment {
  bool accepted = false;
  std::vector<std::string> reasons;  // exactly one when refused
};
pdfAutoOutlineSetAssessment assessPDFAutoOutlineHeadingCandidateSet(
    const std::vector<pdfAutoOutlineCandidateLine>& candidates, int page_count);

struct pdfAutoOutlineValidatedItems {
  std::vector<pdfAutoOutlineAIItem> items;  // page order
  std::vector<std::string> warnings;
};
// `ai_rules`: group items of the title-list AI and AI rewrites of titles are allowed.
pdfAutoOutlineValidatedItems validatePDFAutoOutlineAIItems(const std::vector<pdfAutoOutlineAIItem>& items,
                                                           const std::vector<pdfAutoOutlineCandidateLine>& candidates,
                                                           int max_level, int page_count, bool ai_rules);


}  // namespace tarnwick::outline
