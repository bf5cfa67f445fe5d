/*
 * Brings layout labels to one spelling and sorts them into families by exact match against fixed
 * tables. The major-title, section-title and contents tests expect a label already normalized,
 * while the suppression test and the priority normalize their argument themselves. Priorities run
 * from 0 for no label to 100 for a document or page title.
 */
#include "outline/layout_kinds.h"

#include <algorithm>
#include <array>

#include "core/unicode.h"

namespace tarnwick::outline {

namespace {

template <std::size_t N>
bool oneOf(std::string_view kind, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), kind) != set.end();
}

constexpr std::array<std::string_view, 5> kTitleKinds = {"title", "doc_title", "main_title", "page_title",
                                                          "document_title"};
constexpr std::array<std::string_view, 7> kHeadingKinds = {"heading",       "subtitle",       "subheading",
                                                            "chapter_title", "section_title",  "section_header",
                                                            "paragraph_title"};
constexpr std::array<std::string_view, 3> kTOCKinds = {"content", "contents", "table_of_contents"};
constexpr std::array<std::string_view, 15> kSuppressedKinds = {
    "footer",      "header",      "caption",      "footnote",     "reference",
    "references",  "watermark",   "chart_title",  "page_number",  "table_title",
    "figure_title", "footer_image", "header_image", "table_caption", "figure_caption"};
constexpr std::array<std::string_view, 4> kBodyKinds = {"text", "paragraph", "aside_text", "sidebar_text"};
constexpr std::array<std::string_view, 3> kAreaKinds = {"column", "page", "text_block"};

}  // namespace

std::string normalizeAutoOutlineLayoutKind(std::string_view kind) {
  std::string k(core::TrimSpace(core::ToLower(kind)));
  // Must come before hyphens are replaced, or the prefix would no longer match:
  // "Layout-Section-Header" becomes "section-header" here and "section_header" below.
  if (k.starts_with("layout-")) k.erase(0, 7);
  for (char& c : k) {
    if (c == '-' || c == ' ') c = '_';
  }
  return k;
}

// A raw "Doc-Title" would not match here; only its normalized form "doc_title" does.
bool autoOutlineLayoutKindIsMajorTitle(std::string_view normalized) { return oneOf(normalized, kTitleKinds); }
bool autoOutlineLayoutKindIsSectionTitle(std::string_view normalized) { return oneOf(normalized, kHeadingKinds); }
bool autoOutlineLayoutKindIsTOC(std::string_view normalized) { return oneOf(normalized, kTOCKinds); }

bool autoOutlineLayoutKindIsSuppressed(std::string_view kind) {
  return oneOf(normalizeAutoOutlineLayoutKind(kind), kSuppressedKinds);
}

int autoOutlineLayoutKindPriority(std::string_view kind) {
  const std::string k = normalizeAutoOutlineLayoutKind(kind);
  if (k.empty()) return 0;
  if (autoOutlineLayoutKindIsMajorTitle(k)) return 100;
  if (autoOutlineLayoutKindIsSectionTitle(k)) return 90;
  if (k == "abstract") return 70;
  if (oneOf(k, kBodyKinds)) return 50;
  // Captions and running heads rank below unknown labels: "Figure-Title" gets 20, not the 100 of a
  // plain "title".
  if (oneOf(k, kSuppressedKinds)) return 20;
  if (oneOf(k, kAreaKinds)) return 10;
  // Labels outside the families above land between body text and suppressed kinds; "contents" is
  // one of them, since the contents table is not consulted here.
  return 40;
}

}  // namespace tarnwick::outline
