#include "api/ai/web_translators.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "core/percent.h"
#include "core/unicode.h"
#include "http/context.h"
#include "httpclient/client.h"

namespace tarnwick::api {

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";
constexpr std::string_view kAccept = "application/json, text/plain, */*";
constexpr std::string_view kAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.8";
constexpr std::size_t kErrorExcerptBytes = 300;

std::string envBase(const char* name, std::string_view fallback) {
  const char* raw = std::getenv(name);
  std::string base = raw ? std::string(core::TrimSpace(raw)) : std::string();
  if (base.empty()) base = std::string(fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string bingPageURL(const webTranslatorEndpoints& ep) { return ep.Bing + "/translator"; }
std::string baiduHomeURL(const webTranslatorEndpoints& ep) { return ep.Baidu + "/"; }

// True when `url` lies on the site whose base address is `base`.
bool onSite(std::string_view url, std::string_view base) {
  if (base.empty() || !url.starts_with(base)) return false;
  return url.size() == base.size() || url[base.size()] == '/' || url[base.size()] == '?';
}

core::Error typeError(std::string_view what) {
  return core::MakeError("json: " + std::string(what), std::string(core::kInvalid));
}

// The headers of the Set-Cookie fields: "name=value" before the first ";".
void keepCookies(translateHTTPClient& client, const http::Headers& headers) {
  for (const auto& line : headers.Values("Set-Cookie")) {
    std::string_view pair(line);
    pair = core::TrimSpace(pair.substr(0, pair.find(';')));
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(core::TrimSpace(pair.substr(0, eq)));
    std::string value(core::TrimSpace(pair.substr(eq + 1)));
    bool replaced = false;
    for (auto& [n, v] : client.cookies) {
      if (n == name) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) client.cookies.emplace_back(std::move(name), std::move(value));
  }
}

core::Result<std::string> sendTranslateRequest(const core::Context& ctx, translateHTTPClient& client,
                                               httpclient::Request req) {
  if (client.keep_cookies && !client.cookies.empty()) {
    std::string line;
    for (const auto& [n, v] : client.cookies) line += (line.empty() ? "" : "; ") + n + "=" + v;
    req.headers.emplace_back("Cookie", std::move(line));
  }
  const core::Context call = ctx.WithTimeout(client.timeout);
  auto resp = httpclient::Do(call, req, kTranslateMaxReplyBytes);
  if (!resp) return core::Fail(resp.error());
  if (client.keep_cookies) keepCookies(client, resp->head.headers);
  const int status = resp->head.status;
  if (status < 200 || status > 299) {
    return core::Fail("remote returned " + std::to_string(status) + ": " + trimTranslationBody(resp->body));
  }
  return std::move(resp->body);
}

httpclient::Request browserRequest(std::string_view method, std::string_view url) {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = std::string(url);
  req.headers = {{"User-Agent", std::string(kUserAgent)},
                 {"Accept", std::string(kAccept)},
                 {"Accept-Language", std::string(kAcceptLanguage)}};
  return req;
}

bool findOne(std::string_view html, const RE2& re, std::string* out) {
  return RE2::PartialMatch(html, re, out) && !out->empty();
}

translateTextResponse replyFor(const translateTextRequest& req) {
  translateTextResponse r;
  r.From = req.From;
  r.To = req.To;
  return r;
}

// A reader's translation and detected source as the answer to `req`.
core::Result<translateTextResponse> answerFor(const translateTextRequest& req,
                                              core::Result<translateTextResponse> parsed) {
  if (!parsed) return core::Fail(parsed.error());
  parsed->From = req.From;
  parsed->To = req.To;
  return parsed;
}

std::string joinLines(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "\n";
    out += p;
  }
  return std::string(core::TrimSpace(out));
}

// A string member of an object; absent or null gives "", another type fails.
core::Result<std::string> stringMember(const core::Json& obj, std::string_view key) {
  return http::StringField(obj, key);
}

core::Result<translateTextResponse> translateWithBaiduSuggest(const core::Context& ctx,
                                                             const translateTextRequest& req) {
  const std::string to = baiduLang(req.To);
  if (to != "zh" && to != "cht") return core::Fail("baidu suggest only supports Chinese fallback");
  const auto ep = currentWebTranslatorEndpoints();
  translateHTTPClient client;
  auto body = doTranslateHTTPRequestWithClient(ctx, client, "POST", ep.Baidu + "/sug",
                                               core::EncodeQuery({{"kw", req.Text}}),
                                               "application/x-www-form-urlencoded; charset=UTF-8");
  if (!body) return core::Fail(body.error());
  auto text = parseBaiduSuggestResponse(*body, req.Text);
  if (!text) return core::Fail(text.error());
  translateTextResponse r = replyFor(req);
  r.Text = std::move(*text);
  return r;
}

core::Result<translateTextResponse> translateWithBaiduFallback(const core::Context& ctx,
                                                              const translateTextRequest& req,
                                                              const core::Error& baidu_error) {
  if (auto r = translateWithBaiduSuggest(ctx, req)) return r;
  if (auto r = translateWithBingEdgeWeb(ctx, req)) {
    r->Provider = "bing";
    return r;
  }
  return core::Fail(baidu_error);
}

}  // namespace

webTranslatorEndpoints currentWebTranslatorEndpoints() {
  return {envBase("TARNWICK_TRANSLATE_GOOGLE_URL", "https://translate.googleapis.com"),
          envBase("TARNWICK_TRANSLATE_EDGE_AUTH_URL", "https://edge.microsoft.com"),
          envBase("TARNWICK_TRANSLATE_EDGE_API_URL", "https://api-edge.cognitive.microsofttranslator.com"),
          envBase("TARNWICK_TRANSLATE_BING_URL", "https://www.bing.com"),
          envBase("TARNWICK_TRANSLATE_BAIDU_URL", "https://fanyi.baidu.com")};
}

std::string trimTranslationBody(std::string_view body) {
  std::string text(core::TrimSpace(body));
  for (char& ch : text) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  if (text.size() <= kErrorExcerptBytes) return text;
  std::size_t cut = kErrorExcerptBytes;
  // Never split a UTF-8 sequence: back off over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

core::Result<std::string> doTranslateHTTPRequestWithClient(const core::Context& ctx, translateHTTPClient& client,
                                                           std::string_view method, std::string_view url,
                                                           std::optional<std::string> body,
                                                           std::string_view content_type) {
  httpclient::Request req = browserRequest(method, url);
  if (body) req.body = std::move(*body);
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", std::string(content_type));
  const auto ep = currentWebTranslatorEndpoints();
  if (onSite(url, ep.Bing)) {
    req.headers.emplace_back("Referer", bingPageURL(ep));
  } else if (onSite(url, ep.Baidu)) {
    req.headers.emplace_back("Referer", baiduHomeURL(ep));
    req.headers.emplace_back("X-Requested-With", "XMLHttpRequest");
  }
  return sendTranslateRequest(ctx, client, std::move(req));
}

// ---- languages ----

std::string bingTargetLang(std::string_view lang) {
  std::string code = normalizeTranslationLang(lang, "zh-CN");
  if (code == "zh-CN") return "zh-Hans";
  if (code == "zh-TW") return "zh-Hant";
  return code;
}

std::string bingSourceLang(std::string_view lang) {
  const std::string code = normalizeTranslationLang(lang, "auto");
  return code == "auto" ? "auto-detect" : bingTargetLang(code);
}

std::string bingEdgeSourceLang(std::string_view lang) {
  const std::string code = normalizeTranslationLang(lang, "auto");
  return code == "auto" ? std::string() : bingTargetLang(code);
}

std::string baiduLang(std::string_view lang) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kCodes = {
      {"ja", "jp"}, {"ko", "kor"}, {"vi", "vie"}, {"es", "spa"}, {"fr", "fra"}, {"zh-CN", "zh"}, {"zh-TW", "cht"}};
  const std::string code = normalizeTranslationLang(lang, "auto");
  for (const auto& [from, to] : kCodes) {
    if (code == from) return std::string(to);
  }
  return code;
}

// ---- Google ----

core::Result<translateTextResponse> parseGoogleTranslationResponse(std::string_view body) {
  auto doc = core::ParseJSON(body);
  if (!doc) return core::Fail(doc.error());
  if (!doc->is_array()) return core::Fail(typeError("google response must be an array"));
  if (doc->empty()) return core::Fail("google response is empty");
  const core::Json& sentences = (*doc)[0];
  if (!sentences.is_array()) return core::Fail("google response has no sentences");
  std::string joined;
  for (const auto& s : sentences) {
    if (s.is_array() && !s.empty() && s[0].is_string()) joined += s[0].get<std::string>();
  }
  if (core::TrimSpace(joined).empty()) return core::Fail("google returned empty translation");
  translateTextResponse r;
  r.Text = std::string(core::TrimSpace(joined));
  if (doc->size() > 2 && (*doc)[2].is_string()) r.DetectedSource = (*doc)[2].get<std::string>();
  return r;
}

core::Result<translateTextResponse> translateWithGoogleWeb(const core::Context& ctx, const translateTextRequest& req) {
  const auto ep = currentWebTranslatorEndpoints();
  const std::string query = core::EncodeQuery({{"client", "gtx"},
                                               {"sl", normalizeTranslationLang(req.From, "auto")},
                                               {"tl", normalizeTranslationLang(req.To, "auto")},
                                               {"dt", "t"},
                                               {"q", req.Text}});
  translateHTTPClient client;
  auto body = doTranslateHTTPRequestWithClient(ctx, client, "GET", ep.Google + "/translate_a/single?" + query,
                                               std::nullopt, "");
  if (!body) return core::Fail(body.error());
  return answerFor(req, parseGoogleTranslationResponse(*body));
}

// ---- Bing ----

core::Result<translateTextResponse> parseBingTranslationResponse(std::string_view body) {
  auto doc = core::ParseJSON(body);
  if (!doc) return core::Fail(doc.error());
  if (!doc->is_array()) return core::Fail(typeError("bing response must be an array"));
  translateTextResponse r;
  std::vector<std::string> texts;
  for (const auto& entry : *doc) {
    if (!entry.is_object()) continue;
    if (auto d = entry.find("detectedLanguage"); d != entry.end() && d->is_object() && r.DetectedSource.empty()) {
      auto lang = stringMember(*d, "language");
      if (!lang) return core::Fail(lang.error());
      r.DetectedSource = std::move(*lang);
    }
    auto list = entry.find("translations");
    if (list == entry.end() || !list->is_array()) continue;
    for (const auto& t : *list) {
      if (!t.is_object()) continue;
      auto text = stringMember(t, "text");
      if (!text) return core::Fail(text.error());
      std::string trimmed(core::TrimSpace(*text));
      if (!trimmed.empty()) texts.push_back(std::move(trimmed));
    }
  }
  r.Text = joinLines(texts);
  if (r.Text.empty()) return core::Fail("bing returned empty translation");
  return r;
}

core::Result<translateTextResponse> translateWithBingEdgeWeb(const core::Context& ctx,
                                                            const translateTextRequest& req) {
  const auto ep = currentWebTranslatorEndpoints();
  translateHTTPClient token_client;
  auto token = doTranslateHTTPRequestWithClient(ctx, token_client, "GET", ep.EdgeAuth + "/translate/auth",
                                                std::nullopt, "");
  if (!token) return core::Fail(token.error());
  const std::string bearer(core::TrimSpace(*token));
  if (bearer.empty()) return core::Fail("bing edge token unavailable");

  std::vector<std::pair<std::string, std::string>> query{{"api-version", "3.0"}, {"to", bingTargetLang(req.To)}};
  if (std::string from = bingEdgeSourceLang(req.From); !from.empty()) query.emplace_back("from", std::move(from));
  core::Json payload = core::Json::array({core::Json{{"Text", req.Text}}});
  httpclient::Request call = browserRequest("POST", ep.EdgeAPI + "/translate?" + core::EncodeQuery(query));
  call.headers.emplace_back("Authorization", "Bearer " + bearer);
  call.headers.emplace_back("Content-Type", "application/json");
  call.headers.emplace_back("Origin", ep.Bing);
  call.headers.emplace_back("Referer", bingPageURL(ep));
  call.body = core::EncodeJSON(payload);
  // The token must not follow a redirect to another host.
  call.redirects = httpclient::RedirectPolicy::kSameOrigin;
  translateHTTPClient client;
  auto body = sendTranslateRequest(ctx, client, std::move(call));
  if (!body) return core::Fail(body.error());
  return answerFor(req, parseBingTranslationResponse(*body));
}

core::Result<translateTextResponse> translateWithBingPageWeb(const core::Context& ctx,
                                                            const translateTextRequest& req) {
  static const RE2 kIG(R"re((?:IG:|"IG"\s*:\s*)"([^"]+)")re");
  static const RE2 kIID(R"re(data-iid="([^"]+)")re");
  static const RE2 kAbuse(R"re(params_AbusePreventionHelper\s*=\s*\[\s*([0-9]+)\s*,\s*"([^"]+)")re");
  const auto ep = currentWebTranslatorEndpoints();
  translateHTTPClient page_client;
  auto page = doTranslateHTTPRequestWithClient(ctx, page_client, "GET", bingPageURL(ep), std::nullopt, "");
  if (!page) return core::Fail(page.error());
  std::string ig, iid, key, token;
  const bool has_ig = findOne(*page, kIG, &ig);
  if (!findOne(*page, kIID, &iid)) iid = "translator.5028";
  const bool has_abuse = RE2::PartialMatch(*page, kAbuse, &key, &token);
  if (!has_ig || !has_abuse) return core::Fail("bing web token unavailable");
  const std::string url =
      ep.Bing + "/ttranslatev3?isVertical=1&&IG=" + core::QueryEscape(ig) + "&IID=" + core::QueryEscape(iid);
  const std::string form = core::EncodeQuery({{"fromLang", bingSourceLang(req.From)},
                                              {"text", req.Text},
                                              {"to", bingTargetLang(req.To)},
                                              {"token", token},
                                              {"key", key}});
  translateHTTPClient client;
  auto body = doTranslateHTTPRequestWithClient(ctx, client, "POST", url, form, "application/x-www-form-urlencoded");
  if (!body) return core::Fail(body.error());
  return answerFor(req, parseBingTranslationResponse(*body));
}

core::Result<translateTextResponse> translateWithBingWeb(const core::Context& ctx, const translateTextRequest& req) {
  if (auto r = translateWithBingEdgeWeb(ctx, req)) return r;
  return translateWithBingPageWeb(ctx, req);
}

// ---- Baidu ----

std::string baiduSign(std::string_view text, std::string_view page_key) {
  // The constants of the service's signature.
  constexpr std::size_t kRun = 10;
  constexpr uint32_t kMul1 = 1025, kMul2 = 9, kMul3 = 32769;
  constexpr unsigned kShift1 = 6, kShift2 = 11;
  constexpr uint32_t kModulus = 1000000;

  const std::size_t dot = page_key.find('.');
  if (dot == std::string_view::npos) return {};
  auto parse = [](std::string_view s, int64_t* out) {
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size();
  };
  int64_t n1 = 0, n2 = 0;
  if (!parse(page_key.substr(0, dot), &n1) || !parse(page_key.substr(dot + 1), &n2)) return {};

  std::vector<char32_t> runes;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    runes.push_back(core::DecodeRune(text, i, &len));
    i += len ? len : 1;
  }
  if (runes.size() > 3 * kRun) {
    const std::size_t n = runes.size();
    const std::size_t mid = n / 2 - kRun / 2;
    std::vector<char32_t> kept(runes.begin(), runes.begin() + kRun);
    kept.insert(kept.end(), runes.begin() + mid, runes.begin() + mid + kRun);
    kept.insert(kept.end(), runes.end() - kRun, runes.end());
    runes = std::move(kept);
  }
  const uint32_t first = static_cast<uint32_t>(n1);
  uint32_t state = first;
  for (char32_t r : runes) {
    state += static_cast<uint32_t>(r);
    state *= kMul1;
    state ^= state >> kShift1;
  }
  state *= kMul2;
  state ^= state >> kShift2;
  state *= kMul3;
  state ^= static_cast<uint32_t>(n2);
  const uint32_t result = state % kModulus;
  return std::to_string(result) + "." + std::to_string(result ^ first);
}

core::Result<translateTextResponse> parseBaiduTranslationResponse(std::string_view body) {
  auto doc = core::ParseJSON(body);
  if (!doc) return core::Fail(doc.error());
  if (!doc->is_object()) return core::Fail(typeError("baidu response must be an object"));
  translateTextResponse r;
  auto from = stringMember(*doc, "from");
  if (!from) return core::Fail(from.error());
  auto error_msg = stringMember(*doc, "error_msg");
  if (!error_msg) return core::Fail(error_msg.error());
  std::vector<std::string> texts;
  if (auto tr = doc->find("trans_result"); tr != doc->end() && tr->is_object()) {
    if (auto data = tr->find("data"); data != tr->end() && data->is_array()) {
      for (const auto& d : *data) {
        if (!d.is_object()) continue;
        auto dst = stringMember(d, "dst");
        if (!dst) return core::Fail(dst.error());
        std::string t(core::TrimSpace(*dst));
        if (!t.empty()) texts.push_back(std::move(t));
      }
    }
  }
  r.Text = joinLines(texts);
  if (r.Text.empty()) {
    if (!error_msg->empty()) return core::Fail(*error_msg);
    return core::Fail("baidu returned empty translation");
  }
  r.DetectedSource = std::move(*from);
  return r;
}

core::Result<std::string> parseBaiduSuggestResponse(std::string_view body, std::string_view text) {
  auto doc = core::ParseJSON(body);
  if (!doc) return core::Fail(doc.error());
  if (!doc->is_object()) return core::Fail(typeError("baidu suggest response must be an object"));
  int64_t err = 0;
  if (auto e = doc->find("errno"); e != doc->end() && !e->is_null()) {
    if (!e->is_number_integer()) return core::Fail(typeError("field \"errno\" must be an integer"));
    err = e->get<int64_t>();
  }
  if (err != 0) return core::Fail("baidu suggest returned errno " + std::to_string(err));
  const std::string want = core::TrimLower(text);
  std::string first, match;
  if (auto data = doc->find("data"); data != doc->end() && data->is_array()) {
    for (const auto& d : *data) {
      if (!d.is_object()) continue;
      auto k = stringMember(d, "k");
      auto v = stringMember(d, "v");
      if (!k || !v) return core::Fail(!k ? k.error() : v.error());
      std::string value(core::TrimSpace(*v));
      if (value.empty()) continue;
      if (first.empty()) first = value;
      if (core::TrimLower(*k) == want) {
        match = std::move(value);
        break;
      }
    }
  }
  if (!match.empty()) return match;
  if (!first.empty()) return first;
  return core::Fail("baidu suggest returned empty translation");
}

core::Result<translateTextResponse> translateWithBaiduWeb(const core::Context& ctx, const translateTextRequest& req) {
  static const RE2 kToken(R"re(token:\s*'([^']+)')re");
  static const RE2 kGtk(R"re(window\.gtk\s*=\s*'([^']+)')re");
  static const RE2 kGtkJSON(R"re("gtk"\s*:\s*"([^"]+)")re");
  const auto ep = currentWebTranslatorEndpoints();
  translateHTTPClient client;
  client.keep_cookies = true;
  auto page = doTranslateHTTPRequestWithClient(ctx, client, "GET", baiduHomeURL(ep), std::nullopt, "");
  if (!page) return translateWithBaiduFallback(ctx, req, page.error());
  std::string token, gtk;
  const bool has_token = findOne(*page, kToken, &token);
  const bool has_gtk = findOne(*page, kGtk, &gtk) || findOne(*page, kGtkJSON, &gtk);
  if (!has_token || !has_gtk) {
    return translateWithBaiduFallback(ctx, req, core::MakeError("baidu web token unavailable"));
  }
  const std::string form = core::EncodeQuery({{"from", baiduLang(req.From)},
                                              {"to", baiduLang(req.To)},
                                              {"query", req.Text},
                                              {"transtype", "translang"},
                                              {"simple_means_flag", "3"},
                                              {"sign", baiduSign(req.Text, gtk)},
                                              {"token", token},
                                              {"domain", "common"}});
  auto body = doTranslateHTTPRequestWithClient(ctx, client, "POST", ep.Baidu + "/v2transapi", form,
                                               "application/x-www-form-urlencoded; charset=UTF-8");
  if (!body) return translateWithBaiduFallback(ctx, req, body.error());
  auto parsed = parseBaiduTranslationResponse(*body);
  if (!parsed) return translateWithBaiduFallback(ctx, req, parsed.error());
  return answerFor(req, std::move(parsed));
}

}  // namespace tarnwick::api
