/*
 * Sends a picture or recognised text to an online model, OpenAI-style or Claude-style, and returns
 * the cleaned text of its reply. runOnlineOCRVision reads a picture from scratch, while
 * runOnlineLatexCorrection repairs LaTeX already at hand and falls back to the text-only
 * runOnlineCorrection when there is no picture. Pictures pass through normalizeFormulaImagePayload
 * first, because the two request forms need different pieces of them. Replies end in
 * stripAIResponseFences, since models often wrap their answer in code fences in spite of the
 * prompt. Failures travel back as core::Result errors, which friendlyOnlineError can reduce to a
 * short Chinese label. Nothing mutable is shared between calls: settings and context come in as
 * arguments.
 */
#include "api/ai/ai_correction.h"

#include <fmt/core.h>

#include <chrono>
#include <vector>

#include "api/ai/agent.h"
#include "core/base64.h"
#include "core/unicode.h"
#include "http/context.h"
#include "observability/plain_log.h"

namespace tarnwick::api {

namespace {

using Clock = std::chrono::steady_clock;

// Asks for bare LaTeX with no fences and no dollar signs. stripAIResponseFences later removes
// stray backticks but not dollar signs, so that rule rests on the prompt alone.
constexpr std::string_view kFormulaVisionPrompt =
    "你是数学公式 OCR 引擎。\n\n任务：\n\n识别图片中的数学公式并输出 LaTeX。\n\n要求：\n\n- 只输出 LaTeX\n"
    "- 不要 Markdown\n- 不要代码块\n- 不要解释\n- 不要自然语言说明\n- 不要包裹美元符号\n"
    "- 如果已有本地 LaTeX，请根据图片修正识别错误";
// Asks for the body of a GitHub Flavored Markdown table and nothing around it, so the reply can be
// used as Markdown once the fences are off.
constexpr std::string_view kTableVisionPrompt =
    "你是表格 OCR 引擎。\n\n任务：\n\n识别图片中的表格并输出 Markdown 表格。\n\n要求：\n\n"
    "- 使用 GitHub Flavored Markdown 表格\n- 保留表头、列、行和单元格文字\n- 只返回 Markdown 表格正文\n"
    "- 不要代码块\n- 不要解释\n- 不要自然语言说明\n- 不要补充图片外的信息\n- 如果已有本地识别结果，请根据图片修正识别错误";
// The prompt for plain text. It rules out Markdown and table syntax because the reply is taken as
// the text itself, where added markup would look like recognised characters.
constexpr std::string_view kTextVisionPrompt =
    "你是 OCR 识别引擎。\n\n任务：\n\n识别图片中的可见文字。\n\n要求：\n\n- 保留原文\n- 保留段落和换行\n- 不要总结\n"
    "- 不要解释\n- 不要翻译\n- 不要补充图片外的信息\n- 不要 Markdown\n- 不要代码块\n- 不要用表格语法\n"
    "- 不要添加加粗、标题、列表等排版标记\n- 如果已有本地 OCR 文本，请根据图片修正识别错误\n\n只返回识别后的纯文本正文。";
// Shared by the text-only and the picture corrections. It tells the model to hand back a correct
// formula as it is, so a reply equal to the input is a normal result and not a failure.
constexpr std::string_view kLatexCorrectionPrompt =
    "你是数学公式 OCR 修正器。\n\n任务：\n\n根据图片和已有 LaTeX 修正数学公式。\n\n要求：\n\n- 修正 OCR 错误\n"
    "- 修正括号错误\n- 修正上下标错误\n- 修正转义错误\n- 修正数学结构错误\n\n禁止：\n\n- 不要解释\n- 不要 Markdown\n"
    "- 不要代码块\n- 不要自然语言说明\n\n只返回最终 LaTeX。\n\n如果原公式正确：\n直接原样返回。";

// Returns a copy that owns its characters, so the result does not depend on how long the viewed
// text lives.
std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

// The tick of steady_clock differs between standard libraries, so the value is cast to nanoseconds
// before it is formatted.
std::string dur(Clock::duration d) {
  return observability::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Gives shape errors one wording and the kInvalid code: typeError("choices", "a list") reads:
// json: field "choices" must be a list.
core::Error typeError(std::string_view field, std::string_view want) {
  return core::MakeError("json: field \"" + std::string(field) + "\" must be " + std::string(want),
                         std::string(core::kInvalid));
}

// A list member of objects: absent or null gives nothing to walk.
core::Result<const core::Json*> listField(const core::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // This is success with a null pointer, so callers have to test the result first and then the
  // pointer before following it.
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return core::Fail(typeError(key, "a list"));
  // Null elements are let through here, which is why code that walks the list still checks
  // is_object on each element.
  for (const auto& v : *it) {
    if (!v.is_object() && !v.is_null()) return core::Fail(typeError(key, "a list of objects"));
  }
  // The pointer leads into obj itself, so it is good only while the caller keeps that document
  // alive and unchanged.
  return &*it;
}

// Valid JSON that is not an object, such as a bare list or string, is refused here, because the
// readers that follow look members up by key.
core::Result<core::Json> parseObject(std::string_view body) {
  auto doc = core::ParseJSON(body);
  if (!doc) return core::Fail(doc.error());
  if (!doc->is_object()) return core::Fail(core::MakeError("json: response must be an object", std::string(core::kInvalid)));
  return doc;
}

// The non-blank "text" members of a list of objects, joined with line breaks.
core::Result<std::string> joinedTexts(const core::Json& obj, std::string_view key) {
  auto list = listField(obj, key);
  if (!list) return core::Fail(list.error());
  std::string out;
  if (!*list) return out;
  for (const auto& el : **list) {
    // Skips the null elements that listField accepts.
    if (!el.is_object()) continue;
    auto t = http::StringField(el, "text");
    if (!t) return core::Fail(t.error());
    // Blankness is judged on the trimmed text, but the text is appended untrimmed. The parts " a",
    // "  " and "b" give " a", a line break and "b", with no empty line for the blank one.
    if (core::TrimSpace(*t).empty()) continue;
    if (!out.empty()) out += "\n";
    out += *t;
  }
  return out;
}

// Both request forms write a text part the same way, so the two body builders share this.
core::OrderedJson textPart(std::string_view text) {
  core::OrderedJson j = core::OrderedJson::object();
  j["type"] = "text";
  j["text"] = std::string(text);
  return j;
}

// Chat-completions form: the system prompt is the first message, and the user message holds the
// text followed by the picture as a data URL.
std::string openAIVisionBody(std::string_view system_prompt, std::string_view user_text, std::string_view data_url,
                             std::string_view model) {
  core::OrderedJson image = core::OrderedJson::object();
  image["type"] = "image_url";
  image["image_url"] = core::OrderedJson::object();
  image["image_url"]["url"] = std::string(data_url);
  core::OrderedJson system = core::OrderedJson::object();
  system["role"] = "system";
  system["content"] = std::string(system_prompt);
  core::OrderedJson user = core::OrderedJson::object();
  user["role"] = "user";
  user["content"] = core::OrderedJson::array({textPart(user_text), std::move(image)});
  core::OrderedJson body = core::OrderedJson::object();
  body["model"] = std::string(model);
  body["messages"] = core::OrderedJson::array({std::move(system), std::move(user)});
  // Temperature 0 asks for the least varied answer, which suits copying what a picture shows.
  body["temperature"] = 0;
  return core::EncodeJSON(body);
}

// Messages form: the system prompt is a top-level member instead of a message, and the picture
// goes as bare base64 with its media type beside it, not as a data URL.
std::string claudeVisionBody(std::string_view system_prompt, std::string_view user_text, std::string_view media_type,
                             std::string_view base64, std::string_view model) {
  core::OrderedJson source = core::OrderedJson::object();
  source["type"] = "base64";
  source["media_type"] = std::string(media_type);
  source["data"] = std::string(base64);
  core::OrderedJson image = core::OrderedJson::object();
  image["type"] = "image";
  image["source"] = std::move(source);
  core::OrderedJson user = core::OrderedJson::object();
  user["role"] = "user";
  user["content"] = core::OrderedJson::array({textPart(user_text), std::move(image)});
  core::OrderedJson body = core::OrderedJson::object();
  body["model"] = std::string(model);
  // The Messages API requires this member; it caps the length of the reply in tokens.
  body["max_tokens"] = 4096;
  body["system"] = std::string(system_prompt);
  body["messages"] = core::OrderedJson::array({std::move(user)});
  body["temperature"] = 0;
  return core::EncodeJSON(body);
}

// With a blank key the Authorization header is left out altogether, so servers that need no key
// can be used. Trimming keeps spaces or line breaks around a pasted key out of the header.
ai::agentHeaders openAIHeaders(std::string_view api_key) {
  ai::agentHeaders h{{"Content-Type", "application/json"}};
  if (!core::TrimSpace(api_key).empty()) h.emplace_back("Authorization", "Bearer " + trimmed(api_key));
  return h;
}

// The Messages API expects its version in a header and the key in x-api-key instead of a bearer
// token. A blank key leaves that header out here too.
ai::agentHeaders claudeHeaders(std::string_view api_key) {
  ai::agentHeaders h{{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}};
  if (!core::TrimSpace(api_key).empty()) h.emplace_back("x-api-key", trimmed(api_key));
  return h;
}

std::string openAIURL(std::string_view base_url) { return ai::agentEndpoint(trimmed(base_url), "/chat/completions"); }
std::string claudeURL(std::string_view base_url) { return ai::agentEndpoint(trimmed(base_url), "/v1/messages"); }

// Posts a vision prompt and reads its reply, writing the timing line of `form`.
core::Result<std::string> postVisionPrompt(const core::Context& ctx, std::string_view form, std::string url,
                                           ai::agentHeaders headers, std::string body, Clock::time_point start) {
  // The caller takes start before it builds the body, so the span up to this point covers building
  // the request.
  const auto marshalled = Clock::now();
  auto raw = ai::postAgentJSON(ctx, url, headers, std::move(body));
  const auto posted = Clock::now();
  // When the call itself fails there is nothing to parse, so this log line has no parse time and
  // the error is returned unchanged.
  if (!raw) {
    observability::PlainLog(fmt::format("ocr vision {} marshal={} post={} total={} err={}", form, dur(marshalled - start),
                                        dur(posted - marshalled), dur(posted - start), raw.error().text()));
    return core::Fail(raw.error());
  }
  // A reply that arrives but cannot be read still gets the full timing line, with its error in
  // err, before the failure is returned.
  auto text = parseVisionTextResponse(*raw);
  const auto parsed = Clock::now();
  observability::PlainLog(fmt::format("ocr vision {} marshal={} post={} parse={} total={} err={}", form,
                                      dur(marshalled - start), dur(posted - marshalled), dur(parsed - posted),
                                      dur(parsed - start), text ? "<nil>" : text.error().text()));
  return text;
}

// The first not blank of two texts, trimmed.
std::string firstNonBlank(std::string_view a, std::string_view b) {
  // The second text is taken without a test of its own, so two blank texts give an empty string,
  // which callers can check for.
  return trimmed(core::TrimSpace(a).empty() ? b : a);
}

}  // namespace

// Reads the four settings from the object under key. An absent or null member is no error and
// gives a default config; a member of another type fails.
core::Result<aiCorrectionConfig> aiCorrectionConfigField(const core::Json& obj, std::string_view key) {
  aiCorrectionConfig cfg;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return cfg;
  if (!it->is_object()) return core::Fail(typeError(key, "an object"));
  // Pairs each JSON name with the place in cfg it fills, so one loop can read them all. The
  // pointers refer to the local cfg and are used only before it is returned.
  struct Field {
    const char* key;
    std::string* dst;
  } fields[] = {{"provider", &cfg.Provider}, {"baseUrl", &cfg.BaseURL}, {"apiKey", &cfg.APIKey}, {"model", &cfg.Model}};
  for (const Field& f : fields) {
    auto v = http::StringField(*it, f.key);
    // The first member that cannot be read ends the call, so a half-filled config never reaches
    // the caller.
    if (!v) return core::Fail(v.error());
    *f.dst = std::move(*v);
  }
  return cfg;
}

// Only the address and the model are required. The key may be blank, because the header builders
// then just leave its header out.
bool isCorrectionAIConfigured(const aiCorrectionConfig& cfg) {
  return !core::TrimSpace(cfg.BaseURL).empty() && !core::TrimSpace(cfg.Model).empty();
}

// Takes the wrapping off a model's reply in two steps: whole fence lines first, then single
// backticks at either end. A reply of three lines, ```latex, x^2 and ```, comes back as x^2.
std::string stripAIResponseFences(std::string_view text) {
  std::string s = trimmed(text);
  // The first line is dropped whole below, so a line break is required. A one-line reply such as
  // ```x``` skips this block and loses its backticks further down, leaving x.
  if (s.starts_with("```") && s.find('\n') != std::string::npos) {
    std::vector<std::string_view> lines;
    std::string_view rest(s);
    for (;;) {
      const std::size_t nl = rest.find('\n');
      // When no break is left, nl is npos and substr takes the rest, so the last line is kept even
      // without a closing line break.
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // This line may carry a language tag after the backticks, so it is removed without looking at
    // the rest of it.
    lines.erase(lines.begin());
    // The last line goes only if it is nothing but a fence. A fence stuck to the end of the
    // content stays for the backtick loop below.
    if (!lines.empty() && core::TrimSpace(lines.back()) == "```") lines.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) joined += "\n";
      joined += lines[i];
    }
    // The views in lines point into s, so s may be replaced only once the joined text is complete.
    s = std::move(joined);
  }
  std::string_view v = core::TrimSpace(s);
  while (!v.empty() && v.front() == '`') v.remove_prefix(1);
  while (!v.empty() && v.back() == '`') v.remove_suffix(1);
  // Trims once more because the backticks may have enclosed spaces: "` x `" becomes " x " after
  // the loops and "x" here.
  return trimmed(v);
}

// Accepts content either as one string or as a list of parts, whose non-blank texts are joined
// with line breaks. Other shapes, and parts without a string text, add nothing and raise no error.
std::string contentText(const core::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto it = part.find("text");
    if (it == part.end() || !it->is_string()) continue;
    const auto& t = it->get_ref<const std::string&>();
    if (core::TrimSpace(t).empty()) continue;
    if (!out.empty()) out += "\n";
    out += t;
  }
  return out;
}

