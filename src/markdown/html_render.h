// Markdown to HTML for pages the backend prints: CommonMark with the GitHub tables,
// strikethrough, autolinks and task-list items, in the renderer's safe mode (raw HTML
// becomes "<!-- raw HTML omitted -->", addresses whose scheme can run script are
// written empty). No other option: no heading ids, no hard line breaks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarnwick::markdown {

// Given an image's address, the address the page should use instead, or nothing to keep
// it. The renderer's safe mode still applies to what it returns.
using ImageAddressRewrite = std::function<std::optional<std::string>(std::string_view address)>;

core::Result<std::string> RenderMarkdownHTML(std::string_view markdown, const ImageAddressRewrite& image_address = {});

}  // namespace tarnwick::markdown
