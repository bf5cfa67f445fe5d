#include "api/ai/agent.h"

#include <gumbo.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <set>

#include "core/atomic_write.h"
#include "core/base64.h"
#include "core/percent.h"
#include "core/unicode.h"
#include "filesys/data_dir.h"
#include "filesys/file_util.h"
#include "http/request.h"
#include "http/sse.h"
#include "httpclient/client.h"
#include "markdown/clip_html.h"

namespace tarnwick::api {

namespace {

using namespace std::chrono_literals;

constexpr auto kAgentRouteTimeout = 90s;
constexpr auto kWebSearchTimeout = 12s;
constexpr std::size_t kWebSearchMaxBytes = 2u << 20;  // 2 MiB
// Deeper JSON than any chat endpoint writes; embedding such a reply would only risk the
// stack of the writer.
constexpr int kMaxRawDepth = 512;
constexpr int kMaxHTMLDepth = 512;

core::Error jsonTypeError(std::string_view field, std::string_view want) {
  return core::MakeError("json: field \"" + std::string(field) + "\" must be " + std::string(want),
                         std::string(core::kInvalid));
}

// A list field of objects: absent or null gives an empty list.
core::Result<const core::Json*> objectListField(const core::Json& obj, std::string_view key) {
  static const core::Json kEmpty = core::Json::array();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) return core::Fail(jsonTypeError(key, "a list"));
  for (const auto& v : *it) {
    if (!v.is_object() && !v.is_null()) return core::Fail(jsonTypeError(key, "a list of objects"));
  }
  return &*it;
}

core::Result<std::vector<agentChatMessage>> decodeMessages(const core::Json& obj, std::string_view key) {
  auto list = objectListField(obj, key);
  if (!list) return core::Fail(list.error());
  std::vector<agentChatMessage> out;
  for (const auto& m : **list) {
    agentChatMessage msg;
    if (m.is_object()) {
      auto role = http::StringField(m, "role");
      if (!role) return core::Fail(role.error());
      auto content = http::StringField(m, "content");
      if (!content) return core::Fail(content.error());
      msg.Role = std::move(*role);
      msg.Content = std::move(*content);
    }
    out.push_back(std::move(msg));
  }
  return out;
}

core::OrderedJson messageJSON(const agentChatMessage& m) {
  core::OrderedJson j = core::OrderedJson::object();
  j["role"] = m.Role;
  j["content"] = m.Content;
  return j;
}

core::OrderedJson messagesJSON(const std::vector<agentChatMessage>& list) {
  core::OrderedJson arr = core::OrderedJson::array();
  for (const auto& m : list) arr.push_back(messageJSON(m));
  return arr;
}

// The deepest nesting of arrays and objects in JSON text, scanned without recursion.
int jsonNestingDepth(std::string_view text) {
  int depth = 0, max_depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (in_string) {
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
      continue;
    }
    if (ch == '"') in_string = true;
    else if (ch == '[' || ch == '{') max_depth = std::max(max_depth, ++depth);
    else if (ch == ']' || ch == '}') --depth;
  }
  return max_depth;
}

// Parses an endpoint's JSON reply for embedding and decoding.
core::Result<core::OrderedJson> parseRemoteJSON(std::string_view raw) {
  if (jsonNestingDepth(raw) > kMaxRawDepth) return core::Fail("json: nesting too deep", std::string(core::kInvalid));
  return core::ParseOrderedJSON(raw);
}

// Decodes {"choices": [{"message": {"content"}, "text"}]} into the first choice's text.
core::Result<std::string> decodeOpenAICompletion(std::string_view raw) {
  auto fail = [](const core::Error& e) {
    return core::Fail(core::WrapWithText(e, "failed to parse OpenAI-compatible response: " + e.text()));
  };
  auto parsed = parseRemoteJSON(raw);
  if (!parsed) return fail(parsed.error());
  const core::Json doc = *parsed;
  if (!doc.is_object()) return fail(core::MakeError("json: response must be an object", std::string(core::kInvalid)));
  auto choices = objectListField(doc, "choices");
  if (!choices) return fail(choices.error());
  std::vector<std::pair<std::string, std::string>> texts;  // (message content, text)
  for (const auto& ch : **choices) {
    std::string content, text;
    if (ch.is_object()) {
      auto it = ch.find("message");
      if (it != ch.end() && !it->is_null()) {
        if (!it->is_object()) return fail(jsonTypeError("message", "an object"));
        auto c = http::StringField(*it, "content");
        if (!c) return fail(c.error());
        content = std::move(*c);
      }
      auto t = http::StringField(ch, "text");
      if (!t) return fail(t.error());
      text = std::move(*t);
    }
    texts.emplace_back(std::move(content), std::move(text));
  }
  if (texts.empty()) return core::Fail("OpenAI-compatible response had no choices");
  std::string out(core::TrimSpace(texts[0].first));
  if (out.empty()) out = std::string(core::TrimSpace(texts[0].second));
  if (out.empty()) return core::Fail("OpenAI-compatible response was empty");
  return out;
}

