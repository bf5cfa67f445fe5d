/*
 * Stores routes in one tree per method, a level for each path segment, and serves requests by
 * walking it. Handle adds the nodes and gives each route its own copy of the middleware, so a
 * request later runs one ready-made chain. Serve takes the route that Find gave; without one it
 * tries the trailing-slash redirect, then the not-found chain. Install middleware first, then
 * routes and the not-found handler, since chains are copied when these are registered.
 */
#include "http/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "core/html_escape.h"
#include "core/unicode.h"
#include "http/outside_calls.h"

namespace tarnwick::http {

// One position in a pattern. `route` points into routes_ and stays null where no pattern ends, so
// "/a/b" alone does not make "/a" match.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::string param_name;
  const Route* route = nullptr;
};

namespace {

// Splits "/a/b/" into {"a", "b", ""}; "/" into {""}.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  // One leading slash is dropped, while a trailing one leaves an empty last segment, which keeps
  // "/a" and "/a/" separate routes. The views point into `path`, which must outlive them.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  out.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Depth-first search that falls back to the parameter when the literal branch fails further down.
// With "/a/b" and "/:x/c" registered, "/a/c" enters literal "a", finds no "c" there, returns and
// matches with x = "a".
const Router::Route* Walk(const Router::Node* node, const std::vector<std::string_view>& segs,
                          std::size_t i, std::map<std::string, std::string>* params) {
  if (i == segs.size()) return node->route;
  auto lit = node->literal.find(segs[i]);
  if (lit != node->literal.end()) {
    if (const auto* r = Walk(lit->second.get(), segs, i + 1, params)) return r;
  }
  // A parameter matches exactly one non-empty segment.
  if (node->param && !segs[i].empty()) {
    if (const auto* r = Walk(node->param.get(), segs, i + 1, params)) {
      // Written while a successful walk unwinds, so an abandoned branch leaves no parameters
      // behind.
      if (params) (*params)[node->param_name] = std::string(segs[i]);
      return r;
    }
  }
  return nullptr;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

void Router::Use(Handler middleware) {
  // Routes already registered hold their own copy of the chain and would miss this middleware.
  if (!routes_.empty()) {
    std::fprintf(stderr, "router: middleware must be installed before routes\n");
    std::abort();
  }
  middleware_.push_back(std::move(middleware));
}

void Router::Handle(std::string_view method, std::string_view path, Handler h, RouteOptions o) {
  // Wrapped before it joins the chain, so middleware runs ahead of the attempt to take a place,
  // and the 503 is answered from inside the chain.
  if (o.waits_outside) h = LimitOutsideWaits(std::move(h));
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  for (std::string_view seg : Segments(path)) {
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      // A node has a single parameter child, so patterns sharing this position must agree on its
      // name: "/u/:id" and "/u/:name/x" abort.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        std::fprintf(stderr, "router: conflicting parameter names :%s and :%s in %.*s\n",
                     node->param_name.c_str(), name.c_str(), static_cast<int>(path.size()),
                     path.data());
        std::abort();
      }
      node = node->param.get();
    } else {
      auto& child = node->literal[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (node->route) {
    std::fprintf(stderr, "router: route %.*s %.*s registered twice\n",
                 static_cast<int>(method.size()), method.data(), static_cast<int>(path.size()),
                 path.data());
    std::abort();
  }
  auto route = std::make_unique<Route>();
  route->pattern = std::string(path);
  route->chain = middleware_;
  route->chain.push_back(std::move(h));
  route->options = o;
  // The Route is a separate heap object, so this pointer stays valid when routes_ grows.
  node->route = route.get();
  routes_.push_back(std::move(route));
}

void RouteGroup::Handle(std::string_view method, std::string_view path, Handler h,
                        RouteOptions o) {
  router_.Handle(method, prefix_ + std::string(path), std::move(h), o);
}

void Router::NoRoute(Handler h) {
  // Copies the middleware installed so far; a later Use does not reach this chain.
  not_found_chain_ = middleware_;
  not_found_chain_.push_back(std::move(h));
}

const Router::Route* Router::Find(std::string_view method, std::string_view path,
                                  std::map<std::string, std::string>* params) const {
  // Methods match exactly, so a HEAD request does not fall back to a GET route.
  auto it = trees_.find(method);
  if (it == trees_.end()) return nullptr;
  return Walk(it->second.get(), Segments(path), 0, params);
}

const RouteOptions& Router::OptionsOf(const Route* route) {
  static const RouteOptions kDefaults;
  return route ? route->options : kDefaults;
}

namespace {

bool HasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters
    // without this cast.
    const auto b = static_cast<unsigned char>(ch);
    return b < 0x20 || b == 0x7f;
  });
}

