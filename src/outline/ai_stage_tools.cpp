/*
 * Builds an AI stage's request and turns the model's reply back into checked JSON. The header's
 * templates drive it in a fixed order: the payload is encoded, the chat is assembled around it,
 * and once the reply is back its fence is stripped, the rest is parsed as an object and the
 * warnings are read from that object.
 */
#include "outline/ai_stage_tools.h"

#include "core/unicode.h"

namespace tarnwick::outline {

std::string stripPDFAutoOutlineAIReplyFence(std::string_view reply) {
  std::string_view t = core::TrimSpace(reply);
  if (!t.starts_with("```")) return std::string(t);
  if (t.starts_with("```json")) t.remove_prefix(7);
  // Catches a fence without the word json. An upper-case JSON after the backquotes is not removed,
  // so it stays at the front of the text and the parse fails.
  if (t.starts_with("```")) t.remove_prefix(3);
  if (t.ends_with("```")) t.remove_suffix(3);
  return std::string(core::TrimSpace(t));
}

core::Result<core::Json> parsePDFAutoOutlineAIReplyObject(std::string_view reply, std::string_view error_prefix) {
  auto fail = [&](const core::Error& e) {
    return core::Fail(core::WrapWithText(e, std::string(error_prefix) + e.text()));
  };
  auto parsed = core::ParseJSON(stripPDFAutoOutlineAIReplyFence(reply));
  if (!parsed) return fail(parsed.error());
  // A bare null becomes an empty object, so the callers read it as a reply with no items and no
  // warnings, not as an error.
  if (parsed->is_null()) return core::Json::object();
  if (!parsed->is_object()) {
    return fail(core::MakeError("json: cannot decode " + std::string(parsed->type_name()) + " into an object",
                                std::string(core::kInvalid)));
  }
  return std::move(*parsed);
}

core::Result<std::vector<std::string>> pdfAutoOutlineAIReplyWarnings(const core::Json& reply) {
  std::vector<std::string> out;
  auto it = reply.find("warnings");
  if (it == reply.end() || it->is_null()) return out;
  if (!it->is_array()) return core::Fail(ai::jsonTypeError("warnings", "a list of strings"));
  for (const auto& w : *it) {
    if (w.is_null()) {
      // A null warning keeps its place as an empty string, whereas the header's reader skips null
      // items.
      out.emplace_back();
      continue;
    }
    if (!w.is_string()) return core::Fail(ai::jsonTypeError("warnings", "a list of strings"));
    out.push_back(w.get<std::string>());
  }
  return out;
}

ai::agentChatRequest pdfAutoOutlineAIChatRequest(const pdfAutoOutlineGenerateRequest& request,
                                                 const std::vector<std::string_view>& system_lines,
                                                 std::string payload, double temperature) {
  std::string system;
  for (std::size_t i = 0; i < system_lines.size(); ++i) {
    if (i) system += "\n";
    system += system_lines[i];
  }
  ai::agentChatRequest chat;
  chat.Provider = request.AI.Provider;
  chat.BaseURL = request.AI.BaseURL;
  chat.APIKey = request.AI.APIKey;
  chat.Model = request.AI.Model;
  chat.Messages = {{"system", std::move(system)}, {"user", std::move(payload)}};
  chat.Temperature = temperature;
  return chat;
}

core::Result<std::string> encodePDFAutoOutlineAIPayload(const core::Json& payload) {
  return core::TryEncodeJSON(payload);
}

}  // namespace tarnwick::outline
