// The asset routes under "/api/assets": upload as base64, serve a file, show, rebuild
// and clean the manifest, fetch a remote file into the assets, and relay a remote media
// file without storing it.
//
// Assets are served from the application's own origin, so every asset reply and every
// relayed file carries "X-Content-Type-Options: nosniff" and a sandboxing
// Content-Security-Policy, and files other than images, audio, video and PDF are served
// as attachments: an uploaded page or script never runs with the API at hand.
#pragma once

#include <string_view>

#include "core/error.h"
#include "filesys/assets/asset_store.h"
#include "http/context.h"

namespace tarnwick::api {

inline constexpr std::string_view kAssetContentSecurityPolicy =
    "default-src 'none'; img-src 'self' data:; media-src 'self'; style-src 'unsafe-inline'; sandbox";

// The manifest with the card references merged in. A strict call fails when the card
// references cannot be read; a lenient one then answers the stored manifest.
core::Result<filesys::AssetManifest> loadAssetManifestWithIndexedRefs(bool strict);

void handleAssetUpload(http::Context& c);
void handleAssetGet(http::Context& c);
void handleAssetManifest(http::Context& c);
void handleAssetRebuild(http::Context& c);
void handleAssetClean(http::Context& c);
void handleAssetUploadURL(http::Context& c);
void handleAssetProxy(http::Context& c);

}  // namespace tarnwick::api
