// Downloading the manifests of both strategies from a store held in memory: the messages
// of every refusal, the temporary files left behind, and manifests written to do harm.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/json.h"
#include "support/temp_dir.h"
#include "sync/keys.h"
#include "sync/manifests.h"
#include "sync/remote_store.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;

// Keys and bytes; every key asked for is recorded, and every download's file is tracked.
class MemoryStore : public workspaceSyncRemoteStore {
 public:
  // The tests fill this map directly, since Upload refuses. A key left out of it plays a remote
  // that lacks that object.
  std::map<std::string, std::string> objects;
  // Holds keys in the order of the requests, refused and absent ones too, so a test can prove what
  // was not asked for.
  std::vector<std::string> asked;
  std::vector<fs::path> files;

  // Removing an absent key also succeeds.
  core::Status Delete(const core::Context&, std::string_view key) override {
    objects.erase(std::string(key));
    return {};
  }
  core::Result<workspaceSyncRemoteObject> Download(const core::Context&, std::string_view key) override {
    asked.emplace_back(key);
    if (auto st = CheckRemoteKey(key); !st) return core::Fail(st.error());
    auto it = objects.find(std::string(key));
    // Wrapping puts "download: " before the message but keeps the error recognisable as not found,
    // which the missing cases below rely on.
    if (it == objects.end()) return core::Fail(core::Wrap(errWorkspaceSyncRemoteNotFound(), "download"));
    auto file = DownloadFile::Create();
    if (!file) return core::Fail(file.error());
    file->Write(it->second);
    auto got = file->Finish("");
    // Only finished files are tracked. The file itself passes to the caller, and its path is kept
    // just to see later whether it was removed.
    if (got) files.push_back(got->Path);
    return got;
  }
  core::Result<int64_t> Upload(const core::Context&, std::string_view, const fs::path&, std::string_view) override {
    return core::Fail("read-only");
  }
  // Counts the tracked files still on disk, which after a refusal must be 0.
  std::size_t FilesLeft() const {
    std::size_t n = 0;
    for (const auto& f : files) n += fs::exists(f);
    return n;
  }
};

// 64 characters, the length of a SHA-256 in hex; the first two, ab, name the folder in the object
// key built from it.
const std::string kHash = "ab" + std::string(62, '1');

// Takes the manifest by value, so the caller's valid one stays intact and a case can change one
// field of a copy.
core::OrderedJson With(core::OrderedJson j, const char* key, core::OrderedJson value) {
  j[key] = std::move(value);
  return j;
}

// Carries no objectKey, so a hash manifest has to derive it. No bytes are stored for the hash, as
// these tests fetch manifests and not the objects they list.
core::OrderedJson Object(std::string path, std::string kind = "document") {
  return {{"path", std::move(path)}, {"kind", std::move(kind)}, {"id", "d"}, {"hash", kHash}, {"size", 1}};
}

core::OrderedJson HashManifest(core::OrderedJson objects, core::OrderedJson tombstones = core::OrderedJson::array()) {
  return {{"format", "vzq.workspace.sync"}, {"version", 2},         {"sourceWorkspaceId", "ws"},
          {"manifestId", "m1"},            {"objects", objects}, {"tombstones", tombstones}};
}

// The key is a parameter because it is the field that steers the next download.
core::OrderedJson Pointer(std::string key = "manifests/m1.json") {
  return {{"format", "vzq.workspace.latest"}, {"version", 2}, {"workspaceId", "ws"},
          {"manifestId", "m1"},              {"manifestKey", std::move(key)}, {"updatedAt", "t"}};
}

