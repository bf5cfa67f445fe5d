/*
 * Sends chat messages to an OpenAI-compatible or Claude-compatible HTTP endpoint and turns the
 * reply into plain text. A whole-reply call builds a JSON body, posts it through postAgentJSON,
 * checks nesting depth before parsing, and returns the extracted text together with the raw body.
 * The streaming call shares the request builder and the status error text, but cuts the body into
 * lines itself and hands each text piece to a callback as it arrives. Nothing is kept between
 * calls; failures come back as core errors, and text taken from the remote for a status error is
 * shortened first.
 */
#include "ai/agent_relay.h"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "core/unicode.h"
#include "http/context.h"
#include "http/headers.h"
#include "httpclient/client.h"

namespace tarnwick::ai {

// Gives messages such as: json: field "choices" must be a list. The kInvalid kind is the same one
// the depth check and the "must be an object" errors carry.
core::Error jsonTypeError(std::string_view field, std::string_view want) {
  return core::MakeError("json: field \"" + std::string(field) + "\" must be " + std::string(want),
                         std::string(core::kInvalid));
}

// A list field of objects: absent or null gives an empty list.
core::Result<const core::Json*> objectListField(const core::Json& obj, std::string_view key) {
  // Static because the function returns a pointer: the empty list must outlive the call. In the
  // other case the pointer leads into obj, so the caller has to keep obj alive and unchanged while
  // using the result.
  static const core::Json kEmpty = core::Json::array();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) return core::Fail(jsonTypeError(key, "a list"));
  for (const auto& v : *it) {
    // Null elements pass, so a caller must test is_object() on each element before looking up
    // fields in it.
    if (!v.is_object() && !v.is_null()) return core::Fail(jsonTypeError(key, "a list of objects"));
  }
  return &*it;
}

namespace {

// Deeper JSON than any chat endpoint writes; embedding such a reply would only risk the
// stack of the writer.
constexpr int kMaxRawDepth = 512;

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
  // Brackets inside strings do not count, so [{"a":"[["}] has depth 2. Unbalanced text is not
  // reported here; rejecting it is left to the parser that runs afterwards.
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

}  // namespace

// Parses an endpoint's JSON reply for embedding and decoding.
core::Result<core::OrderedJson> parseRemoteJSON(std::string_view raw) {
  // The scan has to come before the parse, so that text that is too deep never becomes a JSON
  // tree. Depth 512 still passes and 513 is refused.
  if (jsonNestingDepth(raw) > kMaxRawDepth) return core::Fail("json: nesting too deep", std::string(core::kInvalid));
  return core::ParseOrderedJSON(raw);
}

namespace {

// Decodes {"choices": [{"message": {"content"}, "text"}]} into the first choice's text.
core::Result<std::string> decodeOpenAICompletion(std::string_view raw) {
  auto fail = [](const core::Error& e) {
    return core::Fail(core::WrapWithText(e, "failed to parse OpenAI-compatible response: " + e.text()));
  };
  auto parsed = parseRemoteJSON(raw);
  if (!parsed) return fail(parsed.error());
  // objectListField takes a core::Json and returns a pointer into it, so the converted document
  // needs a name that lives until the loop below is done.
  const core::Json doc = *parsed;
  if (!doc.is_object()) return fail(core::MakeError("json: response must be an object", std::string(core::kInvalid)));
  auto choices = objectListField(doc, "choices");
  if (!choices) return fail(choices.error());
  std::vector<std::pair<std::string, std::string>> texts;  // (message content, text)
  // Every choice is decoded although only the first is used, so a field of the wrong type in a
  // later choice still fails the whole reply. A null choice adds an empty pair: [null] ends as
  // "was empty", not as "had no choices".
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
  // The message content wins; the choice's own "text" is used only when the content is blank after
  // trimming. Later choices are not tried when the first one is blank.
  std::string out(core::TrimSpace(texts[0].first));
  if (out.empty()) out = std::string(core::TrimSpace(texts[0].second));
  if (out.empty()) return core::Fail("OpenAI-compatible response was empty");
  return out;
}

// "stream" and "temperature" are left out of the body altogether when not wanted, rather than sent
// as false or null, which leaves the endpoint's own defaults in force.
core::OrderedJson openAIBody(std::string_view model, const std::vector<agentChatMessage>& messages,
                             std::optional<double> temperature, bool stream) {
  core::OrderedJson body = core::OrderedJson::object();
  body["model"] = std::string(model);
  body["messages"] = messagesJSON(messages);
  if (stream) body["stream"] = true;
  if (temperature) body["temperature"] = *temperature;
  return body;
}

}  // namespace

