// Remote assets: files fetched from the web into the assets folder or relayed to the
// client, through one guarded client. Only "http" and "https" URLs without user
// information, to host names whose every address is global unicast, are fetched; every
// redirect target passes the same test, at most four redirects are followed, and every
// connection is checked again on the address actually connected (so a name that
// resolves differently later, or a redirect, can never reach this machine or its
// network). No proxy from the environment is used. Each fetch has 10 s to connect, 15 s
// in all and reads at most 20 MiB.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tarnwick::api {

inline constexpr std::size_t kRemoteAssetMaxBytes = 20971520;  // 20 MiB

// True for a global unicast address (IANA's special-purpose registries for IPv4 and
// IPv6); an IPv4-mapped or NAT64 address is judged by its IPv4 address.
bool isPublicRemoteAssetIP(std::string_view address);
// The addresses of the host, when all of them are public: "url host required", "url
// host is not allowed", "resolve url host failed: ...".
core::Result<std::vector<std::string>> resolvePublicRemoteAssetIPs(std::string_view host);
// "invalid url: ...", "unsupported url scheme", "url user info is not allowed", or the
// host's error.
core::Status validateRemoteAssetURL(std::string_view url);
// The extension of the URL's last path element as written, else one from an image
// Content-Type, else empty.
std::string remoteAssetExt(std::string_view url, std::string_view content_type);

// Why a fetch failed; callers word each kind for their route.
struct RemoteAssetFailure {
  enum class Kind { kRefused, kFetch, kStatus, kRead, kTooLarge, kType } kind;
  core::Error error;
  int status = 0;  // kStatus: the remote's status
};
struct RemoteAssetBody {
  std::string content_type;  // as received; empty when the remote sent none
  std::string body;
};
// GETs the URL through a new guarded client (User-Agent only when not empty). With
// `media_only`, a reply that is not image, audio or video fails with kType before its
// body is read.
std::expected<RemoteAssetBody, RemoteAssetFailure> fetchRemoteAsset(const core::Context& ctx,
                                                                    std::string_view url,
                                                                    std::string_view user_agent,
                                                                    bool media_only);

// Fetches the URL into a new asset "<id>-remote<ext>" and records it for the document
// (when not empty). Returns the asset URL. Not tied to any request: only the client's
// time-out ends it.
core::Result<std::string> UploadAssetFromURL(std::string_view url, std::string_view doc_id);

// Tests only: numeric addresses the filter lets through besides the public ones (the
// fake servers on loopback). An empty list restores the real filter.
void SetRemoteAssetAllowedAddressesForTest(std::vector<std::string> addresses);

}  // namespace tarnwick::api
