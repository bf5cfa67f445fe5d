// Translation over HTTP against fake translator hosts on loopback: the providers list,
// the env order, the fallback chain and the provider that answered, each web path's
// requests and replies, the AI provider, the language codes and the text limits.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "api/ai/translation.h"
#include "api/ai/web_translators.h"
#include "api/workspace_fixture.h"
#include "core/percent.h"
#include "support/fake_endpoint.h"
#include "support/scoped_env.h"

namespace tarnwick::api::testing {
namespace {

using tarnwick::testing::FakeConnection;
using tarnwick::testing::FakeEndpoint;
using tarnwick::testing::FakeRequest;
using tarnwick::testing::ScopedEnv;

// Runs the translation code against four local hosts that stand for the web providers, reached
// through environment variables that hold their URLs. A test sets replies by path, calls the HTTP
// route or a provider function, then checks the result, the shared log and the recorded requests.
// All hosts write to one log under one mutex, which makes the order of requests across providers
// visible. A path without a reply answers 404, so a provider that was not set up counts as
// failing. The tests at the end need no host and call the language, reply and signature functions
// directly.
translateTextRequest Req(std::string text, std::string from, std::string to, std::string provider = "",
                         std::vector<std::string> providers = {}) {
  translateTextRequest r;
  r.Text = std::move(text);
  r.From = std::move(from);
  r.To = std::move(to);
  r.Provider = std::move(provider);
  r.Providers = std::move(providers);
  return r;
}

// One fake host: replies by path (the target without its query), and a log of the
// paths asked for across all hosts, in order.
struct FakeHost {
  struct Answer {
    // The defaults also make Answer default-constructible, which operator[] on the answers map
    // needs.
    Answer(int status = 200, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The endpoint's handler keeps `this`, so a FakeHost must stay at the address where it was built
  // for as long as it serves.
  FakeHost(std::string name, std::vector<std::string>* log, std::mutex* mu)
      : name(std::move(name)), log(log), mu(mu),
        ep([this](const FakeRequest& r, FakeConnection& c) {
          // Without a "?" find() gives npos, and substr then keeps the whole target.
          const std::string path = r.target.substr(0, r.target.find('?'));
          Answer a{404, "no route"};
          {
            // Covers the log entry and the lookup. The answer is copied out, so the reply is sent
            // without holding the lock that the other hosts share.
            std::lock_guard lock(*this->mu);
            this->log->push_back(this->name + " " + r.method + " " + path);
            if (auto it = answers.find(path); it != answers.end()) a = it->second;
          }
          c.Reply(a.status, "application/json", a.body, a.headers);
        }) {}
  // Replaces an earlier answer for the path, so a test can turn a working host into a failing one
  // between two calls.
  void Set(const std::string& path, Answer a) {
    std::lock_guard lock(*mu);
    answers[path] = std::move(a);
  }
  // The last request for `path`.
  FakeRequest Last(const std::string& path) const {
    // Yields a default FakeRequest when the path was not asked for, so a missing request shows up
    // as failed comparisons.
    FakeRequest out;
    for (const auto& r : ep.Requests()) {
      if (r.target.substr(0, r.target.find('?')) == path) out = r;
    }
    return out;
  }
  std::string name;
  std::vector<std::string>* log;
  std::mutex* mu;
  std::map<std::string, Answer> answers;  // guarded by *mu
  // Declared last, so it is built after the fields its handler uses and destroyed before them.
  FakeEndpoint ep;
};

// The first strings of the sentences join to "Hello world", the empty sentence adds nothing, and
// the third element is the detected source.
const char* kGoogleReply = R"([[["Hello ","你好",null],["world","世界",null],[]],null,"en"])";
// Serves both the Edge and the Bing page path. The two texts are trimmed and joined by a line
// break: "你好\n世界".
const char* kBingReply =
    R"([{"detectedLanguage":{"language":"en","score":1},"translations":[{"text":" 你好 ","to":"zh-Hans"},{"text":"世界","to":"zh-Hans"}]}])";
// The four values a page request needs: IG and data-iid go into the query, the number and the
// string of the array into the form as key and token.
const char* kBingPage =
    R"(<html><script>var _G={IG:"IG123"};params_AbusePreventionHelper = [1700000000, "tok-en", 3600000];</script><div data-iid="translator.5023"></div>)";

class TranslationTest : public WorkspaceTest {
 protected:
  // The log and the mutex come before the hosts, which keep pointers to them, and the hosts before
  // the variables that take their URLs. Keep this order.
  std::vector<std::string> log_;
  std::mutex mu_;
  FakeHost google_{"google", &log_, &mu_}, edge_{"edge", &log_, &mu_}, bing_{"bing", &log_, &mu_},
      baidu_{"baidu", &log_, &mu_};
  ScopedEnv env_google_{"TARNWICK_TRANSLATE_GOOGLE_URL", google_.ep.URL()};
  // Token and translation requests go to the same host; the log tells them apart by path,
  // /translate/auth and /translate.
  ScopedEnv env_auth_{"TARNWICK_TRANSLATE_EDGE_AUTH_URL", edge_.ep.URL()};
  ScopedEnv env_api_{"TARNWICK_TRANSLATE_EDGE_API_URL", edge_.ep.URL()};
  // Has a trailing slash on purpose of the checks: the requests must still ask for "/translator",
  // and the Origin must come without the slash.
  ScopedEnv env_bing_{"TARNWICK_TRANSLATE_BING_URL", bing_.ep.URL("/")};
  ScopedEnv env_baidu_{"TARNWICK_TRANSLATE_BAIDU_URL", baidu_.ep.URL()};
  // Both order variables are cleared, so the environment the tests run in can't change the default
  // chain.
  ScopedEnv order1_{"TRANSLATE_PROVIDER_ORDER", std::nullopt};
  ScopedEnv order2_{"TRANSLATION_PROVIDER_ORDER", std::nullopt};

  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Splits a form body into decoded pairs. A pair without "=" gets an empty value, empty pairs are
  // skipped, and the last of several equal keys wins.
  static std::map<std::string, std::string> Form(const std::string& encoded) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    // pos moves one past each "&" or past the end, so "a=1" (size 3) stops at 4. An empty body
    // makes one pass with an empty pair, which is skipped.
    while (pos <= encoded.size()) {
      std::size_t amp = encoded.find('&', pos);
      if (amp == std::string::npos) amp = encoded.size();
      const std::string pair = encoded.substr(pos, amp - pos);
      const std::size_t eq = pair.find('=');
      std::string k, v;
      core::PercentDecode(pair.substr(0, eq), k, true);
      if (eq != std::string::npos) core::PercentDecode(pair.substr(eq + 1), v, true);
      if (!pair.empty()) out[k] = v;
      pos = amp + 1;
    }
    return out;
  }
  // Left encoded, so the tests can compare parameter order and escaping as sent, such as
  // "q=Hello+world".
  static std::string Query(const FakeRequest& r) {
    const std::size_t q = r.target.find('?');
    return q == std::string::npos ? "" : r.target.substr(q + 1);
  }
  // Calls the chain below the HTTP route, which shows the full error text; the route replaces it
  // with a short message.
  core::Result<translateTextResponse> Translate(translateTextRequest req) {
    if (req.From.empty()) req.From = "auto";
    if (req.To.empty()) req.To = "zh-CN";
    return translateWithFallback(core::Context::Background(), req);
  }
};

TEST_F(TranslationTest, ProvidersListAndEnvOrder) {
  auto r = Call("GET", "/api/translate/providers");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["providers"].size(), 4u);
  std::vector<std::string> ids;
  for (const auto& p : r.body["providers"]) {
    ids.push_back(p["id"]);
    EXPECT_EQ(p["enabled"], true);
    // The AI provider is the one that needs a key, and it is also missing from the default order
    // checked below.
    EXPECT_EQ(p["requiresKey"], p["id"] == "ai");
    EXPECT_FALSE(p["note"].get<std::string>().empty());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ai", "google", "bing", "baidu"}));
  EXPECT_EQ(r.body["defaultOrder"], (core::Json{"google", "bing", "baidu"}));

  // The first value shows the clean-up: quotes and blanks go, AI becomes ai, the second bing and
  // the unknown nope are dropped, leaving bing, ai. Blank and quoted-empty values count as unset,
  // so the second variable is used. "auto,," names no provider of its own and gives the default
  // order.
  struct Case {
    std::optional<std::string> first, second;
    std::vector<std::string> want;
  } cases[] = {
      {"\"bing, AI ,bing,nope\"", std::nullopt, {"bing", "ai"}},
      {"  ", "baidu,google", {"baidu", "google"}},
      {"\"\"", "auto,,", {"google", "bing", "baidu"}},
      {"nope", "baidu", {"google", "bing", "baidu"}},  // the first set value is used, even when useless
  };
  for (const auto& c : cases) {
    ScopedEnv a("TRANSLATE_PROVIDER_ORDER", c.first), b("TRANSLATION_PROVIDER_ORDER", c.second);
    EXPECT_EQ(translationProviderOrder(), c.want) << c.first.value_or("-") << " / " << c.second.value_or("-");
  }
}

TEST_F(TranslationTest, GoogleAnswersFirstByDefault) {
  google_.Set("/translate_a/single", {200, kGoogleReply});
  // The text is trimmed and "JP" becomes "ja" before the request is built. The reply keeps the two
  // sources apart: "from" is what was asked, "detectedSource" what Google reported.
  auto r = Call("POST", "/api/translate", {{"text", "  Hello world "}, {"from", "JP"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, (core::Json{{"ok", true}, {"provider", "google"}, {"text", "Hello world"}, {"from", "ja"},
                                {"to", "zh-CN"}, {"detectedSource", "en"}}));
  const FakeRequest got = google_.Last("/translate_a/single");
  EXPECT_EQ(Query(got), "client=gtx&dt=t&q=Hello+world&sl=ja&tl=zh-CN");
  EXPECT_EQ(got.headers.Get("Accept"), "application/json, text/plain, */*");
  EXPECT_TRUE(got.headers.Get("User-Agent").starts_with("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));
  EXPECT_FALSE(got.headers.Has("Referer"));
}

TEST_F(TranslationTest, FallbackInOrderNamesTheAnsweringProvider) {
  // Google fails, then the bing provider fails on its Edge token and goes on to its page path. The
  // log below must show these four requests in this order.
  google_.Set("/translate_a/single", {500, "down"});
  edge_.Set("/translate/auth", {503, "no token"});
  bing_.Set("/translator", {200, kBingPage});
  bing_.Set("/ttranslatev3", {200, kBingReply});
  auto r = Call("POST", "/api/translate", {{"text", "hello"}, {"to", "zh_tw"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["provider"], "bing");
  EXPECT_EQ(r.body["text"], "你好\n世界");
  EXPECT_EQ(r.body["to"], "zh-TW");
  EXPECT_EQ(r.body["detectedSource"], "en");
  EXPECT_EQ(Log(), (std::vector<std::string>{"google GET /translate_a/single", "edge GET /translate/auth",
                                             "bing GET /translator", "bing POST /ttranslatev3"}));
  const FakeRequest page = bing_.Last("/ttranslatev3");
  // The double "&" is part of the expected request, which is why the raw query is compared and not
  // a parsed form.
  EXPECT_EQ(Query(page), "isVertical=1&&IG=IG123&IID=translator.5023");
  // No source was given, so it is sent as "auto-detect". The target zh_tw is reported as zh-TW in
  // the reply but sent as zh-Hant.
  EXPECT_EQ(Form(page.body), (std::map<std::string, std::string>{
                                 {"fromLang", "auto-detect"}, {"key", "1700000000"}, {"text", "hello"},
                                 {"to", "zh-Hant"}, {"token", "tok-en"}}));
  EXPECT_EQ(page.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(page.headers.Get("Referer"), bing_.ep.URL("/translator"));
}

TEST_F(TranslationTest, EdgePathCarriesItsToken) {
  // The blanks and the line break must be trimmed off, since the token goes into the Authorization
  // header.
  edge_.Set("/translate/auth", {200, "  tok.jwt \n"});
  edge_.Set("/translate", {200, kBingReply});
  // With "auto" the "from" parameter is left out altogether; a named source is converted like the
  // target.
  struct Case {
    const char* from;
    const char* query;
  } cases[] = {{"auto", "api-version=3.0&to=zh-Hans"}, {"zh-cn", "api-version=3.0&from=zh-Hans&to=zh-Hans"}};
  for (const auto& c : cases) {
    auto got = translateWithBingWeb(core::Context::Background(), Req("hi", c.from, "zh-CN"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Text, "你好\n世界");
    const FakeRequest api = edge_.Last("/translate");
    EXPECT_EQ(Query(api), c.query);
    EXPECT_EQ(api.headers.Get("Authorization"), "Bearer tok.jwt");
    // The Origin is the Bing site's address, although the request itself goes to the Edge host.
    EXPECT_EQ(api.headers.Get("Origin"), bing_.ep.URL());
    EXPECT_EQ(api.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(core::ParseJSON(api.body).value(), (core::Json{{{"Text", "hi"}}}));
  }
}

TEST_F(TranslationTest, EveryProviderFailing) {
  // The route answers 502 with a short message chosen by the kind of failure, 401 or other, and
  // does not pass on the host's body. The provider name is accepted with blanks and capitals.
  struct Case {
    int google_status;
    const char* want;
  } cases[] = {{401, "无效"}, {500, "联网失败"}};
  for (const auto& c : cases) {
    google_.Set("/translate_a/single", {c.google_status, "nope"});
    auto r = Call("POST", "/api/translate", {{"text", "hello"}, {"provider", " Google "}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, (core::Json{{"ok", false}, {"error", c.want}}));
  }

  // The failure list in full, as the chain builds it.
  edge_.Set("/translate/auth", {500, "x"});
  bing_.Set("/translator", {200, "<html>no tokens</html>"});
  // Each failing provider adds one entry and the chain goes on, even past an unknown name; "auto"
  // and blank entries add none. Google still answers 500 from the loop above, and the "nope" after
  // its status is the body it sent, not the provider.
  auto all = Translate(Req("hello", "", "en", "", {"ai", "Google", "nope", "bing", "auto", " "}));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(),
            "translation failed: ai: AI translation model is required; google: remote returned 500: nope; "
            "nope: unsupported provider; bing: bing web token unavailable");
  // A request list that holds nothing usable is an error, while an unusable environment value
  // falls back to the default order.
  EXPECT_EQ(Translate(Req("hello", "", "", "", {"auto", " "})).error().text(), "no translation provider configured");
  // A single named provider is tried alone: the error lists xx and nothing else.
  EXPECT_EQ(Translate(Req("hello", "", "", "xx")).error().text(), "translation failed: xx: unsupported provider");
}

TEST_F(TranslationTest, AIProviderThroughTheChatRelay) {
  // This host needs no environment variable, because the request itself carries the base URL.
  FakeEndpoint chat([](const FakeRequest&, FakeConnection& c) {
    c.Reply(200, "application/json", R"({"choices":[{"message":{"content":" 你好 "}}]})");
  });
  auto r = Call("POST", "/api/translate",
                {{"text", "hello"}, {"from", "en"}, {"provider", "AI"},
                 {"ai", {{"baseUrl", chat.URL()}, {"model", " m "}, {"apiKey", "k"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["provider"], "ai");
  EXPECT_EQ(r.body["text"], "你好");
  const core::Json sent = core::ParseJSON(chat.Requests().at(0).body).value();
  EXPECT_EQ(sent["temperature"], 0.1);
  // The languages are sent as English labels and not as codes; the target was omitted, so it is
  // the default zh-CN.
  EXPECT_EQ(sent["messages"][1]["content"], "Source language: English\nTarget language: Simplified Chinese\n\nText:\nhello");
  EXPECT_EQ(chat.Requests().at(0).headers.Get("Authorization"), "Bearer k");
}

TEST_F(TranslationTest, BaiduPageTokensSignatureAndCookies) {
  // The token and the signing key are read from the page's script. Both cookies must come back in
  // one header, without attributes such as path: "BAIDUID=abc; other=1".
  baidu_.Set("/", {200, "<script>token: 'tk1', window.gtk = '320305.131321201';</script>",
                   {{"Set-Cookie", "BAIDUID=abc; path=/"}, {"Set-Cookie", "other=1"}}});
  // The blank middle entry is dropped, so two lines remain and no empty one between them.
  baidu_.Set("/v2transapi", {200, R"({"from":"en","trans_result":{"data":[{"dst":"你好"},{"dst":" "},{"dst":"世界"}]}})"});
  auto got = translateWithBaiduWeb(core::Context::Background(), Req("hello", "auto", "zh-CN"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Text, "你好\n世界");
  EXPECT_EQ(got->DetectedSource, "en");
  const FakeRequest post = baidu_.Last("/v2transapi");
  auto form = Form(post.body);
  EXPECT_EQ(form["from"], "auto");
  EXPECT_EQ(form["to"], "zh");
  EXPECT_EQ(form["query"], "hello");
  EXPECT_EQ(form["token"], "tk1");
  // Compares with the real function, so this checks that the page's key and the text reach it;
  // BaiduSignTest checks the signature itself.
  EXPECT_EQ(form["sign"], baiduSign("hello", "320305.131321201"));
  EXPECT_EQ(form["transtype"], "translang");
  EXPECT_EQ(form["simple_means_flag"], "3");
  EXPECT_EQ(form["domain"], "common");
  EXPECT_EQ(post.headers.Get("Cookie"), "BAIDUID=abc; other=1");
  EXPECT_EQ(post.headers.Get("Referer"), baidu_.ep.URL("/"));
  EXPECT_EQ(post.headers.Get("X-Requested-With"), "XMLHttpRequest");
  EXPECT_EQ(post.headers.Get("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");

  // A page key without "." still sends the request, with an empty signature.
  baidu_.Set("/", {200, R"(<script>token: 'tk1', "gtk": "12345"</script>)"});
  ASSERT_TRUE(translateWithBaiduWeb(core::Context::Background(), Req("hello", "auto", "zh-CN")));
  EXPECT_EQ(Form(baidu_.Last("/v2transapi").body)["sign"], "");
}

TEST_F(TranslationTest, BaiduFallbacks) {
  // A page without a token stops the main path, so each answer below comes from a fallback.
  baidu_.Set("/", {200, "<html>blocked</html>"});
  // No key equals "Hello". The first value is blank, so the second entry is taken, and the third
  // is not reached.
  baidu_.Set("/sug", {200, R"({"errno":0,"data":[{"k":"helloo","v":" "},{"k":"hellos","v":"n. 你好们"},{"k":"x","v":"y"}]})"});
  edge_.Set("/translate/auth", {200, "tok"});
  edge_.Set("/translate", {200, kBingReply});

  // A Chinese target: the suggestion path answers; no exact key, so the first non-blank value.
  auto zh = Translate(Req("Hello", "", "zh-CN", "baidu"));
  ASSERT_TRUE(zh) << zh.error().text();
  // The Edge host would answer too, as "bing", so this name shows that the suggestion was tried
  // before it.
  EXPECT_EQ(zh->Provider, "baidu");
  EXPECT_EQ(zh->Text, "n. 你好们");
  EXPECT_EQ(Form(baidu_.Last("/sug").body), (std::map<std::string, std::string>{{"kw", "Hello"}}));

  // Another target skips the suggestion and answers through the Edge path, as "bing".
  auto en = Translate(Req("你好", "", "en", "baidu"));
  ASSERT_TRUE(en) << en.error().text();
  EXPECT_EQ(en->Provider, "bing");
  EXPECT_EQ(Query(edge_.Last("/translate")), "api-version=3.0&to=en");

  // Everything failing reports Baidu's own first error.
  edge_.Set("/translate/auth", {500, "x"});
  // The Edge path fails on its token and the Bing page gets the default 404, yet the message names
  // the first failure and not the last.
  EXPECT_EQ(Translate(Req("你好", "", "en", "baidu")).error().text(),
            "translation failed: baidu: baidu web token unavailable");
}

TEST_F(TranslationTest, TextLimits) {
  google_.Set("/translate_a/single", {200, kGoogleReply});
  std::string text;
  // Each character takes 3 bytes, so this text has 15000 bytes and is still accepted: the limit
  // counts characters.
  for (int i = 0; i < 5000; ++i) text += "字";
  EXPECT_EQ(Call("POST", "/api/translate", {{"text", text}}).status, 200);
  auto r = Call("POST", "/api/translate", {{"text", text + "字"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "text is too long; max 5000 characters");
  // Blank text counts as missing, since it is trimmed before the check.
  EXPECT_EQ(Call("POST", "/api/translate", {{"text", " \n "}}).body["error"], "text is required");
  EXPECT_EQ(Call("POST", "/api/translate", {{"text", 5}}).body["error"], "json: field \"text\" must be a string");
  // "providers" must be a list and "ai" an object; a plain string in either place is refused, not
  // converted.
  EXPECT_EQ(Call("POST", "/api/translate", {{"text", "x"}, {"providers", "google"}}).status, 400);
  EXPECT_EQ(Call("POST", "/api/translate", {{"text", "x"}, {"ai", "key"}}).status, 400);
}

TEST(TranslationLangTest, Codes) {
  // The fallback stands in for empty input alone: "Detect" gives "auto" although the fallback is
  // zh-CN. A code without a special rule is lower-cased and gets a hyphen, so EN_us becomes en-us.
  struct Case {
    const char* in;
    const char* fallback;
    const char* want;
  } cases[] = {
      {" JP ", "auto", "ja"}, {"zh_tw", "zh-CN", "zh-TW"}, {"Detect", "zh-CN", "auto"}, {"", "zh-CN", "zh-CN"},
      {"chinese-simplified", "auto", "zh-CN"}, {"zh-Hant", "auto", "zh-TW"}, {"KR", "auto", "ko"},
      {"EN_us", "auto", "en-us"}, {"auto-detect", "zh-CN", "auto"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTranslationLang(c.in, c.fallback), c.want) << c.in;

  EXPECT_EQ(translationLanguageLabel("zh"), "Simplified Chinese");
  EXPECT_EQ(translationLanguageLabel(""), "auto detect");
  EXPECT_EQ(translationLanguageLabel("zh_TW"), "zh_TW");  // no label: as passed in
  EXPECT_EQ(translationLanguageLabel("Jp"), "Japanese");

  // An empty input means no language was named, and each column spells that its own way: the
  // target becomes zh-Hans, the sources "auto-detect", empty and "auto". The empty Edge source
  // matches the request that leaves "from" out. "de" passes through unchanged.
  struct Web {
    const char* in;
    const char* bing_target;
    const char* bing_source;
    const char* edge_source;
    const char* baidu;
  } web[] = {
      {"", "zh-Hans", "auto-detect", "", "auto"},     {"zh-TW", "zh-Hant", "zh-Hant", "zh-Hant", "cht"},
      {"ja", "ja", "ja", "ja", "jp"},                 {"ko", "ko", "ko", "ko", "kor"},
      {"vi", "vi", "vi", "vi", "vie"},                {"es", "es", "es", "es", "spa"},
      {"fr", "fr", "fr", "fr", "fra"},                {"zh-CN", "zh-Hans", "zh-Hans", "zh-Hans", "zh"},
      {"de", "de", "de", "de", "de"},
  };
  for (const auto& w : web) {
    EXPECT_EQ(bingTargetLang(w.in), w.bing_target) << w.in;
    EXPECT_EQ(bingSourceLang(w.in), w.bing_source) << w.in;
    EXPECT_EQ(bingEdgeSourceLang(w.in), w.edge_source) << w.in;
    EXPECT_EQ(baiduLang(w.in), w.baidu) << w.in;
  }
}

TEST(WebTranslatorReplyTest, Readers) {
  EXPECT_EQ(parseGoogleTranslationResponse("[]").error().text(), "google response is empty");
  EXPECT_EQ(parseGoogleTranslationResponse(R"(["x"])").error().text(), "google response has no sentences");
  // Neither sentence yields text: one is blank and the other starts with a number. That is
  // reported as an empty translation, not as a malformed reply.
  EXPECT_EQ(parseGoogleTranslationResponse(R"([[[" "],[1]]])").error().text(), "google returned empty translation");
  EXPECT_EQ(parseBingTranslationResponse(R"([{"translations":[{"text":" "}]}])").error().text(),
            "bing returned empty translation");
  EXPECT_EQ(parseBaiduTranslationResponse(R"({"error":52001,"error_msg":"TIMEOUT"})").error().text(), "TIMEOUT");
  EXPECT_EQ(parseBaiduTranslationResponse(R"({"trans_result":{"data":[]}})").error().text(),
            "baidu returned empty translation");
  EXPECT_EQ(parseBaiduSuggestResponse(R"({"errno":1001})", "x").error().text(), "baidu suggest returned errno 1001");
  // A key that matches after trimming and without regard to case wins over an earlier entry, and
  // its value is trimmed as well.
  EXPECT_EQ(parseBaiduSuggestResponse(R"({"errno":0,"data":[{"k":"a","v":"1"},{"k":" HELLO ","v":" 你好 "}]})", "hello")
                .value(),
            "你好");
  EXPECT_EQ(parseBaiduSuggestResponse(R"({"errno":0,"data":[]})", "x").error().text(),
            "baidu suggest returned empty translation");
  EXPECT_FALSE(parseGoogleTranslationResponse("<html>"));

  // Error excerpts: 300 bytes and "...", line breaks as blanks, never a split character.
  const std::string long_body(1000, 'a');
  EXPECT_EQ(trimTranslationBody(long_body), std::string(300, 'a') + "...");
  // "\r" and "\n" become one blank each, hence two between the letters, while the blanks at the
  // ends go.
  EXPECT_EQ(trimTranslationBody(" a\r\nb "), "a  b");
  std::string cjk;
  for (int i = 0; i < 200; ++i) cjk += "字";  // 3 bytes each: 300 falls on a boundary, 299 not
  // The "x" shifts the characters by one byte: 99 of them end at byte 298 and the next would end
  // at 301, past the limit. The cut falls back to 298 bytes, "x" and 297 more.
  EXPECT_EQ(trimTranslationBody("x" + cjk), "x" + cjk.substr(0, 297) + "...");
}

TEST(BaiduSignTest, Shape) {
  // The key must be two numbers joined by a dot. Without a dot, or with a part that is missing or
  // not a number, the signature is empty.
  EXPECT_EQ(baiduSign("hello", "nodot"), "");
  EXPECT_EQ(baiduSign("hello", "1.x"), "");
  EXPECT_EQ(baiduSign("hello", ".5"), "");
  const std::string s = baiduSign("hello", "320305.131321201");
  const std::size_t dot = s.find('.');
  ASSERT_NE(dot, std::string::npos) << s;
  const uint32_t r = std::stoul(s.substr(0, dot));
  EXPECT_LT(r, 1000000u);
  // The part after the dot is the first part XORed with the key's first number, so the two halves
  // can be checked against each other without a known signature.
  EXPECT_EQ(std::stoul(s.substr(dot + 1)), r ^ 320305u);
  EXPECT_EQ(baiduSign("hello", "320305.131321201"), s);  // stable
  EXPECT_NE(baiduSign("hellp", "320305.131321201"), s);
  // Long texts keep three runs of ten: the first, the middle and the last ten code points.
  const std::string a = "0123456789" "aaaaaaaaaa" "bbbbbmiddlemiddbbbbb" "cccccccccc" "9876543210";
  const std::string b = "0123456789" "xxxxxxxxxx" "bbbbbmiddlemiddbbbbb" "yyyyyyyyyy" "9876543210";
  // Both texts have 60 characters and differ at positions 10 to 19 and 40 to 49. The runs kept are
  // 0 to 9, 25 to 34 ("middlemidd") and 50 to 59, which are equal, so the signatures must be too.
  EXPECT_EQ(baiduSign(a, "1.2"), baiduSign(b, "1.2"));
}

}  // namespace
}  // namespace tarnwick::api::testing
