// The correction and formula recognition routes: POST /api/ai/correct-speech,
// /api/ai/correct-latex and /api/ocr/formula. Each takes the client's online endpoint
// setting; when it is configured the online model answers, otherwise fixed text rules,
// the local formula engine or the OCR core (tables) do. Every reply names its engine.
#pragma once

#include <string>
#include <string_view>

#include "http/context.h"

namespace tarnwick::api {

// The transcript trimmed, runs of blanks and tabs as one blank, and the blanks before
// punctuation (and around the full-width marks) removed.
std::string normalizeSpeechText(std::string_view text);
// The formula without its surrounding "$$" and "$" delimiters.
std::string normalizeLatex(std::string_view latex);
std::string buildSpeechCorrectionUserPrompt(std::string_view text, std::string_view context_text);

void handleCorrectSpeech(http::Context& c);
void handleCorrectLatex(http::Context& c);
void handleFormulaOCR(http::Context& c);

}  // namespace tarnwick::api
