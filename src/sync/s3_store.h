// The remote store on S3-compatible storage: path-style or virtual-host URLs, every
// request signed with Signature Version 4 (service "s3", signed payload) by our own code
// over OpenSSL's HMAC. Made for one sync run; calls may run side by side.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpclient/client.h"
#include "sync/remote_store.h"

namespace tarnwick::sync {

// The provider's default endpoints, used when the setting is blank.
inline constexpr std::string_view kS3GlobalEndpoint = "https://s3.amazonaws.com";
std::string S3RegionalEndpoint(std::string_view region);  // "https://s3.<region>.amazonaws.com"

// The URI encoding of Signature Version 4 per segment ("A-Za-z0-9-._~" kept, every other
// byte "%XX"), "/" between segments kept, a leading "/" added when missing.
std::string s3EscapePath(std::string_view path);
// "localhost", an empty host, or an IPv4 or IPv6 literal (no brackets, no port).
bool endpointRequiresPathStyle(std::string_view host_name);
std::string canonicalHeaderValue(std::string_view value);
std::string hmacSHA256(std::string_view key, std::string_view data);  // raw bytes
std::string s3SigningKey(std::string_view secret, std::string_view date, std::string_view region);

// One request's signature: the headers it signs (lower-case names) and its Authorization.
struct S3SignInput {
  std::string method;
  std::string canonical_uri;  // escaped, as sent on the request line
  std::string host;           // with its port when the URL has one
  std::string content_type;   // signed only when not empty
  std::string payload_hash;
  std::string amz_date;       // "YYYYMMDDTHHMMSSZ"
  std::string region;
  std::string access_key_id;
  std::string secret_key;
};
struct S3Signature {
  std::vector<std::pair<std::string, std::string>> headers;  // sorted by name
  std::string signed_headers;
  std::string canonical_request;
  std::string authorization;
};
S3Signature authorizationHeader(const S3SignInput& in);

class s3WorkspaceSyncStore final : public workspaceSyncRemoteStore {
 public:
  core::Status Delete(const core::Context& ctx, std::string_view key) override;
  core::Result<workspaceSyncRemoteObject> Download(const core::Context& ctx, std::string_view key) override;
  core::Result<int64_t> Upload(const core::Context& ctx, std::string_view key, const std::filesystem::path& local_path,
                               std::string_view content_type) override;

  struct ObjectURL {
    std::string url;
    std::string host;           // as signed and sent
    std::string canonical_uri;  // the escaped path
  };
  // The URL of a key with the prefix in front.
  core::Result<ObjectURL> objectURL(std::string_view key) const;
  const std::string& signRegion() const { return sign_region_; }
  const std::string& endpoint() const { return endpoint_; }
  int64_t RequestsSent() const { return requests_.load(); }

 private:
  friend core::Result<std::unique_ptr<s3WorkspaceSyncStore>> newS3WorkspaceSyncStore(
      std::string_view secret_key, std::string_view endpoint, std::string_view region, std::string_view bucket,
      std::string_view prefix, std::string_view access_key_id, bool force_path_style);
  s3WorkspaceSyncStore() = default;

  core::Result<httpclient::ResponseHead> doSignedRequest(const core::Context& ctx, std::string_view method,
                                                         std::string_view key, std::string_view content_type,
                                                         std::shared_ptr<httpclient::BodySource> body,
                                                         std::string_view payload_hash,
                                                         const httpclient::BodyFn& on_body);

  std::string endpoint_;      // the endpoint as given (or the default)
  std::string scheme_;
  std::string host_;          // host name without brackets or port
  std::string host_port_;     // as in the URL: brackets and port kept
  std::string sign_region_;
  std::string bucket_;
  std::string prefix_;
  std::string access_key_id_;
  std::string secret_key_;
  bool force_path_style_ = false;
  std::atomic<int64_t> requests_{0};
};

core::Result<std::unique_ptr<s3WorkspaceSyncStore>> newS3WorkspaceSyncStore(
    std::string_view secret_key, std::string_view endpoint, std::string_view region, std::string_view bucket,
    std::string_view prefix, std::string_view access_key_id, bool force_path_style);

}  // namespace tarnwick::sync
