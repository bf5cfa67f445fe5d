/*
 * Answers one recognition request by one of two routes and gives both the same reply shape through
 * answerText. A configured "ai" setting sends the picture to the vision model, and a failure there
 * ends the request instead of falling back to the local engine. Otherwise the picture is decoded,
 * normalised, written to a scratch directory and read by the local pipeline. Bad input answers
 * 400, a failing vision model 502 and a failing local step 500.
 */
#include "api/ocr/ocr.h"

#include <fmt/core.h>

#include <chrono>

#include "api/ai/ai_correction.h"
#include "api/ai/speech.h"
#include "api/ai/text_engine.h"
#include "core/scratch_dir.h"
#include "observability/plain_log.h"
#include "ocr/ocr_image.h"
#include "ocr/ocr_pipeline.h"
#include "ocr/ocr_text.h"

namespace tarnwick::api {

namespace {

using Clock = std::chrono::steady_clock;

std::string dur(Clock::duration d) {
  return observability::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

void answerText(http::Context& c, std::string_view engine, std::string text,
                const std::vector<ocr::ocrResultItem>& items) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& item : items) list.push_back(ocr::ocrResultItemToJSON(item));
  core::OrderedJson out = core::OrderedJson::object();
  out["ok"] = true;
  out["engine"] = std::string(engine);
  out["text"] = std::move(text);
  // "blocks" and "items" carry the same list. The copy has to come before the move, or "blocks"
  // would be built from a moved-from value.
  out["blocks"] = list;
  out["items"] = std::move(list);
  c.JSON(200, out);
}

}  // namespace

core::Result<std::string> decodeOCRImage(std::string_view image) {
  return decodeBase64Payload(image, kMaxOCRImageBytes, "image");
}

void handleOCRRecognize(http::Context& c) {
  const auto start = Clock::now();
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  auto image = http::StringField(*body, "image");
  if (!image) {
    c.JSON(400, http::ErrorBody(image.error().text()));
    return;
  }
  auto ai = aiCorrectionConfigField(*body, "ai");
  if (!ai) {
    c.JSON(400, http::ErrorBody(ai.error().text()));
    return;
  }

  if (isCorrectionAIConfigured(*ai)) {
    // The model call gets the image string as the client sent it; decoding and the scratch file
    // belong to the local route.
    auto text = runOnlineOCRVision(c.ctx, *image, "text", *ai);
    if (!text) {
      c.JSON(502, engineErrorBody(friendlyOnlineAIError(&text.error(), *ai), "ai-ocr"));
      return;
    }
    observability::PlainLog(fmt::format("ocr recognize ai=true total={}", dur(Clock::now() - start)));
    // This route has no item list, so "blocks" and "items" go out as empty arrays.
    answerText(c, "ai-ocr", ocr::normalizeOCRRecognizedText(*text), {});
    return;
  }

  const auto decode_start = Clock::now();
  auto bytes = decodeOCRImage(*image);
  if (!bytes) {
    c.JSON(400, http::ErrorBody(bytes.error().text()));
    return;
  }
  image->clear();
  observability::PlainLog(
      fmt::format("ocr recognize ai=false decode={} bytes={}", dur(Clock::now() - decode_start), bytes->size()));
  // Removed, with the picture, when this handler returns, whatever the outcome.
  auto dir = core::ScratchDir::Make("tarnwick-ocr-");
  if (!dir) {
    c.JSON(500, http::ErrorBody(dir.error().text()));
    return;
  }
  // The decoded bytes are moved away here, so their size has to be logged before this point. The
  // extension is appended to "selection" as returned, with no dot added.
  auto [data, ext] = ocr::normalizeOCRRuntimeImage(std::move(*bytes));
  const std::filesystem::path file = dir->path() / ("selection" + ext);
  if (auto st = core::writePrivateFile(file, data); !st) {
    c.JSON(500, http::ErrorBody(st.error().text()));
    return;
  }
  data.clear();
  auto result = ocr::runLightweightOCRPipeline(c.ctx, file, {.Lang = "ch"});
  if (!result) {
    c.JSON(500, http::ErrorBody(result.error().text()));
    return;
  }
  std::vector<ocr::ocrResultItem> items = ocr::normalizeOCRItems(result->Items);
  // The text is joined from the normalised items, not the raw ones, so "text" and "items" in the
  // reply describe the same result.
  std::string text = ocr::joinOCRText(items);
  observability::PlainLog(fmt::format("ocr recognize engine={} total={}", result->Engine, dur(Clock::now() - start)));
  answerText(c, result->Engine, std::move(text), items);
}

}  // namespace tarnwick::api
