#include "httpclient/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "core/unicode.h"

namespace tarnwick::httpclient {

namespace {

// libcurl's global state and the share object that lets every call reuse connections,
// DNS answers and TLS sessions. Created once, never destroyed (calls may still run while
// the process exits).
class Shared {
 public:
  static Shared& Get() {
    static Shared* shared = new Shared;
    return *shared;
  }
  CURLSH* share() const { return share_; }

 private:
  Shared() {
    curl_global_init(CURL_GLOBAL_ALL);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks_[Index(data)].unlock();
  }
  static std::size_t Index(curl_lock_data d) {
    return static_cast<std::size_t>(d) < kLocks ? static_cast<std::size_t>(d) : 0;
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;  // one per kind of shared data
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SListPtr = std::unique_ptr<curl_slist, SListDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// A multi handle that the context's cancellation can wake from another thread. The
// cancel callback may still be running after RemoveCallback returns, so it reaches the
// handle only under the mutex, and the handle is cleared under it before cleanup.
class Multi {
 public:
  explicit Multi(const core::Context& ctx) : ctx_(ctx), waker_(std::make_shared<Waker>()) {
    waker_->m = curl_multi_init();
    multi_ = waker_->m;
    auto waker = waker_;
    cb_ = ctx_.OnCancel([waker] {
      std::lock_guard lock(waker->mu);
      if (waker->m) curl_multi_wakeup(waker->m);
    });
  }
  ~Multi() {
    ctx_.RemoveCallback(cb_);
    {
      std::lock_guard lock(waker_->mu);
      waker_->m = nullptr;
    }
    curl_multi_cleanup(multi_);
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  CURLM* get() const { return multi_; }

 private:
  struct Waker {
    std::mutex mu;
    CURLM* m = nullptr;  // guarded by mu
  };
  const core::Context& ctx_;
  std::shared_ptr<Waker> waker_;
  CURLM* multi_ = nullptr;
  uint64_t cb_ = 0;
};

bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

struct Origin {
  std::string scheme, host, port;
};

std::optional<Origin> ParseOrigin(std::string_view url) {
  UrlPtr u(curl_url());
  if (!u) return std::nullopt;
  const std::string s(url);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin o;
  struct Part {
    CURLUPart part;
    unsigned flags;
    std::string* out;
  } parts[] = {{CURLUPART_SCHEME, 0, &o.scheme},
               {CURLUPART_HOST, 0, &o.host},
               {CURLUPART_PORT, CURLU_DEFAULT_PORT, &o.port}};
  for (const Part& p : parts) {
    char* v = nullptr;
    if (curl_url_get(u.get(), p.part, &v, p.flags) != CURLUE_OK) return std::nullopt;
    *p.out = core::ToLower(v);
    curl_free(v);
  }
  return o;
}

// A Location value resolved against the address that sent it.
std::optional<std::string> Resolve(const std::string& base, const std::string& location) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::string result(out);
  curl_free(out);
  return result;
}

bool IsHTTPScheme(std::string_view url) {
  auto o = ParseOrigin(url);
  return o && (o->scheme == "http" || o->scheme == "https");
}

// One exchange: the request at its current address, without following redirects.
struct Exchange {
  const Request* req = nullptr;
  const BodyFn* on_body = nullptr;
  std::string url;
  std::string method;
  std::string body;
  bool send_body = false;

  CURL* easy = nullptr;
  ResponseHead head;
  bool started_body = false;  // the first body piece has been seen
  bool follow = false;        // this reply is a redirect that will be followed
  bool stopped = false;       // on_body asked to stop
  std::string next_url;
  int requests = 0;           // requests of this call so far, this one included
  std::optional<core::Error> refused;          // check_redirect refused the target
  std::optional<core::Error> address_refused;  // check_address refused an address
  std::optional<core::Error> read_failed;      // the body source failed

  // The redirect target when this reply is one that the policy follows.
  std::optional<std::string> Follow() {
    if (!IsRedirectStatus(head.status) || req->redirects == RedirectPolicy::kNone) return std::nullopt;
    // A streamed body that cannot start over cannot be sent again.
    if (send_body && req->body_source && !req->body_source->rewind) return std::nullopt;
    // libcurl fills in its redirect address only once the transfer is over, and the
    // decision is needed with the first body byte, so the Location is resolved here.
    const std::string loc = head.headers.Get("Location");
    if (loc.empty()) return std::nullopt;
    auto resolved = Resolve(url, loc);
    if (!resolved) return std::nullopt;
    std::string target = std::move(*resolved);
    if (req->check_redirect) {
      if (auto st = req->check_redirect(requests, target); !st) {
        refused = st.error();
        return std::nullopt;
      }
    }
    if (!IsHTTPScheme(target)) return std::nullopt;
    if (req->redirects == RedirectPolicy::kSameOrigin && !SameOrigin(url, target)) return std::nullopt;
    return target;
  }

  void FinishHead() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    char* eff = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) head.url = eff;
    if (auto next = Follow()) {
      follow = true;
      next_url = std::move(*next);
    }
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after an interim 1xx reply).
      x->head.headers = http::Headers();
      // "HTTP/1.1 404 Not Found": the reason is whatever follows the code.
      x->head.reason.clear();
      if (const auto sp = line.find(' '); sp != std::string_view::npos) {
        if (const auto sp2 = line.find(' ', sp + 1); sp2 != std::string_view::npos) {
          x->head.reason = std::string(core::TrimSpace(line.substr(sp2 + 1)));
        }
      }
      return size * n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      x->head.headers.Add(core::TrimSpace(line.substr(0, colon)), core::TrimSpace(line.substr(colon + 1)));
    }
    return size * n;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    const std::size_t len = size * n;
    if (!x->started_body) {
      x->started_body = true;
      x->FinishHead();
    }
    // The body of a redirect that will be followed (or was refused) is of no use;
    // dropping the connection costs less than reading it.
    if (x->follow || x->refused) return 0;
    if (len == 0) return 0;
    if (!(*x->on_body)(x->head, std::string_view(data, len))) {
      x->stopped = true;
      return 0;
    }
    return len;
  }

