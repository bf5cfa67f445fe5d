// Translation: the provider table, the default order from the environment, POST
// /api/translate with its fallback chain, the AI provider and the language codes. The
// web translators themselves are in web_translators.h. Nothing is stored; the AI key of
// a request goes only to the chat relay.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/ai/ai_correction.h"
#include "core/context.h"
#include "core/error.h"
#include "http/context.h"

namespace tarnwick::api {

inline constexpr std::size_t kTranslateMaxChars = 5000;

struct translateTextRequest {
  std::string Text;
  std::string From;
  std::string To;
  std::string Provider;
  std::vector<std::string> Providers;
  aiCorrectionConfig AI;
};

struct translateTextResponse {
  bool OK = false;
  std::string Provider;
  std::string Text;
  std::string From;
  std::string To;
  std::string DetectedSource;
};

using translateFunc =
    std::function<core::Result<translateTextResponse>(const core::Context&, const translateTextRequest&)>;

struct translationProvider {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Note;
  translateFunc Translate;
};

// The fixed table: "ai", "google", "bing", "baidu".
const std::vector<translationProvider>& translationProviders();
// TRANSLATE_PROVIDER_ORDER, else TRANSLATION_PROVIDER_ORDER, else google, bing, baidu.
std::vector<std::string> translationProviderOrder();
// Tries the providers of the request's order (or of `providers`, for tests) in turn.
core::Result<translateTextResponse> translateWithFallback(const core::Context& ctx, const translateTextRequest& req);
core::Result<translateTextResponse> translateWithFallback(const core::Context& ctx, const translateTextRequest& req,
                                                          const std::vector<translationProvider>& providers);
core::Result<translateTextResponse> translateWithAI(const core::Context& ctx, const translateTextRequest& req);

std::string normalizeTranslationLang(std::string_view value, std::string_view fallback);
std::string translationLanguageLabel(std::string_view value);

void handleTranslationProviders(http::Context& c);
void handleTranslateText(http::Context& c);

}  // namespace tarnwick::api