TEST(SyncManifestTest, FilesManifestMessages) {
  const auto ctx = core::Context::Background();
  const core::OrderedJson ok = {{"format", "vzq.workspace.files"},
                                {"version", 1},
                                {"sourceWorkspaceId", "ws"},
                                {"objects", core::OrderedJson::array({Object("data/documents/a.json"), Object("assets/x.png", "asset")})}};
  struct Case {
    const char* name;
    std::string text;  // the body of manifest.json; empty: none
    std::string error;
  } cases[] = {
      {"valid", core::EncodeJSON(ok), ""},
      {"missing", "", "download: 远端暂无同步数据"},
      {"not json", "{", ""},
      {"wrong format", core::EncodeJSON(With(ok, "format", "x")), "不支持的同步清单"},
      {"wrong version", core::EncodeJSON(With(ok, "version", 2)), "不支持的同步清单"},
      {"no workspace", core::EncodeJSON(With(ok, "sourceWorkspaceId", " ")),
       "同步清单缺少工作区 ID"},
      {"bad object", core::EncodeJSON(With(ok, "objects", core::OrderedJson::array({Object("../x.json")}))),
       "invalid sync object path: ../x.json"},
      {"duplicate",
       core::EncodeJSON(With(ok, "objects",
                             core::OrderedJson::array({Object("data/documents/a.json"), Object("data/documents/a.json")}))),
       "同步清单存在重复文件：data/documents/a.json"},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    // An empty text stands for a remote without a manifest, not for an empty file.
    if (!c.text.empty()) store.objects["manifest.json"] = c.text;
    auto got = downloadWorkspaceSyncManifestWithObject(ctx, store);
    if (std::string(c.name) == "valid") {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->Manifest.Objects.size(), 2u);
      EXPECT_TRUE(fs::exists(got->Object.Path)) << "the caller's file stays";
      // Removed by hand, or the count after the second download would be 1 instead of 0.
      fs::remove(got->Object.Path);
      ASSERT_TRUE(downloadWorkspaceSyncManifest(ctx, store));
      EXPECT_EQ(store.FilesLeft(), 0u) << "the manifest-only call removes its file";
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    // The broken JSON case only has to fail; the wording of its error is not pinned.
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
    // Only an absent manifest may count as not found; one that is there but refused must not pass
    // for an empty remote.
    EXPECT_EQ(IsWorkspaceSyncRemoteNotFound(got.error()), std::string(c.name) == "missing") << c.name;
    EXPECT_EQ(store.FilesLeft(), 0u) << c.name << ": a failure leaves no file";
  }
}

// Two downloads are chained: latest.json gives the key of the manifest, and that key is checked
// before it is followed. A failure at the second step must also leave no file of the first behind.
TEST(SyncManifestTest, HashManifestMessages) {
  const auto ctx = core::Context::Background();
  const core::OrderedJson tomb = {{"path", "data/documents/x.json"}, {"kind", "document"}, {"deletedAt", "t"}};
  struct Case {
    const char* name;
    std::string pointer;   // empty: none
    std::string manifest;  // under manifests/m1.json; empty: none
    // Empty means the case must succeed, so each refusal here has its message checked in full.
    std::string error;
  } cases[] = {
      {"valid", core::EncodeJSON(Pointer()), core::EncodeJSON(HashManifest(core::OrderedJson::array({Object("data/documents/a.json")}), core::OrderedJson::array({tomb}))), ""},
      {"no pointer", "", "", "download: 远端暂无同步数据"},
      {"pointer format", core::EncodeJSON(With(Pointer(), "format", "x")), "", "不支持的哈希同步指针"},
      {"pointer without key", core::EncodeJSON(Pointer(" ")), "", "不支持的哈希同步指针"},
      {"key outside manifests", core::EncodeJSON(Pointer("latest.json")), "",
       "invalid hash sync manifest key: latest.json"},
      {"key climbing out", core::EncodeJSON(Pointer("manifests/../../secret.json")), "",
       "invalid hash sync manifest key: manifests/../../secret.json"},
      {"manifest gone", core::EncodeJSON(Pointer()), "", "远端同步数据缺失：manifests/m1.json"},
      {"manifest format", core::EncodeJSON(Pointer()), core::EncodeJSON(With(HashManifest(core::OrderedJson::array()), "version", 1)),
       "不支持的哈希同步清单"},
      {"manifest ids", core::EncodeJSON(Pointer()), core::EncodeJSON(With(HashManifest(core::OrderedJson::array()), "manifestId", "")),
       "哈希同步清单缺少工作区或清单 ID"},
      {"duplicate", core::EncodeJSON(Pointer()),
       core::EncodeJSON(HashManifest(core::OrderedJson::array({Object("data/documents/a.json"), Object("data/documents/a.json")}))),
       "哈希同步清单存在重复文件：data/documents/a.json"},
      {"bad tombstone", core::EncodeJSON(Pointer()),
       core::EncodeJSON(HashManifest(core::OrderedJson::array(),
                                     core::OrderedJson::array({{{"path", "latest.json"}, {"kind", "document"}, {"deletedAt", "t"}}}))),
       "invalid sync tombstone path: latest.json"},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    // Leaving a key out, rather than storing an empty body, makes the download itself fail.
    if (!c.pointer.empty()) store.objects["latest.json"] = c.pointer;
    if (!c.manifest.empty()) store.objects["manifests/m1.json"] = c.manifest;
    auto got = downloadWorkspaceHashSyncManifestWithObject(ctx, store);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_EQ(got->Manifest.Objects.size(), 1u);
      EXPECT_EQ(got->Manifest.Objects[0].ObjectKey, "objects/sha256/ab/" + kHash) << "filled from the hash";
      EXPECT_EQ(store.FilesLeft(), 1u) << "only the manifest's file stays, the pointer's is gone";
      fs::remove(got->Object.Path);
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
    // Only a missing pointer means there is no sync data yet. A pointer to a manifest that is gone
    // is a damaged remote and must not look the same, or it would be taken for an empty one.
    EXPECT_EQ(IsWorkspaceSyncRemoteNotFound(got.error()), std::string(c.name) == "no pointer") << c.name;
    EXPECT_EQ(store.FilesLeft(), 0u) << c.name;
  }
}

