// Page indexing: one page's native text layer into runs, lines and the text-source
// decision (is the native text usable, or does the page wait for OCR), checked against
// the engine's analysis of the page's objects. Service::ProcessPage (process_page.cpp)
// puts these together and stores the result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pdfindex/records.h"
#include "pdfindex/text_index_contract.h"
#include "pdfium/page_analysis.h"
#include "pdfium/records.h"

namespace tarnwick::pdfindex {

class PDFRenderer;

// The four strings carry the names of the matching PageStatus fields.
struct TextSourceDecision {
  int Page = 0;
  std::string NativeTextStatus;  // "ready", "sparse", "empty", "garbled"
  std::string OCRStatus;         // "pending", "not_required"
  std::string FinalTextSource;   // "native", "ocr"
  std::string Reason;
  bool operator==(const TextSourceDecision&) const = default;
};

inline constexpr const char* kReasonForced = "user forced OCR";
inline constexpr const char* kReasonEmpty = "native text is empty";
inline constexpr const char* kReasonGarbled = "native text is garbled";
inline constexpr const char* kReasonSufficient = "native text is sufficient";
inline constexpr const char* kReasonNativePreferred = "native text layer is preferred over automatic OCR";
inline constexpr const char* kReasonScannedImage = "page is a near full-page scanned image";
inline constexpr const char* kReasonImageRegions = "page image regions need OCR";

// One item per usable character rectangle, in the engine's order, with ids "p%d_n%d"
// (k counts skipped rectangles too); a generated line break becomes a flow-break item.
std::vector<TextItem> nativeTextItems(int page, const pdfium::PageText* text, double page_width,
                                      double page_height);
// The items' texts, which is all the decision rule reads of them.
std::vector<std::string> pdfTextItemsFromIndexItems(const std::vector<TextItem>& items);
TextSourceDecision DecideTextSource(int page, const std::vector<TextItem>& items, std::string_view page_text);
TextSourceDecision DecideTextSourceWithOptions(int page, const std::vector<TextItem>& items,
                                               std::string_view page_text, bool force_ocr);
// Mostly replacement or control characters: at least 12 non-space runes, more than a
// fifth of them bad.
bool looksGarbled(std::string_view text);
TextSourceDecision refineTextSourceDecisionWithPageAnalysis(TextSourceDecision d,
                                                            const pdfium::PageAnalysis* analysis,
                                                            bool has_native_lines);
// Native lines exist, so automatic OCR is not run: "not_required", "native", the native
// status "ready" when it was empty, the native-preferred reason.
void preferNativeTextLayer(TextSourceDecision& d);
// The status row of a page whose text is settled by `d` (status word and time as given).
PageStatus pageStatusFromDecision(const TextSourceDecision& d, double width, double height, std::string status,
                                  bool has_native_lines, int64_t updated_at);
// Some image region covers at least 1.5 % of the page.
bool PageAnalysisHasOCRCandidateImageRegions(const pdfium::PageAnalysis* analysis);
// The renderer's analysis when it offers one; none and no error when it does not.
core::Result<std::optional<pdfium::PageAnalysis>> analyzePageForTextSource(PDFRenderer& renderer,
                                                                           const std::string& resource_id,
                                                                           const std::filesystem::path& file, int page);

}  // namespace tarnwick::pdfindex
