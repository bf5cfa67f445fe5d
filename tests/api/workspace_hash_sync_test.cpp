// The content-addressed sync over HTTP against the real WebDAV and S3 servers, with two
// data directories standing for two devices: what each upload sends, a deletion that
// reaches the other device's trash, a damaged object that changes nothing, and a document
// edited on both devices that ends with both edits.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "api/workspace_fixture.h"
#include "cards/deck_store.h"
#include "filesys/fs_fixture.h"
#include "filesys/pdf_state/pdf_state.h"
#include "package/workspace_package.h"
#include "support/scoped_env.h"
#include "sync/keys.h"
#include "sync/manifests.h"
#include "sync/state.h"
#include "sync/sync_servers.h"
#include "trash/store.h"

namespace tarnwick::api::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace sync::testing;

// Two devices are two data directories served in turn by one process. A test calls UseDevice to
// switch, Sync to run the route, and Remote or RemoteManifest to see what is really stored. The
// parameter picks the provider, "webdav" or "s3".
class WorkspaceHashSyncTest : public WorkspaceTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // A missing server skips the test, while one that is there but cannot be used fails it. Both
    // leave SetUp before the workspace is built, and TearDown still runs, so it has to cope with
    // empty members.
    if (auto missing = GetParam() == "webdav" ? WebDAVServerMissing() : S3ServerMissing()) GTEST_SKIP() << *missing;
    if (auto why = SyncServerUnavailable(GetParam())) FAIL() << *why;
    fs::create_directories(scratch_.path() / "tmp");
    // Points temporary files at a directory of this test, where TempFiles can find what a sync
    // leaves behind. The directory has to exist, and the variable has to be set, before any code
    // asks for a temporary file.
    tmpdir_.emplace("TMPDIR", (scratch_.path() / "tmp").string());
    WorkspaceTest::SetUp();
    ASSERT_TRUE(cards::InitCardStore());
    device_ = filesys::DataDir();
  }
  void TearDown() override {
    WorkspaceTest::TearDown();
    // The variable is put back after the server has stopped, so its handlers see the same
    // temporary directory to the end.
    tmpdir_.reset();
  }

  // Serves the data directory of another device from now on (made when new).
  void UseDevice(const std::string& name) {
    // The server stops before anything it uses is taken away. The caches are emptied because both
    // devices hold documents with the same ids, and a cached copy from one would pass for the
    // other's.
    server_.reset();
    router_.reset();
    index::CloseIndex();
    filesys::DocumentCache().Clear();
    filesys::invalidatePDFStateReadCache("");
    // Device "a" is the directory the fixture began with; others lie in the scratch directory. The
    // name "tmp" is taken there by the temporary files.
    device_ = name == "a" ? tmp_.path() / "data" : scratch_.path() / name;
    filesys::SetDataDirForTest(device_);
    filesys::InitDataDir();
    ASSERT_TRUE(index::InitIndex());
    ASSERT_TRUE(cards::InitCardStore());
    router_ = SetupRouter();
    server_ = std::make_unique<tarnwick::testing::TestServer>(*router_);
  }

  // The servers are shared between tests, so each test and provider gets a remote folder of its
  // own. The test name ends in "/s3" or "/webdav"; the slash becomes a dash, as it would otherwise
  // add a path level.
  std::string Folder() const {
    std::string folder = "hash-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::replace(folder.begin(), folder.end(), '/', '-');
    return folder;
  }

  // Holds everything but the passwords, which Sync passes beside the settings. The WebDAV path
  // starts with a slash and the S3 prefix does not; Remote has to name the same places to see the
  // same data.
  Json Settings(const std::string& direction) const {
    Json s = {{"enabled", true}, {"provider", GetParam()}, {"strategy", "hash"}, {"direction", direction}};
    if (GetParam() == "webdav") {
      s["webdav"] = {{"url", SharedWebDAVServer()->URL()}, {"username", kDavUser}, {"remotePath", "/" + Folder()}};
    } else {
      s["s3"] = {{"endpoint", SharedS3Server()->Endpoint()}, {"region", kS3Region}, {"bucket", kS3Bucket},
                 {"prefix", Folder()}, {"accessKeyId", kS3AccessKey}, {"forcePathStyle", true}};
    }
    return s;
  }

  // Both secrets are sent whichever provider is in use, so the tests need not tell the two apart.
  Reply Sync(const std::string& direction) {
    return Call("POST", "/api/workspace/sync",
                {{"settings", Settings(direction)}, {"webdavPassword", kDavPassword}, {"s3SecretKey", kS3Secret}});
  }

  // The test's own handle on the remote the route syncs with.
  std::unique_ptr<sync::workspaceSyncRemoteStore> Remote() const {
    if (GetParam() == "webdav") {
      auto s = sync::newWebDAVWorkspaceSyncStore(SharedWebDAVServer()->URL(), kDavUser, "/" + Folder(), kDavPassword);
      EXPECT_TRUE(s);
      return s ? std::move(*s) : nullptr;
    }
    auto s = sync::newS3WorkspaceSyncStore(kS3Secret, SharedS3Server()->Endpoint(), kS3Region, kS3Bucket, Folder(),
                                           kS3AccessKey, true);
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
  }
  // Reads the manifest back from the server, so the tests compare the route's reply with what was
  // stored. On failure the test is marked failed and an empty manifest returned; the error is read
  // in that case alone.
  sync::workspaceSyncManifest RemoteManifest() const {
    auto remote = Remote();
    auto m = sync::downloadWorkspaceHashSyncManifest(ctx_, *remote);
    EXPECT_TRUE(m) << m.error().message;
    return m ? *m : sync::workspaceSyncManifest{};
  }
  Json RemoteJSON(const std::string& key) const {
    auto remote = Remote();
    auto got = remote->Download(ctx_, key);
    EXPECT_TRUE(got) << key;
    if (!got) return nullptr;
    auto j = core::ParseJSON(tarnwick::testing::ReadFile(got->Path));
    // The download lands in a temporary file that the caller owns. Left there, it would show up in
    // TempFiles as if the sync had forgotten it.
    fs::remove(got->Path);
    return j ? *j : Json();
  }

  // A document of paragraphs given as (id, text); text and Markdown alike.
  static model::Block Document(const std::string& id, const std::vector<std::pair<std::string, std::string>>& blocks) {
    std::vector<model::Block> children;
    for (const auto& [block_id, text] : blocks) {
      model::Block p = filesys::testing::Paragraph(block_id, text);
      // The Markdown is set along with the content because Blocks reads the Markdown.
      p.Markdown = text;
      children.push_back(std::move(p));
    }
    return filesys::testing::Doc(id, id, std::move(children));
  }
  // The assertion leaves this function but not the calling test, which goes on after being marked
  // failed.
  static void Save(model::Block doc) { ASSERT_TRUE(filesys::WriteDocument(doc)); }
  // "id:markdown" of each top-level block.
  static std::string Blocks(const std::string& id) {
    auto doc = filesys::ReadDocument(id);
    if (!doc) return "<unreadable>";
    std::string out;
    // Blocks are joined by single spaces, as in "p1:one p2:two"; a document without blocks gives
    // an empty string.
    for (const model::Block& b : doc->Children) out += (out.empty() ? "" : " ") + b.ID + ":" + b.Markdown;
    return out;
  }
  static void EditBlock(const std::string& doc_id, const std::string& block_id, const std::string& text) {
    auto doc = filesys::ReadDocument(doc_id);
    ASSERT_TRUE(doc);
    for (model::Block& b : doc->Children) {
      // An id that matches no block changes nothing, though the document is still saved.
      if (b.ID != block_id) continue;
      b.Content = model::TextContent(text);
      b.Markdown = text;
    }
    Save(*doc);
  }

  // Every file of the device's data directory with its bytes, but the index database,
  // which reads may touch.
  std::map<std::string, std::string> DeviceFiles() const {
    auto files = filesys::testing::Snapshot(device_);
    std::erase_if(files, [](const auto& f) { return f.first.starts_with("indexes/"); });
    return files;
  }

  std::set<std::string> TempFiles() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(scratch_.path() / "tmp")) out.insert(e.path().filename().string());
    return out;
  }

  const core::Context ctx_ = core::Context::Background();
  tarnwick::testing::TempDir scratch_;
  // Filled in SetUp, so it stays empty when a test is skipped before that point.
  std::optional<tarnwick::testing::ScopedEnv> tmpdir_;
  fs::path device_;
};

