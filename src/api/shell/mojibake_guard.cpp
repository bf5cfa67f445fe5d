/*
 * Refuses a request only when two signs agree: its headers fit PowerShell without a UTF-8
 * declaration, and at least one of its texts is largely question marks. The headers are checked
 * first, so other clients may send such text freely.
 */
#include "api/shell/mojibake_guard.h"

#include "core/unicode.h"

namespace tarnwick::api {

bool isWindowsPowerShellJSONWithoutUTF8(const http::Request& req) {
  const std::string agent = core::ToLower(req.headers.Get("User-Agent"));
  if (agent.find("windowspowershell") == std::string::npos) return false;
  const std::string type = core::ToLower(req.headers.Get("Content-Type"));
  if (type.find("utf-8") != std::string::npos) return false;
  // A missing Content-Type counts as a match too.
  return type.empty() || type.find("json") != std::string::npos ||
         type.find("text/plain") != std::string::npos;
}

bool looksLikeQuestionMarkMojibake(std::string_view text) {
  const std::string_view s = core::TrimSpace(text);
  if (s.empty()) return false;
  std::size_t chars = 0, questions = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t len = 0;
    const char32_t c = core::DecodeRune(s, pos, &len);
    // A zero length still advances one byte, so the loop ends.
    pos += len == 0 ? 1 : len;
    if (core::IsSpace(c)) continue;
    ++chars;
    if (c == U'?') ++questions;
  }
  return questions >= 3 && questions * 2 >= chars;
}

bool rejectLikelyPowerShellMojibake(http::Context& c, const std::vector<std::string>& texts) {
  if (!isWindowsPowerShellJSONWithoutUTF8(c.req)) return false;
  for (const std::string& text : texts) {
    if (!looksLikeQuestionMarkMojibake(text)) continue;
    c.JSON(400, http::ErrorBody("request text looks garbled. In Windows PowerShell 5.1, send "
                                "JSON as UTF-8 with Content-Type: application/json; "
                                "charset=utf-8."));
    return true;
  }
  return false;
}

}  // namespace tarnwick::api
