// A content-addressed object comes back only with the bytes its manifest's hash names,
// from either server.
#include <gtest/gtest.h>

#include "core/hash.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "sync/hash_sync.h"
#include "sync/keys.h"
#include "sync/sync_servers.h"

namespace tarnwick::sync {
namespace {

using namespace sync::testing;
using tarnwick::testing::ReadFile;
using tarnwick::testing::TempDir;
using tarnwick::testing::WriteFile;

class HashObjectTest : public SyncServerTest {};

TEST_P(HashObjectTest, DownloadChecksTheBytesAgainstTheHash) {
  auto store = Store();
  ASSERT_NE(store, nullptr);
  const core::Context ctx = core::Context::Background();
  TempDir tmp;
  const std::string body = "{\"id\": \"doc-1\"}";
  WriteFile(tmp.path() / "doc.json", body);
  workspaceSyncObject o;
  o.Path = "data/documents/doc-1.json";
  o.Kind = "document";
  o.Hash = core::SHA256Hex(body);
  o.ObjectKey = workspaceSyncObjectKey(o.Hash);
  ASSERT_TRUE(store->Upload(ctx, o.ObjectKey, tmp.path() / "doc.json", kJSONContentType));

  auto good = downloadCheckedWorkspaceSyncObject(ctx, *store, o);
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(ReadFile(good->Path), body);
  std::filesystem::remove(good->Path);

  // Other bytes under the same key: refused with the object's path, nothing left behind.
  WriteFile(tmp.path() / "doc.json", "{\"id\": \"tampered\"}");
  ASSERT_TRUE(store->Upload(ctx, o.ObjectKey, tmp.path() / "doc.json", kJSONContentType));
  TempDir spool;
  tarnwick::testing::ScopedEnv tmpdir("TMPDIR", spool.path().string());
  auto bad = downloadCheckedWorkspaceSyncObject(ctx, *store, o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "同步文件校验失败：data/documents/doc-1.json");
  EXPECT_TRUE(std::filesystem::is_empty(spool.path()));

  // A listed object the remote lost is a broken remote, not an empty one.
  o.Hash = core::SHA256Hex("never uploaded");
  o.ObjectKey = workspaceSyncObjectKey(o.Hash);
  auto missing = downloadCheckedWorkspaceSyncObject(ctx, *store, o);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsWorkspaceSyncRemoteNotFound(missing.error())) << missing.error().message;
}

INSTANTIATE_TEST_SUITE_P(Servers, HashObjectTest, ::testing::Values("webdav", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::sync
