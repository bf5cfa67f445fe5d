// The assistant's routes: the chat relay (ai/agent_relay.h does the calls), the
// assistant's history file, the web search and the tool catalogue.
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
#include "ai/agent_relay.h"
#include "http/context.h"

namespace tarnwick::api {

struct agentChatRequest {
  std::string Provider;
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
  std::vector<ai::agentChatMessage> Messages;
  std::optional<double> Temperature;  // sent only when present
};

// Binds and validates the body; nullopt once the 400 reply has been written.
std::optional<agentChatRequest> bindAgentChatRequest(http::Context& c);
void handleAgentChat(http::Context& c);
void handleAgentChatStream(http::Context& c);

// The history file.
struct agentConversation {
  std::string ID;
  std::string Title;
  std::string UpdatedAt;
  std::vector<ai::agentChatMessage> Messages;
};

struct agentHistoryPayload {
  std::vector<ai::agentChatMessage> Messages;
  std::vector<agentConversation> Conversations;
};

std::filesystem::path agentHistoryMarkdownPath();
std::vector<ai::agentChatMessage> normalizeAgentHistoryMessages(const std::vector<ai::agentChatMessage>& in);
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
