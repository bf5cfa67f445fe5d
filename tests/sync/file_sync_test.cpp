// The resume file of an interrupted upload, read back through a store that holds its keys
// in memory: only a file of this format, version and workspace counts, and only its valid
// objects.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "support/temp_dir.h"
#include "sync/file_sync.h"

namespace tarnwick::sync {
namespace {

class MemoryStore final : public workspaceSyncRemoteStore {
 public:
  core::Status Delete(const core::Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    keys_.erase(std::string(key));
    return {};
  }
  core::Result<workspaceSyncRemoteObject> Download(const core::Context&, std::string_view key) override {
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      auto it = keys_.find(std::string(key));
      if (it == keys_.end()) return core::Fail(errWorkspaceSyncRemoteNotFound());
      bytes = it->second;
    }
    auto file = DownloadFile::Create();
    if (!file) return core::Fail(file.error());
    file->Write(bytes);
    return file->Finish("");
  }
  core::Result<int64_t> Upload(const core::Context&, std::string_view key, const std::filesystem::path& local,
                               std::string_view) override {
    std::string bytes = tarnwick::testing::ReadFile(local);
    std::lock_guard lock(mu_);
    keys_[std::string(key)] = bytes;
    return static_cast<int64_t>(bytes.size());
  }
  std::map<std::string, std::string> keys_;  // guarded by mu_

 private:
  std::mutex mu_;
};

core::Json Object(const std::string& path, const std::string& kind) {
  return {{"path", path}, {"kind", kind}, {"hash", std::string(64, 'a')}, {"size", 3}};
}

TEST(ResumeFileTest, OnlyAResumeFileOfThisWorkspaceAndFormatIsUsed) {
  const core::Json objects = core::Json::array({Object("data/tags/t.json", "tag"), Object("../escape.json", "tag"),
                                                Object("data/tags/t.json", "tag"), Object("assets/a.png", "asset")});
  struct Case {
    const char* name;
    core::Json file;
    std::string workspace;
    std::size_t want;
  };
  const core::Json good{{"format", "vzq.workspace.resume"}, {"version", 1}, {"sourceWorkspaceId", " ws-1 "},
                        {"updatedAt", "2026-01-01T00:00:00Z"}, {"objects", objects}};
  core::Json other_version = good;
  other_version["version"] = 2;
  core::Json other_format = good;
  other_format["format"] = "vzq.workspace.files";
  for (const Case& c : {Case{"this workspace", good, "ws-1", 2}, Case{"any workspace asked", good, " ", 2},
                        Case{"another workspace", good, "ws-2", 0}, Case{"another version", other_version, "ws-1", 0},
                        Case{"another format", other_format, "ws-1", 0}, Case{"not an object", core::Json::array(), "ws-1", 0}}) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    store.keys_["resume.json"] = c.file.dump();
    const auto got = downloadWorkspaceSyncResumeObjectMap(core::Context::Background(), store, c.workspace);
    EXPECT_EQ(got.size(), c.want);
    if (c.want > 0) {
      EXPECT_TRUE(got.contains("data/tags/t.json"));
      EXPECT_TRUE(got.contains("assets/a.png"));
    }
  }
  MemoryStore empty;
  EXPECT_TRUE(downloadWorkspaceSyncResumeObjectMap(core::Context::Background(), empty, "ws-1").empty());
}

TEST(ResumeFileTest, APersistedResumeFileReadsBackSortedAndAnEmptyListWritesNothing) {
  MemoryStore store;
  persistWorkspaceSyncResumeManifest(store, "webdav", " ws-1 ", {});
  EXPECT_TRUE(store.keys_.empty());
  workspaceSyncObject b{"data/tags/b.json", "tag", "b", std::string(64, 'b'), 2, "", "", ""};
  workspaceSyncObject a{"data/tags/a.json", "tag", "a", std::string(64, 'a'), 1, "", "", ""};
  persistWorkspaceSyncResumeManifest(store, "webdav", " ws-1 ", {b, a});
  ASSERT_TRUE(store.keys_.contains("resume.json"));
  auto json = core::ParseJSON(store.keys_["resume.json"]);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["sourceWorkspaceId"], "ws-1");
  EXPECT_EQ((*json)["provider"], "webdav");
  EXPECT_EQ((*json)["objects"][0]["path"], "data/tags/a.json");
  const auto got = downloadWorkspaceSyncResumeObjectMap(core::Context::Background(), store, "ws-1");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("data/tags/b.json"), b);
}

}  // namespace
}  // namespace tarnwick::sync