// Reads a reply in either form without being told which provider sent it. The first entry of
// choices is preferred, and the top-level content list is used when choices yields only blank
// text.
core::Result<std::string> parseVisionTextResponse(std::string_view body) {
  auto fail = [](const core::Error& e) {
    return core::Fail(core::WrapWithText(e, "failed to parse vision response: " + e.text()));
  };
  auto doc = parseObject(body);
  if (!doc) return fail(doc.error());
  auto choices = listField(*doc, "choices");
  if (!choices) return fail(choices.error());
  // Read before choices is looked at, so a malformed content list fails the reply even if choices
  // holds usable text.
  auto content = joinedTexts(*doc, "content");
  if (!content) return fail(content.error());
  if (*choices && !(*choices)->empty()) {
    const core::Json& first = (**choices)[0];
    std::string message, text;
    // The first choice may be null, since listField allows that; message and text then stay empty
    // and the top-level content gets its turn.
    if (first.is_object()) {
      if (auto m = first.find("message"); m != first.end() && !m->is_null()) {
        if (!m->is_object()) return fail(typeError("message", "an object"));
        if (auto c = m->find("content"); c != m->end()) message = contentText(*c);
      }
      auto t = http::StringField(first, "text");
      if (!t) return fail(t.error());
      text = std::move(*t);
    }
    if (!core::TrimSpace(message).empty() || !core::TrimSpace(text).empty()) {
      return stripAIResponseFences(firstNonBlank(message, text));
    }
  }
  // A plain empty test is enough, because joinedTexts has already left out blank parts.
  if (!content->empty()) return stripAIResponseFences(*content);
  return core::Fail("vision response was empty");
}

