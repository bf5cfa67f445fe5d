// OCR lines read straight across a column gutter: cut at a column rule or where a line is
// far wider or more tightly packed than its block's others, then scope the lines on
// either side of a repeated gutter. Only items whose source is "ocr" are touched; the
// caller's lists are never changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pdfindex/records.h"
#include "pdfindex/text_blocks.h"

namespace tarnwick::pdfindex {

std::vector<TextItem> splitInlineOCRColumnItems(const std::vector<TextItem>& items, int page, double page_width);
std::vector<TextItem> assignOCRLocalColumnScopes(const std::vector<TextItem>& items, int page);
LineSplit splitInlineOCRColumnItem(std::string_view block_key, const TextItem& line);

struct InlineCut {
  int position = 0;   // characters in front of the cut
  int separator = -1;  // the separator character's position at the cut, or -1
  double x = 0;
};
InlineCut inlineOCRColumnSplit(std::string_view text, double confidence, const BBox& box);
bool ocrLineLooksOverpackedForWidth(std::string_view text, double confidence, const BBox& box);
bool isInlineOCRColumnSeparatorRune(char32_t c, double confidence);

}  // namespace tarnwick::pdfindex
