// The assistant's chat routes over HTTP against fake chat endpoints on loopback: what is
// sent, what comes back, the 400 and 502 texts, the caps, and the event stream.
#include <gtest/gtest.h>

#include "api/agent_test_util.h"
#include "api/workspace_fixture.h"
#include "support/signal.h"

namespace tarnwick::api::testing {
namespace {

using tarnwick::testing::FakeConnection;
using tarnwick::testing::FakeEndpoint;
using tarnwick::testing::FakeRequest;
using tarnwick::testing::Signal;

// Counts repetitions of the whole of s, not bytes: Repeat("é", 700) is 700 characters but 1400
// bytes in UTF-8, a difference the length tests below depend on.
std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A body
// that does not parse is recorded as a failure and comes back as null JSON, so the caller's
// comparison goes on without reading an empty result.
core::Json Body(const FakeRequest& r) {
  auto j = core::ParseJSON(r.body);
  EXPECT_TRUE(j) << r.body;
  return j ? *j : core::Json();
}

class AgentChatTest : public WorkspaceTest {
 protected:
  // The smallest body that passes binding. Tests change one key of it, so a refusal can be put
  // down to that key. The empty apiKey means no key header is sent unless a test sets one.
  core::Json ChatBody(const std::string& base, core::Json messages = {{{"role", "user"}, {"content", "hi"}}}) {
    return {{"provider", "openai"}, {"baseUrl", base}, {"apiKey", ""}, {"model", "m"}, {"messages", messages}};
  }
};

// The two spaces on each side of the content let a test tell the trimmed "text" of a reply
// ("hello") from "raw", which must keep the padding.
const std::string kCompletion = R"({"id":"c1","choices":[{"message":{"role":"assistant","content":"  hello  "}}]})";

// The endpoint gives the same answer on any path, so the cases differ only in the request it
// records. A base of "/v1/" gets "chat/completions" appended, while one that already ends in
// "chat/completions/" only loses its last slash.
TEST_F(AgentChatTest, OpenAICompatibleRelay) {
  FakeEndpoint ep([](const FakeRequest&, FakeConnection& c) { c.Reply(200, "application/json", kCompletion); });
  struct Case {
    const char* name;
    core::Json request;
    const char* path;           // where the call went
    const char* authorization;  // "" when none was sent
    // Compared as a whole, so an extra key fails as surely as a missing one. That is how the
    // second case shows that a null temperature is left out, while the first shows that 0 is a
    // real value and is passed on.
    core::Json sent;            // the body the endpoint got
  } cases[] = {
      {"key, temperature 0, roles normalised, trailing slash",
       {{"provider", " Whatever "}, {"baseUrl", "  " + ep.URL("/v1/") + " "}, {"apiKey", " k1 "}, {"model", " gpt "},
        {"temperature", 0},
        {"messages", {{{"role", " SYSTEM "}, {"content", " be brief "}}, {{"role", ""}, {"content", "  "}},
                      {{"role", "Assistant"}, {"content", "ok"}}}}},
       "/v1/chat/completions", "Bearer k1",
       {{"model", "gpt"}, {"temperature", 0},
        {"messages", {{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", ""}},
                      {{"role", "assistant"}, {"content", "ok"}}}}}},
      {"no key, no temperature, full endpoint given",
       {{"baseUrl", ep.URL("/api/chat/completions/")}, {"model", "m"}, {"temperature", nullptr},
        {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
       "/api/chat/completions", "",
       {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}},
  };
  for (const auto& c : cases) {
    // The endpoint lives through both cases and its list of requests keeps growing, so each case
    // is measured against the count before it.
    const std::size_t before = ep.Requests().size();
    auto r = Call("POST", "/api/agent/chat", c.request);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.body["ok"], true);
    EXPECT_EQ(r.body["provider"], "openai") << c.name;
    EXPECT_EQ(r.body["text"], "hello") << c.name;
    EXPECT_EQ(r.body["raw"], core::Json::parse(kCompletion)) << c.name;  // embedded, not a string
    // Fatal, because the next line takes back() of this list, which is undefined on an empty one.
    ASSERT_EQ(ep.Requests().size(), before + 1);
    const FakeRequest got = ep.Requests().back();
    EXPECT_EQ(got.target, c.path) << c.name;
    EXPECT_EQ(got.headers.Get("Authorization"), c.authorization) << c.name;
    // Get is expected to give "" here when no header was sent, which alone would not tell a
    // missing header from an empty one. Has settles it: an empty "Authorization" must not go out
    // either.
    EXPECT_EQ(got.headers.Has("Authorization"), *c.authorization != '\0') << c.name;
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(Body(got), c.sent) << c.name;
  }
  EXPECT_EQ(Call("POST", "/api/agent/chat", cases[0].request).body["model"], "gpt");
}

// The endpoint behind these cases works, so a body wrongly let through would come back as 200
// instead of failing for some other reason.
TEST_F(AgentChatTest, BindingFailuresAnswer400) {
  FakeEndpoint ep([](const FakeRequest&, FakeConnection& c) { c.Reply(200, "application/json", kCompletion); });
  // Starts from a valid body each time and replaces one field, which may be baseUrl itself.
  auto with = [&](const char* key, core::Json value) {
    core::Json b = ChatBody(ep.URL());
    b[key] = std::move(value);
    return b;
  };
  // Each "日" takes three bytes, so the two messages hold 120000 characters in 360000 bytes;
  // passing shows that characters are counted. One "x" more makes 120001 and is refused. The
  // passing case also has a space on each side of its second message, 120002 in all, so the count
  // must come after trimming.
  const std::string at_limit = Repeat("日", 60000);  // two messages of 60000 characters
  struct Case {
    core::Json body;
    const char* error;  // nullptr: passes binding
  } cases[] = {
      {with("model", "   "), "model is required"},
      {with("baseUrl", " "), "baseUrl is required"},
      {with("baseUrl", "127.0.0.1:8080"), "baseUrl must be a valid http or https URL"},
      {with("baseUrl", "localhost:8080"), "baseUrl must be a valid http or https URL"},
      {with("baseUrl", "http://"), "baseUrl must be a valid http or https URL"},
      {with("baseUrl", "FTP://host/x"), "baseUrl must use http or https"},
      {with("messages", core::Json::array()), "messages are required"},
      {with("messages", {{{"content", at_limit}}, {{"content", at_limit + "x"}}}),
       "agent context is too long; max 120000 characters"},
      {with("messages", {{{"content", at_limit}}, {{"content", " " + at_limit + " "}}}), nullptr},
      {with("model", 5), "json: field \"model\" must be a string"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/agent/chat", c.body);
    // This case goes all the way to the endpoint, and its 200 is the one request counted at the
    // end of the test.
    if (!c.error) {
      EXPECT_EQ(r.status, 200) << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(r.body, core::Json({{"ok", false}, {"error", c.error}}));
  }
  // Not JSON at all: the reader's own message.
  tarnwick::testing::HttpRequest raw{"POST", "/api/agent/chat", {{"Content-Type", "application/json"}}, "{oops", ""};
  // Sent by hand because Call takes a JSON value, and "{oops" cannot be written as one.
  auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), raw);
  EXPECT_EQ(resp.status, 400);
  EXPECT_NE(resp.body.find("invalid json"), std::string::npos) << resp.body;
  EXPECT_EQ(ep.Requests().size(), 1u);  // only the request at the limit went out
}

// The first path segment picks the failure. The relay appends its own path to the base URL, so the
// handler matches on the start of the target and not on the whole.
TEST_F(AgentChatTest, EndpointFailuresAnswer502) {
  // The expected text begins with "é" and holds 600 of them before the dots. The body is therefore
  // trimmed before it is cut, and the cut counts characters: cutting first would leave 598 "é"
  // behind the two spaces.
  const std::string long_body = "  " + Repeat("é", 700) + "  ";
  // The content alone is 4 MiB, and the JSON around it takes the body a little over that. The body
  // is well formed and has an answer in it, so size is the only ground for refusing it.
  const std::string huge = R"({"choices":[{"message":{"content":")" + std::string(4u << 20, 'a') + R"("}}]})";
  // The handler holds long_body and huge by reference, so both are declared before the endpoint
  // and outlive it.
  FakeEndpoint ep([&](const FakeRequest& r, FakeConnection& c) {
    // In "/cut" the 600th character is "日", which fills bytes 600 to 602, so a cut at 600 bytes
    // would tear it apart. In "/textonly" the message content is empty and the choice's own "text"
    // is used, trimmed. "/deep" carries a usable answer beside 100000 nested arrays, and the whole
    // reply must still be refused as unparsable.
    if (r.target.starts_with("/429")) c.Reply(429, "text/plain", long_body);
    else if (r.target.starts_with("/cut")) c.Reply(500, "text/plain", Repeat("a", 599) + "日本" + Repeat("b", 5));
    else if (r.target.starts_with("/huge")) c.Reply(200, "application/json", huge);
    else if (r.target.starts_with("/nochoices")) c.Reply(200, "application/json", R"({"choices":[]})");
    else if (r.target.starts_with("/empty")) c.Reply(200, "application/json", R"({"choices":[{"message":{"content":" "},"text":""}]})");
    else if (r.target.starts_with("/textonly")) c.Reply(200, "application/json", R"({"choices":[{"message":{"content":""},"text":" legacy "}]})");
    else if (r.target.starts_with("/garbage")) c.Reply(200, "text/html", "<html>");
    else if (r.target.starts_with("/deep")) c.Reply(200, "application/json", R"({"choices":[{"message":{"content":"x"}}],"n":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  });
  struct Case {
    const char* path;
    int status;
    // A value ending in ": " is matched as a prefix only, because what follows is the parser's own
    // wording.
    std::string want;  // the error, or the text on 200
  } cases[] = {
      {"/429", 502, "remote returned 429: " + Repeat("é", 600) + "..."},
      // The cut lands inside no character: 600 characters exactly.
      {"/cut", 502, "remote returned 500: " + Repeat("a", 599) + "日..."},
      {"/huge", 502, "agent response is too large"},
      {"/nochoices", 502, "OpenAI-compatible response had no choices"},
      {"/empty", 502, "OpenAI-compatible response was empty"},
      {"/textonly", 200, "legacy"},
      {"/garbage", 502, "failed to parse OpenAI-compatible response: "},
      {"/deep", 502, "failed to parse OpenAI-compatible response: "},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/agent/chat", ChatBody(ep.URL(c.path)));
    ASSERT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body["text"], c.want);
    } else if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.body["error"].get<std::string>().starts_with(c.want)) << r.body;
    } else {
      EXPECT_EQ(r.body["error"], c.want) << c.path;
    }
  }
  // Nobody listening: the transport's own text.
  uint16_t port;
  {
    // Built only to obtain a port number. Once the inner scope ends the endpoint is gone, so the
    // call below finds no listener and its handler never has to answer.
    FakeEndpoint gone([](const FakeRequest&, FakeConnection&) {});
    port = gone.port();
  }
  auto r = Call("POST", "/api/agent/chat", ChatBody("http://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["ok"], false);
  // Only checked for being there, since the text of a refused connection can differ between
  // systems.
  EXPECT_FALSE(r.body["error"].get<std::string>().empty());
}

TEST_F(AgentChatTest, ClaudeCompatibleRelay) {
  // The blank middle block is skipped, or the joined text would have a line of two spaces in it.
  // The "tool_use" block still adds its "two", so a block's text counts whatever its type. Joining
  // " one " and "two" with a newline and trimming the ends gives "one \ntwo".
  const std::string reply =
      R"({"id":"m1","content":[{"type":"text","text":" one "},{"type":"thinking","text":"  "},{"type":"tool_use","text":"two"}]})";
  FakeEndpoint ep([&](const FakeRequest&, FakeConnection& c) { c.Reply(200, "application/json", reply); });
  struct Case {
    core::Json messages;
    // System messages leave the list and the rest keep their order, with the "tool" role sent as
    // "user". A conversation of system messages alone leaves an empty list, which is still sent.
    core::Json sent_messages;
    // System texts are joined by a blank line in the order they came, even when other messages
    // stood between them: "a" and "b" give "a\n\nb".
    const char* system;  // nullptr: no "system" key
  } cases[] = {
      {{{{"role", "system"}, {"content", "a"}}, {{"role", "user"}, {"content", "q"}}, {{"role", "System"}, {"content", "b"}},
        {{"role", "assistant"}, {"content", "r"}}, {{"role", "tool"}, {"content", "t"}}},
       {{{"role", "user"}, {"content", "q"}}, {{"role", "assistant"}, {"content", "r"}}, {{"role", "user"}, {"content", "t"}}},
       "a\n\nb"},
      {{{{"role", "system"}, {"content", "only"}}}, core::Json::array(), "only"},
      {{{{"role", "user"}, {"content", "q"}}}, {{{"role", "user"}, {"content", "q"}}}, nullptr},
  };
  for (const auto& c : cases) {
    // The provider name is trimmed and its case ignored, and "anthropic" is taken as another name
    // for "claude", which is what the reply reports.
    auto r = Call("POST", "/api/agent/chat",
                  {{"provider", " AnThRoPiC "}, {"baseUrl", ep.URL()}, {"apiKey", "sk-1"}, {"model", "claude-x"},
                   {"temperature", 0.5}, {"messages", c.messages}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["provider"], "claude");
    EXPECT_EQ(r.body["text"], "one \ntwo");  // block texts joined as they are, then the whole trimmed
    EXPECT_EQ(r.body["raw"], core::Json::parse(reply));
    const FakeRequest got = ep.Requests().back();
    EXPECT_EQ(got.target, "/v1/messages");
    EXPECT_EQ(got.headers.Get("x-api-key"), "sk-1");
    EXPECT_EQ(got.headers.Get("anthropic-version"), "2023-06-01");
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    EXPECT_FALSE(got.headers.Has("Authorization"));
    // The request names no token limit, so 4096 is the relay's own value. The whole body is
    // compared, so "system" is added only for cases that have one; an empty "system" key sent in
    // the third case would fail.
    core::Json want = {{"model", "claude-x"}, {"max_tokens", 4096}, {"messages", c.sent_messages}, {"temperature", 0.5}};
    if (c.system) want["system"] = c.system;
    EXPECT_EQ(Body(got), want);
  }
  // Without a key no key header goes out; blank blocks only is an empty answer.
  FakeEndpoint blank([](const FakeRequest&, FakeConnection& c) {
    c.Reply(200, "application/json", R"({"content":[{"type":"text","text":"   "}]})");
  });
  // The message has no role and the request no apiKey; both are optional, so the call still
  // reaches the endpoint and fails only on the blank answer.
  auto r = Call("POST", "/api/agent/chat",
                {{"provider", "claude"}, {"baseUrl", blank.URL()}, {"model", "m"}, {"messages", {{{"content", "q"}}}}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "Claude-compatible response was empty");
  EXPECT_FALSE(blank.Requests().back().headers.Has("x-api-key"));
}

// A key never follows a redirect to another origin; without a key the call follows.
TEST_F(AgentChatTest, KeysStayWithTheirOrigin) {
  // A second endpoint listens on its own port, which makes it a different origin although both are
  // on loopback. It comes before ep because ep's handler builds the redirect from its URL.
  FakeEndpoint elsewhere([](const FakeRequest&, FakeConnection& c) { c.Reply(200, "application/json", kCompletion); });
  FakeEndpoint ep([&](const FakeRequest& r, FakeConnection& c) {
    // A 307 keeps the method and body, so a client that follows it repeats the same POST at the
    // other endpoint, and that endpoint's answer becomes the 200 of the keyless case.
    if (r.target.starts_with("/moved")) c.Reply(307, "text/plain", "moved", {{"Location", elsewhere.URL("/chat/completions")}});
    else c.Reply(200, "application/json", kCompletion);
  });
  struct Case {
    const char* provider;
    const char* key;
    int status;
    // The total so far, not the count for this case. It works because the one case that follows
    // the redirect comes last; a case added after it must expect at least 1.
    std::size_t elsewhere_requests;
  } cases[] = {
      {"openai", "secret", 502, 0},
      {"claude", "secret", 502, 0},
      {"openai", "", 200, 1},
  };
  for (const auto& c : cases) {
    core::Json body = ChatBody(ep.URL("/moved"));
    body["provider"] = c.provider;
    body["apiKey"] = c.key;
    auto r = Call("POST", "/api/agent/chat", body);
    EXPECT_EQ(r.status, c.status) << c.provider << " " << r.body;
    if (c.status == 502) {
      // When the redirect is not followed, it is reported like any other status that is not a
      // success, with its body as the detail.
      EXPECT_EQ(r.body["error"], "remote returned 307: moved");
    }
    EXPECT_EQ(elsewhere.Requests().size(), c.elsewhere_requests) << c.provider;
  }
  for (const auto& r : elsewhere.Requests()) EXPECT_FALSE(r.headers.Has("Authorization"));
}

// ---- the event stream ----

std::string Chunk(const std::string& piece) {
  // One event as an OpenAI-style endpoint streams it. Chunk("lo") is the line data:
  // {"choices":[{"delta":{"content":"lo"}}]} and the blank line that ends the event.
  return "data: " + core::EncodeJSON(core::Json{{"choices", {{{"delta", {{"content", piece}}}}}}}) + "\n\n";
}

// Each piece reaches our client while the endpoint still holds the next one back.
TEST_F(AgentChatTest, StreamForwardsEachPieceAtOnce) {
  // Fired by the test once per piece it has read. The endpoint's handler waits for a count of 1, 2
  // and 3, so a server that held pieces back would make a wait run out and put a false in waits.
  Signal seen;
  std::vector<bool> waits;
  FakeEndpoint ep([&](const FakeRequest&, FakeConnection& c) {
    c.BeginStream(200, "text/event-stream");
    // None of these lines may reach the client as an event of its own: the comment is dropped, and
    // "event" and "id" merely precede the first data line.
    c.Write(": keep-alive\n\nevent: message\nid: 1\n");
    const char* pieces[] = {" Hel", "lo", " world "};
    for (int i = 0; i < 3; ++i) {
      c.Write(Chunk(pieces[i]));
      waits.push_back(seen.WaitFor(i + 1, 5s));
    }
    // The piece after [DONE] must be ignored, or it would show up as a further delta and in the
    // final text.
    c.Write("data: [DONE]\n\n" + Chunk("after done"));
  });
  auto conn = OpenChatStream(server_->port(), ChatBody(ep.URL()));
  std::string got = conn->ReadUntil("event: status", 5s);
  for (int i = 1; i <= 3; ++i) {
    // The quotes around "lo" make it match the JSON string and not a longer word that contains
    // those letters.
    got = conn->ReadUntil(std::string(i == 1 ? "Hel" : i == 2 ? "\"lo\"" : " world "), 5s);
    seen.Fire();
  }
  got = conn->ReadUntil("event: done", 5s);
  // Waits a little longer so that a stray event after "done" would be caught. The result has to
  // hold everything since the connection opened, as the headers and the first events are looked up
  // in it.
  got = conn->ReadFor(300ms);
  auto events = SSEEvents(got);
  ASSERT_EQ(events.size(), 5u) << got;
  EXPECT_EQ(events[0], (SSEEvent{"status", {{"message", "正在连接模型"}}}));
  EXPECT_EQ(events[1], (SSEEvent{"delta", {{"text", " Hel"}}}));
  EXPECT_EQ(events[2], (SSEEvent{"delta", {{"text", "lo"}}}));
  EXPECT_EQ(events[3], (SSEEvent{"delta", {{"text", " world "}}}));
  // The deltas keep their spaces, and only the joined text is trimmed: " Hel", "lo" and " world "
  // give "Hello world".
  EXPECT_EQ(events[4], (SSEEvent{"done", {{"provider", "openai"}, {"model", "m"}, {"text", "Hello world"}}}));
  // The handler writes [DONE] only after its loop, so all three entries are in place once the done
  // event has arrived.
  EXPECT_EQ(waits, std::vector<bool>({true, true, true}));
  EXPECT_NE(got.find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos) << got;
  const core::Json sent = Body(ep.Requests().back());
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(ep.Requests().back().headers.Get("Accept"), "text/event-stream");
}

// A client that goes away mid-stream cancels the call to the endpoint.
TEST_F(AgentChatTest, ClientLeavingEndsTheEndpointCall) {
  Signal first;
  // Written on the endpoint's side and read only after ep.reset() has waited for the handler to
  // finish.
  bool closed = false;
  // Held by pointer so that the test can end the endpoint, and with it the handler, before it
  // looks at closed.
  auto ep = std::make_unique<FakeEndpoint>([&](const FakeRequest&, FakeConnection& c) {
    c.BeginStream(200, "text/event-stream");
    c.Write(Chunk("first"));
    first.Fire();
    closed = c.WaitPeerClosed(10s);
  });
  auto conn = OpenChatStream(server_->port(), ChatBody(ep->URL()));
  ASSERT_TRUE(first.WaitFor(5s));
  // Reading the first piece before closing shows that the stream was really under way when the
  // client left.
  EXPECT_NE(conn->ReadUntil("\"first\"", 5s).find("event: delta"), std::string::npos);
  conn->Close();
  ep.reset();  // waits for the handler
  EXPECT_TRUE(closed);
}

TEST_F(AgentChatTest, StreamEventSequences) {
  // One data line with two choices. The second has an empty delta and a "text" beside it, so "B"
  // comes from that fallback and follows "A" as a delta of its own.
  const std::string two_choices = "data: " + core::EncodeJSON(core::Json{{"choices", {{{"delta", {{"content", "A"}}}}, {{"delta", {{"content", ""}}}, {"text", "B"}}}}}) + "\n";
  FakeEndpoint ep([&](const FakeRequest& r, FakeConnection& c) {
    if (r.target.starts_with("/mixed")) {
      c.BeginStream(200, "text/event-stream");
      // An error object and a line that is not JSON are passed over without ending the stream.
      // With no [DONE], the end of the response completes it, and a normal done event follows.
      c.Write("data: {\"error\":{\"message\":\"x\"}}\n\ndata: not json\n" + two_choices + "\n\n" + Chunk(" C"));  // no [DONE]
    } else if (r.target.starts_with("/errors-only")) {
      c.BeginStream(200, "text/event-stream");
      c.Write("data: {\"error\":\"nope\"}\n\n");
    } else if (r.target.starts_with("/long-line")) {
      c.BeginStream(200, "text/event-stream");
      // The long line has no newline and is 16 bytes over 4 MiB even without its "data: " prefix.
      // It fails while being gathered, after "kept" has already gone out.
      c.Write(Chunk("kept") + "data: " + std::string((4u << 20) + 16, 'a'));
    } else if (r.target.starts_with("/401")) {
      c.Reply(401, "application/json", R"( {"error":"bad key"} )");
    } else if (r.target.starts_with("/plain-empty")) {
      // Has to be tested before "/plain", which is a prefix of this path and would catch it.
      c.Reply(200, "application/json", R"({"choices":[{"message":{"content":""}}]})");
    } else if (r.target.starts_with("/plain")) {
      c.Reply(200, "application/json", kCompletion);
    } else if (r.target.starts_with("/v1/messages")) {
      c.Reply(200, "application/json", R"({"content":[{"type":"text","text":"whole answer"}]})");
    }
  });
  struct Case {
    const char* path;
    const char* provider;
    // Leaves out the status event that opens every stream; the loop below inserts it, which is why
    // it takes the cases by non-const reference.
    std::vector<SSEEvent> want;
  } cases[] = {
      {"/mixed", "openai",
       {{"delta", {{"text", "A"}}}, {"delta", {{"text", "B"}}}, {"delta", {{"text", " C"}}},
        {"done", {{"provider", "openai"}, {"model", "m"}, {"text", "AB C"}}}}},
      {"/errors-only", "openai", {{"done", {{"provider", "openai"}, {"model", "m"}, {"text", ""}}}}},
      {"/401", "openai", {{"error", {{"error", R"(remote returned 401: {"error":"bad key"})"}}}}},
      // Pieces sent before a failure stay sent.
      {"/long-line", "openai", {{"delta", {{"text", "kept"}}}, {"error", {{"error", "agent stream line is too long"}}}}},
      // An endpoint that ignores "stream" still gives its answer.
      {"/plain", "openai", {{"delta", {{"text", "hello"}}}, {"done", {{"provider", "openai"}, {"model", "m"}, {"text", "hello"}}}}},
      {"/plain-empty", "openai", {{"error", {{"error", "OpenAI-compatible response was empty"}}}}},
      {"", "claude",
       {{"delta", {{"text", "whole answer"}}},
        {"done", {{"provider", "claude"}, {"model", "m"}, {"text", "whole answer"},
                  {"raw", {{"content", {{{"type", "text"}, {"text", "whole answer"}}}}}}}}}},
  };
  for (auto& c : cases) {
    core::Json body = ChatBody(ep.URL(c.path));
    body["provider"] = c.provider;
    tarnwick::testing::HttpRequest req{"POST", "/api/agent/chat/stream", {{"Content-Type", "application/json"}},
                                       core::EncodeJSON(body), ""};
    auto resp = tarnwick::testing::Send("127.0.0.1", server_->port(), req);
    // Holds for the failing cases too. The status event goes first, so a later failure can only be
    // told as an error event, not as an HTTP status.
    EXPECT_EQ(resp.status, 200);
    c.want.insert(c.want.begin(), SSEEvent{"status", {{"message", "正在连接模型"}}});
    EXPECT_EQ(SSEEvents(resp.body), c.want) << c.path << "\n" << resp.body;
  }
  // A binding failure is plain JSON, before any event.
  core::Json body = ChatBody(ep.URL());
  body.erase("model");
  auto r = Call("POST", "/api/agent/chat/stream", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, core::Json({{"ok", false}, {"error", "model is required"}}));
}

}  // namespace
}  // namespace tarnwick::api::testing
