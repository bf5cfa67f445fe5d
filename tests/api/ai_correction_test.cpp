// Online corrections and image recognition: reply reading, fence stripping, the image
// payload, the user messages for failures, and the request shapes of both forms against a
// fake endpoint on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/ai/agent.h"
#include "api/ai/ai_correction.h"
#include "core/base64.h"
#include "support/fake_endpoint.h"

namespace tarnwick::api {
namespace {

using tarnwick::testing::FakeConnection;
using tarnwick::testing::FakeEndpoint;
using tarnwick::testing::FakeRequest;

// Tables of inputs drive the separate steps first: the configuration check, fence stripping, reply
// parsing, image normalising and the choice of a user message. The VisionTest fixture then runs
// whole calls: a test sets status_ and reply_, calls a client function, and reads back what the
// endpoint recorded in Requests(). The two halves meet in the error text, because the user message
// is chosen from the string that a failed call produced. Recorded requests add up over a test, so
// the index passed to at() follows the order of the calls.
const core::Context kBg = core::Context::Background();

// A body that does not parse is reported and comes back as an empty Json. EXPECT is used because
// the ASSERT macros return without a value and so cannot stand in a function that returns one.
core::Json Body(const FakeRequest& r) {
  auto j = core::ParseJSON(r.body);
  EXPECT_TRUE(j) << r.body;
  return j ? *j : core::Json();
}

// The settings are listed as provider, base URL, key, model. Only the base URL and the model
// count, and both must hold more than blanks: the first row passes with no provider and no key,
// while a model of two blanks fails.
TEST(AICorrectionTest, ConfiguredNeedsBaseURLAndModel) {
  struct Case {
    aiCorrectionConfig cfg;
    bool want;
  } cases[] = {
      {{"", "http://x", "", "m"}, true},
      {{"claude", " http://x ", "k", " m "}, true},
      {{"", "http://x", "k", "  "}, false},
      {{"", " ", "k", "m"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isCorrectionAIConfigured(c.cfg), c.want) << c.cfg.BaseURL << "|" << c.cfg.Model;
}

// An opening fence loses its whole first line, language word included, even when no closing fence
// follows: the last row drops "```py" and keeps the other two lines. Blanks around the fences go
// as well.
TEST(AICorrectionTest, StripFences) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"```latex\n\\frac{a}{b}\n```", "\\frac{a}{b}"},
      {"  `x^2`  ", "x^2"},
      {"```\nline1\nline2\n```  ", "line1\nline2"},
      {"```x```", "x"},             // one line: only the backticks at the ends go
      {"```\n```", ""},
      {"plain text", "plain text"},
      {"```py\ncode\nnot a fence", "code\nnot a fence"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripAIResponseFences(c.in), c.want) << c.in;
}

// The rows fix the order in which a reply is searched: the message content of a choice, then the
// choice's own text, then the top-level content list. Text parts are trimmed, blank ones dropped
// and the rest joined by line breaks, so "a", " ", "b" gives "a\nb".
TEST(AICorrectionTest, ParseVisionReplies) {
  struct Case {
    const char* body;
    const char* want;   // nullptr: an error
    const char* error;  // the error's text, when an error
  } cases[] = {
      {R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"text":" "},{"text":"b"}]}}]})", "a\nb", ""},
      {R"({"choices":[{"message":{"content":"  "},"text":" fallback "}]})", "fallback", ""},
      {R"({"choices":[{"message":{"content":"```\n```"}}]})", "", ""},
      {R"({"content":[{"type":"text","text":"  "},{"type":"text","text":"only"}]})", "only", ""},
      {R"({"choices":[{"message":{"content":""}}],"content":[{"text":"from content"}]})", "from content", ""},
      {R"({"choices":[]})", nullptr, "vision response was empty"},
      {"not json", nullptr, "failed to parse vision response: "},
  };
  for (const auto& c : cases) {
    auto got = parseVisionTextResponse(c.body);
    // A null want and an empty want differ. The reply holding just an empty fence is a success
    // with the text "", since its content was not blank before the fence was stripped.
    if (c.want) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      // Only the start is compared, because a parse failure goes on with details after the colon.
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
    }
  }
}

