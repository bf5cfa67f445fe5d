/*
 * Escapes text for HTML in a single pass over the source, so the ampersands of the entities it
 * writes are never escaped again: a<b becomes a&lt;b. Other bytes, UTF-8 sequences included, are
 * copied unchanged.
 */
#include "core/html_escape.h"

namespace tarnwick::core {

namespace {

// "&", "<" and ">" always; the double quote as `quote`; the single quote only when given.
std::string escapeMarkup(std::string_view text, std::string_view quote, std::string_view apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quote; break;
      case '\'':
        // An empty `apostrophe` means the character itself is kept, not dropped.
        if (apostrophe.empty()) {
          out += ch;
        } else {
          out += apostrophe;
        }
        break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

std::string escapeHTML(std::string_view text) { return escapeMarkup(text, "&quot;", ""); }

std::string EscapeHTMLAll(std::string_view text) { return escapeMarkup(text, "&#34;", "&#39;"); }

}  // namespace tarnwick::core