core::OrderedJson openAIBody(std::string_view model, const std::vector<agentChatMessage>& messages,
                             std::optional<double> temperature, bool stream) {
  core::OrderedJson body = core::OrderedJson::object();
  body["model"] = std::string(model);
  body["messages"] = messagesJSON(messages);
  if (stream) body["stream"] = true;
  if (temperature) body["temperature"] = *temperature;
  return body;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

core::Error remoteStatusError(int status, std::string_view body) {
  return core::MakeError("remote returned " + std::to_string(status) + ": " + trimAgentBody(body));
}

// A credential in a header makes the call refuse redirects to another origin.
bool carriesKey(const agentHeaders& headers) {
  for (const auto& [name, value] : headers) {
    if (!value.empty() && (http::EqualsIgnoreCase(name, "Authorization") || http::EqualsIgnoreCase(name, "x-api-key"))) {
      return true;
    }
  }
  return false;
}

httpclient::Request agentPost(std::string_view url, const agentHeaders& headers, std::string body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers = headers;
  req.body = std::move(body);
  req.redirects = carriesKey(headers) ? httpclient::RedirectPolicy::kSameOrigin : httpclient::RedirectPolicy::kFollow;
  return req;
}

}  // namespace

// ---- binding and validation ----

std::string normalizeAgentProvider(std::string_view provider) {
  const std::string p = core::TrimLower(provider);
  return p == "claude" || p == "anthropic" ? "claude" : "openai";
}

std::string normalizeAgentMessageRole(std::string_view role) {
  std::string r = core::TrimLower(role);
  return r == "system" || r == "assistant" ? r : "user";
}

core::Status validateAgentEndpoint(std::string_view base_url) {
  if (base_url.empty()) return core::Fail("baseUrl is required");
  auto u = boost::urls::parse_uri_reference(base_url);
  if (!u || !u->has_scheme() || u->encoded_host().empty()) {
    return core::Fail("baseUrl must be a valid http or https URL");
  }
  const std::string scheme = core::ToLower(u->scheme());
  if (scheme != "http" && scheme != "https") return core::Fail("baseUrl must use http or https");
  return {};
}

std::string agentEndpoint(std::string_view base_url, std::string_view suffix) {
  std::string_view s = core::TrimSpace(base_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.ends_with(suffix)) return std::string(s);
  return std::string(s) + std::string(suffix);
}

std::string trimAgentRunes(std::string_view s, std::size_t n) {
  return std::string(core::TrimSpace(core::TruncateRunes(s, n)));
}

std::string trimAgentBody(std::string_view body) {
  const std::string text(core::TrimSpace(core::ToValidUTF8(body)));
  if (core::RuneCount(text) <= kAgentErrorExcerptChars) return text;
  return core::TruncateRunes(text, kAgentErrorExcerptChars) + "...";
}

std::optional<agentChatRequest> bindAgentChatRequest(http::Context& c) {
  auto fail = [&](std::string_view text) {
    c.JSON(400, http::ErrorBody(text));
    return std::nullopt;
  };
  auto body = c.BindJSONObject();
  if (!body) return fail(body.error().text());
  agentChatRequest req;
  struct Field {
    const char* key;
    std::string* dst;
  } fields[] = {{"provider", &req.Provider}, {"baseUrl", &req.BaseURL}, {"apiKey", &req.APIKey}, {"model", &req.Model}};
  for (const Field& f : fields) {
    auto v = http::StringField(*body, f.key);
    if (!v) return fail(v.error().text());
    *f.dst = std::move(*v);
  }
  auto messages = decodeMessages(*body, "messages");
  if (!messages) return fail(messages.error().text());
  req.Messages = std::move(*messages);
  if (auto it = body->find("temperature"); it != body->end() && !it->is_null()) {
    if (!it->is_number()) return fail(jsonTypeError("temperature", "a number").text());
    req.Temperature = it->get<double>();
  }

  req.Provider = normalizeAgentProvider(req.Provider);
  req.BaseURL = std::string(core::TrimSpace(req.BaseURL));
  req.APIKey = std::string(core::TrimSpace(req.APIKey));
  req.Model = std::string(core::TrimSpace(req.Model));
  if (req.Model.empty()) return fail("model is required");
  if (auto st = validateAgentEndpoint(req.BaseURL); !st) return fail(st.error().text());
  if (req.Messages.empty()) return fail("messages are required");
  std::size_t total = 0;
  for (auto& m : req.Messages) {
    m.Role = normalizeAgentMessageRole(m.Role);
    m.Content = std::string(core::TrimSpace(m.Content));
    total += core::RuneCount(m.Content);
  }
  if (total > kAgentMaxContextChars) {
    return fail("agent context is too long; max " + std::to_string(kAgentMaxContextChars) + " characters");
  }
  return req;
}

// ---- the outgoing calls ----

core::Result<std::string> postAgentJSON(const core::Context& ctx, std::string_view url,
                                        const agentHeaders& headers, std::string body) {
  auto resp = httpclient::Do(ctx, agentPost(url, headers, std::move(body)), kAgentMaxResponseBytes);
  if (!resp) return core::Fail(resp.error());
  if (resp->too_large) return core::Fail("agent response is too large");
  if (!isSuccess(resp->head.status)) return core::Fail(remoteStatusError(resp->head.status, resp->body));
  return std::move(resp->body);
}

