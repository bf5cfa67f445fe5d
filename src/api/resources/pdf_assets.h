// The image routes of PDFs and flashcards: serving pdf-assets/ and card-assets/ files and
// the two base64 uploads (filesys/pdf/pdf_images.h).
#pragma once

#include "http/context.h"

namespace tarnwick::api {

void handlePDFAssetGet(http::Context& c);
void handleCardAssetGet(http::Context& c);
void handleCardAssetUpload(http::Context& c);
void handlePDFAssetUpload(http::Context& c);

}  // namespace tarnwick::api
