#include "markdown/safe_url.h"

#include <string>

#include "core/percent.h"
#include "core/unicode.h"
#include "markdown/clip_html.h"

namespace tarnwick::markdown {

namespace {

constexpr std::string_view kAssetsPath = "/api/assets/";

// Browsers drop every tab and line break inside an address and the blanks and control
// characters around it before they read its scheme.
std::string browserView(std::string_view url) {
  std::string u;
  u.reserve(url.size());
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') u += c;
  }
  std::size_t b = 0, e = u.size();
  while (b < e && static_cast<unsigned char>(u[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(u[e - 1]) <= 0x20) --e;
  return u.substr(b, e - b);
}

// The path below "/api/assets/", up to its query or fragment, read segment by segment as a
// browser resolves it ("\" separates too, "%2e" is a dot) and then as the asset route
// decodes it.
bool staysInsideAssets(std::string_view rest) {
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (true) {
    const std::size_t sep = rest.find_first_of("/\\");
    const std::string_view segment = rest.substr(0, sep);
    std::string decoded;
    if (!core::PercentDecode(segment, decoded, false)) decoded = std::string(segment);
    if (decoded == ".." || decoded.find_first_of("/\\") != std::string::npos) return false;
    if (sep == std::string_view::npos) return true;
    rest.remove_prefix(sep + 1);
  }
}

bool safeView(std::string_view v) {
  if (v.starts_with(kAssetsPath)) return staysInsideAssets(v.substr(kAssetsPath.size()));
  // Other absolute paths and scheme-relative addresses ("//host", "\\host") leave the
  // documents' own addresses.
  if (v.starts_with('/') || v.starts_with('\\')) return false;
  const std::size_t stop = v.find_first_of(":/?#\\");
  if (stop == std::string_view::npos || v[stop] != ':') return true;  // a relative path
  const std::string scheme = core::ToLower(v.substr(0, stop));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

bool IsSafeDocumentURL(std::string_view url) {
  if (!safeView(browserView(url))) return false;
  if (url.find('&') == std::string_view::npos) return true;
  return safeView(browserView(DecodeHTMLCharacterReferences(url)));
}

}  // namespace tarnwick::markdown