// Accepts a data URL or bare base64 and fills both forms the providers need. Bare "QUJD" gives
// media type image/png and the data URL "data:image/png;base64,QUJD", and decodes to 3 bytes.
core::Result<formulaImagePayload> normalizeFormulaImagePayload(std::string_view image) {
  const std::string text = trimmed(image);
  if (text.empty()) return core::Fail("formula image is required");
  formulaImagePayload p;
  p.MediaType = "image/png";
  const std::size_t comma = text.find(',');
  // A comma counts as the end of a header only if "base64" stands before it. Otherwise the whole
  // text is treated as base64 and has to pass the strict decoding below.
  if (comma != std::string::npos && text.substr(0, comma).find("base64") != std::string::npos) {
    const std::string_view header = std::string_view(text).substr(0, comma);
    p.Base64 = text.substr(comma + 1);
    if (header.starts_with("data:")) {
      // From "data:image/jpeg;base64" this takes "image/jpeg;base64" and then cuts at the
      // semicolon, leaving "image/jpeg".
      std::string_view mt = header.substr(5);
      mt = mt.substr(0, mt.find(';'));
      if (mt.starts_with(' ')) mt.remove_prefix(1);
      // A type that does not begin with image/ is ignored, and the image/png set above stays.
      if (mt.starts_with("image/")) p.MediaType = std::string(mt);
    }
  } else {
    p.Base64 = text;
  }
  // The bytes are decoded only to check and measure them; what is sent on is the base64 text.
  auto bytes = core::Base64DecodeStrict(p.Base64);
  if (!bytes) return core::Fail("invalid base64 formula image", std::string(core::kInvalid));
  // The limit applies to the decoded size, not to the base64 text, which is about a third longer.
  if (bytes->size() > kMaxFormulaImageBytes) {
    return core::Fail("formula image is too large: " + std::to_string(bytes->size()) + " bytes",
                      std::string(core::kInvalid));
  }
  // A data URL from the caller is passed on as it came; one is put together only for other input.
  p.DataURL = text.starts_with("data:") ? text : "data:" + p.MediaType + ";base64," + p.Base64;
  return p;
}

