// The layout-kind vocabulary: the kind words of layout regions (a layout model's labels,
// the pixel analysis's "page", "text-block", "column" ...) in one normal form, the fixed
// sets they fall into, and the priority that picks between overlapping regions. Pure.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::outline {

// Lower-cased, trimmed, a leading "layout-" removed, every "-" and blank turned into "_":
// "Layout-Section Header" gives "section_header".
std::string normalizeAutoOutlineLayoutKind(std::string_view kind);

// 100 title kinds, 90 heading kinds, 70 "abstract", 50 body text, 20 suppressed kinds,
// 10 "column", "page", "text_block", 40 any other, 0 empty; the kind normalised first.
int autoOutlineLayoutKindPriority(std::string_view kind);

// Page furniture and captions, which are never headings; the kind normalised first.
bool autoOutlineLayoutKindIsSuppressed(std::string_view kind);

// Set tests on a kind the caller has already normalised.
bool autoOutlineLayoutKindIsMajorTitle(std::string_view normalized);
bool autoOutlineLayoutKindIsSectionTitle(std::string_view normalized);
bool autoOutlineLayoutKindIsTOC(std::string_view normalized);

}  // namespace tarnwick::outline