core::Result<agentChatReply> runOpenAICompatibleAgentChat(
    const core::Context& ctx, std::string_view provider, std::string_view base_url,
    std::string_view api_key, std::string_view model,
    const std::vector<agentChatMessage>& messages, std::optional<double> temperature) {
  agentHeaders headers{{"Content-Type", "application/json"}};
  if (!api_key.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
  auto raw = postAgentJSON(ctx, agentEndpoint(base_url, "/chat/completions"), headers,
                           core::EncodeJSON(openAIBody(model, messages, temperature, false)));
  if (!raw) return core::Fail(raw.error());
  auto text = decodeOpenAICompletion(*raw);
  if (!text) return core::Fail(text.error());
  return agentChatReply{std::move(*text), std::move(*raw)};
}

core::Result<agentChatReply> runClaudeCompatibleAgentChat(
    const core::Context& ctx, std::string_view provider, std::string_view base_url,
    std::string_view api_key, std::string_view model,
    const std::vector<agentChatMessage>& messages, std::optional<double> temperature) {
  std::vector<std::string> system;
  core::OrderedJson converted = core::OrderedJson::array();
  for (const auto& m : messages) {
    if (m.Role == "system") {
      system.push_back(m.Content);
      continue;
    }
    converted.push_back(messageJSON({m.Role == "assistant" ? "assistant" : "user", m.Content}));
  }
  core::OrderedJson body = core::OrderedJson::object();
  body["model"] = std::string(model);
  body["max_tokens"] = 4096;
  body["messages"] = std::move(converted);
  if (!system.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < system.size(); ++i) joined += (i ? "\n\n" : "") + system[i];
    body["system"] = joined;
  }
  if (temperature) body["temperature"] = *temperature;

  agentHeaders headers{{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}};
  if (!api_key.empty()) headers.emplace_back("x-api-key", std::string(api_key));
  auto raw = postAgentJSON(ctx, agentEndpoint(base_url, "/v1/messages"), headers, core::EncodeJSON(body));
  if (!raw) return core::Fail(raw.error());

  auto fail = [](const core::Error& e) {
    return core::Fail(core::WrapWithText(e, "failed to parse Claude-compatible response: " + e.text()));
  };
  auto parsed = parseRemoteJSON(*raw);
  if (!parsed) return fail(parsed.error());
  const core::Json doc = *parsed;
  if (!doc.is_object()) return fail(core::MakeError("json: response must be an object", std::string(core::kInvalid)));
  auto blocks = objectListField(doc, "content");
  if (!blocks) return fail(blocks.error());
  std::string text;
  for (const auto& b : **blocks) {
    if (!b.is_object()) continue;
    auto type = http::StringField(b, "type");
    if (!type) return fail(type.error());
    auto t = http::StringField(b, "text");
    if (!t) return fail(t.error());
    if (core::TrimSpace(*t).empty()) continue;
    if (!text.empty()) text += "\n";
    text += *t;
  }
  text = std::string(core::TrimSpace(text));
  if (text.empty()) return core::Fail("Claude-compatible response was empty");
  return agentChatReply{std::move(text), std::move(*raw)};
}

core::Result<agentChatReply> runAgentChat(const core::Context& ctx, std::string_view provider,
                                          std::string_view base_url, std::string_view api_key,
                                          std::string_view model,
                                          const std::vector<agentChatMessage>& messages,
                                          std::optional<double> temperature) {
  if (provider == "claude") {
    return runClaudeCompatibleAgentChat(ctx, provider, base_url, api_key, model, messages, temperature);
  }
  return runOpenAICompatibleAgentChat(ctx, provider, base_url, api_key, model, messages, temperature);
}