// The context section, heading included, is left out when the context is blank, so the model is
// not shown an empty section. The context is trimmed, the LaTeX is passed as it is.
std::string buildLatexCorrectionUserPrompt(std::string_view latex, std::string_view context_text) {
  const std::string_view context = core::TrimSpace(context_text);
  if (context.empty()) return "已有 LaTeX：\n" + std::string(latex);
  return "上下文或图片 OCR 信息：\n" + std::string(context) + "\n\n已有 LaTeX：\n" + std::string(latex);
}

// Text-only correction through the chat relay at temperature 0, with one system and one user
// message.
core::Result<std::string> runOnlineCorrection(const core::Context& ctx, std::string_view system_prompt,
                                              std::string_view user_text, const aiCorrectionConfig& cfg) {
  const std::vector<ai::agentChatMessage> messages{{"system", std::string(system_prompt)}, {"user", std::string(user_text)}};
  auto reply = ai::runAgentChat(ctx, ai::normalizeAgentProvider(cfg.Provider), trimmed(cfg.BaseURL), trimmed(cfg.APIKey),
                            trimmed(cfg.Model), messages, 0.0);
  if (!reply) return core::Fail(reply.error());
  std::string out = stripAIResponseFences(reply->Text);
  // Checked after the fences are off, so a reply made of fences alone is an error and cannot
  // replace the user's text with nothing.
  if (out.empty()) return core::Fail("AI correction response was empty");
  return out;
}

