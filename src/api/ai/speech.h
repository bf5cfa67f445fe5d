// Audio recordings of documents: POST /audio/upload stores one as an asset, and POST
// /asr/transcribe turns one (base64 in the body, or an asset stored before) into text
// with the local speech engine, offline. Both run on the request's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/context.h"

namespace tarnwick::api {

// Decoded audio is at most 80 MiB; exactly that is accepted.
inline constexpr std::size_t kMaxAudioBytes = 80u << 20;
// The request body that carries that much audio as base64, with room for the rest.
inline constexpr uint64_t kAudioRouteBodyLimit = ((kMaxAudioBytes + 2) / 3) * 4 + (1u << 20);
inline constexpr std::string_view kDefaultRecordingName = "recording.webm";

struct audioUploadRequest {
  std::string Data;     // "data": base64 or a data URL holding base64
  std::string Name;     // "name"
  std::string DocID;    // "docId", may be empty
  double Duration = 0;  // "duration", echoed back as it came
};
// The body's members by type; a member of another type is the binding error.
core::Result<audioUploadRequest> bindAudioUploadRequest(const core::Json& body);

struct asrRequest {
  std::string AudioID;  // "audioId"
  std::string URL;      // "url"
  std::string Data;     // "data"
  std::string Name;     // "name"
  std::string Text;     // "text"
};

// Base64 or a data URL holding base64 (its header is dropped unread). Errors, with the
// label: "<label> is required", "invalid base64 <label>", "<label> is too large: <n> bytes".
core::Result<std::string> decodeBase64Payload(std::string_view text, std::size_t limit, std::string_view label);

// The audio file of a transcription and, for base64 audio written to a fresh temporary
// folder, the clean-up that removes that folder (empty for an asset, which stays).
struct asrAudioInput {
  std::filesystem::path Path;
  std::function<void()> Cleanup;
};
core::Result<asrAudioInput> resolveASRAudioInput(const asrRequest& req);

void handleAudioUpload(http::Context& c);
void handleASRTranscribe(http::Context& c);
// The transcription route's body for one engine id and "offline" value.
void handleASR(http::Context& c, std::string_view engine, bool offline);

}  // namespace tarnwick::api
