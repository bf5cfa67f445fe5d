// Markdown to HTML for pages the backend prints: CommonMark with the GitHub tables,
// strikethrough, autolinks and task-list items, in the renderer's safe mode (raw HTML
// becomes "<!-- raw HTML omitted -->", addresses whose scheme can run script are
// written empty). No other option: no heading ids, no hard line breaks.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::markdown {

core::Result<std::string> RenderMarkdownHTML(std::string_view markdown);

}  // namespace tarnwick::markdown
