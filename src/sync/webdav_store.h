// The remote store on a WebDAV server: GET, PUT, DELETE and MKCOL with Basic
// authentication. Made for one sync run; calls may run side by side.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/client.h"
#include "sync/remote_store.h"

namespace tarnwick::sync {

inline constexpr std::string_view kDefaultWebDAVRemotePath = "/Kavrix";

// The pieces of a "/" path with empty ones and "." dropped, the rest as they stand (".."
// stays; the request paths refuse it). Folders and objects use the same pieces, so that a
// PUT goes into the very folder its MKCOL made.
std::vector<std::string_view> cleanPathSegments(std::string_view path);
// Every part split at "/", empty pieces and "." dropped, the rest kept as they are, joined
// behind one leading "/"; "/" when nothing is left.
std::string joinURLPath(std::initializer_list<std::string_view> parts);
// Percent-encoding of a URI path: letters, digits, "-_.~", "$&+,/:;=@" stay, every other
// byte becomes "%XX" (upper-case hex).
std::string EscapeWebDAVPath(std::string_view path);

class webDAVWorkspaceSyncStore final : public workspaceSyncRemoteStore {
 public:
  core::Status Delete(const core::Context& ctx, std::string_view key) override;
  core::Result<workspaceSyncRemoteObject> Download(const core::Context& ctx, std::string_view key) override;
  core::Result<int64_t> Upload(const core::Context& ctx, std::string_view key, const std::filesystem::path& local_path,
                               std::string_view content_type) override;

  // The URL of a key (no user info: the credentials travel in the header only).
  core::Result<std::string> objectURL(std::string_view key) const;
  // Makes every folder of the key, outermost first. Folders made (or found) once in this
  // run are not asked for again.
  core::Status ensureObjectDirectory(const core::Context& ctx, std::string_view key);

  // Requests sent so far (benchmarks and tests).
  int64_t RequestsSent() const { return requests_.load(); }

 private:
  friend core::Result<std::unique_ptr<webDAVWorkspaceSyncStore>> newWebDAVWorkspaceSyncStore(
      std::string_view url, std::string_view username, std::string_view remote_path, std::string_view password);
  webDAVWorkspaceSyncStore() = default;

  core::Result<std::string> URLForPath(const std::vector<std::string_view>& parts) const;
  void authorize(httpclient::Request& req) const;
  // Sends the request, again after a short wait while the server answers 423 (two
  // requests of one path racing on its lock).
  core::Result<httpclient::ResponseHead> Send(const core::Context& ctx, httpclient::Request& req,
                                              const httpclient::BodyFn& on_body);
  void ForgetFolders();

  std::string origin_;     // scheme://host[:port]
  std::string base_path_;  // the base URL's path, decoded
  std::string query_;      // the base URL's query with its "?", or empty
  std::string remote_path_;
  std::string username_;
  std::string password_;
  std::string auth_header_;
  std::atomic<int64_t> requests_{0};

  std::mutex folders_mu_;
  std::set<std::string> folders_;  // guarded by folders_mu_: request paths known to exist
};

core::Result<std::unique_ptr<webDAVWorkspaceSyncStore>> newWebDAVWorkspaceSyncStore(
    std::string_view url, std::string_view username, std::string_view remote_path, std::string_view password);

// True for "localhost" and loopback IP literals (brackets allowed).
bool IsLoopbackHost(std::string_view host);

}  // namespace tarnwick::sync