core::Result<std::string> runOnlineLatexCorrection(const core::Context& ctx, std::string_view latex,
                                                   std::string_view context_text, std::string_view image,
                                                   const aiCorrectionConfig& cfg) {
  const std::string user = buildLatexCorrectionUserPrompt(latex, context_text);
  // Without a picture there is nothing for a vision request to carry, so the same prompts go
  // through the plain chat call.
  if (core::TrimSpace(image).empty()) return runOnlineCorrection(ctx, kLatexCorrectionPrompt, user, cfg);
  auto payload = normalizeFormulaImagePayload(image);
  if (!payload) return core::Fail(payload.error());
  // Claude takes the media type and base64 apart; every other provider goes the OpenAI way with
  // the data URL.
  if (ai::normalizeAgentProvider(cfg.Provider) == "claude") {
    return runClaudeLatexVisionCorrection(ctx, user, payload->MediaType, payload->Base64, trimmed(cfg.BaseURL),
                                          trimmed(cfg.APIKey), trimmed(cfg.Model));
  }
  return runOpenAILatexVisionCorrection(ctx, user, payload->DataURL, trimmed(cfg.BaseURL), trimmed(cfg.APIKey),
                                        trimmed(cfg.Model));
}

core::Result<std::string> runOnlineOCRVision(const core::Context& ctx, std::string_view image, std::string_view mode,
                                             const aiCorrectionConfig& cfg) {
  // Taken before the picture is checked, so the total below includes that work. A picture that is
  // refused returns before any timing line is written.
  const auto start = Clock::now();
  auto payload = normalizeFormulaImagePayload(image);
  if (!payload) return core::Fail(payload.error());
  const auto normalized = Clock::now();
  // Text is the default, so any mode other than "formula" or "table" is read as plain text.
  std::string_view system = kTextVisionPrompt, user = "请识别图片中的文字。";
  if (mode == "formula") {
    system = kFormulaVisionPrompt;
    user = "请识别图片中的数学公式并返回 LaTeX。";
  } else if (mode == "table") {
    system = kTableVisionPrompt;
    user = "请识别图片中的表格，并返回 Markdown 表格。";
  }
  const std::string provider = ai::normalizeAgentProvider(cfg.Provider);
  auto text = provider == "claude"
                  ? runClaudeVisionPrompt(ctx, system, user, payload->MediaType, payload->Base64, trimmed(cfg.BaseURL),
                                          trimmed(cfg.APIKey), trimmed(cfg.Model))
                  : runOpenAIVisionPrompt(ctx, system, user, payload->DataURL, trimmed(cfg.BaseURL),
                                          trimmed(cfg.APIKey), trimmed(cfg.Model));
  // Comes on top of the line postVisionPrompt writes and adds mode, provider and size. Four base64
  // characters carry three bytes, so 400 characters count as 300; padding is counted too, so the
  // figure can be slightly high.
  observability::PlainLog(fmt::format("ocr vision mode={} provider={} bytes={} normalize={} total={} err={}", mode,
                                      provider, payload->Base64.size() * 3 / 4, dur(normalized - start),
                                      dur(Clock::now() - start), text ? "<nil>" : text.error().text()));
  return text;
}

