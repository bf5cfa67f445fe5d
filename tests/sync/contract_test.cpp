// One contract for both remote stores, run against the real servers: rclone's WebDAV
// server and s3rver behind the botocore signature check.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/temp_dir.h"
#include "sync/keys.h"
#include "sync/manifests.h"
#include "sync/s3_store.h"
#include "sync/sync_servers.h"
#include "sync/webdav_store.h"

namespace tarnwick::sync {
namespace {

using namespace sync::testing;
using tarnwick::testing::ReadFile;
using tarnwick::testing::TempDir;
using tarnwick::testing::WriteFile;

class SyncContractTest : public SyncServerTest {
 protected:
  const core::Context ctx_ = core::Context::Background();
  TempDir tmp_;
};

std::string Downloaded(const core::Result<workspaceSyncRemoteObject>& got) {
  EXPECT_TRUE(got) << got.error().message;
  if (!got) return "<failed>";
  std::string bytes = ReadFile(got->Path);
  EXPECT_EQ(got->Size, static_cast<int64_t>(bytes.size()));
  std::filesystem::remove(got->Path);
  return bytes;
}

TEST_P(SyncContractTest, UploadDownloadReplaceAndDelete) {
  auto store = Store();
  ASSERT_TRUE(store);
  const std::string big(300 * 1024, 'x');
  struct Case {
    std::string key, bytes;
  } cases[] = {
      {"latest.json", R"({"format":"vzq.workspace.latest"})"},
      {"objects/sha256/ab/ab" + std::string(62, '0'), big},
      {"data/documents/带 空格 的文档.json", "{\"title\":\"笔记\"}"},
      {"assets/a b+c/d%e&f=g.png", std::string("\x89PNG\0\1", 6)},
      {"empty/nothing.bin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto file = tmp_.path() / "up.bin";
    WriteFile(file, c.bytes);
    auto sent = store->Upload(ctx_, c.key, file, workspaceSyncContentType(c.key));
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(*sent, static_cast<int64_t>(c.bytes.size()));
    auto got = store->Download(ctx_, c.key);
    EXPECT_EQ(Downloaded(got), c.bytes);
    if (got) {
      EXPECT_FALSE(got->ModifiedAt.empty()) << "Last-Modified is passed on";
    }

    WriteFile(file, "replaced");
    ASSERT_TRUE(store->Upload(ctx_, c.key, file, ""));
    EXPECT_EQ(Downloaded(store->Download(ctx_, c.key)), "replaced");

    ASSERT_TRUE(store->Delete(ctx_, c.key));
    auto gone = store->Download(ctx_, c.key);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(IsWorkspaceSyncRemoteNotFound(gone.error()));
    EXPECT_EQ(gone.error().message, "远端暂无同步数据");
    EXPECT_TRUE(store->Delete(ctx_, c.key)) << "deleting a missing key succeeds";
  }
  if (GetParam() == "webdav") {
    // The server keeps the names as they were meant, not their escapes.
    const auto file = tmp_.path() / "up.bin";
    ASSERT_TRUE(store->Upload(ctx_, "data/documents/带 空格.json", file, ""));
    EXPECT_TRUE(std::filesystem::exists(Dav()->Root() / "t-UploadDownloadReplaceAndDelete-webdav/data/documents/带 空格.json"));
  }
}

TEST_P(SyncContractTest, MissingKeyIsAnEmptyRemote) {
  auto store = Store();
  ASSERT_TRUE(store);
  auto got = store->Download(ctx_, "latest.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "远端暂无同步数据");
  EXPECT_TRUE(store->Delete(ctx_, "never/there.json"));
  auto manifest = downloadWorkspaceHashSyncManifest(ctx_, *store);
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(IsWorkspaceSyncRemoteNotFound(manifest.error()));

  // A pointer to a manifest that is gone is a broken remote, not an empty one.
  WriteFile(tmp_.path() / "latest.json",
            R"({"format":"vzq.workspace.latest","version":2,"manifestKey":"manifests/m1.json"})");
  ASSERT_TRUE(store->Upload(ctx_, "latest.json", tmp_.path() / "latest.json", std::string(kJSONContentType)));
  manifest = downloadWorkspaceHashSyncManifest(ctx_, *store);
  ASSERT_FALSE(manifest);
  EXPECT_FALSE(IsWorkspaceSyncRemoteNotFound(manifest.error()));
  EXPECT_TRUE(manifest.error().Has(kSyncRemoteObjectMissing));

  WriteFile(tmp_.path() / "m1.json",
            R"({"format":"vzq.workspace.sync","version":2,"manifestId":"m1","sourceWorkspaceId":"ws","objects":[]})");
  ASSERT_TRUE(store->Upload(ctx_, "manifests/m1.json", tmp_.path() / "m1.json", std::string(kJSONContentType)));
  manifest = downloadWorkspaceHashSyncManifest(ctx_, *store);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->ManifestID, "m1");
}

TEST_P(SyncContractTest, WrongSecretIsRefusedByTheServer) {
  auto good = Store();
  auto bad = Store("not the secret");
  ASSERT_TRUE(good && bad);
  WriteFile(tmp_.path() / "a.json", "{}");
  ASSERT_TRUE(good->Upload(ctx_, "a.json", tmp_.path() / "a.json", ""));

  auto up = bad->Upload(ctx_, "b.json", tmp_.path() / "a.json", "");
  auto down = bad->Download(ctx_, "a.json");
  auto del = bad->Delete(ctx_, "a.json");
  ASSERT_FALSE(up);
  ASSERT_FALSE(down);
  ASSERT_FALSE(del);
  if (GetParam() == "webdav") {
    EXPECT_TRUE(down.error().message.starts_with("WebDAV 请求失败：401 Unauthorized")) << down.error().message;
    EXPECT_TRUE(up.error().message.starts_with("WebDAV ")) << up.error().message;
  } else {
    for (const std::string& text : {up.error().message, down.error().message, del.error().message}) {
      EXPECT_TRUE(text.starts_with("S3 请求失败：403 Forbidden: <?xml")) << text;
      EXPECT_NE(text.find("SignatureDoesNotMatch"), std::string::npos) << text;
    }
  }
  EXPECT_FALSE(IsWorkspaceSyncRemoteNotFound(down.error()));
  EXPECT_EQ(Downloaded(good->Download(ctx_, "a.json")), "{}") << "nothing was deleted";
  EXPECT_NE(down.error().message.find(GetParam() == "webdav" ? kDavPassword : "not the secret"), 0u);
  EXPECT_EQ(down.error().message.find("not the secret"), std::string::npos);
}

TEST_P(SyncContractTest, ConcurrentUploadsIntoNewFolders) {
  auto store = Store();
  ASSERT_TRUE(store);
  WriteFile(tmp_.path() / "x.bin", std::string(4096, 'y'));
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 12; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 4; ++i) {
        const std::string key = "objects/sha256/f" + std::to_string(i % 2) + "/k" + std::to_string(w * 4 + i);
        if (auto st = store->Upload(ctx_, key, tmp_.path() / "x.bin", ""); !st) {
          ADD_FAILURE() << key << ": " << st.error().message;
          ++failed;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failed.load(), 0);
  for (int k = 0; k < 48; ++k) {
    const std::string key = "objects/sha256/f" + std::to_string(k % 4 % 2) + "/k" + std::to_string(k);
    EXPECT_EQ(Downloaded(store->Download(ctx_, key)).size(), 4096u) << key;
  }
}

TEST_P(SyncContractTest, KeysThatClimbOutAreNeverSent) {
  auto store = Store();
  ASSERT_TRUE(store);
  WriteFile(tmp_.path() / "x.bin", "x");
  for (const char* key : {"../escape.json", "objects/../../escape.json", "a/..", "..", "/../x", "a\\..\\..\\b", ""}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(store->Upload(ctx_, key, tmp_.path() / "x.bin", ""));
    EXPECT_FALSE(store->Download(ctx_, key));
    EXPECT_FALSE(store->Delete(ctx_, key));
  }
  EXPECT_EQ(Requests(*store), 0);
}

TEST_P(SyncContractTest, CancelledContextEndsTheCall) {
  auto store = Store();
  ASSERT_TRUE(store);
  const core::Context ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  WriteFile(tmp_.path() / "x.bin", "x");
  auto up = store->Upload(ctx, "a/x.bin", tmp_.path() / "x.bin", "");
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Has(core::kCancelled)) << up.error().message;
  auto down = store->Download(ctx, "a/x.bin");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Has(core::kCancelled)) << down.error().message;
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncContractTest, ::testing::Values("webdav", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::sync
