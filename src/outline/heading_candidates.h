// Heading lines of the body text as outline candidates, for a PDF with neither bookmarks
// nor a contents page: every page read as styled lines, running heads and feet removed,
// each line scored on layout, size, weight, numbering, keywords, position and spacing.
// A document without a usable text layer gets no candidates and asks for OCR.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "outline/records.h"
#include "outline/services.h"
#include "pdfindex/text_index_contract.h"

namespace tarnwick::outline {

struct pdfAutoOutlineHeadingResult {
  std::vector<pdfAutoOutlineCandidateLine> candidates;
  bool needOCR = false;
};
// With `use_ocr_if_needed`, a document without usable text has its pages queued for OCR
// (plain mode, background priority) under `ctx`: a cancelled job queues nothing more.
core::Result<pdfAutoOutlineHeadingResult> extractPDFAutoOutlineHeadingCandidates(
    const pdfAutoOutlineServices& svc, const core::Context& ctx, std::string_view resource_id,
    std::string_view path, bool use_ocr_if_needed, const pdfindex::Meta& meta);

double scoreAutoOutlineHeadingLine(std::string_view title, int line_index, double body_font_size,
                                   const pdfAutoOutlineExtractedLine& line);
bool hasStrongAutoOutlineHeadingEvidence(std::string_view title, double body_font_size, double score,
                                         const pdfAutoOutlineExtractedLine& line);
std::string extractAutoOutlineStandaloneLeadingTitle(std::string_view text);
std::set<std::string> detectAutoOutlineRepeatedMarginLines(const std::vector<const pdfAutoOutlinePageLines*>& pages);
std::string autoOutlineRepeatedMarginKey(const pdfAutoOutlineExtractedLine& line);

struct pdfAutoOutlineTextLayerSample {
  int sampled = 0;
  int reliable = 0;
  // sampled > 0, reliable > 0, and fewer than 4 sampled or a third of them reliable.
  bool usable() const;
};
// Pages 1..12 and four spread through the document, stopping once the answer is known.
std::vector<int> pdfAutoOutlineTextLayerSamplePages(int page_count);
core::Result<pdfAutoOutlineTextLayerSample> samplePDFAutoOutlineTextLayerReliability(
    const pdfAutoOutlineServices& svc, const core::Context& ctx, std::string_view resource_id,
    std::string_view path, int page_count);

}  // namespace tarnwick::outline