// A manifest written by someone who holds the bucket but not this device's credentials
// beyond it: its object keys are never followed outside the content-addressed folders.
TEST(SyncManifestTest, HostileObjectKeysAreRefusedBeforeAnyTransfer) {
  const auto ctx = core::Context::Background();
  // The keys fail in different ways: climbing out from the start, climbing out behind a proper
  // prefix, naming another folder, using the folder cd for a hash that begins with ab, and an
  // absolute path.
  for (const std::string& key : std::vector<std::string>{"../../other-bucket/secret", "objects/sha256/ab/../../../latest.json",
                                "manifests/m1.json", "objects/sha256/cd/" + kHash, " /etc/passwd "}) {
    MemoryStore store;
    store.objects["latest.json"] = core::EncodeJSON(Pointer());
    core::OrderedJson o = Object("data/documents/a.json");
    // Path and hash stay valid, so the key is the only reason to refuse.
    o["objectKey"] = key;
    store.objects["manifests/m1.json"] = core::EncodeJSON(HashManifest(core::OrderedJson::array({o})));
    auto got = downloadWorkspaceHashSyncManifest(ctx, store);
    ASSERT_FALSE(got) << key;
    EXPECT_TRUE(got.error().message.starts_with("invalid hash sync object key: ")) << got.error().message;
    // The store was asked for the pointer and the manifest only, so the refusal came from checking
    // the manifest and not from a failed download.
    EXPECT_EQ(store.asked, (std::vector<std::string>{"latest.json", "manifests/m1.json"}));
  }
  // A surrounding blank is trimmed; the key is then the content-addressed one.
  MemoryStore store;
  store.objects["latest.json"] = core::EncodeJSON(Pointer());
  core::OrderedJson o = Object("data/documents/a.json");
  o["objectKey"] = "  objects/sha256/ab/" + kHash + " ";
  store.objects["manifests/m1.json"] = core::EncodeJSON(HashManifest(core::OrderedJson::array({o})));
  auto got = downloadWorkspaceHashSyncManifest(ctx, store);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Objects[0].ObjectKey, "objects/sha256/ab/" + kHash);
}

TEST(SyncManifestTest, JSONFilesOverTheLimitAreRefused) {
  testing::TempDir dir;
  const fs::path big = dir.path() / "big.json";
  testing::WriteFile(big, "{}");
  // Grows the file to one byte over the limit without writing that much data; the added bytes read
  // as zeros.
  fs::resize_file(big, static_cast<std::uintmax_t>(kMaxSyncJSONBytes) + 1);
  auto got = readWorkspaceSyncJSONFile(big);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "sync json file too large: " + big.string());
  // The same path with a short body is accepted, which shows that the size alone led to the
  // refusal.
  testing::WriteFile(big, R"({"a":1})");
  EXPECT_TRUE(readWorkspaceSyncJSONFile(big));
}

}  // namespace
}  // namespace tarnwick::sync
