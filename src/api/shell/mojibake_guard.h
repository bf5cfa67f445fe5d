// The encoding guard. Windows PowerShell 5.1 sends JSON bodies in the system code page
// unless told otherwise, and every character it cannot map arrives as "?". Write routes
// that take titles call the guard after reading their body and before changing anything,
// and return at once when it has answered, instead of storing the garbled text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "http/request.h"

namespace tarnwick::api {

// True when it has answered the request with 400 (the caller then returns at once).
bool rejectLikelyPowerShellMojibake(http::Context& c, const std::vector<std::string>& texts);

// A request from Windows PowerShell whose content type, if any, is JSON or plain text
// without declaring UTF-8.
bool isWindowsPowerShellJSONWithoutUTF8(const http::Request& req);
// At least 3 question marks, making up at least half of the characters that are not
// white space, in the trimmed text.
bool looksLikeQuestionMarkMojibake(std::string_view text);

}  // namespace tarnwick::api
