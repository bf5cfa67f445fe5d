// The per-request state that passes down the middleware chain to the handler.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "http/request.h"
#include "http/response.h"

namespace tarnwick::http {

class Context;
using Handler = std::function<void(Context&)>;
using HandlerChain = std::vector<Handler>;

class Context {
 public:
  Context(Request& req, ResponseWriter& w, core::Context ctx);

  Request& req;
  ResponseWriter& w;
  // The request's cancellable context: cancelled when the client goes away or the
  // server shuts down. Middleware may replace it with a derived one (log meta).
  core::Context ctx;

  // Runs the rest of the chain; returns when it has finished.
  void Next();
  // Stops the chain after the current step.
  void Abort();
  bool IsAborted() const;

  // Values stored by middleware ("traceId").
  void Set(const std::string& key, std::string value);
  std::string Get(const std::string& key) const;

  // Failures recorded while writing the reply (logged by the request log).
  void AddError(std::string text);
  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  void StringOwned(int status, std::string_view content_type, std::string body);

 public:

  // Reply helpers. JSON replies are encoded by the project's writer.
  void JSON(int status, const core::OrderedJson& body);
  void JSON(int status, const core::Json& body);
  void String(int status, std::string_view content_type, std::string_view body);
  // The same with a body the reply takes over (a large one is not copied); only an rvalue
  // std::string picks this one.
  template <class Body>
    requires std::same_as<Body, std::string>
  void String(int status, std::string_view content_type, Body&& body) {
    StringOwned(status, content_type, std::move(body));
  }
  void Status(int status);  // a reply without body
  // Parses the body as JSON; a syntax error or nesting deeper than kMaxRequestJSONDepth is
  // an error with code kInvalid.
  core::Result<core::Json> BindJSON() const;
  core::Result<core::OrderedJson> BindOrderedJSON() const;
  // The body as a JSON object; anything else fails with "request body must be a JSON
  // object".
  core::Result<core::Json> BindJSONObject() const;
  // The same, answering 400 with the error's text when it fails.
  std::optional<core::Json> BindJSONObjectOr400();

  // Set by the router.
  void SetChain(const HandlerChain* chain) { chain_ = chain; index_ = -1; }

 private:
  const HandlerChain* chain_ = nullptr;
  int index_ = -1;
  std::map<std::string, std::string> keys_;
  std::vector<std::string> errors_;
};

// {"ok": false, "error": text}
core::OrderedJson ErrorBody(std::string_view text);

// A string field of a request object: absent or null gives "", any other type fails
// (code kInvalid) with `json: field "<key>" must be a string`.
core::Result<std::string> StringField(const core::Json& obj, std::string_view key);

}  // namespace tarnwick::http