core::Result<std::string> runOpenAIVisionPrompt(const core::Context& ctx, std::string_view system_prompt,
                                                std::string_view user_text, std::string_view data_url,
                                                std::string_view base_url, std::string_view api_key,
                                                std::string_view model) {
  // The clock starts before the body is built, so that postVisionPrompt can report the time spent
  // on encoding the picture into JSON.
  const auto start = Clock::now();
  std::string body = openAIVisionBody(system_prompt, user_text, data_url, trimmed(model));
  return postVisionPrompt(ctx, "openai", openAIURL(base_url), openAIHeaders(api_key), std::move(body), start);
}

core::Result<std::string> runClaudeVisionPrompt(const core::Context& ctx, std::string_view system_prompt,
                                                std::string_view user_text, std::string_view media_type,
                                                std::string_view base64, std::string_view base_url,
                                                std::string_view api_key, std::string_view model) {
  const auto start = Clock::now();
  std::string body = claudeVisionBody(system_prompt, user_text, media_type, base64, trimmed(model));
  return postVisionPrompt(ctx, "claude", claudeURL(base_url), claudeHeaders(api_key), std::move(body), start);
}

// Narrower than parseVisionTextResponse: it insists on a choices list, never looks at a top-level
// content list and writes no timing line.
core::Result<std::string> runOpenAILatexVisionCorrection(const core::Context& ctx, std::string_view user_text,
                                                         std::string_view data_url, std::string_view base_url,
                                                         std::string_view api_key, std::string_view model) {
  auto raw = ai::postAgentJSON(ctx, openAIURL(base_url), openAIHeaders(api_key),
                           openAIVisionBody(kLatexCorrectionPrompt, user_text, data_url, trimmed(model)));
  if (!raw) return core::Fail(raw.error());
  auto fail = [](const core::Error& e) {
    return core::Fail(core::WrapWithText(e, "failed to parse vision correction response: " + e.text()));
  };
  auto doc = parseObject(*raw);
  if (!doc) return fail(doc.error());
  auto choices = listField(*doc, "choices");
  if (!choices) return fail(choices.error());
  // The null test has to come first: listField gives a null pointer when choices is absent.
  if (!*choices || (*choices)->empty()) return core::Fail("vision correction response had no choices");
  const core::Json& first = (**choices)[0];
  std::string message, text;
  if (first.is_object()) {
    if (auto m = first.find("message"); m != first.end() && !m->is_null()) {
      if (!m->is_object()) return fail(typeError("message", "an object"));
      auto c = http::StringField(*m, "content");
      if (!c) return fail(c.error());
      message = std::move(*c);
    }
    auto t = http::StringField(first, "text");
    if (!t) return fail(t.error());
    text = std::move(*t);
  }
  // If message and text are both blank this is an empty string, which the next check turns into an
  // error.
  std::string out = stripAIResponseFences(firstNonBlank(message, text));
  if (out.empty()) return core::Fail("vision correction response was empty");
  return out;
}

