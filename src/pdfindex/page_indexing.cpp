/*
 * Turns one page's engine text into text items and settles whether the page is served from its
 * native text or waits for OCR. nativeTextItems builds the items, and the decision functions
 * reduce them to their strings and apply one rule to these and the page text. The resulting
 * TextSourceDecision can then be corrected by the engine's analysis of the page's images, or by
 * preferNativeTextLayer, before pageStatusFromDecision copies it into a status row. The functions
 * share no state, so the caller carries the decision from step to step.
 */
#include "pdfindex/page_indexing.h"

#include <algorithm>
#include <string>

#include "core/unicode.h"
#include "pdfindex/cache.h"
#include "pdfindex/service.h"

namespace tarnwick::pdfindex {

namespace {

// runNumber in page_storage.cpp parses exactly this form, such as "p3_n7". Ids of another form
// still store correctly, but as full strings instead of small numbers.
std::string itemID(int page, std::size_t k) { return "p" + std::to_string(page) + "_n" + std::to_string(k); }

}  // namespace

std::vector<TextItem> nativeTextItems(int page, const pdfium::PageText* text, double page_width,
                                      double page_height) {
  (void)page_width;
  std::vector<TextItem> out;
  if (!text) return out;
  out.reserve(text->Rects.size());
  bool space_before = false;  // a space of the engine's (its own or generated) since the last item
  for (std::size_t i = 0; i < text->Rects.size(); ++i) {
    const auto& r = text->Rects[i];
    // Taken from the rectangle's position, not from out.size(): "A", " ", "B" on page 1 give p1_n1
    // and p1_n3, the latter with SpaceBefore set.
    const std::size_t k = i + 1;
    // Tested before trimming, which would reduce a line break to nothing and record it as a space.
    // The break also clears a pending space, so the next line's first item does not claim one.
    if (r.IsGenerated && r.Text.find_first_of("\r\n") != std::string::npos) {
      space_before = false;
      TextItem t;
      t.ID = itemID(page, k);
      t.Page = page;
      t.Text = r.Text;
      t.Source = "native";
      t.Generated = true;
      t.FlowBreak = true;
      out.push_back(std::move(t));
      continue;
    }
    std::string_view trimmed = core::TrimSpace(r.Text);
    if (trimmed.empty()) {
      space_before = true;
      continue;
    }
    TextItem t;
    t.ID = itemID(page, k);
    t.Page = page;
    t.Text = std::string(trimmed);
    // The engine's own box wins. Without one, the rectangle is measured from the top left and
    // needs the page height to be turned into PDF coordinates.
    if (r.BBox) {
      t.Box = normalizeBBox((*r.BBox)[0], (*r.BBox)[1], (*r.BBox)[2], (*r.BBox)[3]);
    } else {
      t.Box = PDFiumTopLeftRectToPDFBBox(r.PointRect.Left, r.PointRect.Top, r.PointRect.Right, r.PointRect.Bottom,
                                         page_height);
    }
    t.Confidence = 1;
    t.Source = "native";
    t.Generated = r.IsGenerated;
    if (r.LooseBox) t.AdvanceBox = normalizeBBox((*r.LooseBox)[0], (*r.LooseBox)[1], (*r.LooseBox)[2], (*r.LooseBox)[3]);
    t.FontSize = r.FontSize;
    // Several blank rectangles in a row count as one space, reported on the next item with text.
    t.SpaceBefore = space_before;
    space_before = false;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> pdfTextItemsFromIndexItems(const std::vector<TextItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& it : items) out.push_back(it.Text);
  return out;
}

bool looksGarbled(std::string_view text) {
  std::size_t n = 0, bad = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 1;
    const char32_t c = core::DecodeRune(text, pos, &len);
    // A decoded length of zero still moves on one byte, so the loop ends on any input.
    pos += len ? len : 1;
    if (core::IsSpace(c)) continue;
    ++n;
    if (c == 0xFFFD || c < 0x20 || (c >= 0x7F && c <= 0x9F)) ++bad;
  }
  // With 12 runes, 3 bad ones (0.25) are garbled and 2 (0.17) are not; 10 bad of 50 is exactly a
  // fifth and passes. Below 12 runes even wholly bad text passes.
  return n >= 12 && static_cast<double>(bad) / static_cast<double>(n) > 0.2;
}

namespace {

// The rule over the items' texts only.
TextSourceDecision decide(int page, const std::vector<std::string>& texts, std::string_view page_text,
                          bool force_ocr) {
  const std::string_view trimmed = core::TrimSpace(page_text);
  const std::size_t runes = core::RuneCount(trimmed);
  const auto row = [&](const char* native, const char* ocr, const char* source, const char* reason) {
    return TextSourceDecision{page, native, ocr, source, reason};
  };
  // The order of the tests is the rule: a forced page reports its native text as "ready" without
  // looking at it, and an empty one must be caught here because looksGarbled answers false for it.
  if (force_ocr) return row("ready", "pending", "ocr", kReasonForced);
  if (texts.empty() || runes == 0) return row("empty", "pending", "ocr", kReasonEmpty);
  if (looksGarbled(trimmed)) return row("garbled", "pending", "ocr", kReasonGarbled);
  // Either measure is enough. One item of 12 runes fails both and is "sparse", yet still native:
  // the last two rows differ in status and reason, not in source.
  if (runes >= 40 || texts.size() >= 5) return row("ready", "not_required", "native", kReasonSufficient);
  return row("sparse", "not_required", "native", kReasonNativePreferred);
}

}  // namespace

TextSourceDecision DecideTextSourceWithOptions(int page, const std::vector<TextItem>& items,
                                               std::string_view page_text, bool force_ocr) {
  return decide(page, pdfTextItemsFromIndexItems(items), page_text, force_ocr);
}

TextSourceDecision DecideTextSource(int page, const std::vector<TextItem>& items, std::string_view page_text) {
  return DecideTextSourceWithOptions(page, items, page_text, false);
}

void preferNativeTextLayer(TextSourceDecision& d) {
  d.OCRStatus = "not_required";
  d.FinalTextSource = "native";
  // A status already set, such as "sparse" or "garbled", is kept, so the row still tells what the
  // text was like.
  if (d.NativeTextStatus.empty()) d.NativeTextStatus = "ready";
  d.Reason = kReasonNativePreferred;
}

PageStatus pageStatusFromDecision(const TextSourceDecision& d, double width, double height, std::string status,
                                  bool has_native_lines, int64_t updated_at) {
  PageStatus st;
  st.Page = d.Page;
  st.Width = width;
  st.Height = height;
  st.Status = std::move(status);
  st.HasNativeText = has_native_lines;
  // Follows the chosen source, not the page's images, so a page can have native lines and count as
  // scanned at once.
  st.ScannedPage = d.FinalTextSource != "native";
  st.NativeTextStatus = d.NativeTextStatus;
  st.OCRStatus = d.OCRStatus;
  st.FinalTextSource = d.FinalTextSource;
  st.Reason = d.Reason;
  st.UpdatedAt = updated_at;
  return st;
}

bool PageAnalysisHasOCRCandidateImageRegions(const pdfium::PageAnalysis* analysis) {
  // Written as !(x > 0) so that NaN is refused along with zero and negative sizes, before the
  // division below.
  if (!analysis || !(analysis->PageWidth > 0) || !(analysis->PageHeight > 0)) return false;
  const double area = analysis->PageWidth * analysis->PageHeight;
  for (const auto& r : analysis->ImageRegions) {
    const double w = std::max(0.0, std::max(r.X1, r.X2) - std::min(r.X1, r.X2));
    const double h = std::max(0.0, std::max(r.Y1, r.Y2) - std::min(r.Y1, r.Y2));
    // Regions are measured one by one, not summed. On a 612 x 792 page the bound is about 7271
    // square points: 85 x 86 passes, 85 x 85 does not.
    if (w * h / area >= 0.015) return true;
  }
  return false;
}

TextSourceDecision refineTextSourceDecisionWithPageAnalysis(TextSourceDecision d,
                                                            const pdfium::PageAnalysis* analysis,
                                                            bool has_native_lines) {
  if (!analysis) return d;
  // Native lines outrank the images and whatever the decision held before; NativeTextStatus stays
  // as it was.
  if (has_native_lines) {
    d.OCRStatus = "not_required";
    d.FinalTextSource = "native";
    d.Reason = kReasonNativePreferred;
    return d;
  }
  if (analysis->Stats.IsNearFullPageImage) {
    return TextSourceDecision{d.Page, "empty", "pending", "ocr", kReasonScannedImage};
  }
  // Images never move a page away from native here. They give a page already bound for OCR a more
  // exact reason.
  if ((analysis->Stats.ImageCoverage >= 0.18 || PageAnalysisHasOCRCandidateImageRegions(analysis)) &&
      d.FinalTextSource != "native") {
    d.OCRStatus = "pending";
    d.FinalTextSource = "ocr";
    d.Reason = kReasonImageRegions;
  }
  return d;
}

core::Result<std::optional<pdfium::PageAnalysis>> analyzePageForTextSource(PDFRenderer& renderer,
                                                                           const std::string& resource_id,
                                                                           const std::filesystem::path& file, int page) {
  auto* analyzer = dynamic_cast<PDFPageAnalyzer*>(&renderer);
  // A renderer without the analyzer interface is a success without a value, which keeps it apart
  // from an analysis that failed.
  if (!analyzer) return std::optional<pdfium::PageAnalysis>{};
  auto a = analyzer->AnalyzePage(resource_id, file, page);
  if (!a) return core::Fail(a.error());
  return std::optional<pdfium::PageAnalysis>(std::move(*a));
}

}  // namespace tarnwick::pdfindex
