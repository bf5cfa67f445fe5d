// A clipped page or selection sent as HTML, turned into the dialect's Markdown: headings,
// paragraphs, line breaks, lists, quotes, code, emphasis, links, images and simple tables.
// Everything else keeps only its text; scripts, styles and other non-content are dropped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::markdown {

// Markup nested deeper than this is refused (code "invalid") before it is parsed.
inline constexpr int kMaxClipHTMLDepth = 400;

// What an image's address becomes in the Markdown (the caller may store the picture);
// an empty result leaves the image out.
using ClipImageSource = std::function<std::string(std::string_view src)>;

// The Markdown reads back as the same blocks: code fences longer than any backtick run
// at the start of a code line, "|" in table cells as a character reference, and inline
// code holding backticks written as a code element.
core::Result<std::string> ClipHTMLToMarkdown(std::string_view html, const ClipImageSource& image_source = {});

// The text with every HTML character reference decoded, as an HTML parser reads text.
std::string DecodeHTMLCharacterReferences(std::string_view text);

}  // namespace tarnwick::markdown
