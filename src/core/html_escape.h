// Text placed into HTML markup written by the backend itself (page titles, attribute
// values of the printable export and of captured note selections).
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::core {

// "&" first, then "<", ">" and the double quote; single quotes are left alone.
std::string escapeHTML(std::string_view text);
// "&", "<", ">", the double quote ("&#34;") and the single quote ("&#39;"): safe inside
// any attribute value, quoted either way.
std::string EscapeHTMLAll(std::string_view text);

}  // namespace tarnwick::core
