/*
 * Serves the assistant's HTTP routes: chat in one reply or as an event stream, the saved history,
 * the tool catalogue and a web search. Both chat routes bind and check the request first, then
 * hand it to the relay under a deadline. The history lives in one Markdown file that also carries
 * a Base64 JSON record; reading takes the message lists from that record, and decoded input is
 * normalised before it is encoded, so file and reply agree. The search fetches an HTML results
 * page, checks its nesting, parses it and walks the tree for titles, links and snippets. The
 * handlers keep no state between requests.
 */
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

// Bounds the whole upstream call of both chat routes, streamed pieces included; the relay sets no
// limit of its own beyond the context it is given.
constexpr auto kAgentRouteTimeout = 90s;
constexpr auto kWebSearchTimeout = 12s;
// A longer results page is refused in runAgentWebSearch rather than parsed from a cut body.
constexpr std::size_t kWebSearchMaxBytes = 2u << 20;  // 2 MiB
// Open elements allowed before parseAgentWebSearchResults gives up on a page without parsing it.
constexpr int kMaxHTMLDepth = 512;

// Reads the messages under `key`; an absent or null list gives an empty vector. A wrongly typed
// role or content fails the whole list, but an element that is no object and still got past
// objectListField becomes a blank message, so positions and counts are kept. History normalisation
// later drops such blanks.
core::Result<std::vector<ai::agentChatMessage>> decodeMessages(const core::Json& obj, std::string_view key) {
  auto list = ai::objectListField(obj, key);
  if (!list) return core::Fail(list.error());
  std::vector<ai::agentChatMessage> out;
  for (const auto& m : **list) {
    ai::agentChatMessage msg;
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

}  // namespace

// ---- binding and validation ----

std::optional<agentChatRequest> bindAgentChatRequest(http::Context& c) {
  // Sends the 400 and gives the empty optional in one step, so each `return fail(...)` both
  // answers and ends the binding. A caller that receives nullopt must not write another reply.
  auto fail = [&](std::string_view text) {
    c.JSON(400, http::ErrorBody(text));
    return std::nullopt;
  };
  auto body = c.BindJSONObject();
  if (!body) return fail(body.error().text());
  agentChatRequest req;
  // The table points into `req`, so each value lands straight in its field and `req` has to stay
  // in place until the loop ends.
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
  // An explicit null counts as absent and leaves the temperature out of the outgoing body; a
  // string such as "0.7" is refused.
  if (auto it = body->find("temperature"); it != body->end() && !it->is_null()) {
    if (!it->is_number()) return fail(ai::jsonTypeError("temperature", "a number").text());
    req.Temperature = it->get<double>();
  }

  // Normalised before anything looks at it: the stream handler picks its protocol by comparing
  // this value with "claude" exactly.
  req.Provider = ai::normalizeAgentProvider(req.Provider);
  // validateAgentEndpoint expects a trimmed URL, so this has to come before the check.
  req.BaseURL = std::string(core::TrimSpace(req.BaseURL));
  req.APIKey = std::string(core::TrimSpace(req.APIKey));
  req.Model = std::string(core::TrimSpace(req.Model));
  if (req.Model.empty()) return fail("model is required");
  if (auto st = ai::validateAgentEndpoint(req.BaseURL); !st) return fail(st.error().text());
  if (req.Messages.empty()) return fail("messages are required");
  // The cap covers all messages together and counts characters after trimming, not bytes. Two
  // messages of 60000 Chinese characters make exactly 120000 and pass, though they take about
  // 360000 bytes; one character more is refused.
  std::size_t total = 0;
  for (auto& m : req.Messages) {
    m.Role = ai::normalizeAgentMessageRole(m.Role);
    m.Content = std::string(core::TrimSpace(m.Content));
    total += core::RuneCount(m.Content);
  }
  if (total > ai::kAgentMaxContextChars) {
    return fail("agent context is too long; max " + std::to_string(ai::kAgentMaxContextChars) + " characters");
  }
  return req;
}

// ---- the chat routes ----

void handleAgentChat(http::Context& c) {
  // An empty result means the 400 has already been sent.
  auto req = bindAgentChatRequest(c);
  if (!req) return;
  // Derived from the request's context, so the upstream call ends at the deadline or when the
  // request itself is cancelled, whichever comes first.
  const core::Context ctx = c.ctx.WithTimeout(kAgentRouteTimeout);
  auto reply = ai::runAgentChat(ctx, req->Provider, req->BaseURL, req->APIKey, req->Model, req->Messages,
                            req->Temperature);
  // 502 marks a failure of the relay's call, as opposed to the 400 for a request that never left.
  if (!reply) {
    c.JSON(502, http::ErrorBody(reply.error().text()));
    return;
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["ok"] = true;
  out["provider"] = req->Provider;
  out["model"] = req->Model;
  out["text"] = reply->Text;
  // The raw body is an extra: if it does not parse, "raw" becomes null and the answer's text is
  // still delivered.
  auto raw = ai::parseRemoteJSON(reply->Raw);
  out["raw"] = raw ? std::move(*raw) : core::OrderedJson();
  c.JSON(200, out);
}

// Binding comes before sse.Begin, so a bad request still gets a plain 400. Once the stream has
// begun the status can no longer change, and failures travel as an "error" event. The client sees
// "status", then any number of "delta" events, then either "done" or "error".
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
  // The Claude-compatible call returns only a complete answer, so it goes out as a single "delta"
  // followed by "done". This is the one branch whose "done" also carries "raw".
  if (req->Provider == "claude") {
    auto reply = ai::runClaudeCompatibleAgentChat(ctx, req->Provider, req->BaseURL, req->APIKey, req->Model,
                                              req->Messages, req->Temperature);
    if (!reply) {
      send("error", one("error", reply.error().text()));
      return;
    }
    send("delta", one("text", reply->Text));
    core::OrderedJson j = done(reply->Text);
    auto raw = ai::parseRemoteJSON(reply->Raw);
    j["raw"] = raw ? std::move(*raw) : core::OrderedJson();
    send("done", std::move(j));
    return;
  }
  // Collects the answer for the closing event. The relay calls back on this thread, so the string
  // needs no lock. Pieces are forwarded untrimmed as they come, while "done" trims the whole:
  // pieces " Hi" and " there\n" end as "Hi there".
  std::string accumulated;
  auto st = ai::streamOpenAICompatibleAgentChat(
      ctx,
      [&](std::string_view piece) {
        accumulated += piece;
        send("delta", one("text", std::string(piece)));
      },
      req->Provider, req->BaseURL, req->APIKey, req->Model, req->Messages, req->Temperature);
  // The stream may fail after some pieces were sent; the client then holds partial text and gets
  // "error" in place of "done".
  if (!st) {
    send("error", one("error", st.error().text()));
    return;
  }
  send("done", done(std::string(core::TrimSpace(accumulated))));
}

// ---- the history file ----

namespace {

// Applies to each list separately, the current conversation and every stored one; the last 200
// entries are kept.
constexpr std::size_t kHistoryMaxMessages = 200;
// Here the first 30 entries are kept, unlike the messages, where the last ones are.
constexpr std::size_t kHistoryMaxConversations = 30;
// Characters in a single message; longer content is cut, not refused.
constexpr std::size_t kHistoryMaxContentChars = 120000;
// Shared by the writer and the parser of the file: with a different marker, files already saved
// would read back as an empty history. As an HTML comment, the record stays out of the rendered
// Markdown.
constexpr std::string_view kHistoryMarker = "<!-- agent-history-json:";
constexpr std::string_view kUntitled = "未命名对话";

// The two lists of a normalised history as compact JSON text, each written once: the
// file's record and the reply are put together from the same text, which can run to tens
// of megabytes. Empty `conversations` stands for an empty list.
struct historyListsJSON {
  std::string messages;
  std::string conversations;
};

// Writes the array by hand, leaving quotes and escapes to AppendJSONString. One user message "hi"
// gives [{"role":"user","content":"hi"}], and an empty list gives [].
void appendHistoryMessagesJSON(std::string& out, const std::vector<ai::agentChatMessage>& list) {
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

// Expects a normalised payload, since it writes what it is given without checking roles or
// lengths.
historyListsJSON encodeHistoryLists(const agentHistoryPayload& p) {
  historyListsJSON t;
  appendHistoryMessagesJSON(t.messages, p.Messages);
  // Leaves the string empty rather than "[]". historyRecordJSON takes that as a sign to omit the
  // key, while replyHistory writes an empty array in its place.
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
  // The fixed text takes 12 + 17 + 1 = 30 bytes, so 40 spares a reallocation of what may be a very
  // large string.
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

// Decodes both the body of a save and the record in the file. Absent lists are fine, but one
// wrongly typed field anywhere fails the whole payload. A conversation that is no object becomes a
// blank entry, which normalisation drops for having no messages.
core::Result<agentHistoryPayload> decodeHistoryPayload(const core::Json& obj) {
  if (!obj.is_object()) return core::Fail("json: history must be an object", std::string(core::kInvalid));
  agentHistoryPayload p;
  auto messages = decodeMessages(obj, "messages");
  if (!messages) return core::Fail(messages.error());
  p.Messages = std::move(*messages);
  auto convs = ai::objectListField(obj, "conversations");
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

// Declared ahead because buildAgentHistoryMarkdown calls it before its definition.
std::string layoutHistoryMarkdown(const agentHistoryPayload& p, const historyListsJSON& lists, core::TimePoint at);

// The reply of both routes, written as the JSON writer would write it, without building
// a JSON value of the whole history once more.
void replyHistory(http::Context& c, std::string_view markdown, const historyListsJSON& lists) {
  std::string out;
  // Allows an eighth of the Markdown's size for escapes such as \n and \". It is an estimate: more
  // escapes only cost a reallocation.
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

// Without a data directory the path is relative, so it depends on the process's working directory.
std::filesystem::path agentHistoryMarkdownPath() {
  std::filesystem::path dir = filesys::DataDir();
  if (dir.empty()) dir = "data";
  return dir / "storage" / "agent-history.md";
}

// The window is cut before the filter runs, so dropped entries use up places. With 250 messages,
// `first` is 50; if 10 of the last 200 have another role or no text, 190 remain and older ones do
// not fill the gap.
std::vector<ai::agentChatMessage> normalizeAgentHistoryMessages(const std::vector<ai::agentChatMessage>& in) {
  const std::size_t first = in.size() > kHistoryMaxMessages ? in.size() - kHistoryMaxMessages : 0;
  std::vector<ai::agentChatMessage> out;
  for (std::size_t i = first; i < in.size(); ++i) {
    std::string role = core::TrimLower(in[i].Role);
    if (role != "user" && role != "assistant") continue;
    std::string content = ai::trimAgentRunes(in[i].Content, kHistoryMaxContentChars);
    if (content.empty()) continue;
    out.push_back({std::move(role), std::move(content)});
  }
  return out;
}

// Looks at no more than the first 30 entries and drops those left without messages; later entries
// do not move up into their places. Order is kept.
std::vector<agentConversation> normalizeAgentConversations(const std::vector<agentConversation>& in) {
  std::vector<agentConversation> out;
  const std::size_t n = std::min(in.size(), kHistoryMaxConversations);
  for (std::size_t i = 0; i < n; ++i) {
    agentConversation conv;
    conv.Messages = normalizeAgentHistoryMessages(in[i].Messages);
    if (conv.Messages.empty()) continue;
    // Numbers by position in the output, not the input: if the first entry is dropped and the
    // second has no ID, the second becomes "conversation-1".
    const std::size_t k = out.size() + 1;
    conv.ID = ai::trimAgentRunes(in[i].ID, 160);
    if (conv.ID.empty()) conv.ID = "conversation-" + std::to_string(k);
    conv.Title = ai::trimAgentRunes(in[i].Title, 120);
    if (conv.Title.empty()) conv.Title = std::string(kUntitled);
    conv.UpdatedAt = ai::trimAgentRunes(in[i].UpdatedAt, 80);
    out.push_back(std::move(conv));
  }
  return out;
}

agentHistoryPayload normalizeAgentHistoryPayload(const agentHistoryPayload& in) {
  return {normalizeAgentHistoryMessages(in.Messages), normalizeAgentConversations(in.Conversations)};
}

// Takes a payload in any state and normalises it itself. The save handler calls
// layoutHistoryMarkdown directly instead, because it needs the encoded lists again for its reply.
std::string buildAgentHistoryMarkdown(const agentHistoryPayload& payload, core::TimePoint at) {
  const agentHistoryPayload p = normalizeAgentHistoryPayload(payload);
  return layoutHistoryMarkdown(p, encodeHistoryLists(p), at);
}

namespace {

// Lays out the file of a normalised history whose lists `lists` holds as JSON.
std::string layoutHistoryMarkdown(const agentHistoryPayload& p, const historyListsJSON& lists, core::TimePoint at) {
  // Base64 contains no ">", so a message that holds "-->" cannot close the comment early and cut
  // the record short when it is parsed back.
  const std::string record = core::Base64Encode(historyRecordJSON(lists));
  // Sums up content, titles and rough allowances for headings so that `out` seldom has to grow;
  // nothing depends on its being exact.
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
  // The record is already written at this point, so the file of an empty history also parses back,
  // to two empty lists.
  if (p.Messages.empty() && p.Conversations.empty()) {
    out += "暂无历史记录。\n";
    return out;
  }
  // Any role but "user" gets the assistant's heading, which holds because normalisation lets only
  // "user" and "assistant" through.
  auto message = [&out](std::string_view heading, const ai::agentChatMessage& m) {
    out += heading;
    out += m.Role == "user" ? "用户" : "Kavrix 助手";
    out += "\n\n";
    out += core::TrimSpace(m.Content);
    out += "\n\n";
  };
  // From here on the text is for readers only. parseAgentHistoryPayload takes nothing from it, so
  // an edit to these sections shows in the returned Markdown but not in the message lists.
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

// Restores the lists from the embedded record. It reports no errors: a missing marker, an unclosed
// comment, bad Base64, bad JSON or a wrong field type all give an empty history.
agentHistoryPayload parseAgentHistoryPayload(std::string_view markdown) {
  // The first marker is the real one: the layout puts it ahead of every title and message, so a
  // message that quotes the marker comes later and is not picked up.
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
  // The text has already parsed as JSON, so its first character is enough to tell a list from an
  // object. The list is wrapped under "messages" because decodeMessages reads from a key.
  if (decoded.starts_with("[")) {
    // The older record: a bare list of the current conversation's messages.
    auto messages = decodeMessages(core::Json{{"messages", *json}}, "messages");
    if (!messages) return {};
    return {normalizeAgentHistoryMessages(*messages), {}};
  }
  auto payload = decodeHistoryPayload(*json);
  if (!payload) return {};
  // Normalised on reading too, so a record written under other limits or changed by hand still
  // keeps to the current ones.
  return normalizeAgentHistoryPayload(*payload);
}

void handleAgentHistoryGet(http::Context& c) {
  auto text = filesys::ReadFileBytes(agentHistoryMarkdownPath());
  if (!text) {
    // Only a missing file counts as an empty history. Any other read error has to surface as a
    // 500, or the client would take an unreadable history for an empty one.
    if (text.error().Has(core::kNotExist)) {
      // The first state: an empty history, laid out but not written.
      const historyListsJSON empty = encodeHistoryLists({});
      replyHistory(c, layoutHistoryMarkdown({}, empty, core::Now()), empty);
      return;
    }
    c.JSON(500, http::ErrorBody(text.error().text()));
    return;
  }
  // The Markdown goes back exactly as stored, while the lists come from its record; if the record
  // cannot be decoded, the text is still returned, with empty lists.
  replyHistory(c, *text, encodeHistoryLists(parseAgentHistoryPayload(*text)));
}

// Replaces the stored history as a whole. Nothing is merged with the file, so the client has to
// send every conversation it wants to keep, and the reply shows what the limits left of them.
void handleAgentHistoryPut(http::Context& c) {
  auto body = c.BindJSON();
  // Folds a body that failed to bind and one that failed to decode into a single result, so both
  // end in the same 400.
  auto payload = body ? decodeHistoryPayload(*body) : core::Result<agentHistoryPayload>(core::Fail(body.error()));
  if (!payload) {
    c.JSON(400, http::ErrorBody("invalid request"));
    return;
  }
  body = core::Json();  // the parsed body is no longer needed: give its memory back early
  const agentHistoryPayload p = normalizeAgentHistoryPayload(*payload);
  // `p` holds its own strings, so the decoded original can go before the encoding makes further
  // copies of a possibly very large history.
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

// One catalogue entry, copied into the reply as it stands. In the table, each "write" tool lists
// "user_confirm" among its requirements and each "read" tool lists none.
struct agentToolSpec {
  const char* Name;
  const char* Mode;
  const char* Risk;
  const char* Description;
  std::vector<const char*> Requires;
};

const std::vector<agentToolSpec>& agentTools() {
  // Built once, on the first call, and deliberately not freed: with no destructor at exit, the
  // reference stays valid during shutdown as well.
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

// Gives a copy of the first attribute of that name, ignoring case. A missing attribute and an
// empty one both give an empty string, so callers cannot tell them apart.
std::string agentHTMLAttr(const GumboNode* n, std::string_view name) {
  if (n->type != GUMBO_NODE_ELEMENT) return {};
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (http::EqualsIgnoreCase(a->name, name)) return a->value;
  }
  return {};
}

// Splits the class attribute at whitespace and looks for `name` inside each token, not for an
// equal token. "result" therefore matches "result", "results" and "result__a";
// parseAgentWebSearchResults has to cope with such extra hits.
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

// Template nodes store their children in the same union member as elements. Text, comments and the
// like have none and give null.
const GumboVector* childrenOf(const GumboNode* n) {
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

// Visits the subtree depth-first in document order, the node itself first, without
// recursion (pages may nest deep). `visit` returns false to stop the walk.
template <class Fn>
void walkHTML(const GumboNode* root, Fn visit) {
  // Children are pushed last to first so that the first one is popped next. For children A and B
  // the stack gets B, then A; A's own children then land above B, so A's whole subtree is visited
  // before B.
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

// Adds a blank after each text node so that words of neighbouring elements do not run together:
// nodes "foo" and "bar" give "foo bar ". cleanAgentWebText later removes the surplus blanks.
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

// Searches the subtree, `root` included, and keeps the first non-empty title and the first
// non-empty snippet. Title and URL are taken from the same link. Once a title is found no later
// link is tried, so if that link's address is refused the URL stays empty and the caller drops the
// entry.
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
    // "%" is not in the list, so escapes already present are not escaped twice: "a b%20c" becomes
    // "a%20b%20c". Non-ASCII text is escaped byte by byte, "é" becoming "%C3%A9".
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

// Tries the text as written and escapes it only if that fails. The result is an owning copy, since
// the parser's view ends with the string it was made from.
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

// A value out of range becomes 6, not the nearest bound: 0, -3 and 50 all give 6, while 3 stays 3.
// That makes 0 usable as "no limit given". The test runs on 64 bits, before the narrowing, so a
// huge number cannot wrap into the range.
int clampSearchLimit(int64_t limit) { return limit >= 1 && limit <= 6 ? static_cast<int>(limit) : 6; }

}  // namespace

// Decodes character references first, so that whitespace written as a reference is collapsed too,
// then joins the words with single blanks: "  a \n b " gives "a b".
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

// Turns a result link into an absolute http or https address, or an empty string if it is none. A
// redirect link carrying its target in the "uddg" parameter is replaced by that target; other
// links are judged as they are.
std::string normalizeAgentSearchURL(std::string_view href) {
  const std::string value(core::TrimSpace(markdown::DecodeHTMLCharacterReferences(href)));
  if (value.empty()) return {};
  std::string target = value;
  if (auto u = parseLooseURL(value)) {
    auto params = u->params();
    auto it = params.find("uddg");
    if (it != params.end() && (*it).has_value && !(*it).value.empty()) {
      target = (*it).value;
      // The parameter's value has already been decoded once. A doubly encoded target needs a
      // second round: "https%253A" arrives as "https%3A" and becomes "https:". If the second
      // decoding fails, the first result is kept.
      std::string twice;
      if (http::DecodeQueryComponent(target, twice)) target = std::move(twice);
    }
  }
  auto parsed = parseLooseURL(target);
  if (!parsed) return {};
  // Only the form that starts with "//" can be completed, and it gets https. A path such as
  // "/html/" names no host and is refused.
  if (!parsed->has_scheme()) {
    if (!target.starts_with("//")) return {};
    parsed = parseLooseURL("https:" + target);
    if (!parsed) return {};
  }
  const std::string scheme = core::ToLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return {};
  // Written back in lower case, so links that differ only in the scheme's case compare equal when
  // duplicates are dropped.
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
  // Contents of these elements are skipped because a script may hold "a<b", which the scan would
  // otherwise count as an element named b.
  static const std::set<std::string, std::less<>> kRawText = {"script", "style", "textarea", "title", "xmp"};
  int depth = 0;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    ++i;
    if (i >= html.size()) break;
    if (html[i] == '/') {
      // Stops at zero, so surplus end tags cannot build up a negative count that hides later
      // nesting.
      if (depth > 0) --depth;
      continue;
    }
    // Passes over comments, the doctype and a bare "<" in text, none of which opens an element.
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
      // With no end tag the rest of the page is text, so nothing further can be counted.
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    if (kUncounted.contains(name) || html[close - 1] == '/') continue;
    // The limit itself is still allowed: with 512, the 513th element left open gives true.
    if (++depth > limit) return true;
  }
  return false;
}

}  // namespace

// Gives up to 6 distinct results in page order. A page nested too deep and a failed parse both
// give an empty list, which runAgentWebSearch reports as no results. The depth check has to
// precede the parser, whose cost it is there to limit.
std::vector<agentWebSearchResult> parseAgentWebSearchResults(std::string_view html, int limit) {
  const std::size_t want = static_cast<std::size_t>(clampSearchLimit(limit));
  std::vector<agentWebSearchResult> out;
  if (htmlNestedTooDeep(html, kMaxHTMLDepth)) return out;
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!doc) return out;
  std::set<std::string> seen;
  walkHTML(doc->document, [&](const GumboNode* n) {
    if (out.size() >= want) return false;
    // The loose class match also hits a wrapper "results" around all results and the link
    // "result__a" inside each one. The wrapper is visited first and yields the first result; that
    // result's own node and its link then give the same URL and are turned away by `seen`.
    if (n->type == GUMBO_NODE_ELEMENT && classContains(n, "result")) {
      agentWebSearchResult r = parseAgentWebSearchResultNode(n);
      // The URL enters `seen` only once both title and URL are present, so an incomplete hit does
      // not block a later complete one.
      if (!r.Title.empty() && !r.URL.empty() && seen.insert(r.URL).second) out.push_back(std::move(r));
    }
    return out.size() < want;
  });
  // The results hold copies of their strings, so the tree can go now; no node pointer may be used
  // after this.
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return out;
}

// The environment variable is read on each call; unset or blank means DuckDuckGo's HTML search.
// Trailing slashes go because the caller appends a path that starts with one.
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
  // Escaping keeps a query with "&" or "#" inside the single q parameter.
  req.url = agentWebSearchBaseURL() + "/html/?q=" + core::QueryEscape(query);
  req.headers = {{"Accept", "text/html,application/xhtml+xml"},
                 {"User-Agent",
                  "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/124.0 Safari/537.36"}};
  auto resp = httpclient::Do(ctx, req, kWebSearchMaxBytes);
  if (!resp) return core::Fail(resp.error());
  if (resp->too_large) return core::Fail("web search response is too large");
  if (!ai::isSuccess(resp->head.status)) return core::Fail("web search returned " + std::to_string(resp->head.status));
  auto results = parseAgentWebSearchResults(resp->body, limit);
  // An empty list counts as a failure, so a successful result holds at least one entry.
  if (results.empty()) return core::Fail("web search returned no results");
  return results;
}

void handleAgentTools(http::Context& c) {
  // Fixed statements about the catalogue below, not computed from it: it lists no tool that runs
  // commands or deletes. Adding such a tool means changing these values too.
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
    // The key is left out altogether for tools without requirements, so clients must treat
    // "requires" as optional.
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
  // Stays 0 when the limit is absent or null, which clampSearchLimit turns into 6.
  int64_t limit = 0;
  bool ok = body.has_value();
  if (ok) {
    auto q = http::StringField(*body, "query");
    ok = q.has_value();
    if (ok) query = std::move(*q);
    auto it = body->find("limit");
    if (ok && it != body->end() && !it->is_null()) {
      // Only whole numbers pass: 3.0 and "3" give a 400, whereas an integer out of range is
      // accepted and becomes 6.
      if (it->is_number_integer()) limit = it->get<int64_t>();
      else ok = false;
    }
  }
  if (!ok) {
    c.JSON(400, http::ErrorBody("invalid request"));
    return;
  }
  // A longer query is cut to 300 characters, not refused, and the reply's "query" shows the text
  // that was searched.
  query = ai::trimAgentRunes(query, 300);
  if (query.empty()) {
    c.JSON(400, http::ErrorBody("query is required"));
    return;
  }
  const int n = clampSearchLimit(limit);
  const core::Context ctx = c.ctx.WithTimeout(kWebSearchTimeout);
  auto results = runAgentWebSearch(ctx, query, n);
  core::OrderedJson out = core::OrderedJson::object();
  // The failure reply keeps the shape of the successful one, with "query" and an empty "results"
  // beside the error, so a client can read the list either way.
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
