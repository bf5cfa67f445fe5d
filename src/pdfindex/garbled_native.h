// Hybrid pages carry native lines and OCR lines at once. A native line that looks garbled
// (characters far too wide or on top of each other, CJK text strewn with replacement
// marks) gives way to an OCR line covering the same place and reading much the same.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pdfindex/records.h"

namespace tarnwick::pdfindex {

std::vector<TextItem> preferOCRLinesOverGarbledNative(const std::vector<TextItem>& lines);
bool ocrLineSupersedesGarbledNative(const std::vector<const TextItem*>& ocr_lines, const TextItem& native);
bool textItemHasSuspiciousCharGeometry(const TextItem& line);
bool textHasSuspiciousCJKArtifacts(std::string_view text);
bool textLinesSimilarEnough(std::string_view a, std::string_view b);
std::size_t longestCommonSubsequenceLength(const std::vector<char32_t>& a, const std::vector<char32_t>& b);
// Trimmed and lower-cased.
std::string textItemSource(const TextItem& item);

}  // namespace tarnwick::pdfindex