// Bare base64 is trimmed and declared as image/png. A data URL is kept letter for letter, even
// with a blank after "data:", and its declared type is used if it is an image type; text/plain
// falls back to image/png in MediaType while DataURL still says text/plain.
TEST(AICorrectionTest, ImagePayload) {
  // The bytes start like a PNG, yet the row that declares them as image/jpeg expects image/jpeg:
  // the declaration decides, not the content.
  const std::string png = core::Base64Encode("\x89PNG....");
  struct Case {
    std::string in;
    std::string data_url, media_type, base64;
  } cases[] = {
      {"  " + png + "\n", "data:image/png;base64," + png, "image/png", png},
      {"data:image/jpeg;base64," + png, "data:image/jpeg;base64," + png, "image/jpeg", png},
      {"data:text/plain;base64," + png, "data:text/plain;base64," + png, "image/png", png},
      {"data: image/webp;base64," + png, "data: image/webp;base64," + png, "image/webp", png},
  };
  for (const auto& c : cases) {
    auto p = normalizeFormulaImagePayload(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().text();
    EXPECT_EQ(p->DataURL, c.data_url);
    EXPECT_EQ(p->MediaType, c.media_type);
    EXPECT_EQ(p->Base64, c.base64);
  }
  EXPECT_EQ(normalizeFormulaImagePayload("  ").error().text(), "formula image is required");
  EXPECT_EQ(normalizeFormulaImagePayload("data:image/png;base64,@@@").error().text(), "invalid base64 formula image");

  // Exactly 20 MiB decoded is accepted; one byte more is not.
  const std::string limit = core::Base64Encode(std::string(kMaxFormulaImageBytes, 'x'));
  EXPECT_TRUE(normalizeFormulaImagePayload(limit));
  const std::string over = core::Base64Encode(std::string(kMaxFormulaImageBytes + 1, 'x'));
  // The size in the message is the decoded one: 20 * 1024 * 1024 + 1 = 20971521. The base64 text
  // is about a third longer, so a limit on its length would already refuse the image accepted
  // above.
  EXPECT_EQ(normalizeFormulaImagePayload(over).error().text(), "formula image is too large: 20971521 bytes");
}

// key_missing only chooses between the two messages for a refused key, as the first two rows show.
// A network failure or an unknown error reads the same with or without a key.
TEST(AICorrectionTest, FriendlyMessages) {
  struct Case {
    const char* text;  // nullptr: no error at all
    bool key_missing;
    const char* want;
  } cases[] = {
      {"remote returned 401: nope", true, "没有 K"},
      {"remote returned 401: nope", false, "无效"},
      {"Forbidden", true, "没有 K"},
      {"remote returned 403: x", false, "无效"},
      {"Invalid API Key given", false, "无效"},
      {"dial tcp: lookup x: no such host", false, "没有网络"},
      {"POST http://x: Could not resolve host: x", false, "没有网络"},
      {"context deadline exceeded", true, "没有网络"},
      {"unexpected EOF", false, "没有网络"},
      {"remote returned 500: boom", false, "联网失败"},
      // The address the request went to is part of the text: its port is not a status.
      {"POST http://127.0.0.1:44013/chat/completions: Failed to connect to 127.0.0.1 port 44013 after 0 ms: "
       "Couldn't connect to server", true, "没有网络"},
      {"POST http://127.0.0.1:4030/v1: remote returned 500: boom", false, "联网失败"},
      {"POST http://127.0.0.1:4030/v1: remote returned 403: no", false, "无效"},
      {"401 unauthorized", false, "无效"},
      {"formula image is required", true, "联网失败"},
      {nullptr, false, "联网失败"},
  };
  for (const auto& c : cases) {
    const core::Error e = core::MakeError(c.text ? c.text : "");
    // The null row passes no error object at all and must still get the general message. In the
    // rows with an address, port 44013 contains "401" and 4030 contains "403", so a plain search
    // for the digits would blame the key.
    EXPECT_EQ(friendlyOnlineError(c.text ? &e : nullptr, c.key_missing), c.want) << (c.text ? c.text : "<nil>");
  }
  const core::Error unauthorized = core::MakeError("remote returned 401: {}");
  // This form works out for itself whether the key is missing, and a key of blanks counts as
  // missing.
  EXPECT_EQ(friendlyOnlineAIError(&unauthorized, {"", "http://x", "  ", "m"}), "没有 K");
  EXPECT_EQ(friendlyOnlineAIError(&unauthorized, {"", "http://x", "k", "m"}), "无效");
}

// The table above uses fixed texts; here the text comes from a real failed connection, so a change
// in the client's wording shows up.
TEST(AICorrectionTest, RefusedConnectionReadsAsNoNetwork) {
  // A port held bound but never listening: connections to it are refused, and no other
  // program can take it meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialiser, so the system picks a free one. getsockname then
  // reads it back, in network byte order, for the base URL.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto got = runOnlineCorrection(kBg, "s", "u", {"", base, "k", "m"});
  ASSERT_FALSE(got);
  EXPECT_EQ(friendlyOnlineError(&got.error(), false), "没有网络") << got.error().text();
  ::close(fd);
}

// The handler reads status_ and reply_ on each request, so a test can change them between calls.
// Both are declared before ep_ because members are destroyed in reverse order: the endpoint goes
// first, while the fields its handler uses still exist.
class VisionTest : public ::testing::Test {
 protected:
  // Both reply forms are present with different answers, so a result of x^2 shows that the choices
  // were read before the content list.
  std::string reply_ = R"({"choices":[{"message":{"content":"```latex\nx^2\n```"}}],"content":[{"text":"y^2"}]})";
  int status_ = 200;
  FakeEndpoint ep_{[this](const FakeRequest&, FakeConnection& c) { c.Reply(status_, "application/json", reply_); }};
};

// The provider "azure" gets the chat completions form. The blanks around the provider, key and
// model check that each is trimmed before use.
TEST_F(VisionTest, OpenAIFormSendsTheDataURL) {
  const std::string image = "data:text/plain;base64," + core::Base64Encode("img");
  auto got = runOnlineOCRVision(kBg, image, "formula", {" azure ", ep_.URL("/v1"), " key ", " m "});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "x^2");
  const FakeRequest r = ep_.Requests().at(0);
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.headers.Get("Authorization"), "Bearer key");
  const core::Json body = Body(r);
  EXPECT_EQ(body["model"], "m");
  EXPECT_EQ(body["temperature"], 0);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("你是数学公式 OCR 引擎。"));
  const core::Json user = body["messages"][1];
  EXPECT_EQ(user["role"], "user");
  // The data URL goes out unchanged, even with its text/plain type; the fallback to image/png is
  // not applied in this form.
  EXPECT_EQ(user["content"],
            (core::Json{{{"type", "text"}, {"text", "请识别图片中的数学公式并返回 LaTeX。"}},
                        {{"type", "image_url"}, {"image_url", {{"url", image}}}}}));
}

