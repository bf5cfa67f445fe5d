// The web-clipper protocol browser extensions speak, served at the router's root on both
// ports, and the two routes under "/api" that show and renew the clipper key.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "http/context.h"
#include "http/router.h"
#include "model/block.h"

namespace tarnwick::api {

void registerClipperRoutes(http::Router& router, http::RouteGroup& api);

// Fetches of a clip's pictures stop starting after this; later ones keep their address.
inline constexpr std::chrono::seconds kClipFetchBudget{30};

// The pictures of one clip: a "data:" image stored as an asset, a relative address
// resolved against the page's "base_url" and fetched into the assets (kept as the
// absolute address when that fails), ":/<id>" mapped to the uploaded resource, and
// anything a document may not store left out (empty).
class ClipImages {
 public:
  explicit ClipImages(std::string_view base_url);
  std::string Source(std::string_view src);
  // The assets stored so far, with their sizes.
  const std::vector<std::pair<std::string, int64_t>>& Stored() const { return stored_; }

 private:
  std::string base_url_;
  std::chrono::steady_clock::time_point fetch_until_;
  std::vector<std::pair<std::string, int64_t>> stored_;
};

// The clip clean-up: anchors and images to Markdown, other tags dropped, blank lines and
// source lines tidied, the page's URL made present. An anchor or image whose address a
// document may not store (markdown::IsSafeDocumentURL) keeps only its text.
std::string normalizeClipMarkdown(std::string_view body, std::string_view source_url,
                                  ClipImages* images = nullptr);
std::string normalizeSourceLines(std::string_view markdown, std::string_view source_url);
std::string makeExcerpt(std::string_view markdown);
std::vector<std::string> splitClipTags(std::string_view tags);
// Anchors left in text runs become link runs (an address a document may not store leaves
// the label as text); whether any run changed.
bool hydrateClipInlineLinks(std::vector<model::Block>& blocks);
std::pair<model::InlineContent, bool> hydrateInlineLinks(const model::InlineContent& runs);

std::string htmlAttr(std::string_view tag, std::string_view name);
std::string stripHTML(std::string_view html);
std::string escapeMarkdownLabel(std::string_view text);

// A body from the HTML converter is Markdown already (`body_is_markdown`) and gets only
// the source-line step; `images` maps a mixed body's image tags and then owns the clip's
// stored pictures.
core::Result<model::Block> createClipperDocument(std::string_view title, std::string_view body,
                                                 std::string_view source_url,
                                                 const std::vector<std::string>& tag_names,
                                                 std::string_view notebook_id, ClipImages* images = nullptr,
                                                 bool body_is_markdown = false);

}  // namespace tarnwick::api
