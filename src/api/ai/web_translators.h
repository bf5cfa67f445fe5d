// The three keyless web translators of the translation chain: Google's web-translate
// endpoint, Bing (the Edge translator with its token, else the Bing translator page's
// tokens) and Baidu (page tokens and a request signature, else its suggestion endpoint
// for Chinese targets, else the Edge path). Each base address can be replaced through the
// environment, so that tests and proxies never reach the public services.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/ai/translation.h"

namespace tarnwick::api {

// Scheme and host (no trailing "/") of each service:
//   TARNWICK_TRANSLATE_GOOGLE_URL, TARNWICK_TRANSLATE_EDGE_AUTH_URL,
//   TARNWICK_TRANSLATE_EDGE_API_URL, TARNWICK_TRANSLATE_BING_URL, TARNWICK_TRANSLATE_BAIDU_URL.
struct webTranslatorEndpoints {
  std::string Google;
  std::string EdgeAuth;
  std::string EdgeAPI;
  std::string Bing;
  std::string Baidu;
};
webTranslatorEndpoints currentWebTranslatorEndpoints();

// One client of the translators: its time-out, and for Baidu's two page requests a
// cookie jar shared between them.
struct translateHTTPClient {
  std::chrono::milliseconds timeout = std::chrono::seconds(25);
  bool keep_cookies = false;
  std::vector<std::pair<std::string, std::string>> cookies;  // name, value
};

inline constexpr std::size_t kTranslateMaxReplyBytes = 4u << 20;  // 4 MiB

// Sends one request with the browser-like headers and the site's Referer; the reply body
// of a 2xx status (cut at 4 MiB), else "remote returned %d: %s".
core::Result<std::string> doTranslateHTTPRequestWithClient(const core::Context& ctx, translateHTTPClient& client,
                                                           std::string_view method, std::string_view url,
                                                           std::optional<std::string> body,
                                                           std::string_view content_type);
// A reply body for an error text: trimmed, line breaks as blanks, at most 300 bytes
// (cut at a character boundary) followed by "...".
std::string trimTranslationBody(std::string_view body);

core::Result<translateTextResponse> translateWithGoogleWeb(const core::Context& ctx, const translateTextRequest& req);
core::Result<translateTextResponse> translateWithBingWeb(const core::Context& ctx, const translateTextRequest& req);
core::Result<translateTextResponse> translateWithBaiduWeb(const core::Context& ctx, const translateTextRequest& req);
core::Result<translateTextResponse> translateWithBingEdgeWeb(const core::Context& ctx, const translateTextRequest& req);
core::Result<translateTextResponse> translateWithBingPageWeb(const core::Context& ctx, const translateTextRequest& req);

// Reply readers: the translation and the detected source.
core::Result<translateTextResponse> parseGoogleTranslationResponse(std::string_view body);
core::Result<translateTextResponse> parseBingTranslationResponse(std::string_view body);
core::Result<translateTextResponse> parseBaiduTranslationResponse(std::string_view body);
core::Result<std::string> parseBaiduSuggestResponse(std::string_view body, std::string_view text);

std::string bingTargetLang(std::string_view lang);
std::string bingSourceLang(std::string_view lang);
// Empty for automatic detection: the "from" key is left out.
std::string bingEdgeSourceLang(std::string_view lang);
std::string baiduLang(std::string_view lang);
// The request signature from the text and the page key "<n1>.<n2>"; empty for any other key.
std::string baiduSign(std::string_view text, std::string_view page_key);

}  // namespace tarnwick::api
