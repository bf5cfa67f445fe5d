// OCR providers and the choice between them: the engines reached through the OCR core,
// the reserved ids that always fail, the one-call pipeline, and the contrast retry that
// reads weak page images again from stretched grey copies.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "ocr/ocr_core.h"

namespace tarnwick::ocr {

struct ocrPipelineOptions {
  std::string Engine;  // engine wish; empty: none
  std::string Lang;    // blank: "ch"
  int Page = 0;
  int DPI = 0;
  int Rotation = 0;
  bool AllowCloud = false;
  bool ForceContrastFallback = false;
};

struct ocrPipelineResult {
  std::string Engine;
  std::string Version;
  std::vector<std::string> Steps;
  std::vector<ocrResultItem> Items;  // cleaned by normalizeOCRItems
  std::vector<ocrResultItem> Raw;    // the core's "blocks" as printed
};

class OCRProvider {
 public:
  virtual ~OCRProvider() = default;
  virtual std::string ID() const = 0;
  virtual std::string Version() const = 0;
  virtual core::Result<ocrPipelineResult> Recognize(const core::Context& ctx, const std::filesystem::path& image,
                                                    const ocrPipelineOptions& options) const = 0;
};

// "auto" for "auto", "local", "system" and "ocr-core"; the provider id for its aliases;
// empty for anything else.
std::string normalizeOCRProviderID(std::string_view id);

// The provider for the option's engine wish, else TARNWICK_PDF_OCR_ENGINE's, else the
// provider in force; "tesseract" and (with AllowCloud) "cloud-ocr" are reserved and fail.
std::unique_ptr<OCRProvider> resolveOCRPipelineProvider(const ocrPipelineOptions& options);
core::Result<ocrPipelineResult> runLightweightOCRPipeline(const core::Context& ctx, const std::filesystem::path& image,
                                                          const ocrPipelineOptions& options);

// Fewer than 3 clean items, or fewer than 32 characters among them.
bool shouldRetryPDFOCRRegionWithContrast(const std::vector<ocrResultItem>& items);

struct contrastVariants {
  std::vector<std::filesystem::path> Paths;
  std::shared_ptr<void> Folder;  // removes the folder when the last holder lets go
};
// "contrast.png" and "contrast-inverted.png" when weak, else the inverted one alone, in a
// fresh "tarnwick-pdf-ocr-contrast-*" folder.
core::Result<contrastVariants> writePDFOCRContrastVariants(const std::filesystem::path& image, bool weak);

// The pipeline once; a weak result (or ForceContrastFallback) is read again from the
// contrast variants and the items merged without overlapping duplicates.
core::Result<ocrPipelineResult> runPDFOCRRegionPipeline(const core::Context& ctx, const std::filesystem::path& image,
                                                        const ocrPipelineOptions& options);

}  // namespace tarnwick::ocr