// Three uploads in a row: everything new, nothing changed, and a new file whose bytes the remote
// already has.
TEST_P(WorkspaceHashSyncTest, UploadsSendOnlyWhatTheRemoteLacks) {
  Save(Document("doc-one", {{"p1", "one"}}));
  Save(Document("doc-two", {{"p2", "two"}}));

  // Nothing there yet to download.
  auto empty = Sync("download");
  EXPECT_EQ(empty.status, 404) << empty.body;
  EXPECT_EQ(empty.body.value("error", ""), "远端暂无同步数据");

  auto first = Sync("upload");
  ASSERT_EQ(first.status, 200) << first.body;
  const sync::workspaceSyncManifest m1 = RemoteManifest();
  // More than the two documents saved above, since the workspace's own files are listed too.
  ASSERT_GE(m1.Objects.size(), 4u);
  EXPECT_EQ(first.body["syncFormat"], "vzq.workspace.sync");
  // The two extra files are the manifest and the pointer latest.json: four objects would make six
  // uploaded files.
  EXPECT_EQ(first.body.value("uploadedFiles", 0), static_cast<int64_t>(m1.Objects.size()) + 2);
  EXPECT_EQ(first.body.value("skippedFiles", 0), 0);
  EXPECT_TRUE(m1.ParentManifestID.empty());
  const Json latest = RemoteJSON("latest.json");
  EXPECT_EQ(latest["manifestId"], m1.ManifestID);
  EXPECT_EQ(latest["manifestKey"], "manifests/" + m1.ManifestID + ".json");
  EXPECT_EQ(latest["updatedAt"], m1.UploadedAt);
  EXPECT_EQ(first.body["uploadedAt"], m1.UploadedAt);
  // The key depends on the hash alone, not on the path, so equal bytes share one object.
  for (const auto& o : m1.Objects) EXPECT_EQ(o.ObjectKey, sync::workspaceSyncObjectKey(o.Hash)) << o.Path;

  // Nothing changed: only a new manifest and the pointer go.
  auto second = Sync("upload");
  ASSERT_EQ(second.status, 200) << second.body;
  const sync::workspaceSyncManifest m2 = RemoteManifest();
  EXPECT_EQ(second.body.value("uploadedFiles", 0), 2);
  EXPECT_EQ(second.body.value("skippedFiles", 0), static_cast<int64_t>(m1.Objects.size()));
  // Even an unchanged workspace gets a new manifest, which names the one before it as its parent.
  EXPECT_NE(m2.ManifestID, m1.ManifestID);
  EXPECT_EQ(m2.ParentManifestID, m1.ManifestID);

  // An asset with the bytes of an object already there is listed, not sent.
  auto doc_object = std::find_if(m2.Objects.begin(), m2.Objects.end(),
                                 [](const auto& o) { return o.Path == "data/documents/doc-one.json"; });
  ASSERT_NE(doc_object, m2.Objects.end());
  auto remote = Remote();
  // Takes the bytes from the remote object itself, so the asset made from them is certain to have
  // the same hash.
  auto bytes = remote->Download(ctx_, doc_object->ObjectKey);
  ASSERT_TRUE(bytes);
  fs::create_directories(device_ / "assets");
  fs::copy_file(bytes->Path, device_ / "assets" / "copy.json");
  fs::remove(bytes->Path);
  auto third = Sync("upload");
  ASSERT_EQ(third.status, 200) << third.body;
  // The asset is new to the manifest, but its object is there already, so again just the manifest
  // and the pointer are sent.
  EXPECT_EQ(third.body.value("uploadedFiles", 0), 2);
  const sync::workspaceSyncManifest m3 = RemoteManifest();
  auto asset = std::find_if(m3.Objects.begin(), m3.Objects.end(),
                            [](const auto& o) { return o.Path == "assets/copy.json"; });
  ASSERT_NE(asset, m3.Objects.end());
  EXPECT_EQ(asset->Kind, "asset");
  EXPECT_EQ(asset->ObjectKey, doc_object->ObjectKey);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_P(WorkspaceHashSyncTest, ALocalDeletionMovesTheDocumentIntoTheOtherDevicesTrash) {
  Save(Document("doc-keep", {{"k", "kept"}}));
  Save(Document("doc-gone", {{"g", "going"}}));
  ASSERT_EQ(Sync("upload").status, 200);

  UseDevice("b");
  auto down = Sync("download");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(Blocks("doc-gone"), "g:going");

  UseDevice("a");
  ASSERT_EQ(Call("DELETE", "/api/documents/doc-gone").status, 200);
  auto up = Sync("upload");
  ASSERT_EQ(up.status, 200) << up.body;
  const sync::workspaceSyncManifest m = RemoteManifest();
  // One document was deleted on device a, so one tombstone stands in the manifest; doc-keep has
  // none.
  ASSERT_EQ(m.Tombstones.size(), 1u);
  EXPECT_EQ(m.Tombstones[0].Path, "data/documents/doc-gone.json");
  EXPECT_EQ(m.Tombstones[0].ID, "doc-gone");
  // The deletion is dated by the upload that reports it, not by the earlier call to the delete
  // route.
  EXPECT_EQ(m.Tombstones[0].DeletedAt, m.UploadedAt);
  EXPECT_FALSE(m.Tombstones[0].PreviousHash.empty());

  UseDevice("b");
  auto again = Sync("download");
  ASSERT_EQ(again.status, 200) << again.body;
  // Device b still had its copy from the first download. It is taken out of the documents but can
  // be found in b's trash.
  EXPECT_EQ(again.body.value("deletedFiles", 0), 1);
  EXPECT_FALSE(filesys::ReadDocument("doc-gone"));
  EXPECT_EQ(Blocks("doc-keep"), "k:kept");
  auto trashed = trash::ListTrashEntries();
  ASSERT_TRUE(trashed);
  EXPECT_TRUE(std::any_of(trashed->begin(), trashed->end(),
                          [](const trash::TrashEntry& e) { return e.SourceID == "doc-gone"; }));

  // Re-created with other content, the path drops its tombstone on the next upload.
  UseDevice("a");
  Save(Document("doc-gone", {{"g", "back again"}}));
  ASSERT_EQ(Sync("upload").status, 200);
  EXPECT_TRUE(RemoteManifest().Tombstones.empty());
}

TEST_P(WorkspaceHashSyncTest, ADamagedObjectFailsTheDownloadAndChangesNothing) {
  Save(Document("doc-one", {{"p1", "one"}}));
  ASSERT_EQ(Sync("upload").status, 200);
  const sync::workspaceSyncManifest m = RemoteManifest();
  auto doc = std::find_if(m.Objects.begin(), m.Objects.end(),
                          [](const auto& o) { return o.Path == "data/documents/doc-one.json"; });
  ASSERT_NE(doc, m.Objects.end());
  // Well-formed JSON with the right id, so the damage shows in the hash and not in the parsing.
  tarnwick::testing::WriteFile(scratch_.path() / "damaged.json", "{\"id\": \"doc-one\", \"type\": \"doc\"}");
  // Overwrites the object under its old key, while the manifest goes on naming the hash of the
  // original bytes.
  ASSERT_TRUE(Remote()->Upload(ctx_, doc->ObjectKey, scratch_.path() / "damaged.json", sync::kJSONContentType));

  UseDevice("b");
  // Reading the stores once makes the files they start with (the workspace id, the
  // database store, the trash index): what a failed download must leave is the rest.
  ASSERT_TRUE(package::collectWorkspacePackageData(ctx_, true));
  const auto before = DeviceFiles();
  auto down = Sync("download");
  EXPECT_EQ(down.status, 502) << down.body;
  EXPECT_EQ(down.body["ok"], false);
  EXPECT_NE(down.body.value("error", "").find("同步文件校验失败：data/documents/doc-one.json"), std::string::npos)
      << down.body;
  EXPECT_FALSE(filesys::ReadDocument("doc-one"));
  // Compares names and bytes of the files, so a partly applied download would show even where the
  // document is not readable.
  EXPECT_EQ(DeviceFiles(), before);
  // The temporary files of the download must be gone after a failure too.
  EXPECT_TRUE(TempFiles().empty());
}

TEST_P(WorkspaceHashSyncTest, EditsOfDifferentBlocksOnTwoDevicesBothSurvive) {
  Save(Document("doc-shared", {{"p1", "one"}, {"p2", "two"}, {"p3", "three"}}));
  // With an empty remote, a sync in both directions uploads and succeeds, where a plain download
  // gets a 404. It also gives both devices a common starting point for the later merge.
  auto start = Sync("bidirectional");
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.body["remoteExisted"], false);
  EXPECT_EQ(start.body["uploaded"], true);
  UseDevice("b");
  ASSERT_EQ(Sync("bidirectional").status, 200);
  ASSERT_EQ(Blocks("doc-shared"), "p1:one p2:two p3:three");

  // Each device edits its own block; device b also deletes one that a leaves alone.
  EditBlock("doc-shared", "p2", "two, edited on b");
  {
    auto d = filesys::ReadDocument("doc-shared");
    ASSERT_TRUE(d);
    // Removes the last block, p3.
    d->Children.pop_back();
    Save(*d);
  }
  UseDevice("a");
  EditBlock("doc-shared", "p1", "one, edited on a");
  // Device a syncs first, so its edit is on the remote when b, with its own unsent changes, comes
  // to sync. The merge therefore happens on b.
  ASSERT_EQ(Sync("bidirectional").status, 200);

  UseDevice("b");
  auto merged = Sync("bidirectional");
  ASSERT_EQ(merged.status, 200) << merged.body;
  const Json& items = merged.body["report"]["items"];
  auto item = std::find_if(items.begin(), items.end(), [](const Json& i) { return i["id"] == "doc-shared"; });
  ASSERT_NE(item, items.end()) << merged.body;
  EXPECT_EQ((*item)["status"], "update");
  EXPECT_EQ((*item)["reason"], "auto_text_merge");
  // From "one, two, three", p1 changed on a alone and p2 on b alone, so both edits stand. The
  // removal of p3 stands as well, since a had left that block as it was.
  EXPECT_EQ(Blocks("doc-shared"), "p1:one, edited on a p2:two, edited on b");

  UseDevice("a");
  // Device a has to end with the same text, though it was b that merged.
  ASSERT_EQ(Sync("bidirectional").status, 200);
  EXPECT_EQ(Blocks("doc-shared"), "p1:one, edited on a p2:two, edited on b");
}

// Runs each test once per provider. The last argument makes the provider the end of the test's
// name, which Folder then uses to keep the two runs apart.
INSTANTIATE_TEST_SUITE_P(Servers, WorkspaceHashSyncTest, ::testing::Values("webdav", "s3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarnwick::api::testing