core::Status streamOpenAICompatibleAgentChat(
    const core::Context& ctx, const std::function<void(std::string_view)>& on_piece,
    std::string_view provider, std::string_view base_url, std::string_view api_key,
    std::string_view model, const std::vector<agentChatMessage>& messages,
    std::optional<double> temperature) {
  agentHeaders headers{{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  if (!api_key.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
  const auto req = agentPost(agentEndpoint(base_url, "/chat/completions"), headers,
                             core::EncodeJSON(openAIBody(model, messages, temperature, true)));

  // A failing status: its body, up to the cap, for the error text. A success: lines.
  int status = 0;
  std::string error_body;
  std::string line;         // the line being read
  std::string plain;        // the body so far while no "data:" line came
  bool saw_data = false;
  bool plain_too_large = false;
  std::optional<core::Error> failure;

  auto handle_line = [&](std::string_view raw_line) -> bool {
    std::string_view l = core::TrimSpace(raw_line);
    if (l.empty() || l.front() == ':' || !l.starts_with("data:")) return true;
    saw_data = true;
    plain.clear();
    l = core::TrimSpace(l.substr(5));
    if (l == "[DONE]") return false;
    auto parsed = core::ParseJSON(l);
    if (!parsed || !parsed->is_object()) return true;
    auto choices = objectListField(*parsed, "choices");
    if (!choices) return true;
    std::vector<std::string> pieces;
    for (const auto& ch : **choices) {
      if (!ch.is_object()) continue;
      std::string content;
      auto d = ch.find("delta");
      if (d != ch.end() && d->is_object()) {
        auto c = http::StringField(*d, "content");
        if (!c) return true;
        content = std::move(*c);
      } else if (d != ch.end() && !d->is_null()) {
        return true;
      }
      auto t = http::StringField(ch, "text");
      if (!t) return true;
      if (!content.empty()) pieces.push_back(std::move(content));
      else if (!t->empty()) pieces.push_back(std::move(*t));
    }
    for (const auto& p : pieces) on_piece(p);
    return true;
  };

  auto head = httpclient::Stream(ctx, req, [&](const httpclient::ResponseHead& h, std::string_view piece) {
    status = h.status;
    if (!isSuccess(status)) {
      const std::size_t room = kAgentMaxResponseBytes + 1 - error_body.size();
      error_body.append(piece.substr(0, std::min(room, piece.size())));
      return error_body.size() <= kAgentMaxResponseBytes;
    }
    if (!saw_data && !plain_too_large) {
      if (plain.size() + piece.size() > kAgentMaxResponseBytes) plain_too_large = true;
      else plain.append(piece);
    }
    std::size_t start = 0;
    while (start < piece.size()) {
      const std::size_t nl = piece.find('\n', start);
      if (nl == std::string_view::npos) {
        line.append(piece.substr(start));
        if (line.size() > kAgentMaxResponseBytes) {
          failure = core::MakeError("agent stream line is too long");
          return false;
        }
        break;
      }
      line.append(piece.substr(start, nl - start));
      start = nl + 1;
      const bool go_on = handle_line(line);
      line.clear();
      if (!go_on) return false;
    }
    return true;
  });
  if (failure) return core::Fail(*failure);
  if (status != 0 && !isSuccess(status)) return core::Fail(remoteStatusError(status, error_body));
  if (!head) return core::Fail(head.error());
  if (!isSuccess(head->status)) return core::Fail(remoteStatusError(head->status, error_body));
  // A last line without its line break.
  if (!line.empty() && !handle_line(line)) return {};
  if (saw_data) return {};
  // The endpoint ignored "stream" and answered one plain completion.
  if (plain_too_large) return core::Fail("agent response is too large");
  auto text = decodeOpenAICompletion(plain);
  if (!text) return core::Fail(text.error());
  on_piece(*text);
  return {};
}

// ---- the chat routes ----

void handleAgentChat(http::Context& c) {
  auto req = bindAgentChatRequest(c);
  if (!req) return;
  const core::Context ctx = c.ctx.WithTimeout(kAgentRouteTimeout);
  auto reply = runAgentChat(ctx, req->Provider, req->BaseURL, req->APIKey, req->Model, req->Messages,
                            req->Temperature);
  if (!reply) {
    c.JSON(502, http::ErrorBody(reply.error().text()));
    return;
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["ok"] = true;
  out["provider"] = req->Provider;
  out["model"] = req->Model;
  out["text"] = reply->Text;
  auto raw = parseRemoteJSON(reply->Raw);
  out["raw"] = raw ? std::move(*raw) : core::OrderedJson();
  c.JSON(200, out);
}

void handleAgentChatStream(http::Context& c) {
  auto req = bindAgentChatRequest(c);
  if (!req) return;
  http::SSEWriter sse(c);
  sse.Begin("text/event-stream; charset=utf-8");
  const core::Context ctx = c.ctx.WithTimeout(kAgentRouteTimeout);
  // Write failures are left alone: a client that went away cancels the context.
  auto send = [&](std::string_view event, core::OrderedJson data) { (void)sse.Send(event, data); };
  auto one = [](const char* key, std::string value) {
    core::OrderedJson j = core::OrderedJson::object();
    j[key] = std::move(value);
    return j;
  };
  auto done = [&](std::string text) {
    core::OrderedJson j = core::OrderedJson::object();
    j["provider"] = req->Provider;
    j["model"] = req->Model;
    j["text"] = std::move(text);
    return j;
  };

  send("status", one("message", "正在连接模型"));
  if (req->Provider == "claude") {
    auto reply = runClaudeCompatibleAgentChat(ctx, req->Provider, req->BaseURL, req->APIKey, req->Model,
                                              req->Messages, req->Temperature);
    if (!reply) {
      send("error", one("error", reply.error().text()));
      return;
    }
    send("delta", one("text", reply->Text));
    core::OrderedJson j = done(reply->Text);
    auto raw = parseRemoteJSON(reply->Raw);
    j["raw"] = raw ? std::move(*raw) : core::OrderedJson();
    send("done", std::move(j));
    return;
  }
  std::string accumulated;
  auto st = streamOpenAICompatibleAgentChat(
      ctx,
      [&](std::string_view piece) {
        accumulated += piece;
        send("delta", one("text", std::string(piece)));
      },
      req->Provider, req->BaseURL, req->APIKey, req->Model, req->Messages, req->Temperature);
  if (!st) {
    send("error", one("error", st.error().text()));
    return;
  }
  send("done", done(std::string(core::TrimSpace(accumulated))));
}

// ---- the history file ----

namespace {

constexpr std::size_t kHistoryMaxMessages = 200;
constexpr std::size_t kHistoryMaxConversations = 30;
constexpr std::size_t kHistoryMaxContentChars = 120000;
constexpr std::string_view kHistoryMarker = "<!-- agent-history-json:";
constexpr std::string_view kUntitled = "未命名对话";

// The two lists of a normalised history as compact JSON text, each written once: the
// file's record and the reply are put together from the same text, which can run to tens
// of megabytes. Empty `conversations` stands for an empty list.
struct historyListsJSON {
  std::string messages;
  std::string conversations;
};

void appendHistoryMessagesJSON(std::string& out, const std::vector<agentChatMessage>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"role\":";
    core::AppendJSONString(out, list[i].Role);
    out += ",\"content\":";
    core::AppendJSONString(out, list[i].Content);
    out += '}';
  }
  out += ']';
}

historyListsJSON encodeHistoryLists(const agentHistoryPayload& p) {
  historyListsJSON t;
  appendHistoryMessagesJSON(t.messages, p.Messages);
  if (p.Conversations.empty()) return t;
  t.conversations += '[';
  for (std::size_t i = 0; i < p.Conversations.size(); ++i) {
    const agentConversation& conv = p.Conversations[i];
    if (i > 0) t.conversations += ',';
    t.conversations += "{\"id\":";
    core::AppendJSONString(t.conversations, conv.ID);
    t.conversations += ",\"title\":";
    core::AppendJSONString(t.conversations, conv.Title);
    t.conversations += ",\"updatedAt\":";
    core::AppendJSONString(t.conversations, conv.UpdatedAt);
    t.conversations += ",\"messages\":";
    appendHistoryMessagesJSON(t.conversations, conv.Messages);
    t.conversations += '}';
  }
  t.conversations += ']';
  return t;
}

// The machine record: "messages" always, "conversations" only when there are some.
std::string historyRecordJSON(const historyListsJSON& t) {
  std::string out;
  out.reserve(t.messages.size() + t.conversations.size() + 40);
  out += "{\"messages\":";
  out += t.messages;
  if (!t.conversations.empty()) {
    out += ",\"conversations\":";
    out += t.conversations;
  }
  out += '}';
  return out;
}

core::Result<agentHistoryPayload> decodeHistoryPayload(const core::Json& obj) {
  if (!obj.is_object()) return core::Fail("json: history must be an object", std::string(core::kInvalid));
  agentHistoryPayload p;
  auto messages = decodeMessages(obj, "messages");
  if (!messages) return core::Fail(messages.error());
  p.Messages = std::move(*messages);
  auto convs = objectListField(obj, "conversations");
  if (!convs) return core::Fail(convs.error());
  for (const auto& cj : **convs) {
    agentConversation conv;
    if (cj.is_object()) {
      struct Field {
        const char* key;
        std::string* dst;
      } fields[] = {{"id", &conv.ID}, {"title", &conv.Title}, {"updatedAt", &conv.UpdatedAt}};
      for (const Field& f : fields) {
        auto v = http::StringField(cj, f.key);
        if (!v) return core::Fail(v.error());
        *f.dst = std::move(*v);
      }
      auto msgs = decodeMessages(cj, "messages");
      if (!msgs) return core::Fail(msgs.error());
      conv.Messages = std::move(*msgs);
    }
    p.Conversations.push_back(std::move(conv));
  }
  return p;
}

std::string layoutHistoryMarkdown(const agentHistoryPayload& p, const historyListsJSON& lists, core::TimePoint at);

// The reply of both routes, written as the JSON writer would write it, without building
// a JSON value of the whole history once more.
void replyHistory(http::Context& c, std::string_view markdown, const historyListsJSON& lists) {
  std::string out;
  out.reserve(markdown.size() + markdown.size() / 8 + lists.messages.size() + lists.conversations.size() + 256);
  out += "{\"ok\":true,\"markdown\":";
  core::AppendJSONString(out, markdown);
  out += ",\"messages\":";
  out += lists.messages;
  out += ",\"conversations\":";
  out += lists.conversations.empty() ? std::string_view("[]") : std::string_view(lists.conversations);
  out += ",\"path\":";
  core::AppendJSONString(out, agentHistoryMarkdownPath().string());
  out += '}';
  c.String(200, "application/json; charset=utf-8", out);
}

}  // namespace

std::filesystem::path agentHistoryMarkdownPath() {
  std::filesystem::path dir = filesys::DataDir();
  if (dir.empty()) dir = "data";
  return dir / "storage" / "agent-history.md";
}

std::vector<agentChatMessage> normalizeAgentHistoryMessages(const std::vector<agentChatMessage>& in) {
  const std::size_t first = in.size() > kHistoryMaxMessages ? in.size() - kHistoryMaxMessages : 0;
  std::vector<agentChatMessage> out;
  for (std::size_t i = first; i < in.size(); ++i) {
    std::string role = core::TrimLower(in[i].Role);
    if (role != "user" && role != "assistant") continue;
    std::string content = trimAgentRunes(in[i].Content, kHistoryMaxContentChars);
    if (content.empty()) continue;
    out.push_back({std::move(role), std::move(content)});
  }
  return out;
}

std::vector<agentConversation> normalizeAgentConversations(const std::vector<agentConversation>& in) {
  std::vector<agentConversation> out;
  const std::size_t n = std::min(in.size(), kHistoryMaxConversations);
  for (std::size_t i = 0; i < n; ++i) {
    agentConversation conv;
    conv.Messages = normalizeAgentHistoryMessages(in[i].Messages);
    if (conv.Messages.empty()) continue;
    const std::size_t k = out.size() + 1;
    conv.ID = trimAgentRunes(in[i].ID, 160);
    if (conv.ID.empty()) conv.ID = "conversation-" + std::to_string(k);
    conv.Title = trimAgentRunes(in[i].Title, 120);
    if (conv.Title.empty()) conv.Title = std::string(kUntitled);
    conv.UpdatedAt = trimAgentRunes(in[i].UpdatedAt, 80);
    out.push_back(std::move(conv));
  }
  return out;
}

agentHistoryPayload normalizeAgentHistoryPayload(const agentHistoryPayload& in) {
  return {normalizeAgentHistoryMessages(in.Messages), normalizeAgentConversations(in.Conversations)};
}

std::string buildAgentHistoryMarkdown(const agentHistoryPayload& payload, core::TimePoint at) {
  const agentHistoryPayload p = normalizeAgentHistoryPayload(payload);
  return layoutHistoryMarkdown(p, encodeHistoryLists(p), at);
}

namespace {

// Lays out the file of a normalised history whose lists `lists` holds as JSON.
std::string layoutHistoryMarkdown(const agentHistoryPayload& p, const historyListsJSON& lists, core::TimePoint at) {
  const std::string record = core::Base64Encode(historyRecordJSON(lists));
  std::size_t size = record.size() + 256;
  for (const auto& m : p.Messages) size += m.Content.size() + 32;
  for (const auto& conv : p.Conversations) {
    size += conv.Title.size() + conv.UpdatedAt.size() + 64;
    for (const auto& m : conv.Messages) size += m.Content.size() + 32;
  }
  std::string out;
  out.reserve(size);
  out += "# Kavrix 助手历史记录\n\n";
  out += "> 自动保存的 Agent 会话历史。刷新页面后会从这里恢复。\n\n";
  out += "更新时间：" + core::FormatRFC3339(at) + "\n\n";
  out += kHistoryMarker;
  out += record;
  out += " -->\n\n";
  if (p.Messages.empty() && p.Conversations.empty()) {
    out += "暂无历史记录。\n";
    return out;
  }
  auto message = [&out](std::string_view heading, const agentChatMessage& m) {
    out += heading;
    out += m.Role == "user" ? "用户" : "Kavrix 助手";
    out += "\n\n";
    out += core::TrimSpace(m.Content);
    out += "\n\n";
  };
  if (!p.Messages.empty()) {
    out += "## 当前对话\n\n";
    for (const auto& m : p.Messages) message("### ", m);
  }
  if (!p.Conversations.empty()) {
    out += "## 历史对话\n\n";
    for (const auto& conv : p.Conversations) {
      out += "### " + conv.Title + "\n\n";
      if (!conv.UpdatedAt.empty()) out += "更新时间：" + conv.UpdatedAt + "\n\n";
      for (const auto& m : conv.Messages) message("#### ", m);
    }
  }
  return out;
}

}  // namespace

agentHistoryPayload parseAgentHistoryPayload(std::string_view markdown) {
  const std::size_t start = markdown.find(kHistoryMarker);
  if (start == std::string_view::npos) return {};
  const std::size_t from = start + kHistoryMarker.size();
  const std::size_t end = markdown.find("-->", from);
  if (end == std::string_view::npos) return {};
  auto bytes = core::Base64DecodeStrict(core::TrimSpace(markdown.substr(from, end - from)));
  if (!bytes) return {};
  const std::string_view decoded = core::TrimSpace(*bytes);
  auto json = core::ParseJSON(decoded);
  if (!json) return {};
  if (decoded.starts_with("[")) {
    // The older record: a bare list of the current conversation's messages.
    auto messages = decodeMessages(core::Json{{"messages", *json}}, "messages");
    if (!messages) return {};
    return {normalizeAgentHistoryMessages(*messages), {}};
  }
  auto payload = decodeHistoryPayload(*json);
  if (!payload) return {};
  return normalizeAgentHistoryPayload(*payload);
}

void handleAgentHistoryGet(http::Context& c) {
  auto text = filesys::ReadFileBytes(agentHistoryMarkdownPath());
  if (!text) {
    if (text.error().Has(core::kNotExist)) {
      // The first state: an empty history, laid out but not written.
      const historyListsJSON empty = encodeHistoryLists({});
      replyHistory(c, layoutHistoryMarkdown({}, empty, core::Now()), empty);
      return;
    }
    c.JSON(500, http::ErrorBody(text.error().text()));
    return;
  }
  replyHistory(c, *text, encodeHistoryLists(parseAgentHistoryPayload(*text)));
}

void handleAgentHistoryPut(http::Context& c) {
  auto body = c.BindJSON();
  auto payload = body ? decodeHistoryPayload(*body) : core::Result<agentHistoryPayload>(core::Fail(body.error()));
  if (!payload) {
    c.JSON(400, http::ErrorBody("invalid request"));
    return;
  }
  body = core::Json();  // the parsed body is no longer needed: give its memory back early
  const agentHistoryPayload p = normalizeAgentHistoryPayload(*payload);
  payload = agentHistoryPayload{};
  // Normalised once and encoded once; the file's record and the reply share the text.
  const historyListsJSON lists = encodeHistoryLists(p);
  const std::string text = layoutHistoryMarkdown(p, lists, core::Now());
  if (auto st = core::AtomicWriteFile(agentHistoryMarkdownPath(), text, 0644); !st) {
    c.JSON(500, http::ErrorBody(st.error().text()));
    return;
  }
  // The reply repeats what was written, as the client reads it back after a save.
  replyHistory(c, text, lists);
}

// ---- the web search and the tool catalogue ----

namespace {

struct agentToolSpec {
  const char* Name;
  const char* Mode;
  const char* Risk;
  const char* Description;
  std::vector<const char*> Requires;
};

const std::vector<agentToolSpec>& agentTools() {
  static const auto* tools = new std::vector<agentToolSpec>{
      {"read_current_document", "read", "low", "读取当前文章的标题、Markdown 和版本基线", {}},
      {"search_workspace", "read", "low", "按标题、路径和内容摘要检索工作区文章", {}},
      {"read_workspace_documents", "read", "low", "批量读取候选文章摘要", {}},
      {"read_card_box", "read", "low", "读取卡包、当前卡包和记忆卡摘要", {}},
      {"read_calendar_tasks", "read", "low", "读取任务日程及 revision", {}},
      {"read_pdf_library", "read", "low", "读取 PDF 资源列表", {}},
      {"read_pdf_page", "read", "low", "读取当前或指定 PDF 页面文本", {}},
      {"web_search", "read", "low", "联网检索公开网页结果，回答最新信息时附来源链接", {}},
      {"create_pdf_mindmap", "write", "medium", "在当前 PDF 的思维导图中创建新图层和卡片",
       {"user_confirm", "pdf_state_revision_match", "preview"}},
      {"replace_current_document_markdown", "write", "high", "替换当前文章全文",
       {"user_confirm", "document_version_match", "diff_preview"}},
      {"create_document", "write", "medium", "创建新文章", {"user_confirm", "preview"}},
      {"rename_document", "write", "medium", "重命名文章", {"user_confirm", "document_version_match"}},
      {"tag_documents", "write", "medium", "给文章批量添加标签", {"user_confirm", "target_list_preview"}},
      {"create_cards", "write", "medium", "创建记忆卡和可选卡包", {"user_confirm", "preview"}},
      {"create_calendar_tasks", "write", "medium", "创建任务日程", {"user_confirm", "calendar_revision_match"}},
  };
  return *tools;
}

std::string agentHTMLAttr(const GumboNode* n, std::string_view name) {
  if (n->type != GUMBO_NODE_ELEMENT) return {};
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (http::EqualsIgnoreCase(a->name, name)) return a->value;
  }
  return {};
}

bool classContains(const GumboNode* n, std::string_view name) {
  const std::string cls = agentHTMLAttr(n, "class");
  std::size_t i = 0;
  while (i < cls.size()) {
    std::size_t len = 0;
    while (i < cls.size() && core::IsSpace(core::DecodeRune(cls, i, &len))) i += len;
    std::size_t j = i;
    while (j < cls.size() && !core::IsSpace(core::DecodeRune(cls, j, &len))) j += len;
    if (j > i && std::string_view(cls).substr(i, j - i).find(name) != std::string_view::npos) return true;
    i = j;
  }
  return false;
}

const GumboVector* childrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

// Visits the subtree depth-first in document order, the node itself first, without
// recursion (pages may nest deep). `visit` returns false to stop the walk.
template <class Fn>
void walkHTML(const GumboNode* root, Fn visit) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (!visit(n)) return;
    if (const GumboVector* kids = childrenOf(n)) {
      for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
    }
  }
}

std::string nodeText(const GumboNode* n) {
  std::string out;
  walkHTML(n, [&](const GumboNode* x) {
    if (x->type == GUMBO_NODE_TEXT || x->type == GUMBO_NODE_WHITESPACE || x->type == GUMBO_NODE_CDATA) {
      out += x->v.text.text;
      out += ' ';
    }
    return true;
  });
  return out;
}

bool isElement(const GumboNode* n, GumboTag tag) { return n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == tag; }

agentWebSearchResult parseAgentWebSearchResultNode(const GumboNode* root) {
  agentWebSearchResult r;
  walkHTML(root, [&](const GumboNode* n) {
    if (n->type != GUMBO_NODE_ELEMENT) return true;
    if (r.Title.empty() && isElement(n, GUMBO_TAG_A) && classContains(n, "result__a")) {
      r.Title = cleanAgentWebText(nodeText(n));
      r.URL = normalizeAgentSearchURL(agentHTMLAttr(n, "href"));
    }
    if (r.Snippet.empty() && classContains(n, "result__snippet")) r.Snippet = cleanAgentWebText(nodeText(n));
    return true;
  });
  return r;
}

// Percent-escapes what a URL cannot hold as written (blanks, quotes, non-ASCII, ...), so
// that a decoded redirect target parses as the address it names.
std::string escapeLooseURL(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (ch <= 0x20 || ch >= 0x7F || ch == '"' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' ||
        ch == '`' || ch == '{' || ch == '|' || ch == '}') {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

std::optional<boost::urls::url> parseLooseURL(std::string_view s) {
  if (auto u = boost::urls::parse_uri_reference(s)) return boost::urls::url(*u);
  const std::string escaped = escapeLooseURL(s);  // the view below points into it
  if (auto u = boost::urls::parse_uri_reference(escaped)) return boost::urls::url(*u);
  return std::nullopt;
}

core::OrderedJson resultsJSON(const std::vector<agentWebSearchResult>& results) {
  core::OrderedJson arr = core::OrderedJson::array();
  for (const auto& r : results) {
    core::OrderedJson j = core::OrderedJson::object();
    j["title"] = r.Title;
    j["url"] = r.URL;
    j["snippet"] = r.Snippet;
    arr.push_back(std::move(j));
  }
  return arr;
}

int clampSearchLimit(int64_t limit) { return limit >= 1 && limit <= 6 ? static_cast<int>(limit) : 6; }

}  // namespace

std::string cleanAgentWebText(std::string_view text) {
  const std::string decoded = markdown::DecodeHTMLCharacterReferences(text);
  std::string out;
  std::size_t i = 0;
  while (i < decoded.size()) {
    std::size_t len = 0;
    while (i < decoded.size() && core::IsSpace(core::DecodeRune(decoded, i, &len))) i += len;
    std::size_t j = i;
    while (j < decoded.size() && !core::IsSpace(core::DecodeRune(decoded, j, &len))) j += len;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(decoded, i, j - i);
    }
    i = j;
  }
  return out;
}

std::string normalizeAgentSearchURL(std::string_view href) {
  const std::string value(core::TrimSpace(markdown::DecodeHTMLCharacterReferences(href)));
  if (value.empty()) return {};
  std::string target = value;
  if (auto u = parseLooseURL(value)) {
    auto params = u->params();
    auto it = params.find("uddg");
    if (it != params.end() && (*it).has_value && !(*it).value.empty()) {
      target = (*it).value;
      std::string twice;
      if (http::DecodeQueryComponent(target, twice)) target = std::move(twice);
    }
  }
  auto parsed = parseLooseURL(target);
  if (!parsed) return {};
  if (!parsed->has_scheme()) {
    if (!target.starts_with("//")) return {};
    parsed = parseLooseURL("https:" + target);
    if (!parsed) return {};
  }
  const std::string scheme = core::ToLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return {};
  parsed->set_scheme(scheme);
  return std::string(parsed->buffer());
}

namespace {

// The HTML parser's cost grows with the depth of open elements times the number of
// tags, so a page nested thousands deep would hold the request thread for minutes. A
// results page is shallow; this rough count of elements left open (void elements, those
// that close themselves implicitly and raw-text contents not counted) tells the two apart.
bool htmlNestedTooDeep(std::string_view html, int limit) {
  static const std::set<std::string, std::less<>> kUncounted = {
      "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr",
      "p", "li", "dt", "dd", "td", "th", "tr", "option", "optgroup", "rb", "rt", "rp", "tbody", "thead",
      "tfoot", "colgroup", "caption", "html", "head", "body", "param", "keygen", "frame"};
  static const std::set<std::string, std::less<>> kRawText = {"script", "style", "textarea", "title", "xmp"};
  int depth = 0;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    ++i;
    if (i >= html.size()) break;
    if (html[i] == '/') {
      if (depth > 0) --depth;
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(html[i]))) continue;
    std::size_t j = i;
    while (j < html.size() && (std::isalnum(static_cast<unsigned char>(html[j])) || html[j] == '-')) ++j;
    std::string name = core::ToLower(html.substr(i, j - i));
    const std::size_t close = html.find('>', j);
    if (close == std::string_view::npos) break;
    i = close + 1;
    if (kRawText.contains(name)) {
      // Skip to the element's own end tag; what lies between is text.
      std::size_t end = i;
      while ((end = html.find("</", end)) != std::string_view::npos &&
             !http::EqualsIgnoreCase(html.substr(end + 2, name.size()), name)) {
        end += 2;
      }
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    if (kUncounted.contains(name) || html[close - 1] == '/') continue;
    if (++depth > limit) return true;
  }
  return false;
}

}  // namespace