// " Anthropic" selects the Claude form, so the provider is trimmed and compared without regard to
// case.
TEST_F(VisionTest, ClaudeFormSendsBase64AndMediaType) {
  reply_ = R"({"content":[{"type":"text","text":"| a |"}]})";
  const std::string b64 = core::Base64Encode("img");
  struct Case {
    std::string image;
    const char* media_type;
  } cases[] = {{"data:image/jpeg;base64," + b64, "image/jpeg"},
               {"data:text/plain;base64," + b64, "image/png"},
               {b64, "image/png"}};
  for (const auto& c : cases) {
    // The endpoint keeps the requests of earlier rows, so the count before the call is the index
    // of the request this row sends.
    const std::size_t before = ep_.Requests().size();
    auto got = runOnlineOCRVision(kBg, c.image, "table", {" Anthropic", ep_.URL(), "", "m"});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "| a |");
    const FakeRequest r = ep_.Requests().at(before);
    EXPECT_EQ(r.target, "/v1/messages");
    EXPECT_EQ(r.headers.Get("anthropic-version"), "2023-06-01");
    // With an empty key no key header is sent at all, rather than one with an empty value.
    EXPECT_FALSE(r.headers.Has("x-api-key"));
    EXPECT_FALSE(r.headers.Has("Authorization"));
    const core::Json body = Body(r);
    EXPECT_EQ(body["max_tokens"], 4096);
    EXPECT_TRUE(body["system"].get<std::string>().starts_with("你是表格 OCR 引擎。"));
    // Here the image travels as bare base64 with its type in a field of its own, so the data URL
    // prefix must be gone from the data. The outermost braces make a list of one message.
    EXPECT_EQ(body["messages"],
              (core::Json{{{"role", "user"},
                           {"content",
                            {{{"type", "text"}, {"text", "请识别图片中的表格，并返回 Markdown 表格。"}},
                             {{"type", "image"},
                              {"source", {{"type", "base64"}, {"media_type", c.media_type}, {"data", b64}}}}}}}}));
  }
}