bool isSuccess(int status) { return status >= 200 && status <= 299; }

namespace {

core::Error remoteStatusError(int status, std::string_view body) {
  return core::MakeError("remote returned " + std::to_string(status) + ": " + trimAgentBody(body));
}

// A credential in a header makes the call refuse redirects to another origin.
bool carriesKey(const agentHeaders& headers) {
  for (const auto& [name, value] : headers) {
    // Header names are compared without regard to case, as HTTP defines them. A header with an
    // empty value holds no credential and leaves redirects unrestricted.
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

// Every name other than these two, the empty one included, becomes "openai". runAgentChat compares
// with "claude" exactly, so a provider such as "Anthropic" must pass through here first or it
// takes the OpenAI path.
std::string normalizeAgentProvider(std::string_view provider) {
  const std::string p = core::TrimLower(provider);
  return p == "claude" || p == "anthropic" ? "claude" : "openai";
}

// Unknown roles fall back to "user", so "tool" or an empty role becomes "user" and " System "
// becomes "system".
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

// Accepts a base address or the full endpoint: with the suffix "/chat/completions", both
// "host/v1//" and "host/v1/chat/completions/" give "host/v1/chat/completions".
std::string agentEndpoint(std::string_view base_url, std::string_view suffix) {
  std::string_view s = core::TrimSpace(base_url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.ends_with(suffix)) return std::string(s);
  return std::string(s) + std::string(suffix);
}

// The cut comes before the trim, so leading white space counts towards n and the result can be
// shorter than n runes even when more text follows.
std::string trimAgentRunes(std::string_view s, std::size_t n) {
  return std::string(core::TrimSpace(core::TruncateRunes(s, n)));
}

std::string trimAgentBody(std::string_view body) {
  // Invalid bytes are replaced before counting and cutting, so the excerpt works on whole
  // characters. The "..." comes on top of the limit.
  const std::string text(core::TrimSpace(core::ToValidUTF8(body)));
  if (core::RuneCount(text) <= kAgentErrorExcerptChars) return text;
  return core::TruncateRunes(text, kAgentErrorExcerptChars) + "...";
}

core::Result<std::string> postAgentJSON(const core::Context& ctx, std::string_view url,
                                        const agentHeaders& headers, std::string body) {
  auto resp = httpclient::Do(ctx, agentPost(url, headers, std::move(body)), kAgentMaxResponseBytes);
  if (!resp) return core::Fail(resp.error());
  // Tested before the status, so an oversized error page is reported as too large and its status
  // is not mentioned.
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
  // The raw body can be moved only now, after decoding has copied the text out of it.
  return agentChatReply{std::move(*text), std::move(*raw)};
}

core::Result<agentChatReply> runClaudeCompatibleAgentChat(
    const core::Context& ctx, std::string_view provider, std::string_view base_url,
    std::string_view api_key, std::string_view model,
    const std::vector<agentChatMessage>& messages, std::optional<double> temperature) {
  std::vector<std::string> system;
  core::OrderedJson converted = core::OrderedJson::array();
  for (const auto& m : messages) {
    // The Messages API takes system text in a top-level field, not as a message role. System
    // messages are therefore lifted out wherever they stand, and the others keep their order.
    if (m.Role == "system") {
      system.push_back(m.Content);
      continue;
    }
    converted.push_back(messageJSON({m.Role == "assistant" ? "assistant" : "user", m.Content}));
  }
  core::OrderedJson body = core::OrderedJson::object();
  body["model"] = std::string(model);
  // The Messages API requires this field, unlike the optional temperature.
  body["max_tokens"] = 4096;
  body["messages"] = std::move(converted);
  if (!system.empty()) {
    std::string joined;
    // System messages "a" and "b" become "a", a blank line, then "b".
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
    // The type's value is not compared with anything, so text is taken from a block of any type; a
    // field that StringField rejects fails the whole reply. Blocks with blank text are skipped,
    // and the rest are joined by line breaks.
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

// Pieces are delivered while the reply is still arriving, so on_piece may already have run when an
// error is returned; the caller must expect partial output.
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

  // Returns false only at [DONE], which ends the transfer. Other lines and events that cannot be
  // decoded are skipped and reading goes on.
  auto handle_line = [&](std::string_view raw_line) -> bool {
    std::string_view l = core::TrimSpace(raw_line);
    if (l.empty() || l.front() == ':' || !l.starts_with("data:")) return true;
    saw_data = true;
    // The first "data:" line proves this is an event stream, so the copy kept for a plain reply is
    // dropped.
    plain.clear();
    l = core::TrimSpace(l.substr(5));
    if (l == "[DONE]") return false;
    auto parsed = core::ParseJSON(l);
    if (!parsed || !parsed->is_object()) return true;
    auto choices = objectListField(*parsed, "choices");
    if (!choices) return true;
    // Pieces are collected before any is delivered, so an event with one malformed choice delivers
    // nothing. Unlike the whole-reply decoder, this one passes on the text of every choice.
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
      // Keeps at most one byte beyond the cap. That extra byte is what shows the body is too long
      // and stops the transfer, and room cannot wrap below zero.
      const std::size_t room = kAgentMaxResponseBytes + 1 - error_body.size();
      error_body.append(piece.substr(0, std::min(room, piece.size())));
      return error_body.size() <= kAgentMaxResponseBytes;
    }
    if (!saw_data && !plain_too_large) {
      // Not an error yet: a long event stream may exceed the cap in total. The flag matters only
      // if the reply ends without a "data:" line.
      if (plain.size() + piece.size() > kAgentMaxResponseBytes) plain_too_large = true;
      else plain.append(piece);
    }
    // Pieces may break anywhere: "data: x\nda" handles the first line and leaves "da" in line,
    // which the next piece "ta: y\n" completes.
    std::size_t start = 0;
    while (start < piece.size()) {
      const std::size_t nl = piece.find('\n', start);
      if (nl == std::string_view::npos) {
        line.append(piece.substr(start));
        // Bounds the memory an endpoint can use by never sending a line break.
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
  // Checked before head, so a failing status with its excerpt is reported even if the transfer
  // itself also ended in an error. Status 0 means the callback never ran; the check on
  // head->status covers that case.
  if (status != 0 && !isSuccess(status)) return core::Fail(remoteStatusError(status, error_body));
  if (!head) return core::Fail(head.error());
  if (!isSuccess(head->status)) return core::Fail(remoteStatusError(head->status, error_body));
  // A last line without its line break.
  if (!line.empty() && !handle_line(line)) return {};
  if (saw_data) return {};
  // The endpoint ignored "stream" and answered one plain completion.
  if (plain_too_large) return core::Fail("agent response is too large");
  // The whole text then goes out as a single piece, so the caller need not tell the two kinds of
  // reply apart.
  auto text = decodeOpenAICompletion(plain);
  if (!text) return core::Fail(text.error());
  on_piece(*text);
  return {};
}

}  // namespace tarnwick::ai
