// The records that travel between the outline job's stages (page lines, candidate titles,
// organised items, located draft items) and out to the client and the work files, with
// the request that starts a job.
//
// Three page numberings meet here and must never be mixed up:
//   PDF page index   0 .. count-1   PageIndex, SourcePdfPageIndex, PDFPageIndex
//   PDF page number  1 .. count     PageNumber, the page summaries' Page
//   printed page     the book's own  PrintedPage, the AI items' Page
// PDF page index = printed page + offset - 1 (the printed-page map finds the offset).
// Coordinates are PDF points, origin bottom-left: Y1 is a line's bottom, Y2 its top.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "pdfocr/scheduler.h"

namespace tarnwick::outline {

inline constexpr std::string_view kAutoOutlineDetectorVersion = "pdf-auto-outline-detector-v22";
inline constexpr std::string_view kAutoOutlineAIPromptVersion = "pdf-auto-outline-prompt-v13";
inline constexpr std::string_view kAutoOutlineOCRVersion = "ocr-cache-required-v1";

// Candidate source words.
inline constexpr std::string_view kSourceBuiltinOutline = "builtin_outline";
inline constexpr std::string_view kSourceTOCLine = "toc_line";
inline constexpr std::string_view kSourceHeadingCandidate = "heading_candidate";
inline constexpr std::string_view kSourcePageSummaryTopic = "page_summary_topic";
inline constexpr std::string_view kSourcePageSummaryDetail = "page_summary_detail";
inline constexpr std::string_view kSourcePageChunkTopic = "page_chunk_topic";
// Selected source words: the candidate set a job ended up using.
inline constexpr std::string_view kSelectedBuiltinOutline = "builtin_outline";
inline constexpr std::string_view kSelectedTOC = "toc";
inline constexpr std::string_view kSelectedHeadings = "headings";
inline constexpr std::string_view kSelectedHeadingsPageChunks = "headings_page_chunks";
inline constexpr std::string_view kSelectedPageChunks = "page_chunks";
// The locating and output stages know scored headings by this prefix.
inline constexpr std::string_view kHeadingSourcePrefix = "heading";

// One text line of a page (memory only).
struct pdfAutoOutlineExtractedLine {
  std::string Text;
  double X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  double FontSize = 0;
  std::string FontName;
  int FontWeight = 0;
  std::string Color;
  double Rotation = 0;
  double LineSpacing = 0;
  double ParagraphSpacing = 0;
  std::string PagePosition;  // "top-left", "middle-center", "bottom-right" ...
  std::string LayoutKind;
  std::string LayoutRegionID;
  std::string LayoutColumnID;
  bool IsBold = false;
  double Confidence = 0;
  std::string Source;  // "native" or the text index's source word
  double PageWidth = 0, PageHeight = 0;
};

// One page as lines, top of the page first (memory only).
struct pdfAutoOutlinePageLines {
  int PageNumber = 0;
  int PageIndex = 0;  // always PageNumber - 1
  double Width = 0, Height = 0;
  std::vector<pdfAutoOutlineExtractedLine> Lines;
  std::string TextStatus;
};

// (context, resource id, file path, PDF page number) -> the page's lines.
using pdfAutoOutlinePageLinesLoader = std::function<core::Result<pdfAutoOutlinePageLines>(
    const core::Context&, std::string_view resource_id, std::string_view path, int page_number)>;

// One candidate title, the common currency of all stages after page reading.
struct pdfAutoOutlineCandidateLine {
  int LineIndex = 0;  // 1-based position in the job's current list
  std::string RawText;
  std::string CleanTitle;
  std::optional<int> PrintedPage;
  int SourcePdfPageIndex = 0;  // -1 for a bookmark without a target
  double X = 0, Y = 0, Indent = 0, FontSize = 0;
  std::string FontName;
  int FontWeight = 0;
  std::string Color;
  double RotationAngle = 0;
  double LineSpacing = 0;
  double ParagraphSpacing = 0;
  std::string PagePosition;
  std::string LayoutKind;
  std::string LayoutRegionID;
  std::string LayoutColumnID;
  bool IsBold = false;
  std::string Source;
  int LevelHint = 0;
  double Score = 0;
  double PageWidth = 0, PageHeight = 0;
  std::vector<std::string> Warnings;
};

// One organised outline node before it is located on a page.
struct pdfAutoOutlineAIItem {
  std::string Title;
  int Page = 0;
  int Level = 0;
  int SourceLineIndex = 0;
  double Confidence = 0;
  std::string Source;
  int RangeStart = 0;
  int RangeEnd = 0;
};

// One node of the draft outline, located on a PDF page; also the confirmation body's item.
struct pdfAutoOutlineDraftItem {
  std::string ID;
  std::string Title;
  int Level = 0;
  int PrintedPage = 0;
  int PDFPageIndex = 0;
  int PageNumber = 0;
  double Y = 0;
  double Confidence = 0;
  double LocateConfidence = 0;
  std::string Source;
  int SourceLineIndex = 0;
  bool Locked = false;
  std::string Summary;
  std::vector<std::string> Keywords;
};

struct pdfAutoOutlineDraft {
  std::string CacheKey;
  std::string ResourceID;
  std::string DocHash;
  std::string PDFRevision;
  int PageCount = 0;
  std::string DetectorVersion{kAutoOutlineDetectorVersion};
  std::string AIPromptVersion{kAutoOutlineAIPromptVersion};
  std::string OCRVersion{kAutoOutlineOCRVersion};
  bool NeedOCR = false;
  std::string Source;
  double Confidence = 0;
  int LowConfidenceNodeCount = 0;
  std::vector<pdfAutoOutlineDraftItem> Items;
  std::vector<std::string> Warnings;
  std::string CreatedAt;
};

struct pdfAutoOutlinePageSummary {
  int Page = 0;  // PDF page number
  std::string Summary;
  std::vector<std::string> Keywords;
  std::string PossibleTitle;
  bool StartsNewTopic = false;
  bool ContinuesPreviousPage = false;
  double TopicShiftScore = 0;
  std::vector<std::string> Evidence;
  std::string Source;   // "rule" or "ai_page_summary"
  std::string AIInput;  // never written
};

struct pdfAutoOutlineAIConfig {
  std::string Provider;
  std::string BaseURL;
  std::string APIKey;  // read from requests only; never written out
  std::string Model;
  bool empty() const { return Provider.empty() && BaseURL.empty() && APIKey.empty() && Model.empty(); }
};

struct pdfAutoOutlinePageCalibration {
  int PrintedPage = 0;  // ignored unless above 0
  std::optional<int> PDFPageIndex;
  std::optional<int> PDFPageNumber;  // used only without PDFPageIndex
};

struct pdfAutoOutlineGenerateRequest {
  std::string Mode;
  int MaxLevel = 0;
  bool UseAI = false;
  bool UseOCRIfNeeded = false;
  std::string Language;
  pdfAutoOutlineAIConfig AI;
  std::optional<pdfAutoOutlinePageCalibration> PageCalibration;
};

// The OCR back-fill's view of the PDF's OCR progress (memory only).
struct pdfAutoOutlineOCRWaitStatus {
  int Total = 0;  // Ready + Failed + Pending + Processing
  int Ready = 0;
  int Failed = 0;
  int Pending = 0;
  int Processing = 0;
  pdfocr::QueueSnapshot Queue;
};

// Defaults and bounds; every stage sees only the normalised request.
pdfAutoOutlineGenerateRequest normalizePDFAutoOutlineRequest(pdfAutoOutlineGenerateRequest request);
// The endpoint can be called: a base URL and a model, and a key for the two public vendor APIs.
bool pdfAutoOutlineAIConfigured(const pdfAutoOutlineAIConfig& config);

// JSON forms: keys in declared order, the optional ones left out as each record says.
void to_json(core::OrderedJson& j, const pdfAutoOutlineCandidateLine& c);
void to_json(core::OrderedJson& j, const pdfAutoOutlineAIItem& item);
void to_json(core::OrderedJson& j, const pdfAutoOutlineDraftItem& item);
void to_json(core::OrderedJson& j, const pdfAutoOutlineDraft& draft);
void to_json(core::OrderedJson& j, const pdfAutoOutlinePageSummary& summary);
void to_json(core::OrderedJson& j, const pdfAutoOutlineAIConfig& config);  // without the key
void to_json(core::OrderedJson& j, const pdfAutoOutlinePageCalibration& calibration);
void to_json(core::OrderedJson& j, const pdfAutoOutlineGenerateRequest& request);

// Readers of the same forms (work files, AI replies, request bodies). A key that is missing
// or null keeps the field's zero value; a value of the wrong type fails.
core::Result<pdfAutoOutlineCandidateLine> readPDFAutoOutlineCandidateLine(const core::Json& j);
core::Result<pdfAutoOutlineAIItem> readPDFAutoOutlineAIItem(const core::Json& j);
core::Result<pdfAutoOutlineDraftItem> readPDFAutoOutlineDraftItem(const core::Json& j);
core::Result<pdfAutoOutlineDraft> readPDFAutoOutlineDraft(const core::Json& j);
core::Result<pdfAutoOutlinePageSummary> readPDFAutoOutlinePageSummary(const core::Json& j);
core::Result<pdfAutoOutlineGenerateRequest> readPDFAutoOutlineGenerateRequest(const core::Json& j);

}  // namespace tarnwick::outline
