// Card content taken from what the user selected: a note selection as text or as a
// picture the headless browser takes of it, and the occlusion proposals of PDF pages.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "http/router.h"

namespace tarnwick::api {

struct capturedCardImage {
  std::string png;
  int width = 0;   // CSS pixels, as measured in the page
  int height = 0;
};

// Photographs the page's "#card-extract-root" in a browser of its own, started for this
// capture and ended before it returns; bounded by 30 seconds and by the context.
core::Result<capturedCardImage> renderCardExtractHTMLToPNG(const core::Context& ctx, std::string_view html);

void handleResolveCardNoteSelection(http::Context& c);
void handlePDFSmartOcclusionScan(http::Context& c);

void registerCardCaptureRoutes(http::RouteGroup& api);

}  // namespace tarnwick::api
