// The S3 store: its settings checks, URLs, escaping and Signature Version 4, the last
// checked against botocore's independent signer, and path style against the real server.
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/process.h"
#include "support/temp_dir.h"
#include "sync/s3_store.h"
#include "sync/sync_servers.h"

namespace tarnwick::sync {
namespace {

using tarnwick::testing::ReadFile;
using tarnwick::testing::TempDir;
using tarnwick::testing::WriteFile;

// Checks the S3 store from its settings down to its signatures. Tables of cases feed
// newS3WorkspaceSyncStore and compare the error texts, endpoints, regions and object URLs that
// come back. The signing tests go past the store and hand S3SignInput values to
// authorizationHeader, first against written-out canonical text, then against a Python process
// given the same inputs as JSON. VectorInputs and kFirstVector belong together by position: the
// fixed signature is that of entry 0. The last test sends one file through a started server and
// reads it back.
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Fixes the secret, bucket "b" and access key so a case varies only what it is about. A failed
// build is recorded without ending the test and comes back as null, so callers assert on the
// pointer first.
std::unique_ptr<s3WorkspaceSyncStore> Make(const std::string& endpoint, const std::string& prefix = "",
                                           bool path_style = false, const std::string& region = "us-east-1") {
  auto s = newS3WorkspaceSyncStore("secret", endpoint, region, "b", prefix, "AK", path_style);
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

TEST(S3StoreTest, SettingsChecksAndDefaults) {
  // Each row spoils one setting, so the message can come only from that check. Blank-only values
  // such as " \t" must be refused like empty ones, while an empty endpoint or region is accepted
  // because both have defaults.
  struct Case {
    std::string secret, endpoint, region, bucket, access, error;
  } cases[] = {
      {"s", "", "", " ", "a", "S3 Bucket 不能为空"},
      {"s", "", "", "b", " ", "S3 Access Key ID 不能为空"},
      {" \t", "", "", "b", "a", "S3 Secret Key 不能为空"},
      {"s", "not a url", "", "b", "a", "S3 Endpoint 无效"},
      {"s", "http://", "", "b", "a", "S3 Endpoint 无效"},
      {"s", "ftp://h", "", "b", "a", "S3 Endpoint 仅支持 http 或 https"},
  };
  for (const Case& c : cases) {
    auto s = newS3WorkspaceSyncStore(c.secret, c.endpoint, c.region, c.bucket, "", c.access, false);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().message, c.error);
  }
  // Without an endpoint the URL is derived from the trimmed region: " eu-west-2 " gives
  // s3.eu-west-2.amazonaws.com. "auto" names no region there, so the host goes without one and
  // signing uses us-east-1. With an endpoint given, "auto" is kept as the signing region, and the
  // endpoint is trimmed but keeps its letter case.
  struct Default {
    std::string endpoint, region, want_endpoint, want_region;
  } defaults[] = {
      {"", "", "https://s3.us-east-1.amazonaws.com", "us-east-1"},
      {"", " eu-west-2 ", "https://s3.eu-west-2.amazonaws.com", "eu-west-2"},
      {"", "auto", "https://s3.amazonaws.com", "us-east-1"},
      {" HTTP://127.0.0.1:9000 ", "auto", "HTTP://127.0.0.1:9000", "auto"},
  };
  for (const Default& d : defaults) {
    auto s = newS3WorkspaceSyncStore("s", d.endpoint, d.region, "b", "", "a", false);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ((*s)->endpoint(), d.want_endpoint);
    EXPECT_EQ((*s)->signRegion(), d.want_region);
  }
}

TEST(S3StoreTest, ObjectURLs) {
  // Localhost and IP literals get the bucket in the path even with path_style false; other hosts
  // get it in front of the host name unless path_style is set. Slashes around prefix and key are
  // folded, so " /p/ " and "/latest.json" join as /p/latest.json, and a path or query on the
  // endpoint is dropped. In keys "/" and "~._-" stay, while a space, "+", "!" and UTF-8 bytes are
  // percent-escaped.
  struct Case {
    std::string endpoint, prefix;
    bool path_style;
    std::string key, url, host;
  } cases[] = {
      {"http://localhost:9000", " /p/ ", false, "/latest.json", "http://localhost:9000/b/p/latest.json", "localhost:9000"},
      {"http://127.0.0.1:9000/ignored?x=1", "", false, "a", "http://127.0.0.1:9000/b/a", "127.0.0.1:9000"},
      {"http://[::1]:9000", "", false, "a", "http://[::1]:9000/b/a", "[::1]:9000"},
      {"https://s3.example.com", "p", false, "//k/x.json", "https://b.s3.example.com/p/k/x.json", "b.s3.example.com"},
      {"https://s3.example.com:8443", "", true, "k", "https://s3.example.com:8443/b/k", "s3.example.com:8443"},
      {"http://localhost:9000", "", false, "a b+c/文~._-!", "http://localhost:9000/b/a%20b%2Bc/%E6%96%87~._-%21",
       "localhost:9000"},
  };
  for (const Case& c : cases) {
    auto store = Make(c.endpoint, c.prefix, c.path_style);
    ASSERT_TRUE(store);
    auto url = store->objectURL(c.key);
    ASSERT_TRUE(url) << c.key;
    EXPECT_EQ(url->url, c.url) << c.endpoint;
    EXPECT_EQ(url->host, c.host) << c.endpoint;
  }
  // The IPv6 literal is passed without its brackets, and the match on the name is case-sensitive:
  // "Localhost" does not count.
  EXPECT_TRUE(endpointRequiresPathStyle("::1"));
  EXPECT_TRUE(endpointRequiresPathStyle("10.1.2.3"));
  EXPECT_FALSE(endpointRequiresPathStyle("Localhost"));
  EXPECT_FALSE(endpointRequiresPathStyle("minio.local"));
  EXPECT_EQ(s3EscapePath("a/b c"), "/a/b%20c");
  // Signing needs one spelling per header value: outer blanks go and inner runs shrink to a single
  // space.
  EXPECT_EQ(canonicalHeaderValue("  application/json;   charset=utf-8 "), "application/json; charset=utf-8");
}

TEST(S3StoreTest, SignedHeadersPerMethod) {
  S3SignInput put{"PUT", "/b/k", "localhost:9000", "application/json", std::string(64, 'a'), "20250102T030405Z",
                  "us-east-1", "AK", "secret"};
  const S3Signature p = authorizationHeader(put);
  EXPECT_EQ(p.signed_headers, "content-type;host;x-amz-content-sha256;x-amz-date");
  S3SignInput get = put;
  get.method = "GET";
  // An empty content type must vanish from the signed list altogether, not be signed as an empty
  // value.
  get.content_type.clear();
  get.payload_hash = std::string(kEmptyHash);
  const S3Signature g = authorizationHeader(get);
  EXPECT_EQ(g.signed_headers, "host;x-amz-content-sha256;x-amz-date");
  // The empty third line is the query string, which is signed even when there is none. Before the
  // header list come two line breaks: one ends the last header line, the other separates the
  // blocks.
  EXPECT_EQ(g.canonical_request,
            "GET\n/b/k\n\nhost:localhost:9000\nx-amz-content-sha256:" + std::string(kEmptyHash) +
                "\nx-amz-date:20250102T030405Z\n\nhost;x-amz-content-sha256;x-amz-date\n" + std::string(kEmptyHash));
  // The scope's date, 20250102, is the first eight characters of the timestamp. The signature
  // itself is left to the botocore comparison.
  EXPECT_TRUE(g.authorization.starts_with("AWS4-HMAC-SHA256 Credential=AK/20250102/us-east-1/s3/aws4_request, "
                                          "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="));
}

// The rows vary what signers easily disagree on: a content type or none, a path that is already
// percent-escaped, a bracketed IPv6 host, and secrets containing "/", "+" or outer spaces. Entry 0
// must keep its values and place, or kFirstVector no longer fits.
std::vector<S3SignInput> VectorInputs() {
  const std::string h = std::string(kEmptyHash);
  return {
      {"GET", "/b/p/latest.json", "localhost:9000", "", h, "20250101T000000Z", "us-east-1", "AK", "SK"},
      {"PUT", "/b/objects/sha256/ab/ab00", "127.0.0.1:9000", "application/json; charset=utf-8",
       "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef", "20261217T235959Z", "eu-central-1",
       "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
      {"DELETE", "/data/documents/%E6%96%87%20a%2Bb.json", "b.s3.example.com", "", h, "20240229T120000Z", "auto",
       "AK", "  secret with spaces  "},
      {"PUT", "/b/x", "[::1]:9000", "image/png", std::string(64, '0'), "20250101T000000Z", "us-east-1", "AK", "SK"},
  };
}

// Computed by botocore 1.29 for the first input.
constexpr const char* kFirstVector =
    "AWS4-HMAC-SHA256 Credential=AK/20250101/us-east-1/s3/aws4_request, "
    "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
    "Signature=25b7161f700f0dfc635d2627de40d69056d7d052042832658624b5de01590d76";

TEST(S3StoreTest, SignaturesEqualBotocores) {
  const auto inputs = VectorInputs();
  // Runs before the skip, so one signature is checked even on a machine without botocore.
  EXPECT_EQ(authorizationHeader(inputs[0]).authorization, kFirstVector);
  if (!sync::testing::BotocoreAvailable()) GTEST_SKIP() << "python3-botocore is not installed (scripts/setup installs it)";
  core::OrderedJson cases = core::OrderedJson::array();
  for (const S3SignInput& in : inputs) {
    // These key names are what the peer script reads. All inputs go in one array, so Python starts
    // only once.
    cases.push_back({{"method", in.method}, {"uri", in.canonical_uri}, {"host", in.host},
                     {"contentType", in.content_type}, {"payloadHash", in.payload_hash}, {"amzDate", in.amz_date},
                     {"region", in.region}, {"accessKey", in.access_key_id}, {"secret", in.secret_key}});
  }
  core::ProcessOptions o;
  o.argv = {sync::testing::kDebianPython, TARNWICK_SIGV4_PEER, "sign"};
  o.stdin_data = core::EncodeJSON(cases);
  // Keeps the peer's error text out of its standard output, which has to parse as JSON below.
  o.output = core::ProcessOptions::Output::kSeparate;
  auto run = core::RunProcess(o);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exit_code, 0) << run->error_output;
  auto want = core::ParseJSON(run->output);
  ASSERT_TRUE(want) << run->output;
  // Answers are matched to inputs by position, so the counts must agree before indexing.
  ASSERT_EQ(want->size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(authorizationHeader(inputs[i]).authorization, (*want)[i].get<std::string>()) << inputs[i].canonical_uri;
  }
}

TEST(S3StoreTest, PathStyleOnLocalhostAndIPLiteralsAgainstTheRealServer) {
  if (auto missing = sync::testing::S3ServerMissing()) GTEST_SKIP() << *missing;
  auto server = sync::testing::StartS3Server();
  ASSERT_TRUE(server) << "s3rver or its signature proxy did not start";
  TempDir tmp;
  WriteFile(tmp.path() / "f.json", "{\"k\":\"v\"}");
  const auto ctx = core::Context::Background();
  std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  // Tries ::1 once without waiting, which is enough because StartS3Server has already waited for
  // the port on IPv4.
  if (sync::testing::WaitForPort6(server->port)) hosts.push_back("[::1]");
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    // With path_style false, only the host can have switched path style on, and the server runs
    // with --no-vhost-buckets, so a bucket in the host name would not be found.
    auto s = newS3WorkspaceSyncStore(sync::testing::kS3Secret, server->Endpoint(host), "", sync::testing::kS3Bucket,
                                     "/vault/", sync::testing::kS3AccessKey, false);
    ASSERT_TRUE(s);
    auto sent = (*s)->Upload(ctx, "data/settings/workspace-settings.json", tmp.path() / "f.json",
                             "application/json; charset=utf-8");
    ASSERT_TRUE(sent) << sent.error().message;
    // The leading slash is deliberate: this key and the upload's key without one must name the
    // same object.
    auto got = (*s)->Download(ctx, "/data/settings/workspace-settings.json");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(ReadFile(got->Path), "{\"k\":\"v\"}");
    // The download leaves a file on disk, removed here so that no host leaves one behind.
    std::filesystem::remove(got->Path);
  }
}

}  // namespace
}  // namespace tarnwick::sync
