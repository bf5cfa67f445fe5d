// The build plan of an outline job: the sections its candidates imply, each with its page
// range, and whether the candidates cover the document so thinly that the body text must
// be read in fixed page chunks instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "outline/records.h"

namespace tarnwick::outline {

struct pdfAutoOutlinePlanSection {
  std::string Title;
  int Level = 1;
  int StartPage = 0;
  int EndPage = 0;
  int SourceLineIndex = 0;
  std::string Source;
  double Confidence = 0;
};

struct pdfAutoOutlinePlanPageChunk {
  int Index = 0;
  int StartPage = 0;
  int EndPage = 0;
  int SummaryCount = 0;
  int CandidateCount = 0;
  std::string Reason;
};

struct pdfAutoOutlineBuildPlan {
  std::string ResourceID;
  std::string Version{kAutoOutlineDetectorVersion};
  std::string SourceMode;
  int PageCount = 0;
  int CandidateCount = 0;
  int SectionCount = 0;
  int ChunkSize = 10;
  bool NeedsPageChunkFallback = false;
  std::vector<pdfAutoOutlinePlanSection> Sections;
  std::vector<pdfAutoOutlinePlanPageChunk> FallbackChunks;
  std::vector<std::string> Warnings;
};
void to_json(core::OrderedJson& j, const pdfAutoOutlinePlanSection& s);
void to_json(core::OrderedJson& j, const pdfAutoOutlinePlanPageChunk& c);
void to_json(core::OrderedJson& j, const pdfAutoOutlineBuildPlan& p);

pdfAutoOutlineBuildPlan buildPDFAutoOutlineBuildPlan(int page_count, std::string_view source_mode,
                                                     const std::vector<pdfAutoOutlineCandidateLine>& candidates,
                                                     const std::vector<pdfAutoOutlinePageSummary>& summaries,
                                                     int chunk_size);
std::vector<pdfAutoOutlinePlanSection> buildPDFAutoOutlinePlanSections(
    int page_count, const std::vector<pdfAutoOutlineCandidateLine>& candidates);

struct pdfAutoOutlineFallbackDecision {
  bool needed = false;
  std::vector<std::string> warnings;
};
// Bookmark and contents-page outlines never fall back.
pdfAutoOutlineFallbackDecision shouldRunPDFAutoOutlinePageChunkFallback(
    std::string_view source_mode, const std::vector<pdfAutoOutlineCandidateLine>& candidates, int page_count);
std::vector<pdfAutoOutlinePlanPageChunk> buildPDFAutoOutlineSequentialPageChunks(
    int page_count, int chunk_size, const std::vector<pdfAutoOutlineCandidateLine>& candidates,
    const std::vector<pdfAutoOutlinePageSummary>& summaries, std::string_view reason);
bool pdfAutoOutlineSummaryHasUsableChunkText(const pdfAutoOutlinePageSummary& summary);

}  // namespace tarnwick::outline
