// Output-title acceptance: the last test a title passes before it becomes an outline
// item, whoever produced it, and the tests that decide whether an AI's rewording of a
// candidate's title may stand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outline/records.h"

namespace tarnwick::outline {

// `candidate` may carry only a title and a page; the line tests apply to headings only.
bool isAcceptableAutoOutlineOutputTitle(std::string_view title, const pdfAutoOutlineCandidateLine& candidate);
// The title is the candidate's own (same comparable key, or a part of it).
bool titleAllowedByAutoOutlineCandidate(std::string_view title, const pdfAutoOutlineCandidateLine& candidate);
bool canUsePDFAutoOutlineAITitleRewrite(std::string_view ai_title, const pdfAutoOutlineCandidateLine& candidate);
// A printed page number standing in the top or bottom 12 % of its page.
bool isLikelyPrintedPageNumberLine(const pdfAutoOutlineExtractedLine& line);
// White space normalised; blank and repeated entries dropped; first-seen order.
std::vector<std::string> dedupeStrings(const std::vector<std::string>& values);

}  // namespace tarnwick::outline