// The Claude counterpart of the correction above. The reply's text lies in the top-level content
// list, whose non-blank parts are joined; a missing list gives empty text and so ends in the
// empty-response error.
core::Result<std::string> runClaudeLatexVisionCorrection(const core::Context& ctx, std::string_view user_text,
                                                         std::string_view media_type, std::string_view base64,
                                                         std::string_view base_url, std::string_view api_key,
                                                         std::string_view model) {
  auto raw = ai::postAgentJSON(ctx, claudeURL(base_url), claudeHeaders(api_key),
                           claudeVisionBody(kLatexCorrectionPrompt, user_text, media_type, base64, trimmed(model)));
  if (!raw) return core::Fail(raw.error());
  auto fail = [](const core::Error& e) {
    return core::Fail(core::WrapWithText(e, "failed to parse Claude vision correction response: " + e.text()));
  };
  auto doc = parseObject(*raw);
  if (!doc) return fail(doc.error());
  auto texts = joinedTexts(*doc, "content");
  if (!texts) return fail(texts.error());
  std::string out = stripAIResponseFences(*texts);
  if (out.empty()) return core::Fail("Claude vision correction response was empty");
  return out;
}

// Sorts an error into a short label by searching its lower-cased text. Key trouble is tested
// before network trouble, so a text that matches both is reported as a key problem. A null error,
// or one that matches nothing, gets the general label.
std::string friendlyOnlineError(const core::Error* err, bool key_missing) {
  if (!err) return "联网失败";
  const std::string text = core::TrimLower(err->text());
  // The words are compared with lower-cased text, so entries must be written in lower case or they
  // can never match.
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (text.find(w) != std::string::npos) return true;
    }
    return false;
  };
  // A status counts only as a number of its own: the text names the address it was sent
  // to, and a port such as 44013 is no refusal of the key.
  const bool refused = core::ContainsNumber(text, "401") || core::ContainsNumber(text, "403");
  // Has to come before the next test, which matches the same words. With a status of 401, a
  // missing key gives this label and a key that was supplied gives "无效".
  if (key_missing && (refused || any({"api key", "authorization", "unauthorized", "forbidden"}))) return "没有 K";
  if (refused || any({"invalid api key", "incorrect api key", "api key", "authorization", "unauthorized",
                      "forbidden"})) {
    return "无效";
  }
  // The last five are how the HTTP client words the same failures (name resolution,
  // refused or failed connections, time-outs, connections cut off).
  if (any({"no such host", "connection refused", "connection reset", "connection timed out", "i/o timeout",
           "deadline exceeded", "network is unreachable", "temporary failure", "tls handshake timeout", "eof",
           "could not resolve host", "couldn't connect", "failed to connect", "timeout was reached",
           "recv failure"})) {
    return "没有网络";
  }
  return "联网失败";
}

// A key made only of spaces counts as missing, in line with the header builders, which would not
// send it.
std::string friendlyOnlineAIError(const core::Error* err, const aiCorrectionConfig& cfg) {
  return friendlyOnlineError(err, core::TrimSpace(cfg.APIKey).empty());
}

}  // namespace tarnwick::api