TEST_F(VisionTest, LatexCorrectionWithAndWithoutImage) {
  // No image: a plain text chat of two messages.
  auto plain = runOnlineLatexCorrection(kBg, "x^2", "  ctx ", "  ", {"", ep_.URL(), "", "m"});
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, "x^2");
  core::Json body = Body(ep_.Requests().at(0));
  // The context is trimmed and set before the formula with an empty line between. The image
  // argument of two blanks counts as no image, which is why the content is a plain string and not
  // a list of parts.
  EXPECT_EQ(body["messages"][1],
            (core::Json{{"role", "user"}, {"content", "上下文或图片 OCR 信息：\nctx\n\n已有 LaTeX：\nx^2"}}));
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with("你是数学公式 OCR 修正器。"));

  // With an image: the vision form, and an empty fenced answer is a failure here.
  reply_ = R"({"choices":[{"message":{"content":"```\n```"}}]})";
  // With an empty context its heading is left out too, and the text part begins at the existing
  // formula.
  auto fenced = runOnlineLatexCorrection(kBg, "x^2", "", core::Base64Encode("img"), {"", ep_.URL(), "k", "m"});
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().text(), "vision correction response was empty");
  body = Body(ep_.Requests().at(1));
  EXPECT_EQ(body["messages"][1]["content"][0]["text"], "已有 LaTeX：\nx^2");
  EXPECT_EQ(body["messages"][1]["content"][1]["type"], "image_url");

  // A blank text part counts as an empty answer as well, and the Claude form has its own wording
  // for that failure.
  reply_ = R"({"content":[{"text":" "}]})";
  auto claude = runOnlineLatexCorrection(kBg, "x", "", core::Base64Encode("img"), {"claude", ep_.URL(), "k", "m"});
  ASSERT_FALSE(claude);
  EXPECT_EQ(claude.error().text(), "Claude vision correction response was empty");
  EXPECT_EQ(ep_.Requests().at(2).headers.Get("x-api-key"), "k");
}

// Follows one failure from the HTTP status to the user message. The call puts the status and the
// remote body into the error text, and that text is all the second step has to recognise a 401.
TEST_F(VisionTest, RemoteStatusReachesTheCaller) {
  status_ = 401;
  reply_ = R"({"error":"bad key"})";
  const aiCorrectionConfig cfg{"", ep_.URL(), "", "m"};
  auto got = runOnlineOCRVision(kBg, core::Base64Encode("img"), "text", cfg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), R"(remote returned 401: {"error":"bad key"})");
  // The same settings serve the call and the message; their empty key turns the 401 into the
  // message for a missing key.
  EXPECT_EQ(friendlyOnlineAIError(&got.error(), cfg), "没有 K");
  EXPECT_TRUE(Body(ep_.Requests().at(0))["messages"][0]["content"].get<std::string>().starts_with("你是 OCR 识别引擎。"));
}

}  // namespace
}  // namespace tarnwick::api
