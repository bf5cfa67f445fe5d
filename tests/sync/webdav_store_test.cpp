// The WebDAV store: its settings checks, the URLs and folder requests it sends, and how it
// reads each answer, against a scripted endpoint and against rclone's server.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/base64.h"
#include "support/fake_endpoint.h"
#include "support/temp_dir.h"
#include "sync/sync_servers.h"
#include "sync/webdav_store.h"

namespace tarnwick::sync {
namespace {

using tarnwick::testing::FakeConnection;
using tarnwick::testing::FakeEndpoint;
using tarnwick::testing::FakeRequest;
using tarnwick::testing::TempDir;
using tarnwick::testing::WriteFile;

std::unique_ptr<webDAVWorkspaceSyncStore> Make(const std::string& url, const std::string& remote = "",
                                               const std::string& user = "u", const std::string& pass = "p") {
  auto s = newWebDAVWorkspaceSyncStore(url, user, remote, pass);
  EXPECT_TRUE(s) << s.error().message;
  return s ? std::move(*s) : nullptr;
}

void Raw(FakeConnection& c, const std::string& status_line, const std::string& body = "") {
  c.Write("HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body);
}

std::vector<std::string> Lines(const FakeEndpoint& ep) {
  std::vector<std::string> out;
  for (const FakeRequest& r : ep.Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

TEST(WebDAVStoreTest, SettingsChecks) {
  struct Case {
    std::string url, user, remote, pass, error;
  } cases[] = {
      {" ", "u", "", "p", "WebDAV 地址不能为空"},
      {"not a url", "u", "", "p", "WebDAV 地址无效"},
      {"http://", "u", "", "p", "WebDAV 地址无效"},
      {"ftp://host/dav", "u", "", "p", "WebDAV 仅支持 http 或 https"},
      {"https://dav.example/", " ", "", "p", "WebDAV 账号不能为空"},
      {"https://dav.example/", "u", "", "  ", "WebDAV 密码不能为空"},
      {"http://dav.example/", "u", "", "p", "WebDAV 明文 http 仅允许连接本机，请使用 https"},
      {"http://10.0.0.5:8080/", "u", "", "p", "WebDAV 明文 http 仅允许连接本机，请使用 https"},
      {"https://dav.example/", "u", "a/../../b", "p", "WebDAV 远端目录无效"},
      {"HTTPS://dav.example/", "u", "", " p ", ""},
      {"http://localhost:8080/", "u", "", "p", ""},
      {"http://127.0.0.2/", "u", "", "p", ""},
      {"http://[::1]:80/", "u", "", "p", ""},
  };
  for (const Case& c : cases) {
    auto s = newWebDAVWorkspaceSyncStore(c.url, c.user, c.remote, c.pass);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.url << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s) << c.url;
      EXPECT_EQ(s.error().message, c.error) << c.url;
    }
  }
}

TEST(WebDAVStoreTest, ObjectURLs) {
  struct Case {
    std::string base, remote, key, url;
  } cases[] = {
      {"http://127.0.0.1:81/dav", "", "latest.json", "http://127.0.0.1:81/dav/Kavrix/latest.json"},
      {"http://127.0.0.1:81/dav/", "/", "latest.json", "http://127.0.0.1:81/dav/latest.json"},
      {"http://127.0.0.1:81", "/a b/", "/x/文.json", "http://127.0.0.1:81/a%20b/x/%E6%96%87.json"},
      {"http://127.0.0.1:81/d%20av?token=1", "r", "a+b=c@d;e,f$g&h:i#j?k",
       "http://127.0.0.1:81/d%20av/r/a+b=c@d;e,f$g&h:i%23j%3Fk?token=1"},
      {"http://user:secret@127.0.0.1:81/", "./r/./", "a//b", "http://127.0.0.1:81/r/a/b"},
  };
  for (const Case& c : cases) {
    auto store = Make(c.base, c.remote);
    ASSERT_TRUE(store);
    auto url = store->objectURL(c.key);
    ASSERT_TRUE(url) << c.key;
    EXPECT_EQ(*url, c.url) << c.key;
  }
}

TEST(WebDAVStoreTest, FoldersAreAskedForOutermostFirstAndOncePerRun) {
  FakeEndpoint ep([](const FakeRequest& r, FakeConnection& c) { Raw(c, r.method == "MKCOL" ? "405 Method Not Allowed" : "201 Created"); });
  TempDir tmp;
  WriteFile(tmp.path() / "f.json", "{\"a\":1}");
  const auto ctx = core::Context::Background();

  auto plain = Make(ep.URL("/dav"));
  ASSERT_TRUE(plain->Upload(ctx, "latest.json", tmp.path() / "f.json", "application/json; charset=utf-8"));
  auto root = Make(ep.URL("/dav"), "/");
  ASSERT_TRUE(root->Upload(ctx, "latest.json", tmp.path() / "f.json", ""));
  auto deep = Make(ep.URL(""), "/sync");
  ASSERT_TRUE(deep->Upload(ctx, "objects/sha256/ab/x", tmp.path() / "f.json", ""));
  ASSERT_TRUE(deep->Upload(ctx, "objects/sha256/ab/y", tmp.path() / "f.json", ""));
  EXPECT_EQ(Lines(ep), (std::vector<std::string>{
                           "MKCOL /dav/Kavrix", "PUT /dav/Kavrix/latest.json",  //
                           "PUT /dav/latest.json",                              //
                           "MKCOL /sync", "MKCOL /sync/objects", "MKCOL /sync/objects/sha256",
                           "MKCOL /sync/objects/sha256/ab", "PUT /sync/objects/sha256/ab/x",
                           "PUT /sync/objects/sha256/ab/y"}));
  const FakeRequest put = ep.Requests()[1];
  EXPECT_EQ(put.headers.Get("Authorization"), "Basic " + core::Base64Encode("u:p"));
  EXPECT_EQ(put.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(put.headers.Get("Content-Length"), "7");
  EXPECT_EQ(put.body, "{\"a\":1}");
}

TEST(WebDAVStoreTest, AnswersAndTheirErrors) {
  const auto ctx = core::Context::Background();
  TempDir tmp;
  WriteFile(tmp.path() / "f.bin", "data");
  struct Case {
    const char* name;
    std::string mkcol, put, get, del;  // status lines
    std::string body;
    std::string upload_error, download_error, delete_error;  // empty: success
  } cases[] = {
      {"folder conflict", "409 Conflict", "201 Created", "200 OK", "204 No Content", "",
       "WebDAV 创建目录失败：Conflict", "", ""},
      {"folder redirect", "301 Moved Permanently", "204 No Content", "404 Not Found", "404 Not Found", "", "",
       "远端暂无同步数据", ""},
      {"multi-status upload", "201 Created", "207 Multi-Status", "410 Gone", "410 Gone", "", "WebDAV 请求失败：207 Multi-Status",
       "远端暂无同步数据", ""},
      {"accepted upload", "200 OK", "202 Accepted", "401 Unauthorized", "202 Accepted", "  go away\n",
       "WebDAV 请求失败：202 Accepted: go away", "WebDAV 请求失败：401 Unauthorized: go away", ""},
      {"server failure", "201 Created", "500 Internal Server Error", "500 Internal Server Error", "403 Forbidden", "",
       "WebDAV 请求失败：500 Internal Server Error", "WebDAV 请求失败：500 Internal Server Error",
       "WebDAV 请求失败：403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEndpoint ep([&](const FakeRequest& r, FakeConnection& conn) {
      const std::string& line = r.method == "MKCOL" ? c.mkcol : r.method == "PUT" ? c.put : r.method == "GET" ? c.get : c.del;
      Raw(conn, line, line.starts_with("2") && r.method == "GET" ? "bytes" : c.body);
    });
    auto store = Make(ep.URL(""), "/r");
    auto up = store->Upload(ctx, "k/f.bin", tmp.path() / "f.bin", "");
    EXPECT_EQ(up ? "" : up.error().message, c.upload_error);
    if (std::string(c.name) == "folder conflict") {
      EXPECT_EQ(Lines(ep).back(), "MKCOL /r") << "no PUT after a refused folder";
    }
    auto down = store->Download(ctx, "k/f.bin");
    EXPECT_EQ(down ? "" : down.error().message, c.download_error);
    if (down) {
      std::filesystem::remove(down->Path);
    }
    auto del = store->Delete(ctx, "k/f.bin");
    EXPECT_EQ(del ? "" : del.error().message, c.delete_error);
  }

  // The excerpt of an error body stops at 4096 bytes.
  FakeEndpoint big([](const FakeRequest&, FakeConnection& conn) { Raw(conn, "400 Bad Request", std::string(10000, 'z')); });
  auto down = Make(big.URL(""))->Download(ctx, "x");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "WebDAV 请求失败：400 Bad Request: " + std::string(4096, 'z'));
}

TEST(WebDAVStoreTest, LockedAnswersAreWaitedOut) {
  std::atomic<int> puts{0};
  FakeEndpoint ep([&](const FakeRequest& r, FakeConnection& c) {
    if (r.method == "PUT" && puts++ < 2) return Raw(c, "423 Locked");
    Raw(c, "201 Created");
  });
  TempDir tmp;
  WriteFile(tmp.path() / "f.bin", "data");
  auto store = Make(ep.URL(""), "/");
  auto sent = store->Upload(core::Context::Background(), "f.bin", tmp.path() / "f.bin", "");
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(ep.Requests().size(), 3u);
  for (const FakeRequest& r : ep.Requests()) EXPECT_EQ(r.body, "data") << "every try sends the whole body";
}

TEST(WebDAVStoreTest, UserInfoNeverReachesAnErrorText) {
  // A port nobody listens on: the transport error names the address.
  const std::string url = "http://someone:hunter2@127.0.0.1:" + std::to_string(tarnwick::testing::FreePort()) + "/dav";
  auto store = Make(url, "", "u", "hunter3");
  auto down = store->Download(core::Context::Background(), "latest.json");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message.find("hunter"), std::string::npos) << down.error().message;
  EXPECT_EQ(down.error().message.find("someone"), std::string::npos) << down.error().message;
}

TEST(WebDAVStoreTest, RealServerFoldersPerLevel) {
  if (auto missing = sync::testing::WebDAVServerMissing()) GTEST_SKIP() << *missing;
  auto server = sync::testing::StartWebDAVServer("u", "p");
  ASSERT_TRUE(server);
  TempDir tmp;
  WriteFile(tmp.path() / "f.bin", "data");
  auto store = Make(server->URL(), "/top");
  const auto ctx = core::Context::Background();
  ASSERT_TRUE(store->Upload(ctx, "a/b/c/f.bin", tmp.path() / "f.bin", ""));
  EXPECT_EQ(store->RequestsSent(), 5) << "four MKCOLs, outermost first, then the PUT";
  ASSERT_TRUE(store->Upload(ctx, "a/b/c/g.bin", tmp.path() / "f.bin", ""));
  EXPECT_EQ(store->RequestsSent(), 6) << "a folder made once in this run is not asked for again";
  EXPECT_TRUE(std::filesystem::is_regular_file(server->Root() / "top/a/b/c/g.bin"));

  // A fresh run finds the folders there (405) and carries on.
  auto again = Make(server->URL(), "/top");
  ASSERT_TRUE(again->Upload(ctx, "a/b/c/h.bin", tmp.path() / "f.bin", ""));
  // A folder removed behind the run's back is made again.
  std::filesystem::remove_all(server->Root() / "top/a");
  auto put = again->Upload(ctx, "a/b/c/i.bin", tmp.path() / "f.bin", "");
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(server->Root() / "top/a/b/c/i.bin"));
}

}  // namespace
}  // namespace tarnwick::sync