// The path of the request target as the client sent it (still percent-encoded).
std::string_view EncodedPath(const Request& req) {
  std::string_view t = req.target;
  t = t.substr(0, t.find('?'));
  if (!t.starts_with('/')) {
    // Absolute form: the path begins after the authority.
    const auto scheme = t.find("://");
    // The search starts behind the three characters of "://", so their slashes are not taken for
    // the path's start.
    const auto slash = scheme == std::string_view::npos ? t.npos : t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return t;
}

}  // namespace

std::optional<Router::Redirect> Router::TrailingSlashRedirect(const Request& req) const {
  if (Find(req.method, req.path, nullptr)) return std::nullopt;
  return RedirectUnmatched(req);
}

std::optional<Router::Redirect> Router::RedirectUnmatched(const Request& req) const {
  const std::string& p = req.path;
  if (p == "/" || p.empty()) return std::nullopt;
  const bool drop = p.back() == '/';
  const std::string other = drop ? p.substr(0, p.size() - 1) : p + "/";
  // Looked up with null parameters, so the probe leaves the request's own untouched.
  if (other.empty() || !Find(req.method, other, nullptr)) return std::nullopt;
  // A decoded control character would end up in a header line: refused, not redirected.
  if (HasControlCharacter(p)) return Redirect{400, ""};
  // The target is built from the path as sent, so what was encoded stays encoded.
  std::string location(EncodedPath(req));
  if (!drop) {
    location += '/';
  } else if (location.ends_with('/')) {
    location.pop_back();
  } else if (location.size() >= 3 && core::EqualFold(location.substr(location.size() - 3), "%2F")) {
    location.resize(location.size() - 3);
  }
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  // A 307 makes the client repeat the same method and body, while after a 301 it may turn a POST
  // into a GET.
  return Redirect{req.method == "GET" ? 301 : 307, location};
}

void DefaultNotFound(Context& c) {
  // Middleware ahead of this handler may have replied already.
  if (c.w.Written()) return;
  c.String(404, "text/plain", "404 page not found");
}

void Router::Serve(Request& req, ResponseWriter& w, core::Context ctx) const {
  const Route* route = Find(req.method, req.path, &req.params);
  Serve(req, w, std::move(ctx), route);
}

void Router::Serve(Request& req, ResponseWriter& w, core::Context ctx, const Route* route) const {
  if (auto redirect = route ? std::optional<Redirect>() : RedirectUnmatched(req)) {
    if (redirect->status == 400) {
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(400);
      w.Write("400 invalid request path");
      return;
    }
    w.Header().Set("Location", redirect->location);
    if (req.method == "GET") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(redirect->status);
      w.Write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n",
                          core::EscapeHTMLAll(redirect->location)));
    } else {
      w.WriteHeader(redirect->status);
    }
    return;
  }
  Context c(req, w, std::move(ctx));
  if (route) {
    // Set before the chain starts, so middleware can read the matched pattern too.
    req.route = route->pattern;
    c.SetChain(&route->chain);
    c.Next();
    return;
  }
  // The caller may have filled these, and a not-found handler must not see parameters of no route.
  req.params.clear();
  if (!not_found_chain_.empty()) {
    c.SetChain(&not_found_chain_);
    c.Next();
    return;
  }
  // The global chain still runs, then the plain not-found reply.
  HandlerChain chain = middleware_;
  chain.push_back(DefaultNotFound);
  // The context is given the address of a local, which must stay in scope until Next returns.
  c.SetChain(&chain);
  c.Next();
}

}  // namespace tarnwick::http
