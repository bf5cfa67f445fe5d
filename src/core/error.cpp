/*
 * Builds error values and links them into chains. Each wrap makes a new outer error that owns a
 * copy of its cause, so the caller's original may go away, and Has follows these links from the
 * outside in. A code stays on the error that set it and is found only by that walk, while the
 * errno is copied outwards at each wrap.
 */
#include "core/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tarnwick::core {

bool Error::Has(std::string_view c) const {
  for (const Error* e = this; e != nullptr; e = e->cause.get()) {
    if (e->code == c) return true;
  }
  return false;
}

Error MakeError(std::string message, std::string code) {
  Error e;
  e.message = std::move(message);
  e.code = std::move(code);
  return e;
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message.size());
  text.append(context).append(": ").append(cause.message);
  return WrapWithText(cause, std::move(text));
}

Error WrapWithText(const Error& cause, std::string text) {
  Error e;
  e.message = std::move(text);
  e.cause = std::make_shared<const Error>(cause);
  // Callers that branch on the errno of a wrapped system failure still find it.
  e.sys_errno = cause.sys_errno;
  return e;
}

Error SystemError(std::string_view context, int err) {
  // strerrordesc_np is thread-safe and locale-independent; our texts are lower-case.
  const char* desc = strerrordesc_np(err);
  std::string reason = desc ? desc : "errno " + std::to_string(err);
  // Only an ordinary capitalised word is lowered: "No such file" becomes "no such file", but "I/O
  // error" keeps its capital because its second character is no lower-case letter.
  if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
      std::islower(static_cast<unsigned char>(reason[1]))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  Error e;
  if (context.empty()) {
    e.message = std::move(reason);
  } else {
    e.message.append(context).append(": ").append(reason);
  }
  if (err == ENOENT) e.code = std::string(kNotExist);
  if (err == EEXIST) e.code = std::string(kExist);
  e.sys_errno = err;
  return e;
}

}  // namespace tarnwick::core
