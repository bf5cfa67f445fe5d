/*
 * Answers three routes that correct a speech transcript, correct a LaTeX formula, or read a
 * formula or table from an image. Each handler binds the body first, then isCorrectionAIConfigured
 * picks the path. With an endpoint set, the online model answers, and its failure ends the request
 * with 502 rather than falling back to the local path. Without one, the correction routes return
 * the text after fixed rules, while recognition writes the decoded image to a scratch folder and
 * runs a local engine on it. The handlers share no state with each other.
 */
#include "api/ai/ai_media.h"

#include <fmt/core.h>

#include <chrono>

#include "api/ai/ai_correction.h"
#include "api/ocr/ocr.h"
#include "ocr/ocr_core.h"
#include "ocr/ocr_text.h"
#include "api/shell/scratch_dir.h"
#include "api/ai/text_engine.h"
#include "core/unicode.h"
#include "observability/plain_log.h"

namespace tarnwick::api {

namespace {

using Clock = std::chrono::steady_clock;

// Asks for the final text alone, because handleCorrectSpeech passes the model's answer on as the
// corrected transcript without looking into it.
constexpr std::string_view kSpeechCorrectionPrompt =
    "你是中文语音转文字纠错器。\n\n任务：\n\n根据上下文修正：\n- 错别字\n- 同音词\n- 标点\n- 专业术语\n- ASR 识别错误\n\n"
    "要求：\n\n- 不要总结\n- 不要分析\n- 不要解释\n- 不要扩写\n- 不要改写\n- 保持原句结构\n- 保持原语气\n- 保留口语表达\n"
    "- 只返回最终文本\n\n如果原文已经正确：\n直接原样返回。";

std::string dur(Clock::duration d) {
  return observability::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// The search resumes behind the inserted text, so a replacement is not scanned again. `from` must
// not be empty: it would match at each position and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// The body's string members and its "ai" setting; nullopt once the 400 reply is written.
struct boundBody {
  // In the order of the `keys` given to bindBody; the handlers pick them by index, so both places
  // must change together.
  std::vector<std::string> strings;
  aiCorrectionConfig ai;
};
// Reading stops at the first bad member, so a client sees one error at a time. On nullopt the
// caller must simply return, as the reply is already out.
std::optional<boundBody> bindBody(http::Context& c, std::initializer_list<const char*> keys) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return std::nullopt;
  boundBody out;
  for (const char* key : keys) {
    auto v = http::StringField(*body, key);
    if (!v) {
      c.JSON(400, http::ErrorBody(v.error().text()));
      return std::nullopt;
    }
    out.strings.push_back(std::move(*v));
  }
  auto ai = aiCorrectionConfigField(*body, "ai");
  if (!ai) {
    c.JSON(400, http::ErrorBody(ai.error().text()));
    return std::nullopt;
  }
  out.ai = std::move(*ai);
  return out;
}

void answerCorrection(http::Context& c, const char* key, const char* corrected_key, std::string value,
                      std::string_view engine) {
  core::OrderedJson out = core::OrderedJson::object();
  out["ok"] = true;
  // Both keys carry the same text; this copy has to come before the move on the next line.
  out[key] = value;
  out[corrected_key] = std::move(value);
  out["engine"] = std::string(engine);
  c.JSON(200, out);
}

void answerFormula(http::Context& c, std::string_view engine, std::string latex, double confidence = 0) {
  core::OrderedJson out = core::OrderedJson::object();
  out["ok"] = true;
  out["engine"] = std::string(engine);
  out["latex"] = std::move(latex);
  // Zero stands for "not given" and leaves the member out, which is what the online and table
  // paths get from the default argument.
  if (confidence != 0) out["confidence"] = confidence;
  c.JSON(200, out);
}

}  // namespace

std::string normalizeSpeechText(std::string_view text) {
  const std::string_view trimmed = core::TrimSpace(text);
  std::string s;
  s.reserve(trimmed.size());
  for (char ch : trimmed) {
    const bool blank = ch == ' ' || ch == '\t';
    // Tabs are stored as blanks, so looking for a blank at the end is enough. Line breaks are not
    // blanks here and stay.
    if (blank && !s.empty() && s.back() == ' ') continue;
    s += blank ? ' ' : ch;
  }
  // ASCII marks lose the blank before them but keep the one after, full-width marks lose both. "Hi
  // , you" gives "Hi, you", while "好 ， 的" becomes "好， 的" and then "好，的". One blank per rule is
  // enough since runs were collapsed above.
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {" ,", ","},   {" .", "."},   {" ?", "?"},   {" !", "!"},   {" ，", "，"}, {" 。", "。"},
      {" ？", "？"}, {" ！", "！"}, {"， ", "，"}, {"。 ", "。"}, {"？ ", "？"}, {"！ ", "！"},
  };
  for (const auto& [from, to] : kRules) replaceAll(s, from, to);
  return s;
}

std::string normalizeLatex(std::string_view latex) {
  std::string_view s = core::TrimSpace(latex);
  // The double delimiter goes first: cutting "$" before "$$" would turn "$$x$$" into "$x$" and
  // stop there. Each end is tested on its own, so "$x" also gives "x", and the last trim removes
  // blanks that stood inside the delimiters.
  if (s.starts_with("$$")) s.remove_prefix(2);
  if (s.ends_with("$$")) s.remove_suffix(2);
  if (s.starts_with("$")) s.remove_prefix(1);
  if (s.ends_with("$")) s.remove_suffix(1);
  return std::string(core::TrimSpace(s));
}

