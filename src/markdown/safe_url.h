// The one rule for every address a document stores (link targets, image sources), on
// every road into a document: the Markdown reader, the clip clean-up and the anchors a
// clip leaves in text runs.
#pragma once

#include <string_view>

namespace tarnwick::markdown {

// http, https and mailto addresses, relative paths, and paths inside "/api/assets/". The
// address is judged as a browser would read it, both as written and with its HTML
// character references decoded (a renderer may decode them): tabs and line breaks
// dropped, surrounding blanks and control characters trimmed, the scheme in any letter
// case. An "/api/assets/" address is a path: its "." segments are dropped, and a ".."
// segment or an encoded separator (percent-encoded ones included) refuses it, so it
// cannot leave the assets.
bool IsSafeDocumentURL(std::string_view url);

}  // namespace tarnwick::markdown
