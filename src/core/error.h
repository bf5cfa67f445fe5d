// Errors are values. An Error carries the full lower-case English text (including the
// texts of the causes it wraps, as "outer: inner"), an optional code that callers test
// instead of matching texts, and the wrapped cause itself.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::core {

struct Error {
  std::string message;                 // the whole text, causes included
  std::string code;                    // optional, e.g. "not_exist", "conflict"
  std::shared_ptr<const Error> cause;  // the wrapped error, if any
  int sys_errno = 0;                   // errno of a failed system call, 0 when none
  // A typed record for callers that look for one (see FindDetail), such as the numbers
  // of a refused PDF; empty for most errors.
  std::any detail;

  const std::string& text() const { return message; }
  // True when this error or any error it wraps carries the code.
  bool Has(std::string_view c) const;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Common codes.
inline constexpr std::string_view kNotExist = "not_exist";
inline constexpr std::string_view kExist = "exist";
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kDeadline = "deadline_exceeded";

Error MakeError(std::string message, std::string code = {});
// "context: cause text"; keeps the cause (and so its code) reachable.
Error Wrap(const Error& cause, std::string_view context);
// An error with a fully formatted text that keeps `cause` as its wrapped error
// (the analogue of a "%w" in a format).
Error WrapWithText(const Error& cause, std::string text);
// From a failed system call: "context: strerror(errno)", code kNotExist for ENOENT,
// kExist for EEXIST.
Error SystemError(std::string_view context, int err);

// The first record of type T in this error or the errors it wraps; null when none.
template <class T>
const T* FindDetail(const Error& e) {
  for (const Error* p = &e; p != nullptr; p = p->cause.get()) {
    if (const T* d = std::any_cast<T>(&p->detail)) return d;
  }
  return nullptr;
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, std::string code = {}) {
  return std::unexpected<Error>(MakeError(std::move(message), std::move(code)));
}

}  // namespace tarnwick::core
