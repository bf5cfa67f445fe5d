// The assistant: the chat relay to the user's OpenAI- or Claude-compatible endpoint
// (plain and streamed), the assistant's history file, the web search and the tool
// catalogue. Every other AI feature talks to a chat model through runAgentChat or
// postAgentJSON. The API key lives only in the request record and in the header of the
// one outgoing call: it is never stored, logged or put in a reply.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time_format.h"
#include "http/context.h"

namespace tarnwick::api {

// The size caps of the relay.
inline constexpr std::size_t kAgentMaxContextChars = 120000;
inline constexpr std::size_t kAgentMaxResponseBytes = 4u << 20;  // 4 MiB
inline constexpr std::size_t kAgentErrorExcerptChars = 600;

struct agentChatMessage {
  std::string Role;
  std::string Content;
};

struct agentChatRequest {
  std::string Provider;
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
  std::vector<agentChatMessage> Messages;
  std::optional<double> Temperature;  // sent only when present
};

// One chat's answer: the trimmed, non-empty text and the endpoint's whole JSON body.
struct agentChatReply {
  std::string Text;
  std::string Raw;
};

// Header fields of an outgoing call, sent in this order.
using agentHeaders = std::vector<std::pair<std::string, std::string>>;

// Binds and validates the body; nullopt once the 400 reply has been written.
std::optional<agentChatRequest> bindAgentChatRequest(http::Context& c);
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

void handleAgentChat(http::Context& c);
void handleAgentChatStream(http::Context& c);

// The history file.
struct agentConversation {
  std::string ID;
  std::string Title;
  std::string UpdatedAt;
  std::vector<agentChatMessage> Messages;
};

struct agentHistoryPayload {
  std::vector<agentChatMessage> Messages;
  std::vector<agentConversation> Conversations;
};

std::filesystem::path agentHistoryMarkdownPath();
std::vector<agentChatMessage> normalizeAgentHistoryMessages(const std::vector<agentChatMessage>& in);
std::vector<agentConversation> normalizeAgentConversations(const std::vector<agentConversation>& in);
agentHistoryPayload normalizeAgentHistoryPayload(const agentHistoryPayload& in);
std::string buildAgentHistoryMarkdown(const agentHistoryPayload& payload, core::TimePoint at);
agentHistoryPayload parseAgentHistoryPayload(std::string_view markdown);

void handleAgentHistoryGet(http::Context& c);
void handleAgentHistoryPut(http::Context& c);

// The web search and the tool catalogue.
struct agentWebSearchResult {
  std::string Title;
  std::string URL;
  std::string Snippet;
};

// The search page's base address: TARNWICK_WEB_SEARCH_URL, else the public service.
std::string agentWebSearchBaseURL();
core::Result<std::vector<agentWebSearchResult>> runAgentWebSearch(const core::Context& ctx,
                                                                   std::string_view query, int limit);
std::vector<agentWebSearchResult> parseAgentWebSearchResults(std::string_view html, int limit);
std::string normalizeAgentSearchURL(std::string_view href);
std::string cleanAgentWebText(std::string_view text);

void handleAgentTools(http::Context& c);
void handleAgentWebSearch(http::Context& c);

}  // namespace tarnwick::api
