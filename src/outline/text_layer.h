// Whether a page's text layer can be trusted for headings and contents pages: scanned
// books with an invisible glyphless layer, broken font encodings and empty pages give
// lines that are noise, and the outline asks for OCR text instead.
#pragma once

#include "outline/records.h"

namespace tarnwick::outline {

// At least 24 runes on at least two lines with a real box, a status that is neither
// empty nor failed, and no sign of a garbled layer.
bool hasReliablePDFAutoOutlineTextLayer(const pdfAutoOutlinePageLines& page);
// Half or more of the lines corrupt, or two thirds in a glyphless font with other defects.
bool looksLikeUnreliablePDFAutoOutlineTextLayer(const pdfAutoOutlinePageLines& page);

}  // namespace tarnwick::outline
