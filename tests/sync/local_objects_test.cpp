// The workspace as sync objects: what the build lists and in which order, that its bytes
// and hashes do not move between runs, the resource-file policy and size limit, and the
// way back (package data from a manifest, the import package, history files, conflict
// modes).
#include <gtest/gtest.h>

#include <sstream>

#include "core/hash.h"
#include "filesys/fs_fixture.h"
#include "package/import/plan.h"
#include "package/package_fixture.h"
#include "package/zip.h"
#include "sync/local_objects.h"
#include "sync/strategy.h"
#include "support/scoped_env.h"

namespace tarnwick::sync {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::ReadFile;
using tarnwick::testing::WriteFile;

// Snapshots a workspace as sync objects, then checks the listing, the bytes and the way back into
// package data. Settings gives normalised settings, Snap builds a snapshot from them, and Find
// looks an object up by path. A snapshot owns the temporary folder of its build, so it has to stay
// alive while its local paths are read. The tests cover stable bytes, the file policy, rejected
// paths, the round trip through a manifest, history files and conflict modes; the last one checks
// the normalising itself and needs no workspace.
class SyncLocalObjectsTest : public package::testing::PackageTest {
 protected:
  // Normalising turns an unset switch into true and a negative limit into 0, and a limit of 0
  // means no limit.
  static filesys::SyncSettings Settings(std::optional<bool> resource_files = std::nullopt, int64_t limit_mb = 0) {
    filesys::SyncSettings s;
    s.Enabled = true;
    s.UploadResourceFiles = resource_files;
    s.MaxUploadFileSizeMb = limit_mb;
    return normalizeWorkspaceSyncSettings(s);
  }
  static workspaceSyncLocalSnapshot Snap(const filesys::SyncSettings& s) {
    const core::Context ctx = core::Context::Background();
    workspaceSyncLocalView view(ctx, s);
    auto snap = view.Snapshot();
    EXPECT_TRUE(snap) << snap.error().message;
    // A failed build is already recorded by EXPECT_TRUE. The empty snapshot lets the test go on,
    // since ASSERT_TRUE cannot be used in a function that returns a value.
    return snap ? std::move(*snap) : workspaceSyncLocalSnapshot{};
  }
  // The pointer leads into s, so it lasts no longer than the snapshot; null means the path is not
  // listed.
  static const workspaceSyncLocalObject* Find(const workspaceSyncLocalSnapshot& s, std::string_view path) {
    for (const auto& o : s.Objects.Objects) {
      if (o.Object.Path == path) return &o;
    }
    return nullptr;
  }
  // A PDF resource whose stored file holds exactly `size` bytes.
  static void PDFOfSize(const std::string& id, std::size_t size) {
    std::istringstream bytes(std::string(size, 'p'));
    auto saved = filesys::SaveResourceFile("pdf", id, id + ".pdf", bytes);
    ASSERT_TRUE(saved) << saved.error().message;
    index::Resource r;
    r.ID = id;
    r.Kind = "pdf";
    r.Name = id + ".pdf";
    // The name comes from the saved file, not from the id, so that record and stored file agree.
    r.FileName = saved->FileName;
    r.Size = static_cast<int64_t>(size);
    ASSERT_TRUE(index::CreateResource(r));
  }
};

TEST_F(SyncLocalObjectsTest, EveryEntityIsAJSONFileWhoseHashIsItsBytesAndRunsGiveTheSameBytes) {
  model::Block doc = filesys::testing::Doc("doc-1", "One <b> & \u2028", {filesys::testing::Paragraph("b-1", "x")});
  ASSERT_TRUE(filesys::WriteDocument(doc));
  const auto first = Snap(Settings());
  std::vector<std::string> paths;
  for (const auto& o : first.Objects.Objects) paths.push_back(o.Object.Path);
  // The order has to be fixed, because the comparison of two runs further down goes index by
  // index.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  // The four single records and the document, whatever else a fresh workspace holds.
  for (const char* want : {"data/calendar/calendar-state.json", "data/databases/database-store.json",
                           "data/documents/doc-1.json", "data/settings/workspace-settings.json"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want;
  }
  for (const auto& o : first.Objects.Objects) {
    const std::string bytes = ReadFile(o.LocalPath);
    // The hash covers the exact bytes of the file, so a change in indent, escapes or a final
    // newline would make an unchanged entity look changed.
    EXPECT_EQ(o.Object.Hash, core::SHA256Hex(bytes)) << o.Object.Path;
    EXPECT_EQ(o.Object.Size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(o.Object.ContentType, "application/json; charset=utf-8");
    EXPECT_NE(bytes.back(), '\n');
  }
  const std::string doc_bytes = ReadFile(Find(first, "data/documents/doc-1.json")->LocalPath);
  // The angle brackets, the ampersand and U+2028 must be written as escapes; written raw they
  // would give other bytes and so another hash.
  EXPECT_NE(doc_bytes.find("\\u003cb\\u003e \\u0026 \\u2028"), std::string::npos) << doc_bytes;
  EXPECT_NE(doc_bytes.find("\n  \""), std::string::npos) << "two-space indent";

  // The sync status of the settings moves with every run; the object does not.
  filesys::WorkspaceSettings s = filesys::LoadWorkspaceSettings();
  // If these two fields reached the settings object, its hash would change with each attempt and
  // the workspace would keep looking modified.
  s.Sync.LastStatus = "error";
  s.Sync.LastAttemptAt = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(filesys::SaveWorkspaceSettings(s));
  const auto second = Snap(Settings());
  ASSERT_EQ(second.Objects.Objects.size(), first.Objects.Objects.size());
  for (std::size_t i = 0; i < first.Objects.Objects.size(); ++i) {
    EXPECT_EQ(second.Objects.Objects[i].Object, first.Objects.Objects[i].Object);
  }

  // The build's folder goes with its owner.
  const fs::path folder = first.Objects.Cleanup.path();
  EXPECT_EQ(folder.filename().string().rfind("vzq-workspace-sync-upload-", 0), 0u);
  { auto gone = Snap(Settings()); }
  workspaceSyncLocalSnapshot moved = Snap(Settings());
  // The path is copied first, as the assignment below destroys the owner it is read from.
  const fs::path moved_folder = moved.Objects.Cleanup.path();
  moved = workspaceSyncLocalSnapshot{};
  EXPECT_FALSE(fs::exists(moved_folder));
}

TEST_F(SyncLocalObjectsTest, ResourceFilesFollowTheSwitchAndTheSizeLimit) {
  // One MB counts as 1048576 bytes, so the two files sit exactly at a limit of 1 and one byte over
  // it. A file at the limit is still listed.
  PDFOfSize("res-at", 1048576);
  PDFOfSize("res-over", 1048577);
  struct Case {
    const char* name;
    std::optional<bool> files;
    int64_t limit_mb;
    bool at_listed, over_listed;
    int64_t skipped;
  };
  for (const Case& c : {Case{"default", std::nullopt, 0, true, true, 0}, Case{"off", false, 0, false, false, 0},
                        Case{"limit", true, 1, true, false, 1}, Case{"negative limit", true, -5, true, true, 0}}) {
    SCOPED_TRACE(c.name);
    const auto snap = Snap(Settings(c.files, c.limit_mb));
    int files = 0;
    for (const auto& o : snap.Objects.Objects) files += o.Object.Kind == "resourceFile";
    EXPECT_EQ(files, int(c.at_listed) + int(c.over_listed));
    // With the switch off both files are left out, but neither counts as skipped for size; only
    // res-over under the limit of 1 does.
    EXPECT_EQ(snap.Prepared.SkippedLarge.Files, c.skipped);
    EXPECT_EQ(snap.Prepared.SkippedLarge.Bytes, c.skipped * 1048577);
    for (const auto& r : snap.Prepared.Data.Resources) {
      const bool listed = r.Resource.ID == "res-at" ? c.at_listed : c.over_listed;
      EXPECT_EQ(r.FileIncluded, listed) << r.Resource.ID;
      EXPECT_EQ(r.FileHash.empty(), !listed) << r.Resource.ID;
      // The record itself always travels.
      EXPECT_NE(Find(snap, "data/resources/" + r.Resource.ID + ".json"), nullptr);
    }
    // The flag follows the switch alone: under the limit of 1 it stays true although one PDF was
    // left out.
    EXPECT_EQ(snap.Prepared.Data.Manifest.IncludePDF, c.files.value_or(true));
  }
}

TEST_F(SyncLocalObjectsTest, AFileThatVanishedIsLeftOutAndABadPathFailsTheBuildAndRemovesItsFolder) {
  auto prepared = prepareWorkspaceSyncPackageData(core::Context::Background(), Settings());
  ASSERT_TRUE(prepared);
  WriteFile(filesys::DataDir() / "assets" / "here.png", "png");
  // Only here.png exists on disk. A listed asset that is gone is passed over and the build still
  // succeeds.
  prepared->Data.Assets = {"assets/gone.png", "assets/here.png"};
  auto built = buildWorkspaceSyncLocalObjects(prepared->Switches, nullptr, prepared->Data);
  ASSERT_TRUE(built) << built.error().message;
  std::vector<std::string> assets;
  for (const auto& o : built->Objects) {
    if (o.Object.Kind == "asset") assets.push_back(o.Object.Path);
  }
  EXPECT_EQ(assets, std::vector<std::string>{"assets/here.png"});

  // A path that climbs out of the data folder is an error, unlike a missing file, and fails the
  // whole build.
  prepared->Data.Assets = {"assets/../../outside.png"};
  // A temporary folder of the test's own, so that only this build's folders are counted.
  const fs::path tmp = out_.path() / "tmp";
  fs::create_directories(tmp);
  // The folder has to exist before TMPDIR names it, since the build creates its own folder inside
  // it.
  tarnwick::testing::ScopedEnv env("TMPDIR", tmp.string());
  auto refused = buildWorkspaceSyncLocalObjects(prepared->Switches, nullptr, prepared->Data);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("invalid sync object path"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(fs::is_empty(tmp)) << "the failed build left its folder";
}

TEST_F(SyncLocalObjectsTest, AManifestOfTheLocalObjectsGivesTheWorkspaceBackAsAnImportablePackage) {
  package::testing::MakeWorkspaceOfEveryKind();
  const auto snap = Snap(Settings());
  workspaceSyncManifest m;
  m.SourceWorkspaceID = snap.Prepared.Data.Manifest.SourceWorkspaceID;
  // A blank creation time counts as absent, so the upload time takes its place in the result.
  m.CreatedAt = " ";
  m.UploadedAt = "2026-01-01T00:00:00Z";
  m.IncludePdf = true;
  for (const auto& e : snap.Prepared.Data.Manifest.Entities) m.Entities.push_back({e.Key, e.Kind, e.ID, e.Hash, e.SyncHash});
  m.Counts = snap.Prepared.Data.Manifest.Counts;
  workspaceSyncFileMap files;
  for (const auto& o : snap.Objects.Objects) {
    m.Objects.push_back(o.Object);
    // The map holds paths, not bytes, so snap must stay alive for as long as files is used.
    files[o.Object.Path] = o.LocalPath;
  }
  auto back = workspacePackageDataFromSyncManifestWithPolicy(files, true, false, m);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Data.Manifest.CreatedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(back->Data.Documents.size(), snap.Prepared.Data.Documents.size());
  EXPECT_EQ(back->Data.Assets, snap.Prepared.Data.Assets);
  EXPECT_EQ(back->Data.ResourceFiles, snap.Prepared.Data.ResourceFiles);

  auto zip = writeWorkspaceSyncPackageZipTemp(files, back->Data);
  ASSERT_TRUE(zip) << zip.error().message;
  EXPECT_EQ(zip->Path.filename().string().rfind("vzq-workspace-sync-import-", 0), 0u);
  EXPECT_EQ(package::testing::ReadError(zip->Path), "");
  const auto entries = package::testing::ReadZip(zip->Path);
  // The manifest has to be the first entry of the package, so the order of the entries matters
  // here.
  EXPECT_EQ(entries[0].first, "manifest.json");
  bool pdf = false;
  for (const auto& [name, bytes] : entries) pdf |= name.starts_with("resources/pdf/");
  EXPECT_TRUE(pdf);
  const fs::path zip_path = zip->Path;
  zip->Cleanup.Remove();
  EXPECT_FALSE(fs::exists(zip_path));

  // With resource files off, their entries are passed over even when not fetched, and
  // the package carries no PDF.
  workspaceSyncFileMap without_files;
  for (const auto& [path, file] : files) {
    // The manifest m still names the dropped files, which makes them listed but not fetched. The
    // first flag of the calls below decides whether that is accepted or refused.
    if (!path.starts_with("resources/")) without_files[path] = file;
  }
  auto bare = workspacePackageDataFromSyncManifestWithPolicy(without_files, false, false, m);
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(bare->Data.Manifest.IncludePDF);
  EXPECT_TRUE(bare->Data.ResourceFiles.empty());
  for (const auto& r : bare->Data.Resources) EXPECT_FALSE(r.FileIncluded);

  // The same files with resource files on: a listed file that was not fetched.
  auto missing = workspacePackageDataFromSyncManifestWithPolicy(without_files, true, false, m);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("同步文件未下载：resources/", 0), 0u) << missing.error().message;

  workspaceSyncManifest odd = m;
  odd.Objects.push_back({"data/odd/x.json", "oddKind", "x", std::string(64, 'a'), 1, "", "", ""});
  // The odd object gets a file too, so that the refusal comes from its kind and not from a missing
  // download.
  files["data/odd/x.json"] = files.begin()->second;
  auto unknown = workspacePackageDataFromSyncManifestWithPolicy(files, true, false, odd);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "不支持的同步文件类型：oddKind");
}

TEST_F(SyncLocalObjectsTest, HistoryFilesAreRestoredInOrderUpToTheFirstRefusedPath) {
  const fs::path src = out_.path() / "h";
  WriteFile(src, "{\"v\":1}");
  const std::vector<std::string> paths{"history/doc-1/2026-01-01.snapshot.json",
                                       "history/../escape/2026-01-01.snapshot.json",
                                       "history/doc-2/2026-01-02.snapshot.json"};
  workspaceSyncFileMap files;
  // Each path has a source file, so the second one can be refused only for its form.
  for (const auto& p : paths) files[p] = src;
  auto st = restoreWorkspaceSyncHistoryFiles(paths, files);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid history sync path: " + paths[1]);
  // Nothing is rolled back: the doc-1 file is written before the bad path is met, and the doc-2
  // file after it is not reached.
  EXPECT_EQ(ReadFile(filesys::DataDir() / paths[0]), "{\"v\":1}");
  EXPECT_FALSE(fs::exists(filesys::DataDir() / paths[2]));
  EXPECT_FALSE(fs::exists(filesys::DataDir().parent_path() / "escape"));

  // A path without a file is an error, not a silent skip.
  auto missing = restoreWorkspaceSyncHistoryFiles({paths[2]}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "history sync file missing: " + paths[2]);
}

TEST_F(SyncLocalObjectsTest, TheConflictModeDecidesOnlyTheConflictsAndTheCountsFollow) {
  const auto report = [] {
    package::workspacePackageImportReport r;
    r.Items = {{"tag:t", "tag", "t", "conflict", "local_and_package_changed", ""},
               {"document:d", "document", "d", "create", "", ""},
               {"document:e", "document", "e", "skip", "same_hash", ""}};
    r.Counts = {{"conflict", 1}, {"create", 1}, {"skip", 1}};
    return r;
  };
  struct Case {
    const char* mode;
    const char* status;
    const char* reason;
    std::map<std::string, int64_t> counts;
  };
  // Modes are trimmed and matched without regard to case. Keep-remote turns the one conflict into
  // an update, and the conflict entry disappears from the counts rather than staying at 0.
  // Keep-local adds it to the skip already there, 1 + 1 = 2. Keep-both and an unknown mode leave
  // the report as it was.
  for (const Case& c : {Case{" Keep-Remote ", "update", "keep_remote_conflict", {{"create", 1}, {"skip", 1}, {"update", 1}}},
                        Case{"keep-local", "skip", "keep_local_conflict", {{"create", 1}, {"skip", 2}}},
                        Case{"keep-both", "conflict", "local_and_package_changed", {{"conflict", 1}, {"create", 1}, {"skip", 1}}},
                        Case{"anything", "conflict", "local_and_package_changed", {{"conflict", 1}, {"create", 1}, {"skip", 1}}}}) {
    SCOPED_TRACE(c.mode);
    auto r = report();
    applyWorkspaceSyncConflictMode(r, c.mode);
    EXPECT_EQ(r.Items[0].Status, c.status);
    EXPECT_EQ(r.Items[0].Reason, c.reason);
    EXPECT_EQ(r.Items[1].Status, "create");
    EXPECT_EQ(r.Items[2].Reason, "same_hash");
    EXPECT_EQ(r.Counts, c.counts);
  }
}

// Choices are trimmed and lower-cased before they are matched, and an unknown or empty one falls
// back to a default: files becomes package, ftp becomes webdav. Numbers are brought into range: a
// concurrency of 0 becomes 4 and 99 becomes 16.
TEST(SyncSettingsTest, TheRouteNormalisesEveryChoiceAndLimit) {
  filesys::SyncSettings s;
  s.Provider = " S3 ";
  s.Strategy = "files";
  s.Direction = "";
  s.ConflictMode = "KEEP-LOCAL";
  s.MaxConcurrency = 0;
  s.MaxUploadFileSizeMb = -1;
  // The status is free text: trimmed, but not checked against a list.
  s.LastStatus = "  weird  ";
  auto n = normalizeWorkspaceSyncSettings(s);
  EXPECT_EQ(n.Provider, "s3");
  EXPECT_EQ(n.Strategy, "package");
  EXPECT_EQ(n.Direction, "bidirectional");
  EXPECT_EQ(n.ConflictMode, "keep-local");
  EXPECT_EQ(n.MaxConcurrency, 4);
  EXPECT_EQ(n.MaxUploadFileSizeMb, 0);
  EXPECT_EQ(n.LastStatus, "weird");
  EXPECT_EQ(n.UploadResourceFiles, true);
  EXPECT_EQ(n.UploadHistory, false);
  s.Provider = "ftp";
  s.Strategy = " HASH";
  s.MaxConcurrency = 99;
  // The largest value is cut to 1048576 MB, so that turning it into bytes gives 2 to the power of
  // 40 and does not overflow int64_t.
  s.MaxUploadFileSizeMb = std::numeric_limits<int64_t>::max();
  n = normalizeWorkspaceSyncSettings(s);
  EXPECT_EQ(n.Provider, "webdav");
  EXPECT_EQ(n.Strategy, "hash");
  EXPECT_EQ(n.MaxConcurrency, 16);
  EXPECT_EQ(n.MaxUploadFileSizeMb, 1048576);
  EXPECT_EQ(workspaceSyncSwitchesFromSettings(n).SizeLimit, int64_t{1048576} * 1048576);
}

}  // namespace
}  // namespace tarnwick::sync
