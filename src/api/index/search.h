// The workspace search: blocks and documents of the block lookup, tags and resources,
// matched as a case-insensitive substring, scored, sorted and paged.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"

namespace tarnwick::api {

void handleSearchV2(http::Context& c);

// The trimmed text (else the trimmed fallback) cut to a 120-code-point window around the
// first match of the query, with "..." where it was cut.
std::string buildSearchSnippet(std::string_view text, std::string_view fallback, std::string_view query);
// A signed decimal integer; empty or unreadable text gives the default.
int64_t parseSearchInt(std::string_view text, int64_t fallback);

}  // namespace tarnwick::api
