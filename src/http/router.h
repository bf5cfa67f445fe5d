// The router: a global middleware chain, a route table matched by method and decoded
// path segments (a literal segment beats a parameter at the same position, with
// backtracking), the trailing-slash redirect answered before the chain, and a not-found
// handler that runs behind the chain. There is no "method not allowed" reply.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "http/context.h"

namespace tarnwick::http {

inline constexpr uint64_t kDefaultMaxBodyBytes = 64ull << 20;  // 64 MiB

struct RouteOptions {
  // Requests whose body is larger answer 413.
  uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // The handler (with the middleware chain) only computes a small reply from memory: it
  // never waits (no queue, child process, outgoing call, stream or file) and never
  // flushes. It then runs on the I/O thread the request arrived on, without a hand-off
  // to the worker pool. Opt-in per route, because a handler that waited there would
  // stall every connection of that thread.
  bool runs_inline = false;
  // For a route that can answer some of its requests from memory: asked on the I/O
  // thread once the request has been read (path parameters filled in), before the chain.
  // True runs this request inline, as runs_inline would; false hands it to the worker
  // pool. The chain runs once either way. It must decide from memory (a stat at most) and
  // may leave what it found for the handler in Request::inline_note.
  std::function<bool(Request&)> inline_if;
  // The handler waits on something outside the process (an outgoing call, an engine
  // program): it runs in one of the places of that bound (http/outside_calls.h), and the
  // request answers 503 when none is free.
  bool waits_outside = false;
};

class Router;

class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  void Handle(std::string_view method, std::string_view path, Handler h, RouteOptions o = {});
  void GET(std::string_view p, Handler h, RouteOptions o = {}) { Handle("GET", p, std::move(h), o); }
  void POST(std::string_view p, Handler h, RouteOptions o = {}) { Handle("POST", p, std::move(h), o); }
  void PUT(std::string_view p, Handler h, RouteOptions o = {}) { Handle("PUT", p, std::move(h), o); }
  void PATCH(std::string_view p, Handler h, RouteOptions o = {}) { Handle("PATCH", p, std::move(h), o); }
  void DELETE(std::string_view p, Handler h, RouteOptions o = {}) { Handle("DELETE", p, std::move(h), o); }
  const std::string& prefix() const { return prefix_; }

 private:
  Router& router_;
  std::string prefix_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(Handler middleware);
  RouteGroup Group(std::string prefix) { return RouteGroup(*this, std::move(prefix)); }
  // Registers a route; registering one method and path twice aborts (a programming error).
  void Handle(std::string_view method, std::string_view path, Handler h, RouteOptions o = {});
  void GET(std::string_view p, Handler h, RouteOptions o = {}) { Handle("GET", p, std::move(h), o); }
  void POST(std::string_view p, Handler h, RouteOptions o = {}) { Handle("POST", p, std::move(h), o); }
  void NoRoute(Handler h);

  struct Route;
  // The route that serves this method and decoded path, with its path parameters put in
  // `params` when given; null when none does. A listener finds the route once, when the
  // request's head is read, and hands it to Serve.
  const Route* Find(std::string_view method, std::string_view path,
                    std::map<std::string, std::string>* params = nullptr) const;
  // A route's options; the defaults for no route.
  static const RouteOptions& OptionsOf(const Route* route);
  // The options of the route that would serve this request (defaults when none), with
  // its path parameters when `params` is given.
  const RouteOptions& OptionsFor(std::string_view method, std::string_view path,
                                 std::map<std::string, std::string>* params = nullptr) const {
    return OptionsOf(Find(method, path, params));
  }
  // The body limit of the route that would serve this request (default when none).
  uint64_t BodyLimit(std::string_view method, std::string_view path) const {
    return OptionsFor(method, path).max_body_bytes;
  }
  // Where a request that misses a route only by a trailing "/" is redirected, with the
  // status (301 for GET, 307 otherwise) and the target built from the path as sent;
  // status 400 without a target when the decoded path holds a control character; nothing
  // when no redirect applies.
  struct Redirect {
    int status;
    std::string location;
  };
  std::optional<Redirect> TrailingSlashRedirect(const Request& req) const;
  // Serves one request: the redirect before the chain, else the global chain followed by
  // the route's handler or the not-found handling.
  void Serve(Request& req, ResponseWriter& w, core::Context ctx) const;
  // The same for a request whose route Find gave (null: none), its parameters already in
  // the request.
  void Serve(Request& req, ResponseWriter& w, core::Context ctx, const Route* route) const;

  struct Node;
  struct Route {
    std::string pattern;
    HandlerChain chain;  // global middleware + handler
    RouteOptions options;
  };

 private:
  // The redirect for a request that matched no route.
  std::optional<Redirect> RedirectUnmatched(const Request& req) const;

  HandlerChain middleware_;
  HandlerChain not_found_chain_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // by method
  std::vector<std::unique_ptr<Route>> routes_;
  bool frozen_ = false;
};

// Writes "404 page not found" as text/plain unless something was written already.
void DefaultNotFound(Context& c);

}  // namespace tarnwick::http
