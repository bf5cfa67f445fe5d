// The assistant's relay to the user's OpenAI- or Claude-compatible chat endpoint: the
// request bodies and headers of both protocols, the plain and the streamed call, and the
// reading of their replies. Every AI feature talks to a chat model through runAgentChat
// or postAgentJSON. The API key lives only in the caller's record and in the header of
// the one outgoing call: it is never stored, logged or put in a reply.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tarnwick::ai {

// The size caps of the relay.
inline constexpr std::size_t kAgentMaxContextChars = 120000;
inline constexpr std::size_t kAgentMaxResponseBytes = 4u << 20;  // 4 MiB
inline constexpr std::size_t kAgentErrorExcerptChars = 600;

struct agentChatMessage {
  std::string Role;
  std::string Content;
};

// One chat call: the endpoint, the key, the model, the messages and an optional
// temperature (left out of the body when absent). Memory only: it carries the key.
struct agentChatRequest {
  std::string Provider;
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
  std::vector<agentChatMessage> Messages;
  std::optional<double> Temperature;
};

// One chat's answer: the trimmed, non-empty text and the endpoint's whole JSON body.
struct agentChatReply {
  std::string Text;
  std::string Raw;
};

// Header fields of an outgoing call, sent in this order.
using agentHeaders = std::vector<std::pair<std::string, std::string>>;

std::string normalizeAgentProvider(std::string_view provider);
std::string normalizeAgentMessageRole(std::string_view role);
// The base URL must be trimmed by the caller.
core::Status validateAgentEndpoint(std::string_view base_url);
std::string agentEndpoint(std::string_view base_url, std::string_view suffix);

// Provider "claude" selects the Claude-compatible protocol, anything else the
// OpenAI-compatible one. Only `ctx` bounds the call.
core::Result<agentChatReply> runAgentChat(const core::Context& ctx, std::string_view provider,
                                          std::string_view base_url, std::string_view api_key,
                                          std::string_view model,
                                          const std::vector<agentChatMessage>& messages,
                                          std::optional<double> temperature);
core::Result<agentChatReply> runOpenAICompatibleAgentChat(
    const core::Context& ctx, std::string_view provider, std::string_view base_url,
    std::string_view api_key, std::string_view model,
    const std::vector<agentChatMessage>& messages, std::optional<double> temperature);
core::Result<agentChatReply> runClaudeCompatibleAgentChat(
    const core::Context& ctx, std::string_view provider, std::string_view base_url,
    std::string_view api_key, std::string_view model,
    const std::vector<agentChatMessage>& messages, std::optional<double> temperature);
// Calls `on_piece` for every non-empty piece of the answer, in order, on the calling
// thread. An endpoint that answers one plain completion instead of a stream gets its
// text passed on as one piece.
core::Status streamOpenAICompatibleAgentChat(
    const core::Context& ctx, const std::function<void(std::string_view)>& on_piece,
    std::string_view provider, std::string_view base_url, std::string_view api_key,
    std::string_view model, const std::vector<agentChatMessage>& messages,
    std::optional<double> temperature);

// POSTs a JSON body and gives the response body of a 2xx reply. A call that carries a
// key ("Authorization", "x-api-key") follows no redirect that changes scheme, host or
// port.
core::Result<std::string> postAgentJSON(const core::Context& ctx, std::string_view url,
                                        const agentHeaders& headers, std::string body);
// The body as text for error messages: trimmed, invalid UTF-8 replaced, cut to 600
// characters followed by "...".
std::string trimAgentBody(std::string_view body);
// The first `n` characters of `s`, trimmed.
std::string trimAgentRunes(std::string_view s, std::size_t n);

// The reading helpers the relay shares with the decoding of request bodies.
core::Error jsonTypeError(std::string_view field, std::string_view want);
// A list field of objects: absent or null gives an empty list.
core::Result<const core::Json*> objectListField(const core::Json& obj, std::string_view key);
// Parses an endpoint's JSON reply for embedding and decoding.
core::Result<core::OrderedJson> parseRemoteJSON(std::string_view raw);
bool isSuccess(int status);

}  // namespace tarnwick::ai
