/*
 * Translates text by asking a list of providers in turn until one returns text that is not blank.
 * The handler binds and normalises the request first: translateWithFallback compares provider ids
 * as they stand and hands the language codes on unchanged. That function picks the order, collects
 * a message for each failure and fills the gaps in the winning reply. The provider table behind it
 * also feeds the listing route, so an entry added there shows up in both places.
 */
#include "api/ai/translation.h"

#include <chrono>
#include <cstdlib>
#include <set>

#include "api/ai/agent.h"
#include "api/ai/web_translators.h"
#include "core/unicode.h"

namespace tarnwick::api {

namespace {

using namespace std::chrono_literals;

// The whole fallback chain shares one limit.
constexpr auto kTranslateTimeout = 25s;

// Sent as the system message. It asks for the bare translation because translateWithAI returns the
// model's reply as the result, with only the outer white space removed.
constexpr std::string_view kAITranslatePrompt =
    "You are a precise translation engine. Translate the user's text only. Preserve paragraph breaks, Markdown "
    "markers, punctuation, and terminology. Do not explain, summarize, quote, or add any extra text.";

// The comparison is exact, so ids have to be in lower case already. The pointer leads into the
// given vector and holds only while that vector is unchanged.
const translationProvider* findProvider(const std::vector<translationProvider>& providers, std::string_view id) {
  for (const auto& p : providers) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

// An environment value with double quotes cut from both ends, then trimmed.
std::string envOrderValue(const char* name) {
  const char* raw = std::getenv(name);
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  if (!raw) return {};
  std::string_view v(raw);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(core::TrimSpace(v));
}

core::Result<translateTextRequest> bindTranslateRequest(const core::Json& body) {
  translateTextRequest req;
  // Pairs each key with its destination in req. The fields are read in this order, so the first
  // bad one decides the error text.
  struct Field {
    const char* key;
    std::string* dst;
  } fields[] = {{"text", &req.Text}, {"from", &req.From}, {"to", &req.To}, {"provider", &req.Provider}};
  for (const Field& f : fields) {
    auto v = http::StringField(body, f.key);
    if (!v) return core::Fail(v.error());
    *f.dst = std::move(*v);
  }
  // Absent or null leaves the list empty, which later selects the default order. A single entry
  // that is not a string rejects the request.
  if (auto it = body.find("providers"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) return core::Fail("json: field \"providers\" must be a list of strings", std::string(core::kInvalid));
    for (const auto& v : *it) {
      if (!v.is_string()) return core::Fail("json: field \"providers\" must be a list of strings", std::string(core::kInvalid));
      req.Providers.push_back(v.get<std::string>());
    }
  }
  // Read whichever provider was asked for, so an error here fails a request meant for a web
  // provider too.
  auto ai = aiCorrectionConfigField(body, "ai");
  if (!ai) return core::Fail(ai.error());
  req.AI = std::move(*ai);
  return req;
}

core::OrderedJson responseJSON(const translateTextResponse& r) {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = r.OK;
  j["provider"] = r.Provider;
  j["text"] = r.Text;
  j["from"] = r.From;
  j["to"] = r.To;
  if (!r.DetectedSource.empty()) j["detectedSource"] = r.DetectedSource;
  return j;
}

}  // namespace

const std::vector<translationProvider>& translationProviders() {
  // Built on the first call and never freed, so references and pointers into it stay valid until
  // the process ends, even while other static objects are being destroyed. The sequence here is
  // the one shown by the listing route; the order of attempts comes from translationProviderOrder.
  static const auto* table = new std::vector<translationProvider>{
      {"ai", "AI Translate", "ai", "Uses the configured Agent API endpoint and model.", translateWithAI},
      {"google", "Google Web", "web", "Uses Google's keyless web translate endpoint.", translateWithGoogleWeb},
      {"bing", "Bing Web", "web", "Uses Edge/Bing web translator tokens; falls back to Bing Translator page tokens.",
       translateWithBingWeb},
      {"baidu", "Baidu Web", "web", "Best-effort Baidu web translation; falls back when page tokens are blocked.",
       translateWithBaiduWeb},
  };
  return *table;
}

std::vector<std::string> translationProviderOrder() {
  std::string value = envOrderValue("TRANSLATE_PROVIDER_ORDER");
  // The second variable is read only when the first is unset or blank. A first value naming only
  // unknown providers leads to the built-in order instead.
  if (value.empty()) value = envOrderValue("TRANSLATION_PROVIDER_ORDER");
  std::vector<std::string> order;
  std::set<std::string> seen;
  std::string_view rest(value);
  // value does not change in the loop: the condition only skips an empty value, and the break
  // after the last piece ends it. "Bing, foo,bing,auto" gives just "bing": foo is unknown, the
  // second bing is a repeat and auto is not a provider.
  while (!value.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string id = core::TrimLower(rest.substr(0, comma));
    if (!id.empty() && id != "auto" && findProvider(translationProviders(), id) && seen.insert(id).second) {
      order.push_back(id);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // "ai" is not in the built-in order because it needs a model and an endpoint from the request.
  // It runs only when a request or an environment variable names it.
  if (order.empty()) order = {"google", "bing", "baidu"};
  return order;
}

core::Result<translateTextResponse> translateWithFallback(const core::Context& ctx, const translateTextRequest& req) {
  return translateWithFallback(ctx, req, translationProviders());
}

// The provider table is a parameter, so a caller can run the same chain over its own providers.
// When the request names no provider, the order still comes from translationProviderOrder, and ids
// absent from the given table are recorded as failures.
core::Result<translateTextResponse> translateWithFallback(const core::Context& ctx, const translateTextRequest& req,
                                                          const std::vector<translationProvider>& providers) {
  std::vector<std::string> order;
  // A named provider is tried alone, with no fallback, and it overrides the Providers list.
  if (!req.Provider.empty() && req.Provider != "auto") {
    order.push_back(req.Provider);
  } else if (!req.Providers.empty()) {
    // The client's own list: repeats and unknown ids stay, so its failures show.
    for (const auto& p : req.Providers) {
      std::string id = core::TrimLower(p);
      // A list holding only "auto" or blanks leaves the order empty. The call then fails with "no
      // translation provider configured" and does not turn to the default order.
      if (!id.empty() && id != "auto") order.push_back(std::move(id));
    }
  } else {
    order = translationProviderOrder();
  }
  std::vector<std::string> failures;
  for (const auto& id : order) {
    const translationProvider* p = findProvider(providers, id);
    if (!p) {
      failures.push_back(id + ": unsupported provider");
      continue;
    }
    auto reply = p->Translate(ctx, req);
    if (!reply) {
      failures.push_back(p->ID + ": " + reply.error().text());
      continue;
    }
    // Blank text counts as a failure, so the next provider gets its chance.
    if (core::TrimSpace(reply->Text).empty()) {
      failures.push_back(p->ID + ": empty translation");
      continue;
    }
    reply->OK = true;
    // Only gaps are filled: a provider that reports its own name or languages keeps them.
    if (reply->Provider.empty()) reply->Provider = p->ID;
    if (reply->From.empty()) reply->From = req.From;
    if (reply->To.empty()) reply->To = req.To;
    return reply;
  }
  if (failures.empty()) return core::Fail("no translation provider configured");
  std::string joined;
  // Failures are joined in the order tried, for example "translation failed: google: empty
  // translation; foo: unsupported provider".
  for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
  return core::Fail("translation failed: " + joined);
}

core::Result<translateTextResponse> translateWithAI(const core::Context& ctx, const translateTextRequest& req) {
  const std::string provider = ai::normalizeAgentProvider(req.AI.Provider);
  const std::string base_url(core::TrimSpace(req.AI.BaseURL));
  const std::string api_key(core::TrimSpace(req.AI.APIKey));
  const std::string model(core::TrimSpace(req.AI.Model));
  // The model and the endpoint are checked before the chat call, so an incomplete configuration
  // fails without a request being sent.
  if (model.empty()) return core::Fail("AI translation model is required");
  if (auto st = ai::validateAgentEndpoint(base_url); !st) return core::Fail(st.error());
  // The languages go in as labels such as "German" where one is known, and the text comes last,
  // after a blank line that parts it from these instructions.
  const std::vector<ai::agentChatMessage> messages{
      {"system", std::string(kAITranslatePrompt)},
      {"user", "Source language: " + translationLanguageLabel(req.From) + "\nTarget language: " +
                   translationLanguageLabel(req.To) + "\n\nText:\n" + req.Text}};
  auto reply = ai::runAgentChat(ctx, provider, base_url, api_key, model, messages, 0.1);
  if (!reply) return core::Fail(reply.error());
  const std::string text(core::TrimSpace(reply->Text));
  if (text.empty()) return core::Fail("AI translation response was empty");
  translateTextResponse out;
  out.Provider = "ai";
  out.Text = text;
  out.From = req.From;
  out.To = req.To;
  return out;
}

// Folds spellings to one code: "zh_Hans" becomes "zh-hans" and then "zh-CN". A code without an
// alias is returned in lower case, so "pt_BR" gives "pt-br". The fallback is used for blank input
// and returned as given. Normalising a result again does not change it.
std::string normalizeTranslationLang(std::string_view value, std::string_view fallback) {
  std::string v(core::TrimSpace(value));
  if (v.empty()) return std::string(fallback);
  for (char& ch : v) {
    if (ch == '_') ch = '-';
  }
  v = core::ToLower(v);
  // Names must be written in lower case with hyphens, because the input has that form by the time
  // it is compared.
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> kAliases = {
      {{"zh", "cn", "zh-cn", "chinese", "zh-hans", "chinese-simplified"}, "zh-CN"},
      {{"cht", "zh-hk", "zh-tw", "zh-hant", "chinese-traditional"}, "zh-TW"},
      {{"kr"}, "ko"},
      {{"jp"}, "ja"},
      {{"auto", "detect", "auto-detect"}, "auto"},
  };
  for (const auto& [names, result] : kAliases) {
    for (std::string_view n : names) {
      if (v == n) return std::string(result);
    }
  }
  return v;
}

std::string translationLanguageLabel(std::string_view value) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kLabels = {
      {"ar", "Arabic"},   {"de", "German"},     {"en", "English"},   {"es", "Spanish"},
      {"fr", "French"},   {"id", "Indonesian"}, {"it", "Italian"},   {"ja", "Japanese"},
      {"ko", "Korean"},   {"pt", "Portuguese"}, {"ru", "Russian"},   {"th", "Thai"},
      {"vi", "Vietnamese"}, {"auto", "auto detect"}, {"zh-CN", "Simplified Chinese"},
  };
  // Blank input becomes "auto" and so reads "auto detect". The match is on the full code: "en"
  // gives "English", while "en-us" finds no label and is returned as the caller wrote it.
  const std::string code = normalizeTranslationLang(value, "auto");
  for (const auto& [c, label] : kLabels) {
    if (code == c) return std::string(label);
  }
  return std::string(value);
}

void handleTranslationProviders(http::Context& c) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& p : translationProviders()) {
    core::OrderedJson j = core::OrderedJson::object();
    j["id"] = p.ID;
    j["name"] = p.Name;
    j["kind"] = p.Kind;
    j["requiresKey"] = p.ID == "ai";
    j["enabled"] = true;
    if (!p.Note.empty()) j["note"] = p.Note;
    list.push_back(std::move(j));
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["ok"] = true;
  out["providers"] = std::move(list);
  // Worked out from the environment on each request, so it matches what an "auto" translation
  // would use at that moment.
  out["defaultOrder"] = translationProviderOrder();
  c.JSON(200, out);
}

void handleTranslateText(http::Context& c) {
  auto body = c.BindJSONObjectOr400();
  if (!body) return;
  auto req = bindTranslateRequest(*body);
  if (!req) {
    c.JSON(400, http::ErrorBody(req.error().text()));
    return;
  }
  // Trimmed before the two checks below, so blank text counts as missing and outer white space
  // does not use up the length limit.
  req->Text = std::string(core::TrimSpace(req->Text));
  // A missing source language means detection, and a missing target means Simplified Chinese.
  req->From = normalizeTranslationLang(req->From, "auto");
  req->To = normalizeTranslationLang(req->To, "zh-CN");
  req->Provider = core::TrimLower(req->Provider);
  if (req->Provider.empty()) req->Provider = "auto";
  if (req->Text.empty()) {
    c.JSON(400, http::ErrorBody("text is required"));
    return;
  }
  // Counts characters, not bytes: a Chinese character takes three bytes in UTF-8 but counts as
  // one.
  if (core::RuneCount(req->Text) > kTranslateMaxChars) {
    c.JSON(400, http::ErrorBody("text is too long; max " + std::to_string(kTranslateMaxChars) + " characters"));
    return;
  }
  // The clock starts here, once for all attempts: if the first provider fails after 20 seconds,
  // the rest have 5 seconds between them.
  const core::Context ctx = c.ctx.WithTimeout(kTranslateTimeout);
  auto reply = translateWithFallback(ctx, *req);
  if (!reply) {
    // By now the request has passed its checks, so a failure is reported as a gateway error and
    // not as the client's mistake.
    c.JSON(502, http::ErrorBody(friendlyOnlineError(&reply.error(), false)));
    return;
  }
  c.JSON(200, responseJSON(*reply));
}

}  // namespace tarnwick::api