std::string buildSpeechCorrectionUserPrompt(std::string_view text, std::string_view context_text) {
  const std::string_view context = core::TrimSpace(context_text);
  if (context.empty()) return "原始 ASR 文本：\n" + std::string(text);
  return "上下文：\n" + std::string(context) + "\n\n原始 ASR 文本：\n" + std::string(text);
}

void handleCorrectSpeech(http::Context& c) {
  auto body = bindBody(c, {"text", "context"});
  if (!body) return;
  // Cleaned before the path is chosen, because it is both the whole local answer and the input of
  // the online model.
  const std::string text = normalizeSpeechText(body->strings[0]);
  if (!isCorrectionAIConfigured(body->ai)) {
    answerCorrection(c, "text", "correctedText", text, "local-correction");
    return;
  }
  auto corrected = runOnlineCorrection(c.ctx, kSpeechCorrectionPrompt,
                                       buildSpeechCorrectionUserPrompt(text, body->strings[1]), body->ai);
  if (!corrected) {
    c.JSON(502, engineErrorBody(friendlyOnlineAIError(&corrected.error(), body->ai), "ai-correction"));
    return;
  }
  answerCorrection(c, "text", "correctedText", std::move(*corrected), "ai-correction");
}

void handleCorrectLatex(http::Context& c) {
  auto body = bindBody(c, {"latex", "context", "image"});
  if (!body) return;
  const std::string latex = normalizeLatex(body->strings[0]);
  if (!isCorrectionAIConfigured(body->ai)) {
    answerCorrection(c, "latex", "correctedLatex", latex, "local-correction");
    return;
  }
  auto corrected = runOnlineLatexCorrection(c.ctx, latex, body->strings[1], body->strings[2], body->ai);
  if (!corrected) {
    c.JSON(502, engineErrorBody(friendlyOnlineAIError(&corrected.error(), body->ai), "ai-correction"));
    return;
  }
  answerCorrection(c, "latex", "correctedLatex", std::move(*corrected), "ai-correction");
}

void handleFormulaOCR(http::Context& c) {
  const auto start = Clock::now();
  auto body = bindBody(c, {"image", "mode"});
  if (!body) return;
  const std::string& image = body->strings[0];
  // Blanks and case do not matter, and anything but "table" counts as a formula, so
  // runOnlineOCRVision is not asked for plain text from here.
  const std::string mode = core::TrimLower(body->strings[1]) == "table" ? "table" : "formula";

  if (isCorrectionAIConfigured(body->ai)) {
    auto text = runOnlineOCRVision(c.ctx, image, mode, body->ai);
    if (!text) {
      c.JSON(502, engineErrorBody(friendlyOnlineAIError(&text.error(), body->ai), "ai-formula-ocr"));
      return;
    }
    observability::PlainLog(fmt::format("ocr formula mode={} ai=true total={}", mode, dur(Clock::now() - start)));
    answerFormula(c, "ai-formula-ocr", std::string(core::TrimSpace(*text)));
    return;
  }

  const auto decode_start = Clock::now();
  // Decoding comes before the scratch folder is made, so an unusable image ends in 400 without
  // touching the disk.
  auto bytes = decodeOCRImage(image);
  if (!bytes) {
    c.JSON(400, http::ErrorBody(bytes.error().text()));
    return;
  }
  observability::PlainLog(fmt::format("ocr formula mode={} ai=false decode={} bytes={}", mode,
                                      dur(Clock::now() - decode_start), bytes->size()));
  // Removed, with the image, when this handler returns: after the reply is written.
  auto dir = ScratchDir::Make("tarnwick-formula-ocr-");
  if (!dir) {
    c.JSON(500, http::ErrorBody(dir.error().text()));
    return;
  }
  // Whatever the real format: the engines take the file by this name.
  const std::filesystem::path file = dir->path() / "formula.png";
  if (auto st = writePrivateFile(file, *bytes); !st) {
    c.JSON(500, http::ErrorBody(st.error().text()));
    return;
  }
  // From here on the engines read the file, not this buffer.
  bytes->clear();

  if (mode == "table") {
    // Not tied to the request: a run the client left still ends within the OCR limit.
    auto items = ocr::runOCRCoreWithContext(core::Context::Background(), file, "ch");
    if (!items) {
      c.JSON(500, engineErrorBody(items.error().text(), "local-ocr-table"));
      return;
    }
    std::vector<ocr::ocrResultItem> clean = ocr::normalizeOCRItems(*items);
    std::string text = ocr::normalizeOCRRecognizedText(ocr::joinOCRText(clean));
    observability::PlainLog(
        fmt::format("ocr formula mode={} engine=local-ocr-table total={}", mode, dur(Clock::now() - start)));
    answerFormula(c, "local-ocr-table", std::move(text));
    return;
  }

  // An engine that cannot be resolved answers 501, one that was started and failed answers 500.
  auto command = resolveTextEngineCommand(kFormulaEngineID);
  if (!command) {
    c.JSON(501, engineErrorBody(command.error().text(), kFormulaEngineID));
    return;
  }
  // Unlike the table run above, this one gets the request's own context.
  auto answer = runTextEngineCommand(c.ctx, *command, {"--image", engineFilePath(file.string()), "--json"});
  if (!answer) {
    c.JSON(500, engineErrorBody(answer.error().text(), kFormulaEngineID));
    return;
  }
  // The engine's LaTeX wins over its plain text, which is used when the former is empty.
  std::string latex = normalizeLatex(firstNonEmpty({answer->Latex, answer->Text}));
  observability::PlainLog(fmt::format("ocr formula mode={} engine={} total={}", mode, kFormulaEngineID,
                                      dur(Clock::now() - start)));
  answerFormula(c, kFormulaEngineID, std::move(latex), answer->Confidence);
}

}  // namespace tarnwick::api
