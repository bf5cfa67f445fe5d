// Online corrections and image recognition through the user's chat endpoint: the rule
// that picks the online path, text and LaTeX correction, vision prompts in the
// OpenAI-compatible and the Claude-compatible form, the reading of their replies, and
// the short messages users see for any failure. The endpoint comes with each request;
// its key is sent only as the request header of the one outgoing call.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tarnwick::api {

// The member "ai" of a request body; every member is trimmed before use.
struct aiCorrectionConfig {
  std::string Provider;
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
};

// Reads the member `key` of a request object: absent or null gives an empty setting;
// anything but an object, or a member that is not a string, fails (code kInvalid).
core::Result<aiCorrectionConfig> aiCorrectionConfigField(const core::Json& obj, std::string_view key);

// Decoded images of the online and the local recognition are at most 20 MiB.
inline constexpr std::size_t kMaxFormulaImageBytes = 20u << 20;

// True when the trimmed base URL and model are both set; provider and key play no part.
bool isCorrectionAIConfigured(const aiCorrectionConfig& cfg);

core::Result<std::string> runOnlineCorrection(const core::Context& ctx, std::string_view system_prompt,
                                              std::string_view user_text, const aiCorrectionConfig& cfg);
core::Result<std::string> runOnlineLatexCorrection(const core::Context& ctx, std::string_view latex,
                                                   std::string_view context_text, std::string_view image,
                                                   const aiCorrectionConfig& cfg);
// Mode "formula", "table", anything else counts as plain text.
core::Result<std::string> runOnlineOCRVision(const core::Context& ctx, std::string_view image,
                                             std::string_view mode, const aiCorrectionConfig& cfg);

// The four image requests; base URL, key and model already trimmed.
core::Result<std::string> runOpenAIVisionPrompt(const core::Context& ctx, std::string_view system_prompt,
                                                std::string_view user_text, std::string_view data_url,
                                                std::string_view base_url, std::string_view api_key,
                                                std::string_view model);
core::Result<std::string> runClaudeVisionPrompt(const core::Context& ctx, std::string_view system_prompt,
                                                std::string_view user_text, std::string_view media_type,
                                                std::string_view base64, std::string_view base_url,
                                                std::string_view api_key, std::string_view model);
core::Result<std::string> runOpenAILatexVisionCorrection(const core::Context& ctx, std::string_view user_text,
                                                         std::string_view data_url, std::string_view base_url,
                                                         std::string_view api_key, std::string_view model);
core::Result<std::string> runClaudeLatexVisionCorrection(const core::Context& ctx, std::string_view user_text,
                                                         std::string_view media_type, std::string_view base64,
                                                         std::string_view base_url, std::string_view api_key,
                                                         std::string_view model);

core::Result<std::string> parseVisionTextResponse(std::string_view body);
std::string stripAIResponseFences(std::string_view text);
// A message content: a string as it is, a list of parts by their non-blank "text".
std::string contentText(const core::Json& content);
std::string buildLatexCorrectionUserPrompt(std::string_view latex, std::string_view context_text);

struct formulaImagePayload {
  std::string DataURL;
  std::string MediaType;
  std::string Base64;
};
core::Result<formulaImagePayload> normalizeFormulaImagePayload(std::string_view image);

// The short user message for a failure (null: no error at all).
std::string friendlyOnlineError(const core::Error* err, bool key_missing);
std::string friendlyOnlineAIError(const core::Error* err, const aiCorrectionConfig& cfg);

}  // namespace tarnwick::api