  static std::size_t OnRead(char* buf, std::size_t size, std::size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    auto got = x->req->body_source->read(buf, size * n);
    if (!got) {
      x->read_failed = got.error();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*got, size * n);
  }

  // Every connection of a guarded call passes here before it connects.
  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
    auto* x = static_cast<Exchange*>(self);
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (addr->family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr;
    } else if (addr->family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr;
    }
    if (!raw || !inet_ntop(addr->family, raw, text, sizeof text)) {
      x->address_refused = core::MakeError("unsupported address family");
      return CURL_SOCKET_BAD;
    }
    if (auto st = x->req->check_address(text); !st) {
      x->address_refused = st.error();
      return CURL_SOCKET_BAD;
    }
    x->address_refused.reset();  // a later failure is this connection's own
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }
};

// What every error of an exchange is prefixed with: the method and the address, with
// what the address may carry in secret taken out.
std::string CallLabel(const Exchange& x) { return x.method + " " + RedactURL(x.url); }

core::Error TransportError(const Exchange& x, std::string_view text, std::string code = {}) {
  return core::MakeError(CallLabel(x) + ": " + std::string(text), std::move(code));
}

// Runs one exchange to its end. Errors carry the context's own error when it ended.
core::Status Perform(const core::Context& ctx, Exchange& x) {
  EasyPtr easy(curl_easy_init());
  if (!easy) return core::Fail(TransportError(x, "cannot create transfer"));
  x.easy = easy.get();
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  SListPtr headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [name, value] : x.req->headers) {
    // Header lines cannot carry line breaks; a value holding one would split the request.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return core::Fail(TransportError(x, "invalid header field " + name, std::string(core::kInvalid)));
    }
    if (!x.send_body && (http::EqualsIgnoreCase(name, "Content-Type") || http::EqualsIgnoreCase(name, "Content-Length"))) continue;
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before large bodies.
  add_header("Expect:");

  curl_easy_setopt(h, CURLOPT_URL, x.url.c_str());
  if (x.req->share_connections) {
    curl_easy_setopt(h, CURLOPT_SHARE, Shared::Get().share());
  } else {
    Shared::Get();  // libcurl's global set-up
  }
  if (!x.req->env_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");  // "" also overrides the environment
  if (x.req->connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(x.req->connect_timeout.count()));
  }
  if (x.req->check_address) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &x);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, by policy
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // every decoding libcurl has
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  if (x.req->path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (x.send_body && x.req->body_source) {
    // An upload of set length: libcurl sends Content-Length and asks for the bytes.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x.req->body_source->length));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Exchange::OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    if (x.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, x.method.c_str());
  } else if (x.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (x.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (x.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, x.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, x.body.data());
  }

  Multi multi(ctx);
  if (!multi.get()) return core::Fail(TransportError(x, "cannot create transfer"));
  curl_multi_add_handle(multi.get(), h);
  struct Remove {
    CURLM* m;
    CURL* h;
    ~Remove() { curl_multi_remove_handle(m, h); }
  } remove{multi.get(), h};

  int running = 1;
  for (;;) {
    if (ctx.Done()) return core::Fail(core::Wrap(*ctx.Err(), CallLabel(x)));
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return core::Fail(TransportError(x, curl_multi_strerror(mc)));
    if (running == 0) break;
    // Woken early by a cancellation; otherwise curl's own timers rule.
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  if (!x.started_body) x.FinishHead();
  if (x.refused) return core::Fail(core::Wrap(*x.refused, CallLabel(x)));
  if (x.read_failed) return core::Fail(core::Wrap(*x.read_failed, CallLabel(x)));
  if (rc == CURLE_WRITE_ERROR && (x.stopped || x.follow)) return {};
  if (rc != CURLE_OK) {
    if (ctx.Done()) return core::Fail(core::Wrap(*ctx.Err(), CallLabel(x)));
    if (x.address_refused) return core::Fail(core::Wrap(*x.address_refused, CallLabel(x)));
    return core::Fail(TransportError(x, errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(rc)));
  }
  return {};
}

}  // namespace

std::string RedactURL(std::string_view url) {
  url = url.substr(0, url.find('#'));
  const std::size_t q = url.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
  std::string_view head = url.substr(0, q);
  // The authority runs from after "scheme://" (or from the start, for an address written
  // without a scheme) to the first "/"; user info ends at its last "@".
  const std::size_t scheme_end = head.find("://");
  const std::size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t auth_end = std::min(head.size(), head.find('/', auth_start));
  std::string out(head.substr(0, auth_start));
  const std::string_view authority = head.substr(auth_start, auth_end - auth_start);
  const std::size_t at = authority.rfind('@');
  out += at == std::string_view::npos ? authority : authority.substr(at + 1);
  out += head.substr(auth_end);
  if (q == std::string_view::npos) return out;
  out += '?';
  for (std::size_t start = 0;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view item = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      out += item.substr(0, eq);
      out += "=***";
    } else if (!item.empty()) {
      out += "***";
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  auto oa = ParseOrigin(a);
  auto ob = ParseOrigin(b);
  return oa && ob && oa->scheme == ob->scheme && oa->host == ob->host && oa->port == ob->port;
}

core::Result<ResponseHead> Stream(const core::Context& ctx, const Request& req, const BodyFn& on_body) {
  Exchange x;
  x.req = &req;
  x.on_body = &on_body;
  x.url = req.url;
  x.method = req.method.empty() ? "GET" : req.method;
  x.body = req.body;
  x.send_body = x.method != "GET" && x.method != "HEAD";
  for (int hops = 0;; ++hops) {
    x.requests = hops + 1;
    if (auto st = Perform(ctx, x); !st) return core::Fail(st.error());
    if (!x.follow) return x.head;
    if (hops + 1 > kMaxRedirects) {
      return core::Fail(TransportError(x, "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    }
    // 301 and 302 turn a POST into a GET, 303 turns everything but HEAD into one;
    // 307 and 308 repeat the request as it was.
    const int s = x.head.status;
    if ((s == 303 && x.method != "HEAD") || ((s == 301 || s == 302) && x.method == "POST")) {
      x.method = "GET";
      x.body.clear();
      x.send_body = false;
    }
    if (x.send_body && req.body_source) {
      if (auto st = req.body_source->rewind(); !st) return core::Fail(core::Wrap(st.error(), CallLabel(x)));
    }
    x.url = std::move(x.next_url);
    x.head = ResponseHead();
    x.started_body = x.follow = x.stopped = false;
    x.address_refused.reset();
  }
}

core::Result<Response> Do(const core::Context& ctx, const Request& req, std::size_t max_body_bytes) {
  Response out;
  auto head = Stream(ctx, req, [&](const ResponseHead&, std::string_view piece) {
    const std::size_t room = max_body_bytes - out.body.size();
    if (piece.size() > room) {
      out.body.append(piece.substr(0, room));
      out.too_large = true;
      return false;
    }
    out.body.append(piece);
    return true;
  });
  if (!head) return core::Fail(head.error());
  out.head = std::move(*head);
  return out;
}

}  // namespace tarnwick::httpclient
