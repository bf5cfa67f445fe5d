// A clipped page or selection sent as HTML, turned into the dialect's Markdown: headings,
// paragraphs, line breaks, lists, quotes, code, emphasis, links, images and simple tables.
// Everything else keeps only its text; scripts, styles and other non-content are dropped.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::markdown {

// Markup nested deeper than this is refused (code "invalid") before it is parsed.
inline constexpr int kMaxClipHTMLDepth = 400;

core::Result<std::string> ClipHTMLToMarkdown(std::string_view html);

// The text with every HTML character reference decoded, as an HTML parser reads text.
std::string DecodeHTMLCharacterReferences(std::string_view text);

}  // namespace tarnwick::markdown