std::vector<agentWebSearchResult> parseAgentWebSearchResults(std::string_view html, int limit) {
  const std::size_t want = static_cast<std::size_t>(clampSearchLimit(limit));
  std::vector<agentWebSearchResult> out;
  if (htmlNestedTooDeep(html, kMaxHTMLDepth)) return out;
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!doc) return out;
  std::set<std::string> seen;
  walkHTML(doc->document, [&](const GumboNode* n) {
    if (out.size() >= want) return false;
    if (n->type == GUMBO_NODE_ELEMENT && classContains(n, "result")) {
      agentWebSearchResult r = parseAgentWebSearchResultNode(n);
      if (!r.Title.empty() && !r.URL.empty() && seen.insert(r.URL).second) out.push_back(std::move(r));
    }
    return out.size() < want;
  });
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return out;
}

std::string agentWebSearchBaseURL() {
  const char* env = std::getenv("TARNWICK_WEB_SEARCH_URL");
  std::string base = env ? std::string(core::TrimSpace(env)) : std::string();
  if (base.empty()) base = "https://html.duckduckgo.com";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

core::Result<std::vector<agentWebSearchResult>> runAgentWebSearch(const core::Context& ctx,
                                                                   std::string_view query, int limit) {
  httpclient::Request req;
  req.method = "GET";
  req.url = agentWebSearchBaseURL() + "/html/?q=" + core::QueryEscape(query);
  req.headers = {{"Accept", "text/html,application/xhtml+xml"},
                 {"User-Agent",
                  "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/124.0 Safari/537.36"}};
  auto resp = httpclient::Do(ctx, req, kWebSearchMaxBytes);
  if (!resp) return core::Fail(resp.error());
  if (resp->too_large) return core::Fail("web search response is too large");
  if (!isSuccess(resp->head.status)) return core::Fail("web search returned " + std::to_string(resp->head.status));
  auto results = parseAgentWebSearchResults(resp->body, limit);
  if (results.empty()) return core::Fail("web search returned no results");
  return results;
}

void handleAgentTools(http::Context& c) {
  core::OrderedJson safety = core::OrderedJson::object();
  safety["writePolicy"] = "preview_then_confirm";
  safety["versionGuard"] = true;
  safety["shellAccess"] = false;
  safety["deleteAccess"] = false;
  core::OrderedJson tools = core::OrderedJson::array();
  for (const auto& t : agentTools()) {
    core::OrderedJson j = core::OrderedJson::object();
    j["name"] = t.Name;
    j["mode"] = t.Mode;
    j["risk"] = t.Risk;
    j["description"] = t.Description;
    if (!t.Requires.empty()) {
      core::OrderedJson req = core::OrderedJson::array();
      for (const char* r : t.Requires) req.push_back(r);
      j["requires"] = std::move(req);
    }
    tools.push_back(std::move(j));
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["ok"] = true;
  out["safety"] = std::move(safety);
  out["tools"] = std::move(tools);
  c.JSON(200, out);
}

void handleAgentWebSearch(http::Context& c) {
  auto body = c.BindJSONObject();
  std::string query;
  int64_t limit = 0;
  bool ok = body.has_value();
  if (ok) {
    auto q = http::StringField(*body, "query");
    ok = q.has_value();
    if (ok) query = std::move(*q);
    auto it = body->find("limit");
    if (ok && it != body->end() && !it->is_null()) {
      if (it->is_number_integer()) limit = it->get<int64_t>();
      else ok = false;
    }
  }
  if (!ok) {
    c.JSON(400, http::ErrorBody("invalid request"));
    return;
  }
  query = trimAgentRunes(query, 300);
  if (query.empty()) {
    c.JSON(400, http::ErrorBody("query is required"));
    return;
  }
  const int n = clampSearchLimit(limit);
  const core::Context ctx = c.ctx.WithTimeout(kWebSearchTimeout);
  auto results = runAgentWebSearch(ctx, query, n);
  core::OrderedJson out = core::OrderedJson::object();
  if (!results) {
    out["ok"] = false;
    out["error"] = results.error().text();
    out["query"] = query;
    out["results"] = core::OrderedJson::array();
    c.JSON(502, out);
    return;
  }
  out["ok"] = true;
  out["query"] = query;
  out["results"] = resultsJSON(*results);
  c.JSON(200, out);
}

}  // namespace tarnwick::api
